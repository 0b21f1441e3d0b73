// The main dialog driven as a user would, with the real watcher thread, real semaphore files
// and real child processes: status and idle time texts, the pause button, "Sem. Test",
// "Aktivieren", deletion with its question and refusal, the list after firings and
// deletions, help, and the keyboard.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QAbstractItemModel>
#include <QAction>
#include <QApplication>
#include <QHeaderView>
#include <QMenu>
#include <QMenuBar>
#include <QTest>
#include <QTextBrowser>
#include <QTreeView>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "defs/semdef.h"
#include "platform/os2.h"
#include "platform/pmtest.h"
#include "res/kelvrin.h"
#include "res/resources.h"
#include "sys/dossem.h"
#include "sys/globals.h"
#include "ui/maindlg.h"
#include "ui/semlist.h"
#include "watch/watcher.h"
#include "helpwindow.h"
#include "tempdir.h"

namespace {

// Positions in the list's model, left to right. Cell and Column use them as column numbers, so the
// order must stay that of the seven titles checked in ListShowsEveryDefinitionOrOnlyTheTitles.
enum { COL_SEM, COL_PROG, COL_COUNT, COL_TIME, COL_DELETE, COL_TYPE, COL_TASK };

// The procedure the dialog had before WatchingDlgProc was put in front of it. OpenMainWindow fills
// it, and WatchingDlgProc passes each message on through it.
PFNWP pfnMainDlg;
std::vector<std::string> statuses;  // the status line after each of the watcher's messages
// Both only grow during a test; SetUp sets them back to 0. A test copies the value before it acts
// and then waits for a larger one.
int cIdle = 0, cCommands = 0;

std::string DlgText(ULONG id) {
  char sz[1024];
  WinQueryDlgItemText(hwndMainDlg, id, sizeof sz, sz);
  return sz;
}

// Watches the real dialog procedure: what the status line says after each of the watcher's
// messages, and when a posted command has been handled.
MRESULT WatchingDlgProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) {
  // The real procedure runs first, so the status text read below is the one this message produced,
  // and a raised counter means that the handling is over, not just begun.
  MRESULT mr = pfnMainDlg(hwnd, msg, mp1, mp2);
  if (msg == UM_CHECKING || msg == UM_IDLE || msg == UM_SEMFIRED) statuses.push_back(DlgText(IDC_STATUS));
  if (msg == UM_IDLE) ++cIdle;
  if (msg == WM_COMMAND) ++cCommands;
  return mr;
}

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// Formats a time as the "zuletzt" column shows it, with two digits per part: CTIME{23, 59, 58, 0}
// gives "23:59:58".
std::string TimeText(const CTIME& t) {
  char sz[16];
  snprintf(sz, sizeof sz, "%02u:%02u:%02u", t.hours, t.minutes, t.seconds);
  return sz;
}

