// Classification of a definition's program file and the session type derived from it
// and the user's window choice.
#include <cstring>
#include <string>

#include "defs/semdef.h"
#include "platform/doscalls.h"
#include "platform/jobproc.h"
#include "platform/pmshl.h"
#include "sys/globals.h"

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

// The look at the program file, as a job for a helper process (platform/jobproc.h): a
// program on a share that stopped answering costs at most ShareTimeout seconds, and leaves
// no thread of ours stuck in the kernel.
struct PROGLOOK {
  char szPath[4096];
  BOOL fExistsOnly;
  ULONG flags;
  APIRET rc;
};

int ProgLookJob(void* pv) {
  PROGLOOK* p = static_cast<PROGLOOK*>(pv);
  FILESTATUS3 fs;
  p->rc = p->fExistsOnly ? DosQueryPathInfo(p->szPath, FIL_STANDARD, &fs, sizeof fs) : DosQueryAppType(p->szPath, &p->flags);
  return 0;
}

// NO_ERROR or the error; ERROR_TIMEOUT when the file's folder does not answer.
APIRET LookAtProgram(const char* path, BOOL fExistsOnly, ULONG* flags) {
  PROGLOOK look;
  memset(&look, 0, sizeof look);
  size_t n = strlen(path);
  if (n >= sizeof look.szPath) return ERROR_PATH_NOT_FOUND;
  memcpy(look.szPath, path, n + 1);
  look.fExistsOnly = fExistsOnly;
  std::string strFolder(path, (size_t)(strrchr(path, '/') ? strrchr(path, '/') - path : 0));
  ULONG ulSeconds = ulShareTimeout ? ulShareTimeout.load() : 1;
  int rc = 0;
  switch (JobRunBounded(strFolder.c_str(), ProgLookJob, &look, sizeof look, ulSeconds * 1000, &rc)) {
    case JOBPROC_DONE:
      break;
    case JOBPROC_NOSTART:  // no process to be had: looked at here, as ever
      ProgLookJob(&look);
      break;
    default:
      return ERROR_TIMEOUT;
  }
  if (flags && !fExistsOnly && look.rc == NO_ERROR) *flags = look.flags;
  return look.rc;
}

}  // namespace

BOOL QueryProgramAppType(const char* path, ULONG* flags) {
  if (!path || !flags) return FALSE;
  const char* ext = FileExtension(path);
  // Batch and command files get their flags even when they are missing.
  if (ext && ExtensionIs(ext, ".bat")) {
    *flags = FAPPTYP_DOS;
    return LookAtProgram(path, TRUE, NULL) == NO_ERROR;
  }
  if (ext && ExtensionIs(ext, ".cmd")) {
    *flags = FAPPTYP_WINDOWCOMPAT;
    return LookAtProgram(path, TRUE, NULL) == NO_ERROR;
  }
  return LookAtProgram(path, FALSE, flags) == NO_ERROR ? TRUE : FALSE;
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
