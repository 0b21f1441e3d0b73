// The built program end to end: a prepared profile, a semaphore file created by another
// process, the configured program started, SIGTERM, and the counts in the saved profile;
// and the same event in the program's own window, from the file to the saved count.
#include <QAbstractItemModel>
#include <QTest>
#include <QTimer>
#include <QTreeView>

#include <sys/resource.h>
#include <sys/stat.h>

#include <cstdio>

#include "e2e.h"
#include "platform/pmtest.h"
#include "res/kelvrin.h"
#include "sys/globals.h"
#include "ui/startup.h"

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

// SIGTERM in the middle of a pass: every semaphore file that is gone was counted and its
// program started; every one still there was not counted. Nothing is lost between the two.
TEST_F(EndToEnd, SigtermDuringAPassLosesNoFiring) {
  const int kDefs = 40;
  std::vector<SEMDEF> defs;
  for (int k = 0; k < kDefs; ++k) {
    defs.push_back(Definition(dir_ + "/s" + std::to_string(k) + ".sem", std::to_string(k), TRUE));
    defs.back().fWaitForEnd = FALSE;
  }
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    remove("kelvrin.ini");
    remove("out.txt");
    WriteProfile(defs, 1);
    StartKelvrin();
    ASSERT_TRUE(WaitFor([&] { return SignalBlocked(SIGTERM); }, 20000));
    for (int k = 0; k < kDefs; ++k) WriteFile("s" + std::to_string(k) + ".sem", "");
    // A timed pass has begun; the signal comes a little later in each round.
    ASSERT_TRUE(WaitFor([&] { return access("s0.sem", F_OK) != 0; }, 20000)) << "no pass";
    struct timespec pause = {0, round * 3 * 1000 * 1000L};
    nanosleep(&pause, nullptr);
    ASSERT_EQ(StopKelvrin(SIGTERM), 1);

    std::vector<SEMDEF> saved = ReadProfile();
    ASSERT_EQ(saved.size(), size_t(kDefs));
    int cGone = 0;
    for (int k = 0; k < kDefs; ++k) {
      bool gone = access(("s" + std::to_string(k) + ".sem").c_str(), F_OK) != 0;
      cGone += gone;
      EXPECT_EQ(saved[k].cActivations, gone ? 1u : 0u) << "definition " << k;
    }
    // The programs outlive Kelvrin; each one started writes its record.
    auto started = [&] {
      std::string out = ReadFile("out.txt");
      int n = 0;
      for (size_t at = out.find("arg="); at != std::string::npos; at = out.find("arg=", at + 1)) ++n;
      return n;
    };
    WaitFor([&] { return started() >= cGone; }, 10000);
    EXPECT_EQ(started(), cGone) << "a firing was counted and its file deleted, but its program never ran";
    for (int k = 0; k < kDefs; ++k) remove(("s" + std::to_string(k) + ".sem").c_str());
  }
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

