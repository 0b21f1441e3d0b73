// One Kelvrin per folder: a second one on the same profile says so and ends without
// touching it; the claim goes with the process that held it, also when that one is killed.
#include <sys/file.h>

#include "e2e.h"

namespace {

class Instance : public EndToEnd {
 protected:
  // Whether some process holds the claim on kelvrin.ini.
  static bool ClaimHeld() {
    int fd = open(".kelvrin.ini.lock", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool held = flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    close(fd);
    return held;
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
