// Classification of a definition's program file and the session type derived from it
// and the user's window choice.
#include <cstring>

#include "defs/semdef.h"
#include "platform/doscalls.h"
#include "platform/pmshl.h"

namespace {

// The extension of the file name, from its last '.', or NULL. A '.' in a directory
// name never counts.
const char* FileExtension(const char* path) {
  const char* pszName = path;
  for (const char* pch = path; *pch; ++pch)
    if (*pch == '\\' || *pch == '/') pszName = pch + 1;
  return strrchr(pszName, '.');
}

// True when ext equals the lower-case extension lower, ASCII letters matched in any case.
bool ExtensionIs(const char* ext, const char* lower) {
  for (; *ext && *lower; ++ext, ++lower) {
    char c = (*ext >= 'A' && *ext <= 'Z') ? static_cast<char>(*ext - 'A' + 'a') : *ext;
    if (c != *lower) return false;
  }
  return *ext == '\0' && *lower == '\0';
}

BOOL PathExists(const char* path) {
  FILESTATUS3 fs;
  return DosQueryPathInfo(path, FIL_STANDARD, &fs, sizeof fs) == NO_ERROR;
}

}  // namespace

BOOL QueryProgramAppType(const char* path, ULONG* flags) {
  if (!path || !flags) return FALSE;
  const char* ext = FileExtension(path);
  // Batch and command files get their flags even when they are missing.
  if (ext && ExtensionIs(ext, ".bat")) {
    *flags = FAPPTYP_DOS;
    return PathExists(path);
  }
  if (ext && ExtensionIs(ext, ".cmd")) {
    *flags = FAPPTYP_WINDOWCOMPAT;
    return PathExists(path);
  }
  return DosQueryAppType(path, flags) == NO_ERROR ? TRUE : FALSE;
}

void ResolveProgType(PSEMDEF rec, ULONG flags) {
  ULONG m = rec->ulWindowMode;
  rec->flAppType = flags;
  rec->progType = PROG_DEFAULT;
  switch (flags & FAPPTYP_EXETYPE) {
    case FAPPTYP_NOTSPEC:
      if (flags & FAPPTYP_DOS) {
        if (m <= 1) rec->progType = PROG_WINDOWEDVDM;
        else if (m == 2) rec->progType = PROG_VDM;
      } else {
        rec->ulWindowMode = 0;
      }
      break;
    case FAPPTYP_NOTWINDOWCOMPAT:
      rec->progType = PROG_FULLSCREEN;
      rec->ulWindowMode = 2;
      break;
    case FAPPTYP_WINDOWCOMPAT:
      if (m <= 1) rec->progType = PROG_WINDOWABLEVIO;
      else if (m == 2) rec->progType = PROG_FULLSCREEN;
      break;
    case FAPPTYP_WINDOWAPI:
      rec->progType = PROG_PM;
      rec->ulWindowMode = 1;
      break;
  }
}

const char* ProgTypeName(ULONG progType) {
  switch (progType) {
    case PROG_FULLSCREEN: return "OS/2-Vollbild";
    case PROG_WINDOWABLEVIO: return "OS/2-Fenster";
    case PROG_PM: return "OS/2-PM";
    case PROG_VDM: return "DOS-Vollbild";
    case PROG_WINDOWEDVDM: return "DOS-Fenster";
    default: return "???";
  }
}
