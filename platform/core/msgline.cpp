// Message boxes and activation in the core: the window part shows them; a program without
// windows writes each box as one line on the standard error and takes its default answer.
#include <cerrno>
#include <cstdio>
#include <string>

#include "platform/pmwinsys.h"

namespace pm {

ULONG DefaultMessageBoxAnswer(ULONG flStyle) {
  static const ULONG kFirst[] = {MBID_OK, MBID_OK, MBID_RETRY, MBID_ABORT, MBID_YES, MBID_YES, MBID_CANCEL,
                                 MBID_ENTER, MBID_ENTER};
  static const ULONG kSecond[] = {MBID_OK, MBID_CANCEL, MBID_CANCEL, MBID_RETRY, MBID_NO, MBID_NO, MBID_CANCEL,
                                  MBID_ENTER, MBID_CANCEL};
  // A set with fewer buttons than the default asks for defaults to its first.
  static const ULONG kThird[] = {MBID_OK, MBID_OK, MBID_RETRY, MBID_IGNORE, MBID_YES, MBID_CANCEL, MBID_CANCEL,
                                 MBID_ENTER, MBID_ENTER};
  ULONG set = flStyle & 0x000F;
  if (set >= sizeof kFirst / sizeof kFirst[0]) set = 0;  // unknown sets show OK, as the window part does
  if (flStyle & MB_DEFBUTTON3) return kThird[set];
  if (flStyle & MB_DEFBUTTON2) return kSecond[set];
  return kFirst[set];
}

}  // namespace pm

// "program: caption: text", line breaks as blanks, in one write so that lines of several
// threads never mix.
ULONG WinMessageBox(HWND hwndParent, HWND hwndOwner, PCSZ pszText, PCSZ pszCaption, ULONG idWindow,
                    ULONG flStyle) {
  if (const pm::WindowSystem* windowSystem = pm::InstalledWindowSystem())
    return windowSystem->messageBox(hwndParent, hwndOwner, pszText, pszCaption, idWindow, flStyle);
  std::string line = program_invocation_short_name;
  line += ": ";
  line += pszCaption ? pszCaption : "Fehler";
  line += ": ";
  for (const char* p = pszText ? pszText : ""; *p; ++p) line += (*p == '\n' || *p == '\r') ? ' ' : *p;
  line += '\n';
  fputs(line.c_str(), stderr);
  fflush(stderr);
  return pm::DefaultMessageBoxAnswer(flStyle);
}

BOOL WinSetActiveWindow(HWND, HWND hwnd) {
  const pm::WindowSystem* windowSystem = pm::InstalledWindowSystem();
  return windowSystem ? windowSystem->setActiveWindow(hwnd) : FALSE;
}