// Fixture with the whole program state in one process. A test first calls Define, then
// OpenMainWindow, which builds the rows from the definitions, then StartWatcher, whose messages
// need the open dialog. Globals such as apSemDef, ulIdleSeconds and fPaused outlive a test, so
// SetUp puts them back to a known start.
class MainDialog : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    // Both variables go before WinInitialize, so neither the window layer nor a child process that
    // inherits this environment finds a desktop session there.
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    // The started test program writes to this file. Tests take a non-empty out.txt as proof that
    // the program really ran.
    setenv("KELVRIN_TESTPROG_OUT", (dir_ + "/out.txt").c_str(), 1);
    hab = WinInitialize(0);
    hmq = WinCreateMsgQueue(hab, 0);
    RegisterResources();
    while (cSemDefs > 0) RemoveSemDef(cSemDefs - 1);
    // Both semaphores are unnamed and start reset, so the watcher's wait is not satisfied by a
    // leftover post.
    DosCreateEventSem(NULL, &hevWakeup, 0, FALSE);
    DosCreateEventSem(NULL, &hevProgramEnded, 0, FALSE);
    ulIdleSeconds = 3600;  // passes only when woken
    fPaused = FALSE;
    fWatcherIdle = FALSE;
    fShuttingDown = FALSE;
    hwndHelp = 0;
    hwndFrame = hwndMainDlg = 0;
    statuses.clear();
    cIdle = cCommands = 0;
    // Drops answers and recorded boxes left from an earlier test, which would otherwise falsify
    // the box counts here.
    PmTestAnswerMessageBoxes({});
    PmTestTakeMessageBoxes();
  }

  // Order matters: let a waiting program end, let the watcher come to rest, then close the window,
  // and only then remove the semaphores and definitions it works with. The temporary directory
  // goes last because the "release" file is written into it.
  void TearDown() override {
    WriteFile("release", "");  // a waiting program ends
    if (watcher) {
      // Let the watcher settle into its long wait, then take its window and semaphores away:
      // it rests for good and cannot touch the next test.
      ulIdleSeconds = 3600;
      fPaused = FALSE;
      // One waiter on hevWakeup means that the watcher has finished its pass and is blocked. A
      // watcher still waiting for a program's end gets here only after that program has seen
      // "release".
      PmTestRunUntil([] { return EventSemWaiters(hevWakeup) == 1; }, 10000);
    }
    CloseMainWindow();
    if (hwndHelp) WinDestroyHelpInstance(hwndHelp);
    hwndHelp = 0;
    DosCloseEventSem(hevProgramEnded);
    DosCloseEventSem(hevWakeup);
    while (cSemDefs > 0) RemoveSemDef(cSemDefs - 1);
    PmTestAnswerMessageBoxes({});
    unsetenv("KELVRIN_TESTPROG_OUT");
    TempDirTest::TearDown();
  }

  // A definition started as the test program, run in parallel unless it waits.
  int Define(const std::string& semFile, BOOL fAutoDelete = FALSE, BOOL fWaitForEnd = FALSE,
             const std::string& program = KELVRIN_TEST_HELPER) {
    int i = AppendSemDef();
    PSEMDEF p = apSemDef[i];
    snprintf(p->szSemFile, sizeof p->szSemFile, "%s", semFile.c_str());
    snprintf(p->szProgram, sizeof p->szProgram, "%s", program.c_str());
    p->fAutoDelete = fAutoDelete;
    p->fWaitForEnd = fWaitForEnd;
    p->progType = PROG_PM;
    // Expansion happens here, once the paths are filled in, and uses the environment of this
    // moment. A test may therefore unset its variable right after Define and still find the
    // expanded path in the list.
    ExpandSemDef(i);
    return i;
  }

  // The main window as start-up builds it: the frame with menu 10, dialog 11 as its client.
  void OpenMainWindow() {
    // The frame is created without a client class; the dialog loaded next, with the frame as
    // parent and owner, takes that place.
    ULONG fl = FCF_TITLEBAR | FCF_SYSMENU | FCF_MENU | FCF_MINBUTTON | FCF_TASKLIST | FCF_ICON;
    hwndFrame = WinCreateStdWindow(HWND_DESKTOP, 0, &fl, NULL, "Kelvrin", 0, NULLHANDLE, ID_MAINWND, NULL);
    hwndMainDlg = WinLoadDlg(hwndFrame, hwndFrame, MainDlgProc, NULLHANDLE, IDD_MAIN, NULL);
    ASSERT_NE(hwndMainDlg, 0u);
    // Subclassed only after loading, so messages handled while the dialog is being created are
    // neither recorded nor counted.
    pfnMainDlg = WinSubclassWindow(hwndMainDlg, WatchingDlgProc);
    SWP swp;
    WinQueryWindowPos(hwndMainDlg, &swp);
    RECTL rcl{0, 0, swp.cx, swp.cy};
    // With FALSE the call turns a client rectangle into the frame rectangle around it. The left
    // and bottom edges become negative by the border widths, so with a border of 4 xLeft is -4,
    // and the dialog is later moved to x = 4 inside the frame.
    WinCalcFrameRect(hwndFrame, &rcl, FALSE);
    WinSetWindowPos(hwndFrame, HWND_TOP, 16, 100, rcl.xRight - rcl.xLeft, rcl.yTop - rcl.yBottom,
                    SWP_SIZE | SWP_MOVE | SWP_SHOW | SWP_ACTIVATE);
    WinSetWindowPos(hwndMainDlg, HWND_TOP, -rcl.xLeft, -rcl.yBottom, 0, 0, SWP_MOVE);
    // The Qt view behind the container control, used for real mouse and key events. It and its
    // model belong to this window and must be fetched again after each OpenMainWindow.
    list = qobject_cast<QTreeView*>(PmTestWidget(WinWindowFromID(hwndMainDlg, IDC_SEMLIST)));
    ASSERT_NE(list, nullptr);
    model = list->model();
    ASSERT_TRUE(PmTestRunUntil([&] { return list->isVisible() && QApplication::activeWindow(); }, 5000));
  }

  // Clears the handles as well, so the call from TearDown does nothing when a test has already
  // closed the window itself.
  void CloseMainWindow() {
    if (hwndFrame) WinDestroyWindow(hwndFrame);
    hwndFrame = hwndMainDlg = 0;
    list = nullptr;
  }

  void StartWatcher() {
    TID tid;
    DosCreateThread(&tid, WatcherThread, 0, 0, 8192);
    // Tells TearDown that a thread exists which must be brought to rest before its semaphores go.
    watcher = true;
    // Returns after the watcher's first idle message, so a test starts with the watcher waiting
    // and knows that a later pass comes from its own wake-up.
    ASSERT_TRUE(PmTestRunUntil([] { return cIdle >= 1; }, 5000));
  }

  // Waits, with a bound, until a posted command has been handled.
  void AwaitCommand(int before) {
    ASSERT_TRUE(PmTestRunUntil([&] { return cCommands > before; }, 5000)) << "the command did not arrive";
  }
  void ClickButton(ULONG id) {
    // Copied before the click. Taken afterwards, it could already include this command, and
    // AwaitCommand would wait for one that never comes.
    int before = cCommands;
    QTest::mouseClick(PmTestWidget(WinWindowFromID(hwndMainDlg, id)), Qt::LeftButton);
    AwaitCommand(before);
  }
  // Chooses a command of the main menu.
  void Menu(ULONG id) {
    // Searches the real menu bar for the action that carries the command number in its data. Only
    // the entries directly in each pull-down are looked at, not deeper submenus, and each entry of
    // the bar must have a pull-down.
    auto* bar = qobject_cast<QMenuBar*>(PmTestWidget(WinWindowFromID(hwndFrame, FID_MENU)));
    ASSERT_NE(bar, nullptr);
    for (QAction* pull : bar->actions()) {
      for (QAction* item : pull->menu()->actions()) {
        if (item->data().toUInt() == id && !item->isSeparator()) {
          int before = cCommands;
          item->trigger();
          AwaitCommand(before);
          return;
        }
      }
    }
    FAIL() << "no menu item " << id;
  }
  // Waits until the pass that the last wake-up started is over.
  void AwaitPass(int idlesBefore) {
    // The caller must copy cIdle before it wakes the watcher; a copy made later could miss the end
    // of a short pass.
    ASSERT_TRUE(PmTestRunUntil([&] { return cIdle > idlesBefore; }, 10000)) << "the pass did not end";
  }
  void SelectRow(int row) {
    // Clicks the middle of the row's first cell. The event goes to the viewport because visualRect
    // gives viewport coordinates and a Qt item view takes its mouse input there.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::NoModifier, list->visualRect(model->index(row, 0)).center());
  }

  std::string Cell(int row, int col) { return model->index(row, col).data().toString().toStdString(); }
  std::vector<std::string> Column(int col) {
    std::vector<std::string> out;
    for (int r = 0; r < model->rowCount(); ++r) out.push_back(Cell(r, col));
    return out;
  }
  // Every row's index equals its position.
  bool IndexesMatchPositions() {
    // Walks the container's own record chain rather than the Qt model, because ulSemIndex is what
    // ties a row to its entry in apSemDef. After deleting the middle one of 0, 1, 2 the rest must
    // read 0, 1 and not 0, 2. An empty list passes.
    HWND cnr = WinWindowFromID(hwndMainDlg, IDC_SEMLIST);
    auto* r = static_cast<PSEMRECORD>(WinSendMsg(cnr, CM_QUERYRECORD, nullptr, MPFROM2SHORT(CMA_FIRST, CMA_ITEMORDER)));
    for (ULONG pos = 0; r; ++pos, r = reinterpret_cast<PSEMRECORD>(r->core.preccNextRecord)) {
      if (r->ulSemIndex != pos) return false;
    }
    return true;
  }

  HAB hab = 0;
  HMQ hmq = 0;
  bool watcher = false;
  QTreeView* list = nullptr;
  QAbstractItemModel* model = nullptr;
};

