// The watcher thread and the launcher with real semaphore files and real child processes.
// A small window procedure stands in for the main dialog's side of the watcher's messages.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/fanotify.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "defs/semdef.h"
#include "platform/os2.h"
#include "platform/pmtest.h"
#include "sys/dossem.h"
#include "sys/globals.h"
#include "watch/launcher.h"
#include "watch/watcher.h"
#include "tempdir.h"

namespace {

struct Event {
  ULONG msg;
  LONG index;        // UM_SEMFIRED: the definition
  ULONG count;       // UM_SEMFIRED: its count as the dialog saw it
  BOOL watcherIdle;  // fWatcherIdle after the message was handled
};

std::vector<Event> events;
std::string status;
int terminateNotifies = 0;
// What the dialog does to the tables while it handles a firing, before the program starts.
std::function<void(LONG)> onFired;

int Count(ULONG msg) {
  int n = 0;
  for (const Event& e : events) n += e.msg == msg;
  return n;
}

std::vector<LONG> Fired() {
  std::vector<LONG> out;
  for (const Event& e : events)
    if (e.msg == UM_SEMFIRED) out.push_back(e.index);
  return out;
}

// What the main dialog does with the watcher's messages and the end of a program.
MRESULT StandInDlgProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) {
  switch (msg) {
    case UM_CHECKING:
      fWatcherIdle = FALSE;
      status = "Überprüfe Semaphores";
      events.push_back({msg, -1, 0, fWatcherIdle});
      return 0;
    case UM_IDLE:
      status = fPaused ? "angehalten" : "Leerlauf";
      fWatcherIdle = TRUE;
      events.push_back({msg, -1, 0, fWatcherIdle});
      return 0;
    case UM_SEMFIRED: {
      LONG i = static_cast<LONG>(LONGFROMMP(mp1));
      char sz[512];
      snprintf(sz, sizeof sz, "Semaphore #%d aktiv, warte auf Ende von %s", static_cast<int>(i + 1),
               apSemDefExp[i]->szProgram);
      status = sz;
      events.push_back({msg, i, apSemDef[i]->cActivations, fWatcherIdle});
      if (onFired) onFired(i);
      if (i < cSemDefs && !StartSemProgram(i)) DosPostEventSem(hevProgramEnded);
      return 0;
    }
    case WM_APPTERMINATENOTIFY:
      ++terminateNotifies;
      DosPostEventSem(hevProgramEnded);
      return 0;
    default:
      return WinDefWindowProc(hwnd, msg, mp1, mp2);
  }
}

// The lines of the test program's record that say where it ran and what it got.
std::string CwdAndArgs(const std::string& path) {
  std::ifstream f(path);
  std::string line, out;
  while (std::getline(f, line))
    if (line.rfind("cwd=", 0) == 0 || line.rfind("arg=", 0) == 0) out += line + "\n";
  return out;
}

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

void Touch(const std::string& path) { std::ofstream(path) << "x"; }