// A kelvrin.ini that cannot be used is reported with the file, the folder and the reason,
// in a box and on the standard error, and ends the program with 2, never with the 1 of a
// clean end. A FIFO of that name does not hold it up. The box waits for an answer; a
// SIGTERM ends it, as it ends any box of the start.
TEST_F(EndToEnd, AnUnusableProfileIsReportedAndEndsWithItsOwnCode) {
  struct Case {
    const char* what;
    void (*prepare)();
    const char* reason;
    bool asOther;  // root may read and write anyway: then run as nobody
  } cases[] = {
      {"a directory", [] { mkdir("kelvrin.ini", 0755); }, "das ist ein Verzeichnis", false},
      {"a FIFO", [] { mkfifo("kelvrin.ini", 0644); }, "das ist keine gewöhnliche Datei (FIFO, Socket oder Gerät)",
       false},
      {"a dangling link", [] { symlink("weg/kelvrin.ini", "kelvrin.ini"); },
       "das ist ein Verweis auf eine Datei, die es nicht gibt", false},
      {"a read-only file",
       [] {
         WriteFile("kelvrin.ini", "[Kelvrin]\nVersion=149\n");
         chmod("kelvrin.ini", 0444);
       },
       "Zugriff verweigert", true},
      {"a read-only folder",
       [] {
         WriteFile("kelvrin.ini", "[Kelvrin]\nVersion=149\n");
         chmod("kelvrin.ini", 0666);
         chmod(".", 0555);
       },
       "Zugriff auf das Verzeichnis verweigert (Kelvrin muss dort Dateien anlegen)", true},
  };
  const bool root = geteuid() == 0;
  if (root) chmod(dir_.c_str(), 0755);  // for nobody to enter
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string work = dir_ + "/w" + std::to_string(n++);
    ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
    chmod(work.c_str(), 0755);
    ASSERT_EQ(chdir(work.c_str()), 0);
    c.prepare();
    if (c.asOther && root) {
      std::vector<std::string> env = {"QT_QPA_PLATFORM=offscreen", "PATH=/usr/bin:/bin", "HOME=" + work};
      std::vector<char*> envp;
      for (std::string& e : env) envp.push_back(e.data());
      envp.push_back(nullptr);
      const char* argv[] = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                            KELVRIN_BINARY, nullptr};
      posix_spawn_file_actions_t actions;
      posix_spawn_file_actions_init(&actions);
      posix_spawn_file_actions_addopen(&actions, 2, (dir_ + "/err.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, const_cast<char**>(argv), envp.data()), 0);
      posix_spawn_file_actions_destroy(&actions);
    } else {
      StartKelvrin(nullptr, dir_ + "/err.txt");
    }
    std::string line = "Kelvrin: Die Konfigurationsdatei kelvrin.ini im Verzeichnis " + work +
                       " kann nicht geöffnet werden: " + c.reason + ". Kelvrin wird beendet.\n";
    EXPECT_TRUE(WaitFor([&] { return ReadFile(dir_ + "/err.txt").find(line) != std::string::npos; }, 20000))
        << ReadFile(dir_ + "/err.txt");
    EXPECT_EQ(StopKelvrin(SIGTERM), 2);
    chmod(".", 0755);
    ASSERT_EQ(chdir(dir_.c_str()), 0);
  }
}

// The program raises its own limit of open files as far as it may (each waited-for program
// holds a descriptor, each check opens one); the programs it starts get the one it had.
TEST_F(EndToEnd, TheDescriptorLimitIsRaisedButNotForTheProgramsStarted) {
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_max <= 256) GTEST_SKIP() << "hard limit too low";
  WriteFile("limit.sh", "#!/bin/sh\nulimit -Sn > '" + dir_ + "/limit.tmp' && mv '" + dir_ + "/limit.tmp' '" + dir_ +
                            "/limit'\n");
  chmod("limit.sh", 0755);
  SEMDEF def = Definition(dir_ + "/go.sem", "", TRUE);
  snprintf(def.szProgram, sizeof def.szProgram, "%s", (dir_ + "/limit.sh").c_str());
  WriteProfile({def}, 1);

  struct rlimit lowered = {256, saved.rlim_max};  // for the started program only: restored at once
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  StartKelvrin();
  setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_TRUE(WaitFor([&] { return SignalBlocked(SIGTERM); }, 20000));
  std::string limits = ReadFile("/proc/" + std::to_string(pid) + "/limits");
  size_t at = limits.find("Max open files");
  ASSERT_NE(at, std::string::npos);
  unsigned long long soft = 0, hard = 0;
  ASSERT_EQ(sscanf(limits.c_str() + at + 14, "%llu %llu", &soft, &hard), 2) << limits;
  EXPECT_EQ(soft, hard);
  EXPECT_EQ(hard, static_cast<unsigned long long>(saved.rlim_max));

  WriteFile("go.sem", "");
  ASSERT_TRUE(WaitFor([&] { return access("limit", F_OK) == 0; }, 20000));
  EXPECT_EQ(ReadFile("limit"), "256\n");
  EXPECT_EQ(StopKelvrin(SIGTERM), 1);
}

}  // namespace