// Minutes are not carried into hours: 3600 seconds give "60:00", and 90 give 1 minute and 30
// seconds, "01:30". The window is opened anew for each value, and no watcher runs, so the status
// line keeps its first text.
TEST_F(MainDialog, IdleTimeTextAtStart) {
  struct {
    ULONG seconds;
    const char* text;
  } cases[] = {{0, "00:00 min."}, {59, "00:59 min."}, {600, "10:00 min."}, {3600, "60:00 min."}, {90, "01:30 min."}};
  for (auto& c : cases) {
    ulIdleSeconds = c.seconds;
    OpenMainWindow();
    EXPECT_EQ(DlgText(IDC_IDLETIME), c.text) << c.seconds;
    EXPECT_EQ(DlgText(IDC_STATUS), "--") << "until the watcher's first message";
    CloseMainWindow();
  }
}

TEST_F(MainDialog, ListShowsEveryDefinitionOrOnlyTheTitles) {
  OpenMainWindow();
  EXPECT_EQ(model->rowCount(), 0);
  ASSERT_EQ(model->columnCount(), 7);
  std::vector<std::string> titles;
  for (int c = 0; c < 7; ++c) titles.push_back(model->headerData(c, Qt::Horizontal).toString().toStdString());
  EXPECT_EQ(titles, (std::vector<std::string>{"Semaphore", "Programm", "#aktiv", "zuletzt", "löschen", "Prog.typ", "Task"}));
  EXPECT_FALSE(list->header()->isHidden());
  CloseMainWindow();

  setenv("KV_LEER", "", 1);
  setenv("KV_ORT", "/tmp/Übung", 1);
  // The length adds up as 1 for the slash, 250 for the p's, 2 for the umlaut in UTF-8 and 2 for
  // ".x". Comparing the whole cell shows that nothing is cut on the way to the list.
  std::string longPath = "/" + std::string(250, 'p') + "ä.x";  // 255 bytes, a two-byte character inside
  ASSERT_EQ(longPath.size(), 255u);
  Define("%KV_ORT%/a.sem", TRUE, TRUE);
  Define("%KV_LEER%", FALSE, FALSE, longPath);
  Define("c.sem");
  apSemDef[1]->progType = 5;
  apSemDef[2]->progType = PROG_WINDOWEDVDM;
  // Above 2147483647, the largest signed 32-bit number, so the cell is right only if the count is
  // treated as unsigned throughout.
  apSemDef[2]->cActivations = 4000000000u;
  apSemDef[2]->timeLast = CTIME{23, 59, 58, 0};
  OpenMainWindow();
  struct {
    int row, col;
    std::string text;
  } cases[] = {
      {0, COL_SEM, "/tmp/Übung/a.sem"},  // expanded, with an umlaut
      {1, COL_SEM, ""},                  // a variable that expands to nothing
      {1, COL_PROG, longPath},           // in full
      {0, COL_DELETE, "Ja"},   {1, COL_DELETE, "Nein"},
      {0, COL_TASK, "warten"}, {1, COL_TASK, "parallel"},
      {0, COL_TYPE, "OS/2-PM"}, {1, COL_TYPE, "???"}, {2, COL_TYPE, "DOS-Fenster"},
      {0, COL_COUNT, "0"},     {2, COL_COUNT, "4000000000"},
      {0, COL_TIME, "00:00:00"}, {2, COL_TIME, "23:59:58"},
  };
  for (auto& c : cases) EXPECT_EQ(Cell(c.row, c.col), c.text) << "row " << c.row << ", column " << c.col;
  EXPECT_TRUE(IndexesMatchPositions());
  unsetenv("KV_LEER");
  unsetenv("KV_ORT");
}