class Watcher : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    dir = dir_;
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    hab = WinInitialize(0);
    WinCreateMsgQueue(hab, 0);
    WinRegisterClass(hab, "StandInDlg", StandInDlgProc, 0, 0);
    hwndMainDlg = WinCreateWindow(HWND_OBJECT, "StandInDlg", "", 0, 0, 0, 0, 0, 0, HWND_TOP, 11, nullptr, nullptr);
    hwndFrame = 0;
    DosCreateEventSem(NULL, &hevWakeup, 0, FALSE);
    DosCreateEventSem(NULL, &hevProgramEnded, 0, FALSE);
    ulIdleSeconds = 3600;  // passes only when woken, unless a test says otherwise
    fPaused = FALSE;
    fWatcherIdle = FALSE;
    fShuttingDown = FALSE;
    PmTestTakeMessageBoxes();
    events.clear();
    status = "--";
    terminateNotifies = 0;
    onFired = nullptr;
    while (cSemDefs > 0) RemoveSemDef(cSemDefs - 1);
  }

  void TearDown() override {
    // Let the watcher settle into a long wait, then take its window and semaphores away:
    // it rests for good and cannot touch the next test's state.
    ulIdleSeconds = 3600;
    fPaused = FALSE;
    if (watcherStarted) PmTestRunUntil([] { return EventSemWaiters(hevWakeup) == 1; }, 2000);
    WinDestroyWindow(hwndMainDlg);
    DosCloseEventSem(hevProgramEnded);
    DosCloseEventSem(hevWakeup);
    PmTestAnswerMessageBoxes({});
    TempDirTest::TearDown();
  }

  // A definition whose program is `program` (default: the recording test program).
  int Define(const std::string& semFile, BOOL fAutoDelete, BOOL fWaitForEnd, std::string program = "",
             const std::string& params = "", const std::string& workDir = "") {
    if (program.empty()) program = KELVRIN_TEST_HELPER;
    int i = AppendSemDef();
    PSEMDEF p = apSemDef[i];
    snprintf(p->szSemFile, sizeof p->szSemFile, "%s", semFile.c_str());
    snprintf(p->szProgram, sizeof p->szProgram, "%s", program.c_str());
    snprintf(p->szParams, sizeof p->szParams, "%s", params.c_str());
    snprintf(p->szWorkDir, sizeof p->szWorkDir, "%s", workDir.c_str());
    p->fAutoDelete = fAutoDelete;
    p->fWaitForEnd = fWaitForEnd;
    p->fMinimized = TRUE;
    p->progType = PROG_DEFAULT;
    ExpandSemDef(i);
    return i;
  }

  // A script that runs until the file `release` appears in the test directory.
  std::string WaitingProgram() {
    std::string path = dir + "/wait.sh";
    // It also ends when the test's directory is gone or after a minute, should a test fail.
    std::ofstream(path) << "#!/bin/sh\nn=0\nwhile [ ! -e '" << dir << "/release' ] && [ -d '" << dir
                        << "' ] && [ $n -lt 3000 ]; do sleep 0.02; n=$((n+1)); done\n";
    chmod(path.c_str(), 0755);
    return path;
  }

  void StartWatcher() {
    watcherStarted = true;
    TID tid;
    DosCreateThread(&tid, WatcherThread, 0, 0, 8192);
    ASSERT_TRUE(PmTestRunUntil([] { return Count(UM_IDLE) >= 1; }, 5000));
  }

  // Wakes the watcher and waits until the pass it makes is over.
  void Pass() {
    int idles = Count(UM_IDLE);
    DosPostEventSem(hevWakeup);
    ASSERT_TRUE(PmTestRunUntil([&] { return Count(UM_IDLE) > idles; }, 10000)) << "the pass did not end";
  }

  std::string dir;
  HAB hab = 0;
  bool watcherStarted = false;
};

TEST_F(Watcher, APassFiresExistingFilesInTableOrderAndStampsThem) {
  Define(dir + "/a.sem", TRUE, FALSE);
  Define(dir + "/b.sem", FALSE, FALSE);
  Define(dir + "/missing.sem", TRUE, FALSE);
  Define(dir + "/d.sem", TRUE, FALSE);
  apSemDef[1]->timeLast.ucReserved = 0x5A;  // the reserved byte is never written
  Touch(dir + "/a.sem");
  Touch(dir + "/b.sem");
  Touch(dir + "/d.sem");
  StartWatcher();
  EXPECT_EQ(status, "Leerlauf");

  DATETIME before;
  DosGetDateTime(&before);
  Pass();
  EXPECT_EQ(Fired(), (std::vector<LONG>{0, 1, 3}));
  // The count was raised before the dialog heard of the firing.
  for (const Event& e : events) {
    if (e.msg == UM_SEMFIRED) {
      EXPECT_EQ(e.count, 1u) << e.index;
    }
  }
  EXPECT_FALSE(Exists(dir + "/a.sem"));
  EXPECT_TRUE(Exists(dir + "/b.sem")) << "kept without automatic deletion";
  EXPECT_EQ(apSemDef[2]->cActivations, 0u);
  const CTIME& t = apSemDef[1]->timeLast;
  EXPECT_EQ(t.ucReserved, 0x5A);
  int stamped = t.hours * 3600 + t.minutes * 60 + t.seconds;
  int now = before.hours * 3600 + before.minutes * 60 + before.seconds;
  EXPECT_LE(std::abs(stamped - now) % (24 * 3600), 5);

  // The file that stayed fires again, and only that one.
  events.clear();
  Pass();
  EXPECT_EQ(Fired(), (std::vector<LONG>{1}));
  EXPECT_EQ(apSemDef[1]->cActivations, 2u);
  EXPECT_EQ(apSemDef[0]->cActivations, 1u);
}

