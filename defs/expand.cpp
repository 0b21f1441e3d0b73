// Expansion of %NAME% references to environment variables in the strings of a
// definition.
#include <cstring>

#include "defs/semdef.h"
#include "sys/dossem.h"

extern char** environ;

namespace {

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

void Expand(char* dst, size_t cbDst, const char* src, size_t cchSrc) {
  if (!dst || cbDst == 0) return;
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
}

// Expands a field of a record, which need not hold a terminator.
template <size_t NDst, size_t NSrc>
void ExpandField(char (&dst)[NDst], const char (&src)[NSrc]) {
  Expand(dst, NDst, src, strnlen(src, NSrc));
}

}  // namespace

void ExpandEnvVars(char* dst, size_t cbDst, const char* src) {
  if (!src) src = "";
  Expand(dst, cbDst, src, strlen(src));
}

void ExpandSemDef(int i) {
  if (i < 0 || i >= MAX_SEMDEFS) return;
  // The watcher reads the expanded strings under this lock.
  DosEnterCritSec();
  PSEMDEF pConf = apSemDef[i];
  PSEMDEF pExp = apSemDefExp[i];
  if (!pConf || !pExp) {
    DosExitCritSec();
    return;
  }
  ExpandField(pExp->szSemFile, pConf->szSemFile);
  ExpandField(pExp->szProgram, pConf->szProgram);
  ExpandField(pExp->szWorkDir, pConf->szWorkDir);
  ExpandField(pExp->szParams, pConf->szParams);
  DosExitCritSec();
}
