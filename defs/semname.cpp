// Which file names a definition's semaphore path stands for; the rule the watcher, the
// listing of a share and the dialog share.
#include "defs/semname.h"

#include <cstring>

BOOL IsSemPattern(const char* pszSemFile) {
  if (!pszSemFile) return FALSE;
  const char* pSlash = strrchr(pszSemFile, '/');
  return strpbrk(pSlash ? pSlash + 1 : pszSemFile, "*?") != NULL;
}

void SplitSemPattern(const char* pszSemFile, std::string* pstrDir, std::string* pstrPattern) {
  const char* pSlash = strrchr(pszSemFile, '/');
  if (pSlash) {
    pstrDir->assign(pszSemFile, (size_t)(pSlash - pszSemFile + 1));
    pstrPattern->assign(pSlash + 1);
  } else {
    pstrDir->clear();
    pstrPattern->assign(pszSemFile);
  }
}

// The length of the character at p: a whole UTF-8 sequence, or one byte of anything else.
static size_t CharLength(const unsigned char* p) {
  size_t n = *p >= 0xF0 && *p <= 0xF4 ? 4 : *p >= 0xE0 ? 3 : *p >= 0xC2 && *p < 0xE0 ? 2 : 1;
  if (*p >= 0xF5) n = 1;
  for (size_t k = 1; k < n; k++) {
    if ((p[k] & 0xC0) != 0x80) return 1;
  }
  return n;
}

static BOOL EndsWithNoCase(const char* psz, size_t cch, const char* pszEnd) {
  size_t cchEnd = strlen(pszEnd);
  if (cch < cchEnd) return FALSE;
  for (size_t k = 0; k < cchEnd; k++) {
    char c = psz[cch - cchEnd + k];
    if (c >= 'A' && c <= 'Z') c = (char)(c - 'A' + 'a');
    if (c != pszEnd[k]) return FALSE;
  }
  return TRUE;
}

// Writers create a file under a temporary or hidden name and rename it when it is complete;
// only the complete name is an event.
static BOOL IsExcludedName(const char* pszName) {
  size_t cch = strlen(pszName);
  if (!cch || pszName[0] == '.') return TRUE;
  return pszName[cch - 1] == '~' || EndsWithNoCase(pszName, cch, ".tmp") || EndsWithNoCase(pszName, cch, ".part");
}

// '*' and '?' only; the last '*' is where a mismatch goes back to, which keeps the match
// linear in practice and never recursive.
static BOOL Match(const unsigned char* pat, const unsigned char* name) {
  const unsigned char* patStar = NULL;
  const unsigned char* nameStar = NULL;
  while (*name) {
    if (*pat == '*') {
      patStar = ++pat;
      nameStar = name;
    } else if (*pat == '?') {
      pat++;
      name += CharLength(name);
    } else if (*pat && *pat == *name) {
      pat++;
      name++;
    } else if (patStar) {
      pat = patStar;
      nameStar += CharLength(nameStar);
      name = nameStar;
    } else {
      return FALSE;
    }
  }
  while (*pat == '*') pat++;
  return *pat == 0;
}

BOOL MatchSemName(const char* pszPattern, const char* pszName) {
  if (!pszPattern || !pszName || IsExcludedName(pszName)) return FALSE;
  return Match(reinterpret_cast<const unsigned char*>(pszPattern), reinterpret_cast<const unsigned char*>(pszName));
}