TEST_F(Watcher, MessagesOfAPassAndTheIdleFlag) {
  StartWatcher();
  // An empty table: a pass is only the two messages.
  events.clear();
  Pass();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].msg, (ULONG)UM_CHECKING);
  EXPECT_FALSE(events[0].watcherIdle);
  EXPECT_EQ(events[1].msg, (ULONG)UM_IDLE);
  EXPECT_TRUE(events[1].watcherIdle);

  // While the watcher waits for a program, it is not idle.
  Define(dir + "/w.sem", TRUE, TRUE, WaitingProgram());
  Touch(dir + "/w.sem");
  DosPostEventSem(hevWakeup);
  ASSERT_TRUE(PmTestRunUntil([] { return Count(UM_SEMFIRED) == 1; }, 5000));
  EXPECT_FALSE(fWatcherIdle);
  EXPECT_EQ(status, "Semaphore #1 aktiv, warte auf Ende von " + dir + "/wait.sh");
  Touch(dir + "/release");
  ASSERT_TRUE(PmTestRunUntil([] { return Count(UM_IDLE) == 2; }, 10000));
  EXPECT_TRUE(fWatcherIdle);
  EXPECT_EQ(terminateNotifies, 1);
}

TEST_F(Watcher, AWaitingDefinitionHoldsUpTheOnesBehindIt) {
  Define(dir + "/first.sem", TRUE, TRUE, WaitingProgram());
  Define(dir + "/second.sem", TRUE, FALSE);
  Touch(dir + "/first.sem");
  Touch(dir + "/second.sem");
  StartWatcher();
  DosPostEventSem(hevWakeup);
  ASSERT_TRUE(PmTestRunUntil([] { return Count(UM_SEMFIRED) == 1; }, 5000));
  // The program is still running: the second definition has not been looked at.
  PmTestRunUntil([] { return Count(UM_SEMFIRED) > 1; }, 200);
  EXPECT_EQ(Fired(), (std::vector<LONG>{0}));
  EXPECT_TRUE(Exists(dir + "/second.sem"));
  Touch(dir + "/release");
  ASSERT_TRUE(PmTestRunUntil([] { return Count(UM_SEMFIRED) == 2; }, 10000));
  EXPECT_EQ(Fired(), (std::vector<LONG>{0, 1}));
}

TEST_F(Watcher, AFailedStartReportsAndReleasesAWaitingWatcher) {
  // A missing program whose path fills its field: blanks, a quote, umlauts, 255 bytes.
  std::string missing = dir + "/gibt's nicht \"Ä\" ";
  while (missing.size() < 253) missing += "ö";
  if (missing.size() < 255) missing += std::string(255 - missing.size(), 'x');
  ASSERT_EQ(missing.size(), 255u);
  Define(dir + "/a.sem", TRUE, TRUE, missing);
  Define(dir + "/b.sem", TRUE, FALSE);
  Touch(dir + "/a.sem");
  Touch(dir + "/b.sem");
  StartWatcher();
  PmTestAnswerMessageBoxes({"Abbruch"});
  Pass();
  EXPECT_EQ(Fired(), (std::vector<LONG>{0, 1}));
  std::vector<PmTestMessageBox> boxes = PmTestTakeMessageBoxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, "Die Programmdatei '" + missing + "' ist ungültig oder konnte nicht ausgeführt werden.")
      << "the text is formatted in full";
  EXPECT_EQ(boxes[0].caption, "Kelvrin");
  EXPECT_EQ(boxes[0].style, 0x4046u);
  EXPECT_EQ(boxes[0].buttons, (std::vector<std::string>{"Abbruch"}));
}

