// Counts that survive a crash, with the real program: after firings it saves within the save
// interval while it runs, so SIGKILL loses nothing older, and the save keeps what the profile
// holds besides. Each case runs for every program that carries the watcher.
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>

#include <chrono>
#include <ostream>
#include <cstdio>
#include <string>
#include <vector>

#include "e2e.h"
#include "watch/autosave.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Program {
  const char* name;
  const char* path;
  bool boxesOnStderr;  // a box becomes a line on stderr ("NAME: caption: text")
};

void PrintTo(const Program& p, std::ostream* os) { *os << p.name; }

const Program kPrograms[] = {
    {"kelvrin", KELVRIN_BINARY, false},
    {"kelvrind", KELVRIND_BINARY, true},
};

class CrashSave : public EndToEnd, public ::testing::WithParamInterface<Program> {
 protected:
  void SetUp() override {
    EndToEnd::SetUp();
    program = GetParam().path;
    std::vector<SEMDEF> defs = {Definition(dir_ + "/a.sem", "a", TRUE), Definition(dir_ + "/b.sem", "b", TRUE)};
    WriteProfile(defs, 1);
    WriteFile("kelvrin.ini", "; von Hand geschrieben\n" + ReadFile("kelvrin.ini") + "Fremd=bleibt\n[Anderes]\nX=1\n");
    inotify_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ASSERT_GE(inotify_, 0);
    // With the moves from the temporary files in between, the kernel cannot merge the moves
    // to kelvrin.ini that nobody has read yet into one.
    ASSERT_GE(inotify_add_watch(inotify_, ".", IN_MOVED_FROM | IN_MOVED_TO), 0);
  }
  void TearDown() override {
    if (inotify_ >= 0) close(inotify_);
    EndToEnd::TearDown();
  }

  void Start() {
    StartKelvrin(nullptr, dir_ + "/err.txt");
    ASSERT_TRUE(WaitFor([&] { return SignalBlocked(SIGTERM); }, 20000)) << GetParam().name << " did not come up";
  }

  // Creates the semaphore files of one pass and waits until the program took them all.
  void Fire(const std::vector<std::string>& names) {
    for (const std::string& n : names) WriteFile(n, "x");
    ASSERT_TRUE(WaitFor(
        [&] {
          for (const std::string& n : names)
            if (access(n.c_str(), F_OK) == 0) return false;
          return true;
        },
        20000))
        << "not fired";
  }

  // The saves since the last call: each one renames a new kelvrin.ini into place.
  int Saves() {
    int n = 0;
    alignas(struct inotify_event) char buf[4096];
    ssize_t got;
    while ((got = read(inotify_, buf, sizeof buf)) > 0) {
      for (ssize_t at = 0; at < got;) {
        auto* e = reinterpret_cast<struct inotify_event*>(buf + at);
        if ((e->mask & IN_MOVED_TO) && e->len && std::string(e->name) == "kelvrin.ini") ++n;
        at += sizeof(struct inotify_event) + e->len;
      }
    }
    return n;
  }

  std::vector<ULONG> Counts() {
    std::vector<ULONG> out;
    for (const SEMDEF& d : ReadProfile()) out.push_back(d.cActivations);
    return out;
  }

  int inotify_ = -1;
};

TEST_P(CrashSave, KillAfterTheSaveIntervalLosesNoCount) {
  ASSERT_NO_FATAL_FAILURE(Start());
  auto firstFiring = Clock::now();
  Fire({"a.sem", "b.sem"});
  Fire({"a.sem", "b.sem"});
  Fire({"a.sem"});
  // Saved within the interval after the last firing, while the program runs on.
  ASSERT_TRUE(WaitFor([&] { return Counts() == std::vector<ULONG>({3, 2}); }, AUTOSAVE_INTERVAL_MS + 10000))
      << "the counts were not saved while the program ran";
  double seconds = std::chrono::duration<double>(Clock::now() - firstFiring).count();
  int saves = Saves();
  EXPECT_GE(saves, 1);
  // One save at the first firing, then at most one per interval (the timer may be a little early).
  EXPECT_LE(saves, 1 + static_cast<int>(seconds / (0.9 * AUTOSAVE_INTERVAL_MS / 1000.0)))
      << saves << " saves in " << seconds << " s";

  ASSERT_EQ(StopKelvrin(SIGKILL), 128 + SIGKILL);
  std::vector<SEMDEF> defs = ReadProfile();
  ASSERT_EQ(defs.size(), 2u);
  EXPECT_EQ(defs[0].cActivations, 3u);
  EXPECT_EQ(defs[1].cActivations, 2u);
  EXPECT_NE(defs[0].timeLast.hours + defs[0].timeLast.minutes + defs[0].timeLast.seconds, 0) << "time stamped";
  EXPECT_STREQ(defs[0].szParams, "a") << "the rest of the record as it was";
  std::string file = ReadFile("kelvrin.ini");
  for (const char* kept : {"; von Hand geschrieben\n", "\nFremd=bleibt\n", "\n[Anderes]\nX=1\n"})
    EXPECT_NE(file.find(kept), std::string::npos) << kept;
}

TEST_P(CrashSave, ASaveFailureIsToldOnceUntilASaveWorks) {
  if (!GetParam().boxesOnStderr) GTEST_SKIP() << "the window program's boxes are seen only in the window";
  const std::string line = std::string(GetParam().name) + ": Warnung: Die Konfigurationsdatei kelvrin.ini konnte nicht";
  auto told = [&] {
    std::string err = ReadFile("err.txt");
    int n = 0;
    for (size_t at = 0; (at = err.find(line, at)) != std::string::npos; at += line.size()) ++n;
    return n;
  };
  ASSERT_NO_FATAL_FAILURE(Start());
  // The first firing shows that the profile was read and the watcher runs; its save works.
  Fire({"b.sem"});
  auto start = Clock::now();
  // A folder in the profile's place cannot be replaced, not even by root.
  ASSERT_EQ(rename("kelvrin.ini", "kelvrin.ini.gut"), 0);
  ASSERT_EQ(mkdir("kelvrin.ini", 0755), 0);
  // Firings for more than two intervals: the saves at the end of each fail.
  while (Clock::now() - start < std::chrono::milliseconds(2 * AUTOSAVE_INTERVAL_MS + 1000)) Fire({"a.sem"});
  ASSERT_TRUE(WaitFor([&] { return told() >= 1; }, 10000));

  ASSERT_EQ(rmdir("kelvrin.ini"), 0);
  ASSERT_EQ(rename("kelvrin.ini.gut", "kelvrin.ini"), 0);
  Fire({"b.sem"});
  ASSERT_TRUE(WaitFor([&] { return Counts().size() == 2 && Counts()[1] == 2; }, AUTOSAVE_INTERVAL_MS + 10000));
  EXPECT_EQ(told(), 1) << "told once, not once per pass";
  EXPECT_GE(Counts()[0], 3u) << "the counts of the failed saves are saved now";

  ASSERT_EQ(rename("kelvrin.ini", "kelvrin.ini.gut"), 0);
  ASSERT_EQ(mkdir("kelvrin.ini", 0755), 0);
  Fire({"a.sem"});
  EXPECT_TRUE(WaitFor([&] { return told() == 2; }, AUTOSAVE_INTERVAL_MS + 10000))
      << "a save that worked lets the next failure be told";
}

INSTANTIATE_TEST_SUITE_P(Programs, CrashSave, ::testing::ValuesIn(kPrograms),
                         [](const ::testing::TestParamInfo<Program>& info) { return std::string(info.param.name); });

}  // namespace