TEST_F(MainDialog, StatusTextsAndTheListThroughAPassAFiringAndAPause) {
  for (int i = 0; i < 3; ++i) Define(dir_ + "/s" + std::to_string(i) + ".sem", TRUE);
  OpenMainWindow();
  StartWatcher();
  EXPECT_EQ(DlgText(IDC_STATUS), "Leerlauf");

  // Collects the rows the model reports as changed. Connected after the first idle message, so
  // only what the firing below does is counted; a report covers a range of rows, both ends
  // included.
  std::set<int> changed;
  QObject::connect(model, &QAbstractItemModel::dataChanged, [&](const QModelIndex& tl, const QModelIndex& br) {
    for (int r = tl.row(); r <= br.row(); ++r) changed.insert(r);
  });
  std::vector<std::string> semsBefore = Column(COL_SEM);
  // The watcher is in its hour-long wait, so the new file goes unnoticed until "Sem. Test" wakes
  // it.
  WriteFile("s1.sem", "");
  statuses.clear();
  int idles = cIdle;
  ClickButton(IDC_TEST);
  AwaitPass(idles);
  // One pass gives three messages: checking, fired, idle. The text counts from 1, so "#2" is index
  // 1; the two definitions without a file add no line.
  EXPECT_EQ(statuses, (std::vector<std::string>{"Überprüfe Semaphores",
                                                std::string("Semaphore #2 aktiv, warte auf Ende von ") + KELVRIN_TEST_HELPER,
                                                "Leerlauf"}));
  EXPECT_EQ(changed, std::set<int>{1}) << "only the row that fired is repainted";
  EXPECT_EQ(Column(COL_COUNT), (std::vector<std::string>{"0", "1", "0"}));
  EXPECT_EQ(Cell(1, COL_TIME), TimeText(apSemDef[1]->timeLast));
  EXPECT_EQ(Cell(0, COL_TIME), "00:00:00");
  EXPECT_EQ(Column(COL_SEM), semsBefore);
  EXPECT_FALSE(Exists("s1.sem")) << "deleted as configured";
  // The definition runs in parallel, so the pass may be over before the program has written
  // anything. Hence a bounded wait instead of a direct check.
  EXPECT_TRUE(PmTestRunUntil([&] { return !ReadFile("out.txt").empty(); }, 10000)) << "the program was started";

  // Pausing while idle shows at once; a test pass still runs while paused.
  ClickButton(IDC_PAUSE);
  EXPECT_EQ(DlgText(IDC_PAUSE), "Fortsetzen");
  EXPECT_EQ(DlgText(IDC_STATUS), "angehalten");
  EXPECT_TRUE(fPaused);
  statuses.clear();
  idles = cIdle;
  ClickButton(IDC_TEST);
  AwaitPass(idles);
  // No firing between the two texts, because s1.sem was deleted in the pass before. The idle
  // message now gives "angehalten" instead of "Leerlauf".
  EXPECT_EQ(statuses, (std::vector<std::string>{"Überprüfe Semaphores", "angehalten"}));
  ClickButton(IDC_PAUSE);
  EXPECT_EQ(DlgText(IDC_PAUSE), "Anhalten");
  EXPECT_EQ(DlgText(IDC_STATUS), "Leerlauf");
  EXPECT_FALSE(fPaused);
}