TEST_F(Watcher, TwoDefinitionsOnOneFile) {
  // The first keeps the file: both fire. Then the first deletes it: only the first fires.
  Define(dir + "/same.sem", FALSE, FALSE);
  Define(dir + "/same.sem", TRUE, FALSE);
  Touch(dir + "/same.sem");
  StartWatcher();
  Pass();
  EXPECT_EQ(Fired(), (std::vector<LONG>{0, 1}));
  apSemDef[0]->fAutoDelete = TRUE;
  Touch(dir + "/same.sem");
  events.clear();
  Pass();
  EXPECT_EQ(Fired(), (std::vector<LONG>{0}));
}

TEST_F(Watcher, OnlyRegularFilesCount) {
  Touch(dir + "/target");
  mkdir((dir + "/adir.sem").c_str(), 0755);
  mkfifo((dir + "/fifo.sem").c_str(), 0644);
  int sock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  snprintf(addr.sun_path, sizeof addr.sun_path, "%s/sock.sem", dir.c_str());
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(symlink("/dev/null", (dir + "/dev.sem").c_str()), 0);
  ASSERT_EQ(symlink((dir + "/fifo.sem").c_str(), (dir + "/tofifo.sem").c_str()), 0);
  ASSERT_EQ(symlink((dir + "/target").c_str(), (dir + "/link.sem").c_str()), 0);
  ASSERT_EQ(symlink((dir + "/gone").c_str(), (dir + "/dangling.sem").c_str()), 0);
  struct {
    const char* name;
    bool fires;
  } cases[] = {
      {"adir.sem", false},     // a directory is never removed
      {"fifo.sem", false},     // never opened, so a FIFO without writer cannot block either
      {"sock.sem", false},
      {"dev.sem", false},      // a link to a device: the device is never opened
      {"tofifo.sem", false},
      {"dangling.sem", false},
      {"link.sem", true},      // a link to a regular file counts; only the link goes
      {"nodir/x.sem", false},
      {"", false},
  };
  for (auto& c : cases) Define(c.name[0] ? dir + "/" + c.name : "", TRUE, FALSE);
  StartWatcher();
  Pass();
  std::vector<LONG> expected;
  for (LONG i = 0; i < LONG(sizeof cases / sizeof cases[0]); ++i) {
    if (cases[i].fires) {
      expected.push_back(i);
    } else if (i < 5) {
      EXPECT_TRUE(Exists(dir + "/" + cases[i].name)) << cases[i].name << " was deleted";
    }
  }
  EXPECT_EQ(Fired(), expected);
  struct stat st;
  EXPECT_EQ(lstat((dir + "/dangling.sem").c_str(), &st), 0) << "a dangling link is left alone";
  EXPECT_NE(lstat((dir + "/link.sem").c_str(), &st), 0);
  EXPECT_TRUE(Exists(dir + "/target"));
  close(sock);
}

