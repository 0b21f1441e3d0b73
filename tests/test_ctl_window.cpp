// The main window serving the control socket in this process, steered by kelvrinctl as a
// child process: the window shows each change at once (new row, idle time, "Fortsetzen",
// the status line), as the matching menu command would.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QAbstractItemModel>
#include <QTreeView>

#include <string>
#include <vector>

#include "ctl/ctlserver.h"
#include "defs/semdef.h"
#include "platform/os2.h"
#include "platform/pmtest.h"
#include "res/kelvrin.h"
#include "res/resources.h"
#include "sys/dossem.h"
#include "sys/globals.h"
#include "ui/maindlg.h"
#include "tempdir.h"

namespace {

// Window, control server and checks share one thread of this process, and only kelvrinctl runs as
// a child. The checks therefore read the window's texts and the list's model directly after a
// command has ended. The definitions and flags are process globals, so SetUp puts them into a
// known state and TearDown empties the definitions again.
class CtlWindow : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    hab = WinInitialize(0);
    hmq = WinCreateMsgQueue(hab, 0);
    RegisterResources();
    while (cSemDefs > 0) RemoveSemDef(cSemDefs - 1);
    // Both semaphores start unposted and exist before the dialog is loaded.
    DosCreateEventSem(NULL, &hevWakeup, 0, FALSE);
    DosCreateEventSem(NULL, &hevProgramEnded, 0, FALSE);
    ulIdleSeconds = 30;
    fPaused = FALSE;
    fWatcherIdle = TRUE;  // no watcher runs: nothing is being checked
    hwndHelp = 0;
    PmTestAnswerMessageBoxes({});
    ULONG fl = FCF_TITLEBAR | FCF_SYSMENU | FCF_MENU | FCF_MINBUTTON | FCF_TASKLIST | FCF_ICON;
    hwndFrame = WinCreateStdWindow(HWND_DESKTOP, 0, &fl, NULL, "Kelvrin", 0, NULLHANDLE, ID_MAINWND, NULL);
    hwndMainDlg = WinLoadDlg(hwndFrame, hwndFrame, MainDlgProc, NULLHANDLE, IDD_MAIN, NULL);
    ASSERT_NE(hwndMainDlg, 0u);
    WinShowWindow(hwndFrame, TRUE);
    auto* list = qobject_cast<QTreeView*>(PmTestWidget(WinWindowFromID(hwndMainDlg, IDC_SEMLIST)));
    ASSERT_NE(list, nullptr);
    model = list->model();
    // The server comes last because it is given the handle of the finished dialog.
    ASSERT_TRUE(StartControlServer(hwndMainDlg, &ctlfeMainDlg));
  }

  void TearDown() override {
    // The server stops before the window whose handle it was given is destroyed. TearDown also
    // runs after a fatal failure in SetUp, hence the test of hwndFrame below.
    StopControlServer();
    if (hwndFrame) WinDestroyWindow(hwndFrame);
    hwndFrame = hwndMainDlg = 0;
    DosCloseEventSem(hevProgramEnded);
    DosCloseEventSem(hevWakeup);
    while (cSemDefs > 0) RemoveSemDef(cSemDefs - 1);
    fPaused = FALSE;
    TempDirTest::TearDown();
  }

  // Runs kelvrinctl while this thread serves the window, as the program's loop would.
  int Ctl(std::vector<std::string> args, std::string* out = nullptr) {
    // The arguments must be complete before argv is built: it points into these strings, and a
    // later insert could leave it dangling.
    args.insert(args.begin(), {KELVRINCTL_BINARY, "-C", dir_});
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    char env0[] = "PATH=/usr/bin:/bin";
    char* envp[] = {env0, nullptr};
    std::string outFile = dir_ + "/ctl.out";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    // Output goes to a file, so the child cannot block on a full pipe that nobody reads while it
    // runs.
    posix_spawn_file_actions_addopen(&fa, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t child;
    int rc = posix_spawn(&child, KELVRINCTL_BINARY, &fa, nullptr, argv.data(), envp);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return -1;
    int status = 0;
    // A blocking waitpid would stop this thread from serving the request the child is waiting on.
    // With WNOHANG the child is polled between messages; after 20 seconds it is killed and reaped.
    if (!PmTestRunUntil([&] { return waitpid(child, &status, WNOHANG) == child; }, 20000)) {
      kill(child, SIGKILL);
      waitpid(child, nullptr, 0);
      return -1;
    }
    if (out) *out = ReadFile(outFile);
    // An exit code is never negative, so -1 stands apart for a failed spawn, a timeout or death by
    // a signal.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::string DlgText(ULONG id) {
    char sz[512];
    WinQueryDlgItemText(hwndMainDlg, id, sizeof sz, sz);
    return sz;
  }

  std::string Cell(int row, int col) { return model->index(row, col).data().toString().toStdString(); }

  HAB hab = 0;
  HMQ hmq = 0;
  QAbstractItemModel* model = nullptr;
};

