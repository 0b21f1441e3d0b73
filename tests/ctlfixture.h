// The kelvrinctl test fixture: runs kelvrinctl as a user does, starts an instance (the
// window program or kelvrind) in the test's folder, and talks to its socket directly.
#pragma once

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "defs/semdef.h"
#include "platform/os2.h"
#include "e2e.h"
#include "tempdir.h"

namespace {

struct CtlRun {
  int rc = -1;
  std::string out, err;
};

class Ctl : public EndToEnd {
 protected:
  // Runs kelvrinctl -C folder args... with stdin from /dev/null; its exit code and output.
  CtlRun RunCtl(std::vector<std::string> args, const std::string& folder = "",
                std::vector<std::string> env = {"PATH=/usr/bin:/bin"}) {
    CtlRun run;
    std::string outFile = dir_ + "/../" + Base() + ".out", errFile = dir_ + "/../" + Base() + ".err";
    args.insert(args.begin(), {KELVRINCTL_BINARY, "-C", folder.empty() ? dir_ : folder});
    pid_t child;
    int rc = SpawnToFiles(args, env, outFile, errFile, &child);
    EXPECT_EQ(rc, 0);
    if (rc != 0) return run;
    run.rc = WaitExitOrKill(child, 30000);
    if (run.rc < 0) {
      ADD_FAILURE() << "kelvrinctl did not end";
      return run;
    }
    run.out = ReadFile(outFile);
    run.err = ReadFile(errFile);
    unlink(outFile.c_str());
    unlink(errFile.c_str());
    return run;
  }

  // Starts kelvrinctl -C folder args... in the background as pid2, stdout into outFile (as
  // log -f runs until it is stopped).
  bool StartFollowing(std::vector<std::string> args, const std::string& outFile) {
    std::string ctl = KELVRINCTL_BINARY;
    args.insert(args.begin(), {ctl, "-C", dir_});
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    char* envp[] = {nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int rc = posix_spawn(&pid2, ctl.c_str(), &fa, nullptr, argv.data(), envp);
    posix_spawn_file_actions_destroy(&fa);
    return rc == 0;
  }

  std::string Base() { return dir_.substr(dir_.rfind('/') + 1); }

  static bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

  // Whether something accepts connections on the folder's control socket.
  static bool Listening(const std::string& folder) {
    int dirFd = open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) return false;
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "/proc/self/fd/%d/.kelvrin.sock", dirFd);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    close(dirFd);
    return ok;
  }

  // One raw exchange over the socket of the test's folder: what comes back.
  std::string RawRequest(const std::string& request) {
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    strcpy(addr.sun_path, ".kelvrin.sock");
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      close(fd);
      return "(no connection)";
    }
    struct timeval tv = {20, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    for (size_t off = 0; off < request.size();) {
      ssize_t n = send(fd, request.data() + off, request.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;  // the server stopped reading: its reply says why
      off += static_cast<size_t>(n);
    }
    shutdown(fd, SHUT_WR);
    std::string reply;
    char buf[4096];
    ssize_t n;
    while ((n = recv(fd, buf, sizeof buf, 0)) > 0) reply.append(buf, static_cast<size_t>(n));
    close(fd);
    return reply;
  }

  // Starts the instance program in the test's folder and waits until its socket answers.
  void StartInstance(const std::string& program, const std::string& folder = "") {
    std::string where = folder.empty() ? dir_ : folder;
    WriteFile(where + "/KELVRIN.HLP", ReadFile(std::string(KELVRIN_SOURCE_DIR) + "/res/KELVRIN.HLP"));
    std::vector<std::string> env = {"QT_QPA_PLATFORM=offscreen", "KELVRIN_TESTPROG_OUT=" + dir_ + "/out.txt",
                                    "KELVRIN_TESTPROG_WAITFOR=" + dir_ + "/release", "PATH=/usr/bin:/bin",
                                    "HOME=" + dir_};
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addchdir_np(&fa, where.c_str());
    posix_spawn_file_actions_addopen(&fa, 2, (dir_ + "/instance.err").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    ASSERT_EQ(posix_spawn(&pid, program.c_str(), &fa, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    ASSERT_TRUE(WaitFor([&] { return Listening(where); }, 20000)) << ReadFile(dir_ + "/instance.err");
  }

  SEMDEF TestDefinition(const std::string& sem, BOOL fWait = TRUE) {
    SEMDEF def = Definition(sem, "", TRUE);
    def.fWaitForEnd = fWait;
    return def;
  }
};

class CtlInstance : public Ctl, public ::testing::WithParamInterface<std::string> {
 protected:
  std::string ProgramName() { return GetParam().substr(GetParam().rfind('/') + 1); }
  // The exit code after SIGTERM: the window program ends with 1 on every path.
  int SavedExit() { return ProgramName() == "kelvrind" ? 0 : 1; }
};

}  // namespace
