// The lookup of the program's data files: the current directory, beside the executable,
// then the data directory of the installation.
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/pmdata.h"

// The data directory as installed, and the same seen from the directory that holds the
// executable, so that an installation moved to another prefix still finds its files.
#ifndef KELVRIN_DATADIR
#define KELVRIN_DATADIR "/usr/local/share/kelvrin"
#endif
#ifndef KELVRIN_DATADIR_FROM_BINDIR
#define KELVRIN_DATADIR_FROM_BINDIR "../share/kelvrin"
#endif

static std::string ExecutableDirectory() {
  char path[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return std::string();
  std::string exe(path, static_cast<size_t>(n));
  size_t slash = exe.rfind('/');
  return slash == std::string::npos ? std::string() : exe.substr(0, slash);
}

static std::string FindDataFile(const std::string& name) {
  if (name.empty()) return std::string();
  std::vector<std::string> candidates{name};
  if (name[0] != '/') {
    std::string exeDir = ExecutableDirectory();
    if (!exeDir.empty()) {
      candidates.push_back(exeDir + "/" + name);
      candidates.push_back(exeDir + "/" KELVRIN_DATADIR_FROM_BINDIR "/" + name);
    }
    candidates.push_back(std::string(KELVRIN_DATADIR) + "/" + name);
  }
  for (const std::string& path : candidates) {
    struct stat st;
    if (stat(path.c_str(), &st) == 0 || errno == EACCES) return path;
  }
  return std::string();
}

BOOL PmQueryDataFile(PCSZ pszName, PSZ pszPath, ULONG cbPath) {
  if (!pszPath || cbPath == 0) return FALSE;
  pszPath[0] = 0;
  std::string path = FindDataFile(pszName ? pszName : "");
  // A cut path would name another file.
  if (path.empty() || path.size() >= cbPath) return FALSE;
  memcpy(pszPath, path.c_str(), path.size() + 1);
  return TRUE;
}
