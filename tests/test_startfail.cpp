// Starts that fail for a reason outside the program: the process limit reached (tried again
// for a while, then reported with that reason), seen through kelvrind run by a user the
// limit applies to.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "e2e.h"

namespace {

// The tasks (threads) that belong to uid, system-wide: what RLIMIT_NPROC counts.
int TasksOfUser(uid_t uid) {
  int count = 0;
  DIR* proc = opendir("/proc");
  if (!proc) return -1;
  while (dirent* e = readdir(proc)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::ifstream status(std::string("/proc/") + e->d_name + "/status");
    std::string line;
    bool mine = false;
    int threads = 0;
    while (std::getline(status, line)) {
      if (line.rfind("Uid:", 0) == 0) mine = std::stoul(line.substr(4)) == uid;
      if (line.rfind("Threads:", 0) == 0) threads = std::stoi(line.substr(8));
    }
    if (mine) count += threads;
  }
  closedir(proc);
  return count;
}

struct LimitCase {
  const char* name;
  int headroom;   // processes the user may start beyond what runs when the limit is set
  bool someRun;   // at least one job must run
  bool noneRuns;  // no job may run
};

class ProcessLimit : public EndToEnd, public ::testing::WithParamInterface<LimitCase> {
 protected:
  void TearDown() override {
    for (pid_t p : others) kill(p, SIGKILL);
    for (pid_t p : others) waitpid(p, nullptr, 0);
    EndToEnd::TearDown();
  }

  // argv as uid (and gid) id with the process limit nproc; stdout and stderr to err.
  pid_t RunAs(uid_t id, rlim_t nproc, std::vector<std::string> args, const std::string& err) {
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const char* envp[] = {"PATH=/usr/bin:/bin", nullptr};
    struct rlimit lim = {nproc, nproc};
    pid_t child = fork();
    if (child == 0) {
      int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
      int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0 || in < 0 || dup2(in, 0) < 0 || dup2(fd, 1) < 0 || dup2(fd, 2) < 0) _exit(98);
      if (nproc != RLIM_INFINITY && setrlimit(RLIMIT_NPROC, &lim) != 0) _exit(96);
      if (setgroups(0, nullptr) != 0 || setgid(id) != 0 || setuid(id) != 0) _exit(99);
      execve(argv[0], argv.data(), const_cast<char**>(envp));
      _exit(97);
    }
    return child;
  }

  std::vector<pid_t> others;  // processes of the test's user that hold places
};

// Jobs that each run a while, far more at once than the limit lets run: a start that finds
// no room is tried again a few times, and when it still fails the error names the limit,
// never the program file. The warm-up job runs before the limit, so that every thread of
// kelvrind is there when it is set.
TEST_P(ProcessLimit, StartsAreTriedAgainAndTheErrorNamesTheLimit) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: the limit applies to another user only";
  // A user of its own, so that no other process of the machine counts against the limit;
  // one for each case, since the cases may run at the same time.
  const uid_t id = 64997 - static_cast<uid_t>(GetParam().headroom);
  // Programs of an earlier case may still be ending.
  ASSERT_TRUE(WaitFor([&] { return TasksOfUser(id) == 0; }, 10000)) << "uid " << id << " is in use here";
  const int kJobs = 12;
  WriteFile("job.sh", "#!/bin/sh\n: > \"ran.$1\"\nexec sleep 0.3\n");
  chmod("job.sh", 0755);
  std::vector<SEMDEF> defs;
  for (int k = 0; k <= kJobs; ++k) {
    std::string name = k == kJobs ? "warm" : std::to_string(k);
    SEMDEF def = Definition(dir_ + "/s" + name + ".sem", name, TRUE);
    snprintf(def.szProgram, sizeof def.szProgram, "%s/job.sh", dir_.c_str());
    snprintf(def.szWorkDir, sizeof def.szWorkDir, "%s", dir_.c_str());
    def.fWaitForEnd = FALSE;
    defs.push_back(def);
  }
  WriteProfile(defs, 1);
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir_)) ASSERT_EQ(chown(e.path().c_str(), id, id), 0);
  ASSERT_EQ(chown(dir_.c_str(), id, id), 0);

  // The limit is set before the start (changing another process's limits needs a
  // capability the test may lack); processes of the same user then fill it up to the
  // headroom, as the limit counts every task of the user.
  const rlim_t kLimit = 64;
  pid_t daemon = RunAs(id, kLimit, {KELVRIND_BINARY, "-C", dir_}, dir_ + "/kelvrind.err");
  ASSERT_GT(daemon, 0);
  others.push_back(daemon);
  WriteFile("swarm.sem", "");
  ASSERT_TRUE(WaitFor([&] { return access("ran.warm", F_OK) == 0; }, 30000))
      << "the warm-up job did not run: " << ReadFile("kelvrind.err");
  // The warm-up job's shell has ended before the tasks are counted.
  ASSERT_TRUE(WaitFor([&] { return ReadFile("kelvrin.log").find("#13 beendet") != std::string::npos; }, 30000));
  // A fork is refused once the user has more tasks than the limit.
  int fill = static_cast<int>(kLimit) + 1 - TasksOfUser(id) - GetParam().headroom;
  ASSERT_GT(fill, 0);
  for (int k = 0; k < fill; ++k) {
    pid_t p = RunAs(id, RLIM_INFINITY, {"/bin/sleep", "600"}, "/dev/null");
    ASSERT_GT(p, 0);
    others.push_back(p);
  }
  ASSERT_TRUE(WaitFor([&] { return TasksOfUser(id) == static_cast<int>(kLimit) + 1 - GetParam().headroom; }, 10000))
      << TasksOfUser(id);

  for (int k = 0; k < kJobs; ++k) WriteFile("s" + std::to_string(k) + ".sem", "");
  auto settled = [&](int k) {
    std::string log = ReadFile("kelvrin.log");
    return access(("ran." + std::to_string(k)).c_str(), F_OK) == 0 ||
           log.find("#" + std::to_string(k + 1) + " Startfehler") != std::string::npos;
  };
  ASSERT_TRUE(WaitFor([&] {
    for (int k = 0; k < kJobs; ++k)
      if (!settled(k)) return false;
    return true;
  }, 90000)) << ReadFile("kelvrin.log");

  int ran = 0;
  std::string log = ReadFile("kelvrin.log");
  for (int k = 0; k < kJobs; ++k) {
    if (access(("ran." + std::to_string(k)).c_str(), F_OK) == 0) {
      ++ran;
      continue;
    }
    size_t at = log.find("#" + std::to_string(k + 1) + " Startfehler");
    std::string line = log.substr(at, log.find('\n', at) - at);
    EXPECT_NE(line.find("Prozessgrenze"), std::string::npos) << line;
    EXPECT_EQ(line.find("ungültig"), std::string::npos) << "the error blames the program file: " << line;
  }
  if (GetParam().someRun) {
    EXPECT_GT(ran, 0);
  }
  if (GetParam().noneRuns) {
    EXPECT_EQ(ran, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Headroom, ProcessLimit,
                         ::testing::Values(LimitCase{"TwoAtATime", 2, true, false},
                                           LimitCase{"NoRoom", 0, false, true}),
                         [](const ::testing::TestParamInfo<LimitCase>& info) { return info.param.name; });

}  // namespace