// The row's tooltip tells the last start, end and run time; the seven columns stay. After a
// program that failed, the status line says so until the next pass.
TEST_F(MainDialog, RowTooltipTellsTheLastRunAndTheStatusLineAFailure) {
  Define(dir_ + "/a.sem", TRUE, FALSE);
  Define(dir_ + "/b.sem", TRUE, TRUE);
  OpenMainWindow();
  StartWatcher();
  // Reads the tooltip from the model each time, so it can be polled while the watcher and the
  // programs go on.
  auto tip = [&](int row) { return model->index(row, COL_PROG).data(Qt::ToolTipRole).toString().toStdString(); };
  EXPECT_EQ(tip(0), "Noch nicht gestartet");
  EXPECT_EQ(model->columnCount(), 7);

  // The child inherits this variable and ends with that code. It must be set before the button
  // starts the pass.
  setenv("KELVRIN_TESTPROG_EXIT", "3", 1);
  WriteFile("a.sem", "");
  int idles = cIdle;
  ClickButton(IDC_TEST);
  AwaitPass(idles);
  // The first definition does not wait for its program, so the exit code may arrive after the pass
  // has ended and has to be waited for.
  EXPECT_TRUE(PmTestRunUntil([&] { return tip(0).find("Code 3") != std::string::npos; }, 10000)) << tip(0);
  // regex_match requires the whole tooltip to fit: date and time of the start, the code, and the
  // run time with a decimal comma and three places, such as "0,012 s".
  EXPECT_TRUE(std::regex_match(tip(0), std::regex("Letzter Start: \\d\\d\\.\\d\\d\\.\\d{4} \\d\\d:\\d\\d:\\d\\d\n"
                                                  "Letztes Ende: Code 3\nLaufzeit: \\d+,\\d{3} s")))
      << tip(0);
  EXPECT_TRUE(PmTestRunUntil([&] { return DlgText(IDC_STATUS) == "Semaphore #1: Programm endete mit Code 3"; }, 5000))
      << DlgText(IDC_STATUS);
  EXPECT_EQ(tip(1), "Noch nicht gestartet");

  // A waited-for program that ends well leaves no note; the pass ended the one before.
  unsetenv("KELVRIN_TESTPROG_EXIT");
  WriteFile("b.sem", "");
  statuses.clear();
  idles = cIdle;
  ClickButton(IDC_TEST);
  AwaitPass(idles);
  EXPECT_EQ(statuses.back(), "Leerlauf");
  // No polling is needed here: this definition waits for its program, so the end is known before
  // the pass reports idle.
  EXPECT_NE(tip(1).find("Letztes Ende: Code 0"), std::string::npos) << tip(1);
  EXPECT_EQ(Cell(1, COL_COUNT), "1");
}

TEST_F(MainDialog, DeletingAskSkipsOnNoAndKeepsTheRowsBehind) {
  setenv("KV_NAME", "b", 1);
  // The middle name holds a variable, so the test can tell the configured path, which the question
  // must show, from the expanded one, which the list shows.
  for (const char* name : {"a.sem", "%KV_NAME%.sem", "c.sem"}) Define(dir_ + "/" + name);
  unsetenv("KV_NAME");
  OpenMainWindow();
  StartWatcher();
  EXPECT_EQ(Cell(1, COL_SEM), dir_ + "/b.sem");

  Menu(IDM_DELETESEM);  // no row selected: nothing asked
  EXPECT_TRUE(PmTestTakeMessageBoxes().empty());

  SelectRow(1);
  PmTestAnswerMessageBoxes({"Nein"});
  Menu(IDM_DELETESEM);
  std::vector<PmTestMessageBox> boxes = PmTestTakeMessageBoxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, "Soll Semaphoredefinition \"" + dir_ + "/%KV_NAME%.sem\" wirklich gelöscht werden?")
      << "the path as configured";
  EXPECT_EQ(boxes[0].caption, "Semaphore löschen");
  EXPECT_EQ(boxes[0].style, 0x4014u);
  EXPECT_EQ(cSemDefs, 3);
  EXPECT_EQ(model->rowCount(), 3);

  PmTestAnswerMessageBoxes({"Ja"});
  Menu(IDM_DELETESEM);
  EXPECT_EQ(PmTestTakeMessageBoxes().size(), 1u);
  EXPECT_EQ(cSemDefs, 2);
  EXPECT_EQ(Column(COL_SEM), (std::vector<std::string>{dir_ + "/a.sem", dir_ + "/c.sem"}));
  EXPECT_TRUE(IndexesMatchPositions());

  // The row below the deleted one acts on the definition it shows.
  SelectRow(1);
  // Row 1 now shows c.sem, which was index 2 before. "Aktivieren" must create c.sem, and it stays
  // because the definition does not delete its file. A stale index would show as a missing c.sem
  // or a wrong count.
  int idles = cIdle;
  ClickButton(IDC_ACTIVATE);
  AwaitPass(idles);
  EXPECT_TRUE(Exists("c.sem"));
  EXPECT_FALSE(Exists("b.sem"));
  EXPECT_EQ(Column(COL_COUNT), (std::vector<std::string>{"0", "1"}));

  // Down to no definitions: titles only.
  PmTestTakeMessageBoxes();
  // Takes row 0 each time, because the remaining row moves up after a deletion.
  for (int left = 2; left > 0; --left) {
    SelectRow(0);
    Menu(IDM_DELETESEM);
  }
  EXPECT_EQ(PmTestTakeMessageBoxes().size(), 2u) << "one question each, no refusal";
  EXPECT_EQ(cSemDefs, 0);
  EXPECT_EQ(model->rowCount(), 0);
  EXPECT_EQ(model->columnCount(), 7);
}

