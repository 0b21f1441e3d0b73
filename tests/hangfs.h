// A folder that stops answering on demand: the test FUSE file system kelvrin_hangfs mounted
// over a temporary folder, mirroring another one; unmounted again however the test ends.
#pragma once

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

class HangFs {
 public:
  // Mounts; on failure *pstrWhy says why (empty when /dev/fuse is missing: skip then).
  bool Mount(std::string* pstrWhy) {
    pstrWhy->clear();
    if (access("/dev/fuse", R_OK | W_OK) != 0) return false;
    char tmpl[] = "/tmp/kelvrin-hangfs-XXXXXX";
    if (!mkdtemp(tmpl)) {
      *pstrWhy = "no temporary folder";
      return false;
    }
    base_ = tmpl;
    backing_ = base_ + "/backing";
    mount_ = base_ + "/mnt";
    control_ = base_ + "/control";
    std::filesystem::create_directory(backing_);
    std::filesystem::create_directory(mount_);
    Set("answer");
    pid_ = fork();
    if (pid_ == 0) {
      int fd = open((base_ + "/hangfs.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd >= 0) dup2(fd, 2);
      execl(KELVRIN_HANGFS, KELVRIN_HANGFS, backing_.c_str(), mount_.c_str(), control_.c_str(), (char*)nullptr);
      _exit(127);
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      struct statfs sfs;
      if (statfs(mount_.c_str(), &sfs) == 0 && (unsigned long)sfs.f_type == 0x65735546UL) return true;
      int status;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::ifstream in(base_ + "/hangfs.out");
    std::stringstream said;
    said << in.rdbuf();
    *pstrWhy = "the test file system did not mount: " + said.str();
    Unmount();
    return false;
  }

  // "answer", "hang", "estale" or "eio": what every request gets from now on; "hang rename"
  // (or another request's name) holds only those.
  void Set(const char* pszMode) {
    std::ofstream(control_ + ".tmp") << pszMode;
    std::filesystem::rename(control_ + ".tmp", control_);
  }

  // How many requests of kind op ("getattr", "rename", ...) for path (as the file system
  // sees it, "/name"; empty: any) have arrived so far.
  int Requests(const std::string& op, const std::string& path = "") const {
    std::ifstream in(control_ + ".log");
    int n = 0;
    for (std::string line; std::getline(in, line);) {
      if (line.compare(0, op.size() + 1, op + " ") != 0) continue;
      if (path.empty() || line.substr(op.size() + 1) == path) n++;
    }
    return n;
  }

  // Releases every held request and unmounts, lazily if something still uses it.
  void Unmount() {
    if (base_.empty()) return;
    Set("answer");
    if (pid_ > 0) {
      if (system(("fusermount3 -u -q " + mount_ + " 2>/dev/null || umount -l " + mount_ + " 2>/dev/null").c_str()) != 0) {
      }
      kill(pid_, SIGTERM);
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      int status;
      while (waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
          kill(pid_, SIGKILL);
          waitpid(pid_, &status, 0);
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      pid_ = -1;
    }
    std::error_code ec;
    std::filesystem::remove_all(base_, ec);
    base_.clear();
  }

  ~HangFs() { Unmount(); }

  const std::string& MountPoint() const { return mount_; }  // the folder on the "share"
  const std::string& Backing() const { return backing_; }   // the same folder, local

 private:
  std::string base_, backing_, mount_, control_;
  pid_t pid_ = -1;
};

// Mounts fs or skips the test (only where the machine has no /dev/fuse) or fails it.
#define MOUNT_HANGFS_OR_SKIP(fs)                                             \
  do {                                                                       \
    std::string why_;                                                        \
    if (!(fs).Mount(&why_)) {                                                \
      if (why_.empty()) GTEST_SKIP() << "this machine has no usable /dev/fuse"; \
      FAIL() << why_;                                                        \
    }                                                                        \
  } while (0)
