// One Kelvrin per folder: a second one on the same profile says so and ends without
// touching it; the claim goes with the process that held it, also when that one is killed.
#include <sys/stat.h>

#include <sstream>

#include "e2e.h"

namespace {

class Instance : public EndToEnd {
 protected:
  // Whether some process holds the claim on kelvrin.ini. Read from the kernel's list of
  // locks, since trying the lock would itself hold it for a moment.
  static bool ClaimHeld() {
    struct stat st;
    if (stat(".kelvrin.ini.lock", &st) != 0) return false;
    std::istringstream locks(ReadFile("/proc/locks"));
    std::string line;
    while (std::getline(locks, line)) {
      // "1: FLOCK  ADVISORY  WRITE 4711 08:01:123456 0 EOF"
      std::istringstream f(line);
      std::string n, type, mode, access, pid, id;
      f >> n >> type >> mode >> access >> pid >> id;
      size_t colon = id.rfind(':');
      if (type == "FLOCK" && colon != std::string::npos &&
          strtoull(id.c_str() + colon + 1, nullptr, 10) == static_cast<unsigned long long>(st.st_ino)) {
        return true;
      }
    }
    return false;
  }
};

TEST_F(Instance, ASecondKelvrinInTheSameFolderSaysSoAndEndsTouchingNothing) {
  WriteProfile({Definition(dir_ + "/a.sem", "", FALSE)}, 42);
  StartKelvrin();
  ASSERT_TRUE(WaitFor(ClaimHeld, 20000));
  const std::string before = ReadFile("kelvrin.ini");

  StartKelvrin(&pid2, dir_ + "/second.err");
  ASSERT_TRUE(WaitFor([&] { return ReadFile("second.err").find("Kelvrin läuft in diesem Verzeichnis bereits.\n") !=
                                   std::string::npos; },
                      20000));
  // Its box waits for an answer; a signal ends it as the box's button would.
  EXPECT_EQ(WaitForExit(0, &pid2), -1) << "the message is shown until it is answered";
  EXPECT_EQ(StopKelvrin(SIGTERM, &pid2), 1);
  EXPECT_EQ(ReadFile("kelvrin.ini"), before);
  EXPECT_TRUE(ClaimHeld()) << "the first one keeps its claim";

  // A killed Kelvrin leaves no claim behind: the next one starts and saves at its end.
  EXPECT_EQ(StopKelvrin(SIGKILL), 128 + SIGKILL);
  EXPECT_FALSE(ClaimHeld());
  WriteFile("second.err", "");
  StartKelvrin(&pid2, dir_ + "/second.err");
  ASSERT_TRUE(WaitFor(ClaimHeld, 20000));
  ASSERT_TRUE(WaitFor([&] { return SignalBlocked(SIGTERM, pid2); }, 20000));
  EXPECT_EQ(StopKelvrin(SIGTERM, &pid2), 1);
  EXPECT_EQ(ReadFile("second.err").find("bereits"), std::string::npos);
  std::vector<SEMDEF> saved = ReadProfile();
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(std::string(saved[0].szSemFile), dir_ + "/a.sem");
  EXPECT_FALSE(ClaimHeld());
}

}  // namespace