// What takes a semaphore's place after the pass opened it is not deleted with it: a new file
// there is a new event, anything else is no semaphore. The kernel holds the watcher inside
// its open (a fanotify permission event) while the test swaps the name.
TEST_F(Watcher, OnlyTheFileThatWasOpenedIsDeleted) {
  int fan = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK, O_RDONLY | O_CLOEXEC);
  if (fan < 0) GTEST_SKIP() << "no fanotify permission events here";
  struct Case {
    const char* what;
    std::function<void(const std::string&)> swap;  // puts something new at the name
    mode_t type;                                    // what must be found there afterwards
  } cases[] = {
      {"a new file", [](const std::string& p) { Touch(p + ".new"); }, S_IFREG},
      {"a FIFO", [](const std::string& p) { mkfifo((p + ".new").c_str(), 0644); }, S_IFIFO},
      {"a link to a new file", [this](const std::string& p) {
         Touch(dir + "/other");
         symlink((dir + "/other").c_str(), (p + ".new").c_str());
       }, S_IFLNK},
  };
  const LONG n = LONG(sizeof cases / sizeof cases[0]);
  for (LONG i = 0; i < n; ++i) Define(dir + "/swap" + std::to_string(i) + ".sem", TRUE, FALSE);
  StartWatcher();
  for (LONG i = 0; i < n; ++i) {
    const Case& c = cases[i];
    std::string sem = dir + "/swap" + std::to_string(i) + ".sem";
    Touch(sem);
    ASSERT_EQ(fanotify_mark(fan, FAN_MARK_ADD, FAN_OPEN_PERM, AT_FDCWD, sem.c_str()), 0) << c.what;
    bool swapped = false;
    // Answers every open of the marked file; the first is the watcher's, held until the
    // name is taken by something new.
    auto serve = [&] {
      alignas(fanotify_event_metadata) char buf[4096];
      ssize_t len;
      while ((len = read(fan, buf, sizeof buf)) > 0) {
        for (auto* ev = reinterpret_cast<fanotify_event_metadata*>(buf); FAN_EVENT_OK(ev, len);
             ev = FAN_EVENT_NEXT(ev, len)) {
          if (!swapped) {
            c.swap(sem);
            ASSERT_EQ(rename((sem + ".new").c_str(), sem.c_str()), 0);
            swapped = true;
          }
          fanotify_response answer = {ev->fd, FAN_ALLOW};
          ASSERT_EQ(write(fan, &answer, sizeof answer), ssize_t(sizeof answer));
          close(ev->fd);
        }
      }
    };
    events.clear();
    DosPostEventSem(hevWakeup);
    EXPECT_TRUE(PmTestRunUntil([&] {
      serve();
      return Count(UM_IDLE) > 0;
    }, 10000)) << c.what;
    EXPECT_TRUE(swapped) << c.what;
    EXPECT_EQ(Fired(), std::vector<LONG>{i}) << c.what << ": the file that was opened counts";
    struct stat st;
    ASSERT_EQ(lstat(sem.c_str(), &st), 0) << c.what << " was deleted";
    EXPECT_EQ(st.st_mode & S_IFMT, c.type) << c.what;
    fanotify_mark(fan, FAN_MARK_FLUSH, 0, AT_FDCWD, nullptr);
    unlink(sem.c_str());  // the next case's pass looks at this definition too
  }
  close(fan);
}

// Out of file descriptors, a semaphore cannot be looked at: it is neither absent nor found,
// it is checked again at the next pass, and the shortage is reported once, not per pass.
TEST_F(Watcher, OutOfDescriptorsASemaphoreIsUncheckedAndThatIsSaidOnce) {
  Define(dir + "/a.sem", TRUE, FALSE);
  Touch(dir + "/a.sem");
  StartWatcher();
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_cur < 1024) GTEST_SKIP() << "descriptor limit below 1024";
  testing::internal::CaptureStderr();
  struct rlimit low = {1024, saved.rlim_max};  // only this test process's
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> fillers;
  int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  fillers.push_back(fd);
  while ((fd = fcntl(fillers[0], F_DUPFD_CLOEXEC, 0)) >= 0) fillers.push_back(fd);
  ASSERT_TRUE(errno == EMFILE);

  Pass();
  Pass();
  EXPECT_TRUE(Fired().empty());
  EXPECT_TRUE(Exists(dir + "/a.sem"));
  EXPECT_EQ(cSemsUnchecked.load(), 1u) << "the main dialog's status line shows it";

  for (int f : fillers) close(f);
  setrlimit(RLIMIT_NOFILE, &saved);
  std::string said = testing::internal::GetCapturedStderr();
  size_t first = said.find("Semaphore #1 nicht geprüft: zu viele offene Dateien");
  EXPECT_NE(first, std::string::npos) << said;
  EXPECT_EQ(said.find("Semaphore #", first + 1), std::string::npos) << "said once: " << said;

  Pass();
  EXPECT_EQ(Fired(), std::vector<LONG>{0}) << "found once descriptors are free again";
  EXPECT_EQ(cSemsUnchecked.load(), 0u);
  EXPECT_FALSE(Exists(dir + "/a.sem"));
}