namespace {

// What the main window showed while the program ran.
struct Shown {
  std::string statusIdle, statusFired, count, time, fileGone;
  bool programRan = false;
};

std::string StatusText() {
  char sz[512];
  WinQueryDlgItemText(hwndMainDlg, IDC_STATUS, sizeof sz, sz);
  return sz;
}

TEST_F(EndToEnd, TheWholeEventInTheProgramsWindowFromFileToSavedCount) {
  // A definition that never fires stands before the one that waits for its program.
  WriteProfile({Definition(dir_ + "/ruhe.sem", "", FALSE), Definition(dir_ + "/job.sem", "los", TRUE)}, 3600);
  WriteFile("KELVRIN.HLP", ReadFile(std::string(KELVRIN_SOURCE_DIR) + "/res/KELVRIN.HLP"));
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  setenv("KELVRIN_TESTPROG_OUT", (dir_ + "/out.txt").c_str(), 1);
  PmTestAnswerMessageBoxes({});
  PmTestTakeMessageBoxes();

  Shown shown;
  std::string dir = dir_;
  WinInitialize(0);  // the Qt application exists before the timer is set
  QTimer::singleShot(0, [&shown, dir] {
    PmTestRunUntil([] { return StatusText() == "Leerlauf"; }, 10000);
    shown.statusIdle = StatusText();
    // Another program makes the semaphore file; the user presses "Sem. Test".
    pid_t maker;
    std::string cmd = ": > '" + dir + "/job.sem'";
    char* argv[] = {const_cast<char*>("/bin/sh"), const_cast<char*>("-c"), cmd.data(), nullptr};
    if (posix_spawn(&maker, "/bin/sh", nullptr, nullptr, argv, environ) == 0) waitpid(maker, nullptr, 0);
    QTest::mouseClick(PmTestWidget(WinWindowFromID(hwndMainDlg, IDC_TEST)), Qt::LeftButton);
    auto* list = qobject_cast<QTreeView*>(PmTestWidget(WinWindowFromID(hwndMainDlg, IDC_SEMLIST)));
    auto cell = [list](int row, int col) { return list->model()->index(row, col).data().toString().toStdString(); };
    PmTestRunUntil([&] { return cell(1, 2) == "1"; }, 10000);
    shown.statusFired = StatusText();
    shown.count = cell(1, 2);
    shown.time = cell(1, 3);
    // The program waited for ends; the watcher goes back to its rest.
    shown.programRan = PmTestRunUntil([&] { return ReadFile(dir + "/out.txt").find("arg=los") != std::string::npos; }, 10000);
    PmTestRunUntil([] { return StatusText() == "Leerlauf"; }, 10000);
    shown.fileGone = access((dir + "/job.sem").c_str(), F_OK) != 0 ? "gone" : "there";
    WinPostMsg(hwndFrame, WM_CLOSE, MPVOID, MPVOID);
  });
  EXPECT_EQ(KelvrinMain(), 1);
  unsetenv("KELVRIN_TESTPROG_OUT");

  EXPECT_EQ(shown.statusIdle, "Leerlauf");
  EXPECT_EQ(shown.statusFired, std::string("Semaphore #2 aktiv, warte auf Ende von ") + KELVRIN_TEST_HELPER);
  EXPECT_EQ(shown.count, "1");
  EXPECT_TRUE(shown.programRan);
  EXPECT_EQ(shown.fileGone, "gone");
  EXPECT_TRUE(PmTestTakeMessageBoxes().empty());
  std::vector<SEMDEF> saved = ReadProfile();
  ASSERT_EQ(saved.size(), 2u);
  EXPECT_EQ(saved[0].cActivations, 0u);
  EXPECT_EQ(saved[1].cActivations, 1u);
  char szTime[16];
  snprintf(szTime, sizeof szTime, "%02u:%02u:%02u", saved[1].timeLast.hours, saved[1].timeLast.minutes,
           saved[1].timeLast.seconds);
  EXPECT_EQ(shown.time, szTime) << "the row showed the time that was saved";
}

}  // namespace