TEST_F(MainDialog, DeletionIsRefusedWhileAWaitingProgramRuns) {
  std::string script = dir_ + "/wait.sh";
  // The script polls for "release" at most 3000 times with 0.02 seconds between, about a minute,
  // so it ends by itself even if the file never comes.
  WriteFile(script, "#!/bin/sh\nn=0\nwhile [ ! -e '" + dir_ + "/release' ] && [ $n -lt 3000 ]; do sleep 0.02; n=$((n+1)); done\n");
  chmod(script.c_str(), 0755);
  Define(dir_ + "/w.sem", TRUE, TRUE, script);
  OpenMainWindow();
  StartWatcher();
  WriteFile("w.sem", "");
  ClickButton(IDC_TEST);
  // rfind with position 0 is a test for the beginning of the text; the program's path follows it.
  // AwaitPass cannot be used here, since the pass does not end before the script does.
  ASSERT_TRUE(PmTestRunUntil([] { return DlgText(IDC_STATUS).rfind("Semaphore #1 aktiv", 0) == 0; }, 10000));
  ASSERT_FALSE(fWatcherIdle);

  SelectRow(0);
  // Two answers, in the order of the boxes: "Ja" to the question, then "OK" to the refusal.
  PmTestAnswerMessageBoxes({"Ja", "OK"});
  Menu(IDM_DELETESEM);
  std::vector<PmTestMessageBox> boxes = PmTestTakeMessageBoxes();
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(boxes[1].caption, "Fehler");
  EXPECT_EQ(boxes[1].text,
            "Loeschen des Semaphores momentan nicht möglich, da die Semaphores gerade bearbeitet werden.");
  EXPECT_EQ(boxes[1].style, 0x4020u);
  EXPECT_EQ(cSemDefs, 1);
  EXPECT_EQ(model->rowCount(), 1);

  // "Anhalten" while the watcher waits: it still waits, so deletion stays refused, and the
  // status line keeps saying what it waits for.
  ClickButton(IDC_PAUSE);
  EXPECT_EQ(DlgText(IDC_PAUSE), "Fortsetzen");
  EXPECT_FALSE(fWatcherIdle);
  EXPECT_EQ(DlgText(IDC_STATUS).rfind("Semaphore #1 aktiv", 0), 0u) << DlgText(IDC_STATUS);
  PmTestAnswerMessageBoxes({"Ja", "OK"});
  Menu(IDM_DELETESEM);
  boxes = PmTestTakeMessageBoxes();
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(boxes[1].caption, "Fehler");
  EXPECT_EQ(cSemDefs, 1);

  // Once the program ends the watcher goes on, and deletion works again.
  WriteFile("release", "");
  // "angehalten" appears only when the pass is over, because the pause was pressed in the middle
  // of it. From then on the watcher is idle and deletion is allowed.
  ASSERT_TRUE(PmTestRunUntil([] { return DlgText(IDC_STATUS) == "angehalten"; }, 10000));
  PmTestAnswerMessageBoxes({"Ja"});
  SelectRow(0);
  Menu(IDM_DELETESEM);
  EXPECT_EQ(cSemDefs, 0);
}

// A waited-for program that cannot start: the start error is shown, the watcher is released
// and checks the definitions behind it in the same pass.
TEST_F(MainDialog, AWaitedForProgramThatFailsToStartReleasesTheWatcher) {
  const std::string missing = dir_ + "/fehlt";
  Define(dir_ + "/a.sem", TRUE, TRUE, missing);
  Define(dir_ + "/b.sem", TRUE, FALSE);
  OpenMainWindow();
  StartWatcher();
  WriteFile("a.sem", "");
  WriteFile("b.sem", "");
  PmTestAnswerMessageBoxes({"Abbruch"});
  int idles = cIdle;
  ClickButton(IDC_TEST);
  AwaitPass(idles);
  std::vector<PmTestMessageBox> boxes = PmTestTakeMessageBoxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, "Die Programmdatei '" + missing + "' ist ungültig oder konnte nicht ausgeführt werden.");
  // A firing counts even when its program could not be started, so the first row also shows 1.
  EXPECT_EQ(Column(COL_COUNT), (std::vector<std::string>{"1", "1"}));
  EXPECT_FALSE(Exists("b.sem")) << "the definition behind it was checked";
  EXPECT_TRUE(PmTestRunUntil([&] { return !ReadFile("out.txt").empty(); }, 10000)) << "and its program started";
  EXPECT_EQ(DlgText(IDC_STATUS), "Leerlauf");
}