TEST_F(Watcher, WaitFlagIsReadAfterTheFiringWasServed) {
  // Switched to "parallel" while the firing is handled: the program is started without an end
  // notice, so the watcher must not wait for one; the next definition fires in the same pass.
  Define(dir + "/a.sem", TRUE, TRUE, WaitingProgram());
  Define(dir + "/b.sem", TRUE, FALSE);
  Touch(dir + "/a.sem");
  Touch(dir + "/b.sem");
  onFired = [](LONG i) {
    if (i == 0) apSemDef[0]->fWaitForEnd = FALSE;
  };
  StartWatcher();
  Pass();
  EXPECT_EQ(Fired(), (std::vector<LONG>{0, 1}));

  // Switched the other way: the program was started with a notice, and the watcher waits.
  onFired = [](LONG i) {
    if (i == 0) apSemDef[0]->fWaitForEnd = TRUE;
  };
  apSemDef[0]->fWaitForEnd = FALSE;
  Touch(dir + "/a.sem");
  Touch(dir + "/b.sem");
  events.clear();
  DosPostEventSem(hevWakeup);
  ASSERT_TRUE(PmTestRunUntil([] { return Count(UM_SEMFIRED) == 1; }, 5000));
  PmTestRunUntil([] { return Count(UM_SEMFIRED) > 1; }, 200);
  EXPECT_EQ(Fired(), (std::vector<LONG>{0}));
  Touch(dir + "/release");
  ASSERT_TRUE(PmTestRunUntil([] { return Count(UM_IDLE) == 1; }, 10000));
  EXPECT_EQ(Fired(), (std::vector<LONG>{0, 1}));
}

TEST_F(Watcher, ADefinitionRemovedWhileItsFiringIsServed) {
  // The slot the watcher fired is gone when the send returns: it neither reads the freed
  // record nor waits for a program nobody started.
  Define(dir + "/a.sem", TRUE, TRUE);
  Define(dir + "/b.sem", TRUE, TRUE);
  Touch(dir + "/a.sem");
  Touch(dir + "/b.sem");
  onFired = [](LONG i) { RemoveSemDef(i); };
  StartWatcher();
  Pass();
  EXPECT_EQ(Fired(), (std::vector<LONG>{0}));
  EXPECT_EQ(cSemDefs, 1);
  EXPECT_EQ(std::string(apSemDef[0]->szSemFile), dir + "/b.sem");
}

// A pass looks through a copy of the paths; every change of the definitions, between passes
// or during one, is seen by the next look.
TEST_F(Watcher, ThePathsLookedAtFollowEveryChange) {
  for (const char* name : {"a", "b", "c", "d"}) Define(dir + "/" + name + ".sem", TRUE, FALSE);
  StartWatcher();
  Pass();
  EXPECT_TRUE(Fired().empty());

  // Changed between passes: the new path counts, the old one no more.
  snprintf(apSemDef[1]->szSemFile, sizeof apSemDef[1]->szSemFile, "%s", (dir + "/b2.sem").c_str());
  ExpandSemDef(1);
  Touch(dir + "/b.sem");
  Touch(dir + "/b2.sem");
  Pass();
  EXPECT_EQ(Fired(), (std::vector<LONG>{1}));
  EXPECT_TRUE(Exists(dir + "/b.sem"));

  // Removed during the pass, by the firing of the first: the ones behind it move down a slot
  // and are still found in the same pass.
  events.clear();
  Touch(dir + "/a.sem");
  Touch(dir + "/d.sem");
  onFired = [](LONG i) {
    if (i == 0) RemoveSemDef(0);
  };
  Pass();
  EXPECT_EQ(Fired(), (std::vector<LONG>{0, 2}));
  EXPECT_FALSE(Exists(dir + "/d.sem"));
  EXPECT_EQ(cSemDefs, 3);
  EXPECT_EQ(apSemDef[2]->cActivations, 1u);
}

