// The watcher's copy of the semaphore paths: one buffer of the expanded paths, one after the
// other, where each begins and which folder it is in. A look through it costs one stat and
// touches no record; whether a folder is known to be local is asked once a pass. A change of
// the definitions (the window, kelvrinctl, a firing) makes the copy stale at once, and a stale
// copy is never used: the look falls back to reading the definition under the lock.
#include "watch/passpaths.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "defs/semdef.h"
#include "defs/semname.h"
#include "sys/dossem.h"
#include "watch/shares.h"

namespace {

// Where a definition's path begins in the buffer; kNoPath for one that needs the whole look,
// kNoFile for one that names no file at all.
constexpr unsigned kNoPath = ~0u;
constexpr unsigned kNoFile = ~0u - 1;

struct PassPath {
  unsigned uOffset;
  unsigned uFolder;  // index into the folders
};

struct PassPathCopy {
  ULONG ulGen = 0;  // the tables' generation copied; 0 never was one
  ULONG ulPass = 0;  // counts the passes, for the folders' answers
  std::vector<PassPath> aPath;
  std::vector<ULONG> aulLocalInPass;  // per folder: the pass it was last known local in
  std::string strPaths;
};

PassPathCopy copy;  // watcher thread only

}  // namespace

void RefreshPassPaths(void) {
  copy.ulPass++;
  if (copy.ulGen == SemDefsGeneration()) return;
  std::unordered_map<std::string, unsigned> mapFolders;
  DosEnterCritSec();
  copy.ulGen = SemDefsGeneration();
  LONG cDefs = cSemDefs < 0 ? 0 : cSemDefs > MAX_SEMDEFS ? MAX_SEMDEFS : cSemDefs;
  copy.aPath.assign(cDefs, PassPath{kNoPath, 0});
  copy.strPaths.clear();
  for (LONG i = 0; i < cDefs; i++) {
    if (!apSemDefExp[i]) continue;
    const char* psz = apSemDefExp[i]->szSemFile;
    size_t cch = strnlen(psz, sizeof apSemDefExp[i]->szSemFile);
    if (!cch) copy.aPath[i].uOffset = kNoFile;
    if (!cch || cch == sizeof apSemDefExp[i]->szSemFile || IsSemPattern(psz)) continue;
    const char* pSlash = strrchr(psz, '/');
    std::string strFolder(psz, pSlash ? (size_t)(pSlash - psz) : 0);
    auto found = mapFolders.emplace(strFolder, (unsigned)mapFolders.size()).first;
    copy.aPath[i] = PassPath{(unsigned)copy.strPaths.size(), found->second};
    copy.strPaths.append(psz, cch);
    copy.strPaths.push_back('\0');
  }
  DosExitCritSec();
  copy.aulLocalInPass.assign(mapFolders.size(), 0);
}

BOOL PassPathAbsent(LONG i) {
  if (i < 0 || (size_t)i >= copy.aPath.size()) return FALSE;
  const PassPath& p = copy.aPath[i];
  if (p.uOffset == kNoPath || copy.ulGen != SemDefsGeneration()) return FALSE;
  if (p.uOffset == kNoFile) return TRUE;
  const char* pszPath = copy.strPaths.c_str() + p.uOffset;
  // What the shares know of a folder changes between passes only (a new mount is seen when
  // one begins), so a folder once known local stays so for the rest of the pass.
  if (copy.aulLocalInPass[p.uFolder] != copy.ulPass) {
    if (!ShareKnownLocal(pszPath)) return FALSE;
    copy.aulLocalInPass[p.uFolder] = copy.ulPass;
  }
  struct stat st;
  return stat(pszPath, &st) != 0 && errno == ENOENT;
}
