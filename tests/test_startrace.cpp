// Instances that start while kelvrinctl works in their folder: reading commands never keep
// one from starting, and an edit that meets an instance starting or stopping is waited for
// or handed to it, never lost and never refused.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "e2e.h"

namespace {

// Runs a program with stdin, stdout and stderr on /dev/null (stderr to errFile when named)
// and waits for it at most timeoutMs: its exit code, or -1 when it did not end in time.
int RunQuiet(std::vector<std::string> args, std::vector<std::string> env, const std::string& errFile = "",
             int timeoutMs = 30000) {
  pid_t child;
  if (SpawnToFiles(args, env, "", errFile, &child, true) != 0) return -1;
  return WaitExitOrKill(child, timeoutMs);
}

class StartRace : public EndToEnd {
 protected:
  void SetUp() override {
    EndToEnd::SetUp();
    WriteProfile({Definition(dir_ + "/never.sem", "", TRUE)}, 30);
    WriteFile("KELVRIN.HLP", ReadFile(std::string(KELVRIN_SOURCE_DIR) + "/res/KELVRIN.HLP"));
  }

  int Ctl(std::vector<std::string> args) {
    args.insert(args.begin(), {KELVRINCTL_BINARY, "-C", dir_});
    return RunQuiet(args, {"PATH=/usr/bin:/bin"}, dir_ + "/ctl.err");
  }

  // Starts the instance program (kelvrind or kelvrin on the offscreen platform) in the folder.
  void StartInstance(const std::string& binary) {
    std::vector<std::string> args = {binary};
    if (binary == KELVRIND_BINARY) args.insert(args.end(), {"-C", dir_});
    std::vector<std::string> env = {"QT_QPA_PLATFORM=offscreen", "PATH=/usr/bin:/bin", "HOME=" + dir_};
    ASSERT_EQ(SpawnToFiles(args, env, "", dir_ + "/instance.err", &pid), 0);
  }

  // Whether something accepts connections on the folder's control socket.
  bool Listening() {
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s/.kelvrin.sock", dir_.c_str());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    return ok;
  }

  // Starts the instance and waits until it answers; false (with the reason added as a
  // failure) when it ended instead.
  bool StartAndWaitUntilUp(const std::string& binary, int round) {
    StartInstance(binary);
    int rc = -1;
    bool up = WaitFor([&] { return Listening() || (rc = WaitForExit(0)) >= 0; }, 30000);
    if (up && rc < 0) return true;
    ADD_FAILURE() << binary << " round " << round << ": exit " << rc << ", stderr: " << ReadFile("instance.err");
    return false;
  }
};

struct InstanceCase {
  const char* name;
  const char* binary;
};

class InstanceWhileReading : public StartRace, public ::testing::WithParamInterface<InstanceCase> {};

// A monitor polls status, list and log all the time; every start of the instance must come
// up (never "another Kelvrin", exit 3, nor its box, whose text also goes to stderr).
TEST_P(InstanceWhileReading, AlwaysStarts) {
  std::atomic<bool> stop{false};
  std::atomic<int> polls{0};
  std::thread monitor([&] {
    const std::vector<std::vector<std::string>> commands = {{"status"}, {"list"}, {"log", "-n", "3"}};
    for (int k = 0; !stop && k < 100000; ++k) {
      Ctl(commands[k % commands.size()]);
      ++polls;
    }
  });
  const int kRounds = 12;
  for (int round = 0; round < kRounds; ++round) {
    int before = polls;
    if (!StartAndWaitUntilUp(GetParam().binary, round)) break;
    // The monitor reads at least once while this instance runs (a slow build reads slowly).
    WaitFor([&] { return polls > before; }, 10000);
    EXPECT_EQ(ReadFile("instance.err").find("bereits"), std::string::npos) << ReadFile("instance.err");
    EXPECT_EQ(StopKelvrin(SIGTERM), GetParam().binary == std::string(KELVRIND_BINARY) ? 0 : 1);
  }
  stop = true;
  monitor.join();
  EXPECT_GT(polls.load(), kRounds) << "the monitor hardly ran: the race was not tried";
}

INSTANTIATE_TEST_SUITE_P(Programs, InstanceWhileReading,
                         ::testing::Values(InstanceCase{"kelvrind", KELVRIND_BINARY},
                                           InstanceCase{"kelvrin", KELVRIN_BINARY}),
                         [](const ::testing::TestParamInfo<InstanceCase>& info) { return info.param.name; });

// kelvrind starts and stops in a loop while adds come one after the other: every add is
// either applied by the running instance or made on the profile under the claim; none is
// refused for the race, and every one reported done is in the profile at the end.
TEST_F(StartRace, AddWhileTheInstanceStartsAndStopsIsNeverLost) {
  std::atomic<bool> stop{false};
  std::thread cycler([&] {
    for (int round = 0; !stop && round < 200; ++round) {
      if (!StartAndWaitUntilUp(KELVRIND_BINARY, round)) break;
      EXPECT_EQ(StopKelvrin(SIGTERM), 0);
    }
  });
  const int kAdds = 30;
  std::set<std::string> reported;
  for (int k = 0; k < kAdds; ++k) {
    std::string sem = dir_ + "/add" + std::to_string(k) + ".sem";
    int rc = Ctl({"add", "--sem", sem, "--program", KELVRIN_TEST_HELPER, "--parallel", "--keep"});
    EXPECT_EQ(rc, 0) << "add " << k << ": " << ReadFile("ctl.err");
    if (rc == 0) reported.insert(sem);
  }
  stop = true;
  cycler.join();
  if (pid > 0) {
    EXPECT_EQ(StopKelvrin(SIGTERM), 0);
  }

  std::set<std::string> stored;
  for (const SEMDEF& def : ReadProfile()) stored.insert(def.szSemFile);
  for (const std::string& sem : reported) EXPECT_TRUE(stored.count(sem)) << sem << " was reported added but is lost";
}

}  // namespace