// Twelve names in one folder: the pass lists the folder instead of asking for each name, and
// the answers are the ones each name's own look gives.
TEST_F(Watcher, AFolderOfManyNamesAnswersAsEachNameWould) {
  auto name = [this](int n) { return dir + "/n" + std::to_string(n) + ".sem"; };
  Define(name(0), TRUE, TRUE, WaitingProgram());
  for (int n = 1; n < 12; ++n) Define(name(n), TRUE, FALSE);
  Touch(dir + "/target");
  Touch(name(2));                                                   // a file: fires
  ASSERT_EQ(symlink((dir + "/gone").c_str(), name(4).c_str()), 0);  // a dangling link: no
  ASSERT_EQ(mkdir(name(5).c_str(), 0755), 0);                       // a folder: no
  ASSERT_EQ(symlink((dir + "/target").c_str(), name(7).c_str()), 0);  // a link to a file: fires
  Touch(dir + "/N3.sem");                                           // another name: no
  Touch(name(11));
  StartWatcher();
  Pass();
  EXPECT_EQ(Fired(), (std::vector<LONG>{2, 7, 11}));
  EXPECT_TRUE(Exists(dir + "/target")) << "the link goes, not its file";

  // A file made while a waiting program ran is found in the same pass, as a look by name
  // made after the wait would find it.
  events.clear();
  Touch(name(0));
  DosPostEventSem(hevWakeup);
  ASSERT_TRUE(PmTestRunUntil([] { return Count(UM_SEMFIRED) == 1; }, 5000));
  Touch(name(9));
  Touch(dir + "/release");
  ASSERT_TRUE(PmTestRunUntil([] { return Count(UM_IDLE) >= 1; }, 10000));
  std::vector<LONG> firedInPass;
  for (const Event& e : events) {
    if (e.msg == UM_IDLE) break;
    if (e.msg == UM_SEMFIRED) firedInPass.push_back(e.index);
  }
  EXPECT_EQ(firedInPass, (std::vector<LONG>{0, 9}));

  // A folder full of other files is asked name by name, with the same answers.
  for (int k = 0; k < 600; ++k) Touch(dir + "/other" + std::to_string(k));
  for (int round = 0; round < 2; ++round) {
    events.clear();
    Touch(name(round ? 6 : 1));
    Pass();
    EXPECT_EQ(Fired(), (std::vector<LONG>{round ? 6 : 1}));
  }
}

TEST_F(Watcher, PauseSuppressesTimedPassesButNotWakeUps) {
  ulIdleSeconds = 0;  // every wait times out at once: passes follow one another
  StartWatcher();
  ASSERT_TRUE(PmTestRunUntil([] { return Count(UM_CHECKING) >= 3; }, 5000));

  // A wait that timed out just before the pause began may still lead to one pass; after
  // that, no timed pass runs.
  int checksAtPause = Count(UM_CHECKING);
  fPaused = TRUE;
  PmTestRunUntil([] { return false; }, 200);
  int checks = Count(UM_CHECKING);
  EXPECT_LE(checks - checksAtPause, 1);
  PmTestRunUntil([&] { return Count(UM_CHECKING) > checks; }, 300);
  EXPECT_EQ(Count(UM_CHECKING), checks) << "a timed pass ran while paused";

  // A wake-up still makes exactly one pass.
  DosPostEventSem(hevWakeup);
  ASSERT_TRUE(PmTestRunUntil([&] { return Count(UM_CHECKING) == checks + 1; }, 5000));
  PmTestRunUntil([&] { return Count(UM_CHECKING) > checks + 1; }, 200);
  EXPECT_EQ(Count(UM_CHECKING), checks + 1);

  fPaused = FALSE;
  ASSERT_TRUE(PmTestRunUntil([&] { return Count(UM_CHECKING) >= checks + 3; }, 5000));
}

