// The built program as a child process: a fixture that prepares its profile in a temporary
// directory, starts it with a given environment, signals it and reads what it saved.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "defs/semdef.h"
#include "platform/os2.h"
#include "tempdir.h"

extern char** environ;

// Polls a condition every 10 ms, at most timeoutMs.
inline bool WaitFor(const std::function<bool()>& cond, int timeoutMs) {
  struct timespec tick = {0, 10 * 1000 * 1000};
  for (int waited = 0; waited < timeoutMs; waited += 10) {
    if (cond()) return true;
    nanosleep(&tick, nullptr);
  }
  return cond();
}

// Starts args (args[0] a path) with exactly env, stdin from /dev/null, stdout and stderr into
// the files named ("" for /dev/null; stderr appended with fAppendErr): the spawn's result,
// the child in *pChild.
inline int SpawnToFiles(std::vector<std::string> args, std::vector<std::string> env, const std::string& out,
                        const std::string& err, pid_t* pChild, bool fAppendErr = false) {
  std::vector<char*> argv, envp;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.empty() ? "/dev/null" : out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addopen(&fa, 2, err.empty() ? "/dev/null" : err.c_str(),
                                   O_WRONLY | O_CREAT | (fAppendErr ? O_APPEND : O_TRUNC), 0644);
  int rc = posix_spawn(pChild, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  return rc;
}

// Waits at most timeoutMs for child: its exit code (128 + signal), or -1 when it did not end
// in time (it is killed and reaped then).
inline int WaitExitOrKill(pid_t child, int timeoutMs) {
  int status = 0;
  if (!WaitFor([&] { return waitpid(child, &status, WNOHANG) == child; }, timeoutMs)) {
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

class EndToEnd : public TempDirTest {
 protected:
  void TearDown() override {
    for (pid_t* p : {&pid, &pid2}) {
      if (*p > 0) {
        kill(*p, SIGKILL);
        waitpid(*p, nullptr, 0);
      }
    }
    TempDirTest::TearDown();
  }

  static SEMDEF Definition(const std::string& semFile, const std::string& params, BOOL fAutoDelete) {
    SEMDEF def;
    memset(&def, 0, sizeof def);
    InitSemDef(&def);
    snprintf(def.szSemFile, sizeof def.szSemFile, "%s", semFile.c_str());
    snprintf(def.szProgram, sizeof def.szProgram, "%s", KELVRIN_TEST_HELPER);
    snprintf(def.szParams, sizeof def.szParams, "%s", params.c_str());
    def.fAutoDelete = fAutoDelete;
    def.fWaitForEnd = TRUE;
    def.progType = PROG_DEFAULT;
    memset(def.abReserved, 0xA5, sizeof def.abReserved);
    return def;
  }

  void WriteProfile(const std::vector<SEMDEF>& defs, int idleSeconds) {
    HINI hini = PrfOpenProfile(0, "kelvrin.ini");
    ASSERT_NE(hini, 0u);
    PrfWriteProfileString(hini, "Kelvrin", "SemCount", std::to_string(defs.size()).c_str());
    PrfWriteProfileString(hini, "Kelvrin", "IDLE", std::to_string(idleSeconds).c_str());
    PrfWriteProfileString(hini, "Kelvrin", "Version", "149");
    for (size_t i = 0; i < defs.size(); ++i) {
      char key[16];
      snprintf(key, sizeof key, "SEM%03d", static_cast<int>(i));
      PrfWriteProfileData(hini, "Kelvrin", key, const_cast<SEMDEF*>(&defs[i]), sizeof(SEMDEF));
    }
    ASSERT_TRUE(PrfCloseProfile(hini));
  }

  std::vector<SEMDEF> ReadProfile() {
    std::vector<SEMDEF> defs;
    HINI hini = PrfOpenProfile(0, "kelvrin.ini");
    if (!hini) return defs;
    LONG n = PrfQueryProfileInt(hini, "Kelvrin", "SemCount", 0);
    for (LONG i = 0; i < n; ++i) {
      char key[16];
      snprintf(key, sizeof key, "SEM%03d", static_cast<int>(i));
      SEMDEF def;
      memset(&def, 0, sizeof def);
      ULONG cb = sizeof def;
      PrfQueryProfileData(hini, "Kelvrin", key, &def, &cb);
      defs.push_back(def);
    }
    PrfCloseProfile(hini);
    return defs;
  }

  // Starts the program (the built kelvrin unless set otherwise) in the test's directory with
  // exactly the environment env, as *p (pid unless given); its standard error goes to errFile
  // when one is named.
  void Spawn(std::vector<std::string> env, pid_t* p = nullptr, const std::string& errFile = "") {
    if (!p) p = &pid;
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    char* argv[] = {program.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!errFile.empty()) {
      posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    int rc = posix_spawn(p, program.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ASSERT_EQ(rc, 0);
  }

  void StartKelvrin(pid_t* p = nullptr, const std::string& errFile = "") {
    // The help library beside the profile, so that no warning waits for an answer.
    WriteFile("KELVRIN.HLP", ReadFile(std::string(KELVRIN_SOURCE_DIR) + "/res/KELVRIN.HLP"));
    Spawn({"QT_QPA_PLATFORM=offscreen", "KELVRIN_TESTPROG_OUT=" + dir_ + "/out.txt", "PATH=/usr/bin:/bin",
           "HOME=" + dir_, "JOB=" + dir_ + "/job"},
          p, errFile);
  }

  // Waits at most timeoutMs for *p (pid unless given) to end and reaps it: its exit code,
  // 128 + the signal that ended it, or -1 while it still runs.
  int WaitForExit(int timeoutMs, pid_t* p = nullptr) {
    if (!p) p = &pid;
    int status = 0;
    bool ended = WaitFor([&] { return waitpid(*p, &status, WNOHANG) == *p; }, timeoutMs);
    if (!ended) return -1;  // TearDown kills and reaps it
    *p = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  int StopKelvrin(int sig, pid_t* p = nullptr) {
    kill(p ? *p : pid, sig);
    return WaitForExit(20000, p);
  }

  // Whether the program's main thread has blocked sig (it then takes it with sigwait).
  bool SignalBlocked(int sig, pid_t p = 0) {
    std::string status = ReadFile("/proc/" + std::to_string(p ? p : pid) + "/status");
    size_t at = status.find("SigBlk:");
    if (at == std::string::npos) return false;
    unsigned long long mask = strtoull(status.c_str() + at + 7, nullptr, 16);
    return (mask >> (sig - 1)) & 1;
  }

  std::string program = KELVRIN_BINARY;  // the program Spawn starts
  pid_t pid = -1;
  pid_t pid2 = -1;  // a second program at the same time
};
