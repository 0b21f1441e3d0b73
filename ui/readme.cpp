// ShowReadme: README.TXT (of the current directory, else the installed one) in a read-only
// text window, shown on the first run in front of the main window; ReadmeSubclassProc lets
// its close end only the viewer.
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

// The characters 0x80 to 0xFF of code page 850, the old system's code page for German
// (and Western Europe), as Unicode.
static const unsigned short ausCp850[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00F8, 0x00A3, 0x00D8, 0x00D7, 0x0192,
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,
    0x00BF, 0x00AE, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x00C1, 0x00C2, 0x00C0,
    0x00A9, 0x2563, 0x2551, 0x2557, 0x255D, 0x00A2, 0x00A5, 0x2510,
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x00E3, 0x00C3,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x00A4,
    0x00F0, 0x00D0, 0x00CA, 0x00CB, 0x00C8, 0x0131, 0x00CD, 0x00CE,
    0x00CF, 0x2518, 0x250C, 0x2588, 0x2584, 0x00A6, 0x00CC, 0x2580,
    0x00D3, 0x00DF, 0x00D4, 0x00D2, 0x00F5, 0x00D5, 0x00B5, 0x00FE,
    0x00DE, 0x00DA, 0x00DB, 0x00D9, 0x00FD, 0x00DD, 0x00AF, 0x00B4,
    0x00AD, 0x00B1, 0x2017, 0x00BE, 0x00B6, 0x00A7, 0x00F7, 0x00B8,
    0x00B0, 0x00A8, 0x00B7, 0x00B9, 0x00B3, 0x00B2, 0x25A0, 0x00A0,
};

static HWND hwndReadmeMle;

// Whether the bytes are valid UTF-8 (no overlong forms, surrogates or code points beyond
// U+10FFFF).
static BOOL IsUtf8(const unsigned char* pb, size_t cb) {
  size_t i = 0;
  while (i < cb) {
    unsigned char c = pb[i];
    size_t cbSeq;
    unsigned long ulMin, ulCode;
    if (c < 0x80) {
      i++;
      continue;
    }
    if ((c & 0xE0) == 0xC0) cbSeq = 2, ulMin = 0x80, ulCode = c & 0x1F;
    else if ((c & 0xF0) == 0xE0) cbSeq = 3, ulMin = 0x800, ulCode = c & 0x0F;
    else if ((c & 0xF8) == 0xF0) cbSeq = 4, ulMin = 0x10000, ulCode = c & 0x07;
    else return FALSE;
    if (i + cbSeq > cb) return FALSE;
    for (size_t k = 1; k < cbSeq; k++) {
      if ((pb[i + k] & 0xC0) != 0x80) return FALSE;
      ulCode = (ulCode << 6) | (pb[i + k] & 0x3F);
    }
    if (ulCode < ulMin || ulCode > 0x10FFFF || (ulCode >= 0xD800 && ulCode <= 0xDFFF)) return FALSE;
    i += cbSeq;
  }
  return TRUE;
}

// The text read as code page 850, in UTF-8; room is left for cbExtra more bytes. NULL when
// out of memory.
static char* Cp850ToUtf8(const char* pch, size_t cb, size_t* pcbOut, size_t cbExtra) {
  char* pchOut = (char*)malloc(cb * 3 + cbExtra);
  size_t n = 0;
  if (!pchOut) return NULL;
  for (size_t i = 0; i < cb; i++) {
    unsigned char c = (unsigned char)pch[i];
    unsigned int u = c < 0x80 ? c : ausCp850[c - 0x80];
    if (u < 0x80) {
      pchOut[n++] = (char)u;
    } else if (u < 0x800) {
      pchOut[n++] = (char)(0xC0 | (u >> 6));
      pchOut[n++] = (char)(0x80 | (u & 0x3F));
    } else {
      pchOut[n++] = (char)(0xE0 | (u >> 12));
      pchOut[n++] = (char)(0x80 | ((u >> 6) & 0x3F));
      pchOut[n++] = (char)(0x80 | (u & 0x3F));
    }
  }
  *pcbOut = n;
  return pchOut;
}
static PFNWP pfnOldMleProc;

// All of README.TXT, or its first README_MAX_BYTES bytes up to a line end and a note,
// ending with a zero byte; NULL when it is missing, no regular file (a directory, a FIFO)
// or cannot be read. The caller frees the text.
static char* ReadReadme(void) {
  struct stat st;
  char* pchText;
  size_t cbWant, cbRead = 0;
  int fd;
  char szPath[4096];

  // The current directory's README.TXT, else the one installed with the program.
  if (!PmQueryDataFile("README.TXT", szPath, sizeof szPath)) return NULL;
  // O_NONBLOCK: a FIFO without a writer must not hold up the start.
  fd = open(szPath, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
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
  }
  // A README written on the old system is in its code page: its umlauts are shown as
  // such, not as replacement characters.
  if (!IsUtf8((const unsigned char*)pchText, cbRead)) {
    char* pchUtf8 = Cp850ToUtf8(pchText, cbRead, &cbRead, sizeof szReadmeCut);
    free(pchText);
    if (!pchUtf8) return NULL;
    pchText = pchUtf8;
  }
  if ((size_t)st.st_size > README_MAX_BYTES) {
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