TEST_F(Watcher, IdleTimeInMilliseconds) {
  struct {
    ULONG seconds;
    ULONG ms;
  } cases[] = {
      {0, 0},
      {30, 30000},
      {5999, 5999000},
      {4294967, 4294967000u},        // the largest that fits
      {4294968, 0xFFFFFFFEu},        // does not fit: the longest timed wait, not "for ever"
      {0xFFFFFFFFu, 0xFFFFFFFEu},    // a negative value in an edited profile
  };
  for (auto& c : cases) EXPECT_EQ(IdleTimeoutMs(c.seconds), c.ms) << c.seconds;
}

// ---- The launcher -------------------------------------------------------------------

TEST_F(Watcher, LauncherPassesParametersAndWorkingDirectory) {
  std::string out = dir + "/out.txt";
  setenv("KELVRIN_TESTPROG_OUT", out.c_str(), 1);
  mkdir((dir + "/work dir").c_str(), 0755);
  int i = Define(dir + "/x.sem", TRUE, TRUE, "", "eins \"zwei drei\"", dir + "/work dir");
  ASSERT_NE(StartSemProgram(i), 0u);
  ASSERT_TRUE(PmTestRunUntil([&] { return terminateNotifies == 1; }, 10000));
  EXPECT_EQ(CwdAndArgs(out), "cwd=" + dir + "/work dir\narg=eins\narg=zwei drei\n");

  // The next start reuses nothing of the first: no parameters, no directory, no notice.
  unlink(out.c_str());
  int j = Define(dir + "/y.sem", TRUE, FALSE);
  ASSERT_NE(StartSemProgram(j), 0u);
  ASSERT_TRUE(PmTestRunUntil([&] { return ReadFile(out).find('\n') != std::string::npos; }, 10000));
  EXPECT_EQ(CwdAndArgs(out), "cwd=" + dir + "\n");
  PmTestRunUntil([] { return terminateNotifies > 1; }, 200);
  EXPECT_EQ(terminateNotifies, 1) << "a program run in parallel is not followed";
  unsetenv("KELVRIN_TESTPROG_OUT");
}

TEST_F(Watcher, LauncherReportsOtherStartErrorsWithTheirCode) {
  // A text session with a display but no terminal program to run it in.
  std::string empty = dir + "/emptybin";
  mkdir(empty.c_str(), 0755);
  std::string path = getenv("PATH") ? getenv("PATH") : "";
  setenv("PATH", empty.c_str(), 1);
  setenv("DISPLAY", ":99", 1);
  int i = Define(dir + "/x.sem", TRUE, TRUE);
  apSemDef[i]->progType = PROG_WINDOWABLEVIO;
  PmTestAnswerMessageBoxes({"Abbruch"});
  HAPP happ = StartSemProgram(i);
  setenv("PATH", path.c_str(), 1);
  unsetenv("DISPLAY");
  EXPECT_EQ(happ, 0u);
  std::vector<PmTestMessageBox> boxes = PmTestTakeMessageBoxes();
  ASSERT_EQ(boxes.size(), 1u);
  std::string prefix = std::string("Fehler beim Starten der Programmdatei '") + KELVRIN_TEST_HELPER + "'\nFehlercode: 0000";
  EXPECT_EQ(boxes[0].text.substr(0, prefix.size()), prefix);
  EXPECT_EQ(boxes[0].text.size(), prefix.size() + 4);
}

}  // namespace
