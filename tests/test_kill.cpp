// Kills around the save: the real program is killed many times at random moments of its
// run and of its save (SIGKILL, and SIGTERM followed by SIGKILL). Each time the profile is
// the old one or the new one, whole, and files of interrupted saves do not pile up.
#include <poll.h>
#include <sys/inotify.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

#include "e2e.h"

namespace {

using Clock = std::chrono::steady_clock;

class Kills : public EndToEnd {
 protected:
  // Files of interrupted saves: ".kelvrin.ini." and six characters.
  static int TempFiles() {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator(".")) {
      std::string name = e.path().filename().string();
      if (name.size() == 19 && name.rfind(".kelvrin.ini.", 0) == 0) ++n;
    }
    return n;
  }

  // Starts Kelvrin and waits until it takes SIGTERM as a request to close (and save).
  void StartAndWaitForSignals() {
    StartKelvrin();
    ASSERT_TRUE(WaitFor([&] { return SignalBlocked(SIGTERM); }, 20000));
  }

  // Waits at most timeoutMs for a file of a save to appear in the test's directory.
  static bool WaitForSaveToBegin(int inotifyFd, int timeoutMs) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    alignas(struct inotify_event) char buf[4096];
    for (;;) {
      int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
      struct pollfd p = {inotifyFd, POLLIN, 0};
      if (left <= 0 || poll(&p, 1, left) <= 0) return false;
      ssize_t n = read(inotifyFd, buf, sizeof buf);
      for (ssize_t at = 0; at < n;) {
        auto* e = reinterpret_cast<struct inotify_event*>(buf + at);
        if (e->len && std::string(e->name).rfind(".kelvrin.ini.", 0) == 0 && strlen(e->name) == 19) return true;
        at += sizeof(struct inotify_event) + e->len;
      }
    }
  }
};

TEST_F(Kills, TheProfileIsAlwaysTheOldOrTheNewOneWhole) {
  // Many definitions make a large file and a long save. Every start finds the program
  // types anew, and the stored ones are wrong, so every save has all records to write.
  std::vector<SEMDEF> defs;
  for (int i = 0; i < MAX_SEMDEFS; ++i) {
    defs.push_back(Definition(dir_ + "/s" + std::to_string(i) + ".sem", "", FALSE));
    defs.back().flAppType = 0x7777;
  }
  WriteProfile(defs, 3600);
  const std::string old = ReadFile("kelvrin.ini");

  // A run without a kill: the new profile, and how long the end and the writing take, so
  // that the kills fall inside.
  int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, ".", IN_CREATE), 0);
  StartAndWaitForSignals();
  auto stopping = Clock::now();
  kill(pid, SIGTERM);
  ASSERT_TRUE(WaitForSaveToBegin(watch, 20000));
  auto writing = Clock::now();
  ASSERT_EQ(WaitForExit(20000), 1);
  auto endTime = Clock::now() - stopping, writeTime = Clock::now() - writing;
  const std::string saved = ReadFile("kelvrin.ini");
  std::vector<SEMDEF> fresh = ReadProfile();
  ASSERT_EQ(fresh.size(), defs.size());
  for (size_t i = 0; i < defs.size(); ++i) {
    SEMDEF expected = defs[i];
    expected.flAppType = fresh[i].flAppType;
    ASSERT_NE(fresh[i].flAppType, 0x7777u);
    ASSERT_EQ(memcmp(&expected, &fresh[i], sizeof(SEMDEF)), 0) << "definition " << i;
  }

  unsigned seed = static_cast<unsigned>(Clock::now().time_since_epoch().count());
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  auto randomMoment = [&](Clock::duration span) {
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(span).count();
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<long>(0, us)(rng)));
  };
  int outcomes[2] = {0, 0}, interrupted = 0;
  for (int round = 0; round < 45; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    WriteFile("kelvrin.ini", old);
    int tempsBefore = TempFiles();
    char buf[4096];
    while (read(watch, buf, sizeof buf) > 0) {
    }
    StartAndWaitForSignals();
    switch (round % 3) {
      case 0:  // SIGKILL while it runs: nothing is saved
        randomMoment(std::chrono::milliseconds(50));
        kill(pid, SIGKILL);
        break;
      case 1:  // SIGTERM, then SIGKILL at some moment of the end
        kill(pid, SIGTERM);
        randomMoment(endTime + endTime / 5);
        kill(pid, SIGKILL);
        break;
      case 2:  // SIGTERM, then SIGKILL while the new profile is written
        kill(pid, SIGTERM);
        if (WaitForSaveToBegin(watch, 20000)) randomMoment(writeTime);
        kill(pid, SIGKILL);
        break;
    }
    int rc = WaitForExit(20000);
    ASSERT_TRUE(rc == 1 || rc == 128 + SIGKILL) << rc;
    const std::string now = ReadFile("kelvrin.ini");
    ASSERT_TRUE(now == old || now == saved) << "neither the old nor the new profile, " << now.size() << " bytes";
    if (rc == 1) {
      ASSERT_EQ(now, saved) << "a program that ended saved";
    }
    ++outcomes[now == saved];
    int temps = TempFiles();
    ASSERT_LE(temps, 1) << "files of interrupted saves pile up";
    if (temps > tempsBefore) ++interrupted;
  }
  close(watch);
  WriteFile("kelvrin.ini", old);
  StartAndWaitForSignals();
  ASSERT_EQ(StopKelvrin(SIGTERM), 1);
  EXPECT_EQ(ReadFile("kelvrin.ini"), saved);
  EXPECT_EQ(TempFiles(), 0) << "a complete save removes what interrupted ones left";
  printf("kills: %d old, %d new, %d interrupted while writing\n", outcomes[0], outcomes[1], interrupted);
}

}  // namespace
