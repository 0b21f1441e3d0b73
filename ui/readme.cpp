// ShowReadme: README.TXT of the current directory in a read-only text window, shown on
// the first run in front of the main window; ReadmeSubclassProc lets its close end only
// the viewer.
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/os2.h"
#include "res/kelvrin.h"
#include "ui/readme.h"

#define README_FRAME_FLAGS \
  (FCF_TITLEBAR | FCF_SYSMENU | FCF_SIZEBORDER | FCF_MINBUTTON | FCF_MAXBUTTON | FCF_NOBYTEALIGN)
#define README_MLE_STYLE (MLS_READONLY | MLS_HSCROLL | MLS_VSCROLL)
#define SWP_README (SWP_SIZE | SWP_MOVE | SWP_ZORDER | SWP_SHOW | SWP_ACTIVATE)

// More than this is not shown: a huge file would hold up the start for long.
#define README_MAX_BYTES (1024 * 1024)
static const char szReadmeCut[] =
    "\n\n[README.TXT ist länger als 1 MB. Hier steht nur der Anfang; den ganzen Text zeigt ein Texteditor.]\n";

static HWND hwndReadmeMle;
static PFNWP pfnOldMleProc;

// All of README.TXT, or its first README_MAX_BYTES bytes up to a line end and a note,
// ending with a zero byte; NULL when it is missing, no regular file (a directory, a FIFO)
// or cannot be read. The caller frees the text.
static char* ReadReadme(void) {
  struct stat st;
  char* pchText;
  size_t cbWant, cbRead = 0;
  int fd;

  // O_NONBLOCK: a FIFO without a writer must not hold up the start.
  fd = open("README.TXT", O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return NULL;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return NULL;
  }
  cbWant = (size_t)st.st_size > README_MAX_BYTES ? README_MAX_BYTES : (size_t)st.st_size;
  pchText = (char*)malloc(cbWant + sizeof szReadmeCut);
  if (!pchText) {
    close(fd);
    return NULL;
  }
  while (cbRead < cbWant) {
    ssize_t cb = read(fd, pchText + cbRead, cbWant - cbRead);
    if (cb <= 0) break;
    cbRead += (size_t)cb;
  }
  close(fd);
  if ((size_t)st.st_size > README_MAX_BYTES) {
    // Cut at the last line end, so that no line or character is shown half.
    char* pchEnd = (char*)memrchr(pchText, '\n', cbRead);
    if (pchEnd) cbRead = (size_t)(pchEnd - pchText);
    memcpy(pchText + cbRead, szReadmeCut, sizeof szReadmeCut);
  } else {
    pchText[cbRead] = 0;
  }
  return pchText;
}

MRESULT ReadmeSubclassProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) {
  // The field's own handling of WM_CLOSE would end the whole program; closing the
  // viewer closes only the viewer.
  if (msg == WM_CLOSE) {
    WinDestroyWindow(WinQueryWindow(hwnd, QW_PARENT));
    return 0;
  }
  return pfnOldMleProc(hwnd, msg, mp1, mp2);
}

void ShowReadme(PSWP pswpTask) {
  ULONG flFrame = README_FRAME_FLAGS;
  HWND hwndReadme;
  SWP swpScreen;
  LONG cx, cy;
  char* pchText = ReadReadme();

  if (!pchText) return;
  hwndReadme = WinCreateStdWindow(HWND_DESKTOP, 0, &flFrame, WC_MLE, "Kelvrin - README.TXT", README_MLE_STYLE,
                                  NULLHANDLE, ID_README, &hwndReadmeMle);
  if (hwndReadme && hwndReadmeMle) {
    pfnOldMleProc = WinSubclassWindow(hwndReadmeMle, ReadmeSubclassProc);
    WinSetWindowText(hwndReadmeMle, pchText);
    // As wide as the shell's proposal for a new window, three quarters as high, centred,
    // its top edge at the top of the screen.
    cx = pswpTask->cx;
    cy = pswpTask->cy * 3 / 4;
    WinQueryWindowPos(HWND_DESKTOP, &swpScreen);
    WinSetWindowPos(hwndReadme, HWND_TOP, (swpScreen.cx - cx) / 2, swpScreen.cy - cy, cx, cy, SWP_README);
  }
  free(pchText);
}