TEST_F(MainDialog, ActivateCreatesTheSelectedFileOrOnlyWakes) {
  Define(dir_ + "/neu.sem");
  Define(dir_ + "/da.sem");
  Define(dir_ + "/fifo.sem");
  WriteFile("da.sem", "inhalt");
  // Opening a FIFO for writing normally blocks until a reader comes, and none does here. This
  // makes it the case that would hang the dialog if the file were opened that way.
  ASSERT_EQ(mkfifo("fifo.sem", 0600), 0);
  OpenMainWindow();
  StartWatcher();

  // Nothing selected: only a pass, nothing created.
  statuses.clear();
  int idles = cIdle;
  ClickButton(IDC_ACTIVATE);
  AwaitPass(idles);
  EXPECT_EQ(statuses.front(), "Überprüfe Semaphores");
  EXPECT_FALSE(Exists("neu.sem"));
  EXPECT_EQ(Cell(1, COL_COUNT), "1") << "the file that was there fired";
  EXPECT_EQ(Cell(2, COL_COUNT), "0") << "a FIFO is no semaphore";

  struct {
    int row;
    const char* file;
    const char* content;
    unsigned long fired;
  } cases[] = {{0, "neu.sem", "", 1}, {1, "da.sem", "inhalt", 1}, {2, "fifo.sem", nullptr, 0}};
  for (auto& c : cases) {
    // Read just before the click and compared by difference, since files stay in place here and a
    // pass made for an earlier row may already have raised the count.
    std::string before = Cell(c.row, COL_COUNT);
    SelectRow(c.row);
    idles = cIdle;
    ClickButton(IDC_ACTIVATE);  // a FIFO must not block here
    AwaitPass(idles);
    EXPECT_TRUE(Exists(c.file)) << c.file;
    // No content is given for the FIFO, because reading one without a writer would block the test.
    if (c.content) {
      EXPECT_EQ(ReadFile(c.file), c.content) << "an existing file keeps its contents";
    }
    EXPECT_EQ(std::stoul(Cell(c.row, COL_COUNT)), std::stoul(before) + c.fired) << c.file;
  }
}

TEST_F(MainDialog, HelpCommandsAndF1InTheList) {
  Define("x.sem");
  OpenMainWindow();
  // Without a help instance the commands and F1 in the list do nothing.
  Menu(IDM_HELPCONTENTS);
  WinSetFocus(HWND_DESKTOP, WinWindowFromID(hwndMainDlg, IDC_SEMLIST));
  ASSERT_TRUE(PmTestRunUntil([&] { return list->hasFocus(); }, 2000));
  QTest::keyClick(list, Qt::Key_F1);
  EXPECT_EQ(ShownHelpPanel(), "");

  HELPINIT hi{};
  hi.cb = sizeof hi;
  hi.phtHelpTable = HELPTABLE_FROM_RESOURCE(ID_HELPTABLE);
  hi.pszHelpWindowTitle = const_cast<PSZ>("Kelvrin Hilfe");
  hi.pszHelpLibraryName = const_cast<PSZ>(KELVRIN_SOURCE_DIR "/res/KELVRIN.HLP");
  // Kept in the global handle the dialog uses, and destroyed by TearDown after the window is gone.
  hwndHelp = WinCreateHelpInstance(hab, &hi);
  ASSERT_NE(hwndHelp, 0u);
  WinAssociateHelpInstance(hwndHelp, hwndFrame);
  struct {
    ULONG command;
    const char* page;
  } cases[] = {{IDM_HELPCONTENTS, "panel:contents"}, {IDM_HELPEXTENDED, "panel:600"}, {IDM_HELPHELP, "panel:0"}};
  for (auto& c : cases) {
    Menu(c.command);
    EXPECT_EQ(ShownHelpPanel(), c.page) << c.command;
  }
  // Focus is set again because the help commands before may have moved it; F1 goes by the control
  // that has the focus.
  WinSetFocus(HWND_DESKTOP, WinWindowFromID(hwndMainDlg, IDC_SEMLIST));
  ASSERT_TRUE(PmTestRunUntil([&] { return list->hasFocus(); }, 2000));
  QTest::keyClick(list, Qt::Key_F1);
  EXPECT_EQ(ShownHelpPanel(), "panel:604") << "F1 in the list shows the list's help";
}

