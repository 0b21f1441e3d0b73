// Expansion of %NAME% references to environment variables in the strings of a
// definition.
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "defs/semdef.h"
#include "platform/os2.h"
#include "sys/dossem.h"

extern char** environ;

namespace {

const char szTooLongMsg[] =
    "Semaphore #%d:\nDer Pfad \"%s\" ist nach dem Einsetzen der Umgebungsvariablen zu lang und wird nicht "
    "verwendet.";

// The length of the first cchMax bytes of pch without a character that they would split.
size_t TruncateAtCharacter(const char* pch, size_t cchMax) {
  size_t n = cchMax;
  while (n > 0 && (static_cast<unsigned char>(pch[n]) & 0xC0) == 0x80) --n;
  return n;
}

inline char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The value of the environment variable whose name is the cchName bytes at pchName,
// with ASCII letters matched regardless of case; NULL when it is not set.
const char* FindEnvValue(const char* pchName, size_t cchName) {
  // No variable name holds '=': such a name would match the value part of an entry.
  if (memchr(pchName, '=', cchName)) return nullptr;
  for (char** ppEntry = environ; ppEntry && *ppEntry; ++ppEntry) {
    const char* pszEntry = *ppEntry;
    size_t k = 0;
    while (k < cchName && pszEntry[k] && AsciiLower(pszEntry[k]) == AsciiLower(pchName[k])) ++k;
    if (k == cchName && pszEntry[k] == '=') return pszEntry + k + 1;
  }
  return nullptr;
}

// Appends to the output field and notes when it overflows.
struct Output {
  char* dst;
  size_t cbMax;  // bytes of text the field holds, without the terminator
  size_t pos = 0;
  bool full = false;
  unsigned char chNext = 0;  // the first byte that did not fit

  bool Put(char c) {
    if (pos == cbMax) {
      full = true;
      chNext = static_cast<unsigned char>(c);
      return false;
    }
    dst[pos++] = c;
    return true;
  }
  bool PutString(const char* psz) {
    for (; *psz; ++psz)
      if (!Put(*psz)) return false;
    return true;
  }
  // Cuts a character that the overflow split, so that no partial UTF-8 sequence remains.
  void Terminate() {
    if (full && (chNext & 0xC0) == 0x80) {
      size_t p = pos;
      while (p > 0 && pos - p < 3 && (static_cast<unsigned char>(dst[p - 1]) & 0xC0) == 0x80) --p;
      if (p > 0 && (static_cast<unsigned char>(dst[p - 1]) & 0xC0) == 0xC0) pos = p - 1;
    }
    dst[pos] = '\0';
  }
};

// FALSE when the result did not fit and was cut.
bool Expand(char* dst, size_t cbDst, const char* src, size_t cchSrc) {
  if (!dst || cbDst == 0) return false;
  Output out{dst, cbDst - 1};
  const char* pch = src;
  const char* pchEnd = src + cchSrc;
  while (pch < pchEnd && !out.full) {
    if (*pch != '%') {
      out.Put(*pch++);
    } else if (pch + 1 < pchEnd && pch[1] == '%') {
      out.Put('%');
      pch += 2;
    } else {
      const char* pchName = pch + 1;
      const char* pchClose = static_cast<const char*>(memchr(pchName, '%', pchEnd - pchName));
      if (!pchClose) {
        out.Put(*pch++);
      } else {
        const char* pszValue = FindEnvValue(pchName, pchClose - pchName);
        if (pszValue) out.PutString(pszValue);
        pch = pchClose + 1;
      }
    }
  }
  out.Terminate();
  return !out.full;
}

// Expands a field of a record, which need not hold a terminator. A result that does not fit,
// or a source without a terminator, is refused: the field is left empty and false returned.
template <size_t NDst, size_t NSrc>
bool ExpandField(char (&dst)[NDst], const char (&src)[NSrc]) {
  size_t cchSrc = strnlen(src, NSrc);
  if (cchSrc == NSrc || !Expand(dst, NDst, src, cchSrc)) {
    dst[0] = '\0';
    return false;
  }
  return true;
}

}  // namespace

BOOL ExpandEnvVars(char* dst, size_t cbDst, const char* src) {
  if (!src) src = "";
  return Expand(dst, cbDst, src, strlen(src)) ? TRUE : FALSE;
}

ULONG ExpandSemDef(int i) {
  ULONG flRefused = 0;
  if (i < 0 || i >= MAX_SEMDEFS) return 0;
  // The watcher reads the expanded strings under this lock.
  DosEnterCritSec();
  PSEMDEF pConf = apSemDef[i];
  PSEMDEF pExp = apSemDefExp[i];
  if (pConf && pExp) {
    if (!ExpandField(pExp->szSemFile, pConf->szSemFile)) flRefused |= EXPF_SEMFILE;
    if (!ExpandField(pExp->szProgram, pConf->szProgram)) flRefused |= EXPF_PROGRAM;
    if (!ExpandField(pExp->szWorkDir, pConf->szWorkDir)) flRefused |= EXPF_WORKDIR;
    if (!ExpandField(pExp->szParams, pConf->szParams)) flRefused |= EXPF_PARAMS;
  }
  SemDefsChanged();
  DosExitCritSec();
  return flRefused;
}

void WarnSemDefTooLong(int i, ULONG flFields) {
  static const struct {
    ULONG fl;
    size_t offset;
    size_t cb;
  } fields[] = {
      {EXPF_SEMFILE, offsetof(SEMDEF, szSemFile), sizeof(SEMDEF::szSemFile)},
      {EXPF_PROGRAM, offsetof(SEMDEF, szProgram), sizeof(SEMDEF::szProgram)},
      {EXPF_WORKDIR, offsetof(SEMDEF, szWorkDir), sizeof(SEMDEF::szWorkDir)},
      {EXPF_PARAMS, offsetof(SEMDEF, szParams), sizeof(SEMDEF::szParams)},
  };
  char szText[sizeof(szTooLongMsg) + 16 + sizeof(SEMDEF::szSemFile)];
  char szField[sizeof(SEMDEF::szSemFile)];

  if (i < 0 || i >= MAX_SEMDEFS) return;
  for (const auto& f : fields) {
    if (!(flFields & f.fl)) continue;
    DosEnterCritSec();
    PSEMDEF pConf = apSemDef[i];
    if (!pConf) {
      DosExitCritSec();
      return;
    }
    // A stored text without a terminator is shown up to the end of its field.
    const char* pch = reinterpret_cast<const char*>(pConf) + f.offset;
    size_t cch = strnlen(pch, f.cb);
    if (cch == f.cb) cch = TruncateAtCharacter(pch, f.cb - 1);
    memcpy(szField, pch, cch);
    szField[cch] = '\0';
    DosExitCritSec();
    snprintf(szText, sizeof szText, szTooLongMsg, i + 1, szField);
    WinMessageBox(HWND_DESKTOP, HWND_DESKTOP, szText, "Warnung", 0, MB_MOVEABLE | MB_ICONEXCLAMATION | MB_OK);
  }
}
