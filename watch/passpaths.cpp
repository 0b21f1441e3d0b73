// The watcher's copy of the semaphore paths: one buffer of the expanded paths, one after the
// other, where each begins and which folder it is in. A look through it touches no record and
// takes no lock; whether a folder is known to be local is asked once a pass. A change of the
// definitions (the window, kelvrinctl, a firing) makes the copy stale at once, and a stale
// copy is never used: the look falls back to reading the definition under the lock.
//
// A local folder that holds many of the names is listed once a pass instead of asking for
// each name: a name the listing does not hold is not there, one it holds gets the whole look.
// That is only as exact as a look by name where the two agree, so it is done only on file
// systems whose names are compared byte for byte (ext2/3/4 and f2fs without case folding in
// that folder, btrfs, tmpfs without case folding), and only while the folder is small beside
// the number of names: one with many other files is asked name by name for a while.
#include "watch/passpaths.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
// The terminal defaults it brings along name a CTIME of their own.
#undef CTIME
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "defs/semdef.h"
#include "defs/semname.h"
#include "sys/dossem.h"
#include "sys/steady.h"
#include "watch/shares.h"

namespace {

// Where a definition's path begins in the buffer; kNoPath for one that needs the whole look,
// kNoFile for one that names no file at all.
constexpr unsigned kNoPath = ~0u;
constexpr unsigned kNoFile = ~0u - 1;

// A folder with at least this many of the names is listed rather than asked name by name.
constexpr unsigned kListFrom = 8;
// A listing answers for the rest of its pass, but after a whole look at some definition (which
// may have started a program and waited for it) only while it is this young.
constexpr long long kListingFreshMs = 50;
// A listing longer than this many entries per name (and a few more) stops, and the folder is
// asked name by name for the next kByNamePasses passes; so is one that cannot be listed.
constexpr size_t kEntriesPerName = 16;
constexpr size_t kEntriesBeyond = 256;
constexpr ULONG kByNamePasses = 64;

constexpr long kExt4Magic = 0xEF53, kF2fsMagic = (long)0xF2F52010, kBtrfsMagic = (long)0x9123683E,
               kTmpfsMagic = 0x01021994;
// The inode flags' request and case-folding bit, as linux/fs.h has them.
constexpr unsigned long kGetFlags = _IOR('f', 1, long);
constexpr int kCasefoldFlag = 0x40000000;

struct PassPath {
  unsigned uOffset;
  unsigned uFolder;  // index into the folders
  unsigned uName;    // where the file name begins in the path
  size_t hashName;
};

struct PassFolder {
  std::string strPath;  // as it is opened
  unsigned cNames = 0;  // the exact names in it
  ULONG ulLocalInPass = 0;   // the pass it was last known local in
  ULONG ulListedPass = 0;    // the pass aHashes was made in
  unsigned long cLooksListed = 0;  // the whole looks made before it
  long long llListedMs = 0;        // and when
  ULONG ulByNameUntil = 0;   // asked name by name before this pass
  bool fListed = false;      // that pass's listing holds every name in the folder
  std::vector<size_t> aHashes;  // of the names listed, sorted
};

struct PassPathCopy {
  ULONG ulGen = 0;   // the tables' generation copied; 0 never was one
  ULONG ulPass = 0;  // counts the passes
  unsigned long cWholeLooks = 0;  // counts the definitions that got the whole look
  std::vector<PassPath> aPath;
  std::vector<PassFolder> aFolder;
  std::string strPaths;
};

PassPathCopy copy;  // watcher thread only

size_t HashName(std::string_view name) { return std::hash<std::string_view>{}(name); }

// Whether this pass's listing of f may still answer for its names.
bool ListingFresh(const PassFolder& f) {
  if (f.ulListedPass != copy.ulPass) return false;
  return f.cLooksListed == copy.cWholeLooks || SteadyMs() - f.llListedMs < kListingFreshMs;
}

// Whether the open folder fd compares names byte for byte, as its listing does.
bool NamesExact(int fd) {
  struct statfs sfs;
  if (fstatfs(fd, &sfs) != 0) return false;
  long lType = (long)sfs.f_type;
  if (lType == kBtrfsMagic) return true;  // has no case folding
  if (lType != kExt4Magic && lType != kF2fsMagic && lType != kTmpfsMagic) return false;
  int flags = 0;
  if (ioctl(fd, kGetFlags, &flags) == 0) return !(flags & kCasefoldFlag);
  // A tmpfs that cannot say has no case folding at all.
  return lType == kTmpfsMagic && (errno == ENOTTY || errno == EOPNOTSUPP || errno == EINVAL);
}

// This pass's listing of folder f; f.fListed says whether it can answer for its names.
void ListFolder(PassFolder& f) {
  f.ulListedPass = copy.ulPass;
  f.cLooksListed = copy.cWholeLooks;
  f.llListedMs = SteadyMs();
  f.fListed = false;
  if (copy.ulPass < f.ulByNameUntil) return;
  f.ulByNameUntil = copy.ulPass + kByNamePasses;  // unless the listing works
  int fd = open(f.strPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return;
  if (!NamesExact(fd)) {
    close(fd);
    return;
  }
  DIR* d = fdopendir(fd);
  if (!d) {
    close(fd);
    return;
  }
  f.aHashes.clear();
  size_t cMax = f.cNames * kEntriesPerName + kEntriesBeyond;
  bool fWhole = false;
  for (;;) {
    errno = 0;
    struct dirent* e = readdir(d);
    if (!e) {
      fWhole = errno == 0;
      break;
    }
    if (f.aHashes.size() >= cMax) break;
    f.aHashes.push_back(HashName(e->d_name));
  }
  closedir(d);
  if (!fWhole) return;
  std::sort(f.aHashes.begin(), f.aHashes.end());
  f.fListed = true;
  f.ulByNameUntil = 0;
}

}  // namespace

void RefreshPassPaths(void) {
  copy.ulPass++;
  if (copy.ulGen == SemDefsGeneration()) return;
  std::unordered_map<std::string, unsigned> mapFolders;
  std::vector<PassFolder> aOld;
  aOld.swap(copy.aFolder);
  DosEnterCritSec();
  copy.ulGen = SemDefsGeneration();
  LONG cDefs = cSemDefs < 0 ? 0 : cSemDefs > MAX_SEMDEFS ? MAX_SEMDEFS : cSemDefs;
  copy.aPath.assign(cDefs, PassPath{kNoPath, 0, 0, 0});
  copy.strPaths.clear();
  for (LONG i = 0; i < cDefs; i++) {
    if (!apSemDefExp[i]) continue;
    const char* psz = apSemDefExp[i]->szSemFile;
    size_t cch = strnlen(psz, sizeof apSemDefExp[i]->szSemFile);
    if (!cch) copy.aPath[i].uOffset = kNoFile;
    if (!cch || cch == sizeof apSemDefExp[i]->szSemFile || IsSemPattern(psz)) continue;
    const char* pSlash = strrchr(psz, '/');
    size_t uName = pSlash ? (size_t)(pSlash - psz) + 1 : 0;
    std::string strFolder = !pSlash ? "." : pSlash == psz ? "/" : std::string(psz, (size_t)(pSlash - psz));
    auto found = mapFolders.emplace(strFolder, (unsigned)mapFolders.size());
    if (found.second) {
      copy.aFolder.emplace_back();
      copy.aFolder.back().strPath = strFolder;
    }
    unsigned uFolder = found.first->second;
    std::string_view name(psz + uName, cch - uName);
    // Only a plain name is answered by a listing.
    bool fPlain = !name.empty() && name != "." && name != "..";
    if (fPlain) copy.aFolder[uFolder].cNames++;
    copy.aPath[i] = PassPath{(unsigned)copy.strPaths.size(), uFolder, fPlain ? (unsigned)uName : kNoPath,
                             fPlain ? HashName(name) : 0};
    copy.strPaths.append(psz, cch);
    copy.strPaths.push_back('\0');
  }
  DosExitCritSec();
  // A folder that stays keeps what was learnt of it.
  for (PassFolder& old : aOld) {
    auto it = mapFolders.find(old.strPath);
    if (it == mapFolders.end()) continue;
    PassFolder& f = copy.aFolder[it->second];
    f.ulLocalInPass = old.ulLocalInPass;
    f.ulByNameUntil = old.ulByNameUntil;
  }
}

static BOOL Absent(LONG i) {
  if (i < 0 || (size_t)i >= copy.aPath.size()) return FALSE;
  const PassPath& p = copy.aPath[i];
  if (p.uOffset == kNoPath || copy.ulGen != SemDefsGeneration()) return FALSE;
  if (p.uOffset == kNoFile) return TRUE;
  const char* pszPath = copy.strPaths.c_str() + p.uOffset;
  PassFolder& f = copy.aFolder[p.uFolder];
  // What the shares know of a folder changes between passes only (a new mount is seen when
  // one begins), so a folder once known local stays so for the rest of the pass.
  if (f.ulLocalInPass != copy.ulPass) {
    if (!ShareKnownLocal(pszPath)) return FALSE;
    f.ulLocalInPass = copy.ulPass;
  }
  if (f.cNames >= kListFrom && p.uName != kNoPath) {
    if (!ListingFresh(f)) ListFolder(f);
    if (f.fListed) return std::binary_search(f.aHashes.begin(), f.aHashes.end(), p.hashName) ? FALSE : TRUE;
  }
  struct stat st;
  return stat(pszPath, &st) != 0 && errno == ENOENT;
}

BOOL PassPathAbsent(LONG i) {
  if (Absent(i)) return TRUE;
  copy.cWholeLooks++;
  return FALSE;
}