TEST_F(MainDialog, KeyboardMovesAVisibleFocusOpensTheMenuAndNeverClosesTheDialog) {
  Define("a.sem");
  Define("b.sem");
  OpenMainWindow();
  HWND order[] = {WinWindowFromID(hwndMainDlg, IDC_PAUSE), WinWindowFromID(hwndMainDlg, IDC_ACTIVATE),
                  WinWindowFromID(hwndMainDlg, IDC_TEST), WinWindowFromID(hwndMainDlg, IDC_SEMLIST)};
  ASSERT_TRUE(PmTestRunUntil([&] { return WinQueryFocus(HWND_DESKTOP) == order[0]; }, 2000)) << "first tab stop";
  // Four steps go round once: 1, 2 and 3 reach "Aktivieren", "Sem. Test" and the list, and 4 % 4 =
  // 0 is the pause button again. Shift+Tab from there must lead to the list.
  for (int step = 1; step <= 4; ++step) {
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    HWND want = order[step % 4];
    EXPECT_EQ(WinQueryFocus(HWND_DESKTOP), want) << "Tab " << step;
    EXPECT_TRUE(PmTestWidget(want)->window()->testAttribute(Qt::WA_KeyboardFocusChange))
        << "the focus mark shows";
  }
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab, Qt::ShiftModifier);
  EXPECT_EQ(WinQueryFocus(HWND_DESKTOP), order[3]) << "Shift+Tab goes back";

  // Rows with the keys, in the list.
  WinSetFocus(HWND_DESKTOP, order[3]);
  // The first key press enters the list at row 0, the second moves on to row 1, hence index 1
  // below.
  QTest::keyClick(list, Qt::Key_Down);
  QTest::keyClick(list, Qt::Key_Down);
  ASSERT_NE(QuerySelectedSemRecord(), nullptr);
  EXPECT_EQ(QuerySelectedSemRecord()->ulSemIndex, 1u);

  // Enter and Esc (which arrives as DID_CANCEL) leave the dialog open.
  QTest::keyClick(list, Qt::Key_Return);
  int before = cCommands;
  QTest::keyClick(list, Qt::Key_Escape);
  // The command is posted, so the window checks below mean something only after it has been
  // handled.
  AwaitCommand(before);
  EXPECT_TRUE(WinIsWindowVisible(hwndMainDlg));
  EXPECT_TRUE(WinIsWindow(hab, hwndFrame));

  // F10 and Alt alone open the menu bar.
  for (Qt::Key key : {Qt::Key_Alt, Qt::Key_F10}) {
    WinSetFocus(HWND_DESKTOP, order[1]);
    if (key == Qt::Key_Alt) {
      // Alt alone counts as a press followed by a release with no other key between, so the two
      // events are sent separately, and the modifier is set only while the key is down.
      QTest::keyPress(QApplication::focusWidget(), key, Qt::AltModifier);
      QTest::keyRelease(QApplication::focusWidget(), key);
    } else {
      QTest::keyClick(QApplication::focusWidget(), key);
    }
    EXPECT_TRUE(PmTestRunUntil([] { return qobject_cast<QMenu*>(QApplication::activePopupWidget()) != nullptr; }, 2000))
        << key;
    // The popup must be gone before the next key is tried, or the one still open would satisfy
    // that check.
    if (QWidget* popup = QApplication::activePopupWidget()) popup->close();
    PmTestRunUntil([] { return !QApplication::activePopupWidget(); }, 2000);
  }
}

}  // namespace

namespace {

// Leaves all to the default handling; it only gives the second window a procedure, so that there
// is something else to activate.
MRESULT PlainProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) { return WinDefWindowProc(hwnd, msg, mp1, mp2); }

TEST_F(MainDialog, AClickOnTheBackgroundActivatesTheMainWindow) {
  OpenMainWindow();
  WinRegisterClass(hab, "OtherWindow", PlainProc, 0, 0);
  HWND other = WinCreateWindow(HWND_DESKTOP, "OtherWindow", "", WS_VISIBLE, 500, 300, 100, 80, 0, HWND_TOP, 1, nullptr,
                               nullptr);
  for (Qt::MouseButton button : {Qt::LeftButton, Qt::RightButton, Qt::MiddleButton}) {
    // Each round first takes the activation away from the main window, so that its return can only
    // come from the button under test.
    WinSetActiveWindow(HWND_DESKTOP, other);
    ASSERT_TRUE(PmTestRunUntil([&] { return WinQueryActiveWindow(HWND_DESKTOP) == other; }, 2000));
    QTest::mouseClick(PmTestWidget(hwndMainDlg), button, Qt::NoModifier, QPoint(1, 1));  // beside every control
    EXPECT_TRUE(PmTestRunUntil([] { return WinQueryActiveWindow(HWND_DESKTOP) == hwndFrame; }, 2000)) << button;
  }
  // A separate top-level window, which closing the main window does not remove.
  WinDestroyWindow(other);
}

}  // namespace
