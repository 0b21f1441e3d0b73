// The built program end to end: a prepared profile, a semaphore file created by another
// process, the configured program started, SIGTERM, and the counts in the saved profile.
#include "e2e.h"

namespace {

TEST_F(EndToEnd, ASemaphoreFileStartsItsProgramAndTheCountIsSavedAtSigterm) {
  // %JOB% is expanded from Kelvrin's environment; the second definition keeps its file.
  WriteProfile({Definition("%JOB%.sem", "erster \"Lauf 1\"", TRUE), Definition(dir_ + "/keep.sem", "", FALSE)}, 1);
  StartKelvrin();
  WriteFile("job.sem", "");
  ASSERT_TRUE(WaitFor([&] { return access("job.sem", F_OK) != 0; }, 20000)) << "the semaphore was not taken";
  ASSERT_TRUE(WaitFor([&] { return ReadFile("out.txt").find("arg=Lauf 1\n") != std::string::npos; }, 20000));
  EXPECT_NE(ReadFile("out.txt").find("arg=erster\narg=Lauf 1\n"), std::string::npos);

  ASSERT_EQ(StopKelvrin(SIGTERM), 1);
  std::vector<SEMDEF> saved = ReadProfile();
  ASSERT_EQ(saved.size(), 2u);
  EXPECT_EQ(saved[0].cActivations, 1u);
  EXPECT_EQ(std::string(saved[0].szSemFile), "%JOB%.sem") << "the configured text is what is stored";
  EXPECT_EQ(saved[0].abReserved[383], 0xA5);
  EXPECT_EQ(saved[1].cActivations, 0u);
}

TEST_F(EndToEnd, SignalsSaveTheProfile) {
  for (int sig : {SIGINT, SIGHUP}) {
    remove("kelvrin.ini");
    WriteProfile({}, 77);
    StartKelvrin();
    // Once the program holds the signal for itself, it closes its window on it, however far
    // its start has come.
    ASSERT_TRUE(WaitFor([&] { return SignalBlocked(sig); }, 20000));
    EXPECT_EQ(StopKelvrin(sig), 1) << sig;
    HINI hini = PrfOpenProfile(0, "kelvrin.ini");
    EXPECT_EQ(PrfQueryProfileInt(hini, "Kelvrin", "IDLE", 0), 77);
    EXPECT_EQ(PrfQueryProfileInt(hini, "Kelvrin", "Version", 0), 149);
    PrfCloseProfile(hini);
  }
}

}  // namespace

namespace {

TEST_F(EndToEnd, SigtermWhileAMessageBoxIsOpenStillSavesTheProfile) {
  // Nobody answers the boxes: the warning about a missing program while the profile loads,
  // and the warning about the missing help library once the window is there.
  struct {
    const char* box;
    bool missingProgram;
  } cases[] = {{"missing program", true}, {"missing help", false}};
  for (auto& c : cases) {
    remove("kelvrin.ini");
    std::vector<SEMDEF> defs;
    if (c.missingProgram) {
      defs.push_back(Definition(dir_ + "/x.sem", "", TRUE));
      strcpy(defs[0].szProgram, "/nonexistent/program");
    }
    WriteProfile(defs, 55);
    Spawn({"QT_QPA_PLATFORM=offscreen", "PATH=/usr/bin:/bin", "HOME=" + dir_});
    ASSERT_TRUE(WaitFor([&] { return SignalBlocked(SIGTERM); }, 20000));
    EXPECT_EQ(StopKelvrin(SIGTERM), 1) << c.box;
    HINI hini = PrfOpenProfile(0, "kelvrin.ini");
    EXPECT_EQ(PrfQueryProfileInt(hini, "Kelvrin", "IDLE", 0), 55) << c.box;
    EXPECT_EQ(PrfQueryProfileInt(hini, "Kelvrin", "SemCount", -1), c.missingProgram ? 1 : 0) << c.box;
    PrfCloseProfile(hini);
  }
}

TEST_F(EndToEnd, WithoutADisplayItEndsWithOneAndLeavesTheProfileAlone) {
  WriteProfile({}, 66);
  std::string before = ReadFile("kelvrin.ini");
  Spawn({"PATH=/usr/bin:/bin"});
  int status = 0;
  ASSERT_TRUE(WaitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 20000));
  pid = -1;
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(ReadFile("kelvrin.ini"), before);
}

}  // namespace