// The steps build on each other, so their order matters. Commands number definitions from 1 while
// model rows start at 0: "change 1" alters row 0, and after "remove 1" b.sem moves up from row 1
// to row 0.
TEST_F(CtlWindow, TheWindowShowsEachChangeAtOnce) {
  ASSERT_EQ(Ctl({"add", "--sem", "a.sem", "--program", KELVRIN_TEST_HELPER, "--parallel"}), 0);
  ASSERT_EQ(model->rowCount(), 1);
  EXPECT_EQ(Cell(0, 0), "a.sem");
  EXPECT_EQ(Cell(0, 6), "parallel");
  ASSERT_EQ(Ctl({"add", "--sem", "b.sem", "--program", KELVRIN_TEST_HELPER}), 0);
  ASSERT_EQ(model->rowCount(), 2);
  EXPECT_EQ(Ctl({"change", "1", "--keep", "--sem", "c.sem"}), 0);
  EXPECT_EQ(Cell(0, 0), "c.sem");
  EXPECT_EQ(Cell(0, 4), "Nein");

  EXPECT_EQ(Ctl({"idle", "70"}), 0);
  // 70 seconds are 1 minute and 10 seconds.
  EXPECT_EQ(DlgText(IDC_IDLETIME), "01:10 min.");

  EXPECT_EQ(Ctl({"pause"}), 0);
  EXPECT_EQ(DlgText(IDC_PAUSE), "Fortsetzen");
  EXPECT_EQ(DlgText(IDC_STATUS), "angehalten");
  std::string out;
  EXPECT_EQ(Ctl({"status", "--json"}, &out), 0);
  EXPECT_NE(out.find("\"status\": \"angehalten\", \"paused\": true"), std::string::npos) << out;
  EXPECT_EQ(Ctl({"resume"}), 0);
  EXPECT_EQ(DlgText(IDC_PAUSE), "Anhalten");
  EXPECT_EQ(DlgText(IDC_STATUS), "Leerlauf");

  EXPECT_EQ(Ctl({"remove", "1"}), 0);
  ASSERT_EQ(model->rowCount(), 1);
  EXPECT_EQ(Cell(0, 0), "b.sem");

  // While the window waits for the user about a definition (the settings dialog, the
  // deletion's question), the list keeps its indexes.
  fEditingSemDefs = TRUE;
  // These checks do not abort the test on failure, so the flag is still cleared below.
  EXPECT_EQ(Ctl({"remove", "1"}), 1);
  EXPECT_EQ(Ctl({"add", "--sem", "d.sem", "--program", KELVRIN_TEST_HELPER}), 1);
  fEditingSemDefs = FALSE;
  EXPECT_EQ(model->rowCount(), 1);

  // The request takes the menu's way: while a pass runs, nothing is deleted.
  fWatcherIdle = FALSE;
  EXPECT_EQ(Ctl({"remove", "1"}), 1);
  EXPECT_EQ(model->rowCount(), 1);
  fWatcherIdle = TRUE;
}

}  // namespace
