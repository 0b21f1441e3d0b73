// The semaphore settings dialog in the main window on Qt's offscreen platform, used as a user
// would: typing into the fields, clicking boxes and buttons, answering the message boxes and
// the file dialog; afterwards the tables, the expanded records and the list.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QKeyEvent>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QTest>
#include <QTextBrowser>
#include <QTimer>
#include <QTreeView>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "defs/semdef.h"
#include "defs/semlimits.h"
#include "platform/os2.h"
#include "platform/pmtest.h"
#include "res/kelvrin.h"
#include "res/resources.h"
#include "sys/globals.h"
#include "helpwindow.h"
#include "tempdir.h"
#include "ui/maindlg.h"
#include "ui/semdlg.h"

namespace {

// Looks at the active modal widget alone, so it is also false before the file dialog has opened.
// That is why the waits below pair it with fileActed.
bool FileDialogOpen() { return qobject_cast<QFileDialog*>(QApplication::activeModalWidget()) != nullptr; }

// A program without a window of its own: classified as one for a text window.
const std::string kProgram = KELVRIN_TEST_HELPER;
// The %s marks where Question() puts the path. The umlauts and the line break are part of the text
// that is compared.
const std::string kQuestion =
    "Programmdatei \"%s\" wurde nicht gefunden, oder ist nicht ausführbar.\nSemaphoredefinition trotzdem erstellen?";

// Puts the path in by replacing the two characters "%s" in a copy of the text, not by formatting,
// so a percent sign in the path stays as it is. For "/tmp/fehlt" the result begins: Programmdatei
// "/tmp/fehlt" wurde nicht gefunden.
std::string Question(const std::string& path) {
  std::string q = kQuestion;
  return q.replace(q.find("%s"), 2, path);
}

// Drives the modal dialog from inside its own loop. A test fills the tables with AddDefinition,
// calls OpenMainWindow, queues its actions with WhenDialogOpens and then calls Menu, which opens
// the dialog and lets the queued actions run. Menu waits until the dialog has ended, so actions
// that capture the test's locals by reference find them alive.
class SemDlg : public TempDirTest {
 protected:
  // The base class goes first because dir_ is used below. The definition tables and hwndHelp are
  // global, so whatever an earlier test left in them is cleared here.
  void SetUp() override {
    TempDirTest::SetUp();
    hab = WinInitialize(0);
    RegisterResources();
    while (cSemDefs > 0) RemoveSemDef(cSemDefs - 1);
    hwndHelp = 0;
    // An unexpected box is answered by its escape button, so it never blocks a test.
    PmTestAnswerMessageBoxes({"Abbruch"});
    // Drops boxes recorded before this test, so that the counts taken through Boxes() start at
    // zero.
    PmTestTakeMessageBoxes();
    // These two variables let a test type a path such as %KTESTDIR%/job.sem and compare its
    // expanded form with dir_ + "/job.sem". The last argument 1 overwrites the value an earlier
    // test has set.
    setenv("KTESTDIR", dir_.c_str(), 1);
    setenv("KTESTBIN", std::filesystem::path(kProgram).parent_path().c_str(), 1);
  }
  // The windows go before the definitions, because the rows of the list point into the records
  // that RemoveSemDef takes out of the tables.
  void TearDown() override {
    PmTestAnswerMessageBoxes({});
    if (hwndFrame) WinDestroyWindow(hwndFrame);
    // Both handles are globals. Zeroed, they keep the TearDown of a later test that opens no
    // window from destroying a stale handle.
    hwndFrame = hwndMainDlg = 0;
    while (cSemDefs > 0) RemoveSemDef(cSemDefs - 1);
    TempDirTest::TearDown();
  }

  // The main window with its list of the definitions in the tables now.
  void OpenMainWindow() {
    // FCF_MENU gives the frame the menu bar that Menu() looks up through FID_MENU.
    ULONG fcf = FCF_TITLEBAR | FCF_SYSMENU | FCF_MENU;
    hwndFrame = WinCreateStdWindow(HWND_DESKTOP, 0, &fcf, nullptr, "Kelvrin", 0, NULLHANDLE, ID_MAINWND, nullptr);
    hwndMainDlg = WinLoadDlg(hwndFrame, hwndFrame, MainDlgProc, NULLHANDLE, IDD_MAIN, nullptr);
    ASSERT_NE(hwndMainDlg, 0u);
    SWP swp;
    WinQueryWindowPos(hwndMainDlg, &swp);
    RECTL rcl{0, 0, swp.cx, swp.cy};
    // With FALSE the rectangle goes in as a client area and comes out as the frame around it, so
    // the frame is sized from the main dialog it has to hold.
    WinCalcFrameRect(hwndFrame, &rcl, FALSE);
    WinSetWindowPos(hwndFrame, HWND_TOP, 16, 40, rcl.xRight, rcl.yTop, SWP_SIZE | SWP_MOVE | SWP_SHOW | SWP_ACTIVATE);
    // Cell, Rows and SelectRow use view without checking it, so they may be called only after this
    // function has succeeded.
    view = qobject_cast<QTreeView*>(PmTestWidget(WinWindowFromID(hwndMainDlg, IDC_SEMLIST)));
    ASSERT_NE(view, nullptr);
  }

  // Fills the configured record and has ExpandSemDef derive the expanded one from it. The index
  // from AppendSemDef is used unchecked, so there must be a free slot. A test that changes the
  // configured record afterwards has to call ExpandSemDef again. Definitions meant to appear in
  // the list are added before OpenMainWindow.
  static int AddDefinition(const std::string& sem, const std::string& program) {
    int i = AppendSemDef();
    // Passing the text through "%s" keeps the percent signs of a name like %KTESTDIR%/b.sem from
    // being read as format directives.
    snprintf(apSemDef[i]->szSemFile, sizeof apSemDef[i]->szSemFile, "%s", sem.c_str());
    snprintf(apSemDef[i]->szProgram, sizeof apSemDef[i]->szProgram, "%s", program.c_str());
    apSemDef[i]->szParams[0] = 0;
    ExpandSemDef(i);
    return i;
  }

  // Runs act once the settings dialog is shown, inside its modal loop, as the user at the
  // screen. A dialog that act leaves open is cancelled.
  void WhenDialogOpens(const std::function<void(HWND)>& act, int timeoutMs = 5000) {
    // Reset for each dialog. A value left over from the previous one would let Menu() stop waiting
    // before the new dialog has opened.
    acted = false;
    // The timer fires when events are next processed, which is inside the dialog's modal loop once
    // the menu has opened it. The function is captured by value because the parameter is gone by
    // then.
    QTimer::singleShot(0, [this, act, timeoutMs] {
      HWND dlg = 0;
      PmTestRunUntil(
          [&] {
            dlg = WinWindowFromID(HWND_DESKTOP, IDD_SEMSETTINGS);
            return dlg && WinIsWindowVisible(dlg);
          },
          timeoutMs);
      // On a timeout acted stays false and the actions are not run. Tests that expect no dialog
      // rely on this and pass a short timeout.
      if (!dlg || !WinIsWindowVisible(dlg)) return;
      acted = true;
      act(dlg);
      // The actions may have ended the dialog already, so the handle is checked before it is used.
      // Dismissing a dialog that is still open ends the modal loop, which would otherwise block
      // the test.
      if (WinIsWindow(hab, dlg) && WinIsWindowVisible(dlg)) WinDismissDlg(dlg, DID_CANCEL);
    });
  }
  // The same for the file dialog that "Suchen..." opens.
  void WhenFileDialogOpens(const std::function<void(QFileDialog*)>& act) {
    // Reset for each search, so that a wait on fileActed means this file dialog and not an earlier
    // one in the same test.
    fileActed = false;
    QTimer::singleShot(0, [this, act] {
      QFileDialog* d = nullptr;
      PmTestRunUntil(
          [&] {
            d = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
            return d && d->isVisible();
          },
          5000);
      if (!d) return;
      fileActed = true;
      act(d);
      // Closes a file dialog that the actions left open, so that its nested loop ends and the
      // settings dialog can go on.
      if (d->isVisible()) d->reject();
    });
  }
  // Opens the dialog through the menu as the user does and waits until it ended.
  void Menu(const char* text) {
    // Searches the first menu of the bar. The text must match in full, with the & of the mnemonic
    // and the trailing dots.
    auto* bar = qobject_cast<QMenuBar*>(PmTestWidget(WinWindowFromID(hwndFrame, FID_MENU)));
    ASSERT_NE(bar, nullptr);
    for (QAction* a : bar->actions()[0]->menu()->actions()) {
      if (a->text() == QString::fromUtf8(text)) a->trigger();
    }
    // Needs acted as well as the missing window, because before the dialog opens there is no such
    // window either. If no menu entry matched, nothing sets acted and the wait fails after 10
    // seconds. That is longer than the 5 seconds WhenDialogOpens allows by default.
    EXPECT_TRUE(PmTestRunUntil([&] { return acted && !WinWindowFromID(HWND_DESKTOP, IDD_SEMSETTINGS); }, 10000));
  }

  // Waits until the focus has really moved, since Type and Key send to whatever widget has it at
  // that moment.
  void Focus(HWND hwnd) {
    WinSetFocus(HWND_DESKTOP, hwnd);
    ASSERT_TRUE(PmTestRunUntil([&] { return WinQueryFocus(HWND_DESKTOP) == hwnd; }, 3000));
  }
  // Types into a field of the dialog, one key press per character.
  void Type(HWND dlg, ULONG id, const QString& text) {
    Focus(WinWindowFromID(dlg, id));
    QWidget* w = QApplication::focusWidget();
    for (int i = 0; i < text.size(); ++i) {
      // A character outside the basic plane takes two UTF-16 units and has to arrive as one key
      // press. For "a" followed by an emoji, i = 0 takes one unit and i = 1 takes two. The next
      // line then moves i to 2 and the loop to 3, the end of the text.
      QString ch = text.mid(i, text[i].isHighSurrogate() ? 2 : 1);
      i += ch.size() - 1;
      // The key code is left unknown and the character travels as the event's text, so umlauts and
      // percent signs need no keyboard layout. The events are delivered synchronously, so they
      // have been handled when Type returns.
      QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, ch);
      QKeyEvent release(QEvent::KeyRelease, Qt::Key_unknown, Qt::NoModifier, ch);
      QApplication::sendEvent(w, &press);
      QApplication::sendEvent(w, &release);
    }
  }
  // Goes to the widget that has the focus now, so call it after Focus, Type or a click has put the
  // focus where the key is meant to go.
  void Key(Qt::Key key) { QTest::keyClick(QApplication::focusWidget(), key); }
  // Clicks a button: a push button on its middle, a check box or radio button on its knob.
  void Click(HWND dlg, ULONG id) {
    QWidget* w = PmTestWidget(WinWindowFromID(dlg, id));
    ASSERT_NE(w, nullptr) << id;
    // A check box or radio button reacts on its knob and label, not on its whole area. The middle
    // of a wide one with a short label could miss both, so the click lands 6 pixels from the left
    // edge.
    bool knob = qobject_cast<QPushButton*>(w) == nullptr;
    QTest::mouseClick(w, Qt::LeftButton, Qt::NoModifier, knob ? QPoint(6, w->height() / 2) : w->rect().center());
  }
  // Presses a push button and lets its command run (which may open a box or a dialog).
  void Press(HWND dlg, ULONG id) {
    Click(dlg, id);
    // The condition is never true, so this just processes events for 50 ms. A test that depends on
    // the outcome waits for it separately.
    PmTestRunUntil([] { return false; }, 50);
  }
  static bool Checked(HWND dlg, ULONG id) {
    // The state is in the low 16 bits of the reply. Any value other than 0 counts as checked.
    return SHORT1FROMMR(WinSendDlgItemMsg(dlg, id, BM_QUERYCHECK, nullptr, nullptr)) != 0;
  }
  static std::string Text(HWND dlg, ULONG id) {
    // Larger than the 255 bytes the longest field takes, so a field that accepted too much would
    // show it here.
    char sz[512];
    WinQueryDlgItemText(dlg, id, sizeof sz, sz);
    return sz;
  }
  // Moves newly recorded boxes to the end of the member and returns all of them since the test
  // began or last cleared it. Polling it in a wait therefore loses none. Reading boxes directly
  // shows only what the last call has collected.
  const std::vector<PmTestMessageBox>& Boxes() {
    for (auto& b : PmTestTakeMessageBoxes()) boxes.push_back(b);
    return boxes;
  }
  // Columns, as the tests below read them: 0 semaphore file and 1 program, both expanded, 2
  // activations, 3 last time, 4 automatic deletion, 5 window mode, 6 waiting or parallel.
  std::string Cell(int row, int col) { return view->model()->index(row, col).data().toString().toStdString(); }
  int Rows() { return view->model()->rowCount(); }
  void SelectRow(int row) {
    // visualRect gives viewport coordinates, so the click goes to the viewport and not to the view
    // around it.
    QTest::mouseClick(view->viewport(), Qt::LeftButton, Qt::NoModifier,
                      view->visualRect(view->model()->index(row, 0)).center());
  }

  HAB hab = 0;
  QTreeView* view = nullptr;
  bool acted = false, fileActed = false;
  std::vector<PmTestMessageBox> boxes;
};

// Starts with one definition in the table, so that appending can be told from inserting at the
// front or replacing.
TEST_F(SemDlg, AddStoresWhatWasTypedExpandsItAndTheListShowsItLast) {
  AddDefinition(dir_ + "/first.sem", kProgram);
  OpenMainWindow();
  // Typed with a variable for the folder, so the stored text and its expansion differ. Expanded,
  // it must equal kProgram again.
  std::string program = "%KTESTBIN%/" + std::filesystem::path(kProgram).filename().string();
  WhenDialogOpens([&](HWND dlg) {
    QWidget* w = PmTestWidget(dlg);
    EXPECT_EQ(w->windowTitle().toStdString(), "Semaphore hinzufügen");
    EXPECT_EQ(w->parentWidget(), PmTestWidget(hwndFrame)) << "stays in front of the main window";
    EXPECT_TRUE(w->isModal());
    // Placed 16 and 8 dialog units from the main dialog's lower left corner.
    POINTL at{16, 8};
    // First turns the dialog units into pixels, then shifts the point from the main dialog's
    // coordinates to the desktop's, in which WinQueryWindowPos reports the position of the
    // settings dialog.
    WinMapDlgPoints(dlg, &at, 1, TRUE);
    WinMapWindowPoints(hwndMainDlg, HWND_DESKTOP, &at, 1);
    SWP swp;
    WinQueryWindowPos(dlg, &swp);
    EXPECT_EQ(swp.x, at.x);
    EXPECT_EQ(swp.y, at.y);

    EXPECT_TRUE(PmTestRunUntil([&] { return WinQueryFocus(HWND_DESKTOP) == WinWindowFromID(dlg, IDC_SEMFILE); }, 3000))
        << "the first field takes the input";
    for (ULONG id : {IDC_SEMFILE, IDC_PROGRAM, IDC_PARAMS, IDC_WORKDIR}) EXPECT_EQ(Text(dlg, id), "") << id;
    EXPECT_TRUE(Checked(dlg, IDC_AUTODELETE) && Checked(dlg, IDC_WAIT) && Checked(dlg, IDC_MODEAUTO));
    // The record's own default for fMinimized is 1, yet the box starts cleared for a new
    // definition. The click further down is what makes the stored value 1.
    EXPECT_FALSE(Checked(dlg, IDC_MINIMIZED) || Checked(dlg, IDC_PARALLEL));

    Type(dlg, IDC_SEMFILE, "%KTESTDIR%/job.sem");
    Type(dlg, IDC_PROGRAM, QString::fromStdString(program));
    Type(dlg, IDC_PARAMS, QString::fromUtf8("erster \"Lauf 1\" %KTESTDIR% größer"));
    Type(dlg, IDC_WORKDIR, "%KTESTDIR%");
    // A click toggles the box: automatic deletion goes from on to off, and minimized below from
    // off to on. The two radio buttons replace the choice of their group.
    Click(dlg, IDC_AUTODELETE);
    Click(dlg, IDC_PARALLEL);
    Click(dlg, IDC_MINIMIZED);
    Click(dlg, IDC_MODEWINDOW);
    EXPECT_FALSE(Checked(dlg, IDC_WAIT) || Checked(dlg, IDC_MODEAUTO)) << "each group keeps one choice";
    Focus(WinWindowFromID(dlg, IDC_WORKDIR));
    Key(Qt::Key_Return);  // the default button, OK
    // Waits for OK to take effect. If this function returned while the dialog was still visible,
    // WhenDialogOpens would cancel it.
    PmTestRunUntil([&] { return !WinIsWindowVisible(dlg); }, 3000);
  });
  Menu("Semaphore &hinzufügen...");
  EXPECT_TRUE(Boxes().empty());

  ASSERT_EQ(cSemDefs, 2);
  const SEMDEF& c = *apSemDef[1];
  const SEMDEF& e = *apSemDefExp[1];
  EXPECT_EQ(std::string(c.szSemFile), "%KTESTDIR%/job.sem") << "stored as typed";
  EXPECT_EQ(std::string(c.szProgram), program);
  EXPECT_EQ(std::string(c.szParams), "erster \"Lauf 1\" %KTESTDIR% größer");
  EXPECT_EQ(std::string(c.szWorkDir), "%KTESTDIR%");
  EXPECT_EQ(std::string(e.szSemFile), dir_ + "/job.sem") << "expanded for the watcher";
  EXPECT_EQ(std::string(e.szProgram), kProgram);
  EXPECT_EQ(std::string(e.szParams), "erster \"Lauf 1\" " + dir_ + " größer");
  EXPECT_EQ(std::string(e.szWorkDir), dir_);
  EXPECT_EQ(c.fAutoDelete, 0u);
  EXPECT_EQ(c.fWaitForEnd, 0u);
  EXPECT_EQ(c.fMinimized, 1u);
  EXPECT_EQ(c.ulWindowMode, 1u);
  EXPECT_EQ(c.flAppType, ULONG(FAPPTYP_WINDOWCOMPAT));
  EXPECT_EQ(c.progType, ULONG(PROG_WINDOWABLEVIO));
  EXPECT_EQ(c.cActivations, 0u);

  ASSERT_EQ(Rows(), 2) << "the new definition is the last row";
  std::vector<std::string> row;
  for (int col = 0; col < 7; ++col) row.push_back(Cell(1, col));
  // The list shows the expanded paths, not the typed ones. "Nein" stands for the cleared automatic
  // deletion and "parallel" for fWaitForEnd being 0.
  EXPECT_EQ(row, (std::vector<std::string>{dir_ + "/job.sem", kProgram, "0", "00:00:00", "Nein", "OS/2-Fenster",
                                           "parallel"}));
  EXPECT_EQ(Cell(0, 0), dir_ + "/first.sem");
}

TEST_F(SemDlg, DialogStaysOnTheScreenWhenItsPlaceBesideTheOwnerIsNot) {
  OpenMainWindow();
  SWP screen, frame;
  WinQueryWindowPos(HWND_DESKTOP, &screen);
  WinQueryWindowPos(hwndFrame, &frame);
  // Positions count from the lower left corner with y going up, so this puts the frame into the
  // upper right corner of the screen. SWP_MOVE alone leaves the size as it is and ignores the two
  // zeros.
  WinSetWindowPos(hwndFrame, HWND_TOP, screen.cx - frame.cx, screen.cy - frame.cy, 0, 0, SWP_MOVE);
  WhenDialogOpens([&](HWND dlg) {
    SWP swp;
    WinQueryWindowPos(dlg, &swp);
    EXPECT_GE(swp.x, 0);
    EXPECT_GE(swp.y, 0);
    EXPECT_LE(swp.x + swp.cx, screen.cx);
    EXPECT_LE(swp.y + swp.cy, screen.cy - WinQuerySysValue(HWND_DESKTOP, SV_CYTITLEBAR)) << "its title bar shows";
  });
  Menu("Semaphore &hinzufügen...");
}

TEST_F(SemDlg, EditShowsTheStoredDefinitionAndKeepsCountAndTime) {
  AddDefinition(dir_ + "/a.sem", kProgram);
  int i = AddDefinition("%KTESTDIR%/b.sem", kProgram);
  // Refers to the record itself. The checks after the edit therefore also require that OK writes
  // into this record and does not put another one in its slot.
  SEMDEF& p = *apSemDef[i];
  strcpy(p.szParams, "alt");
  strcpy(p.szWorkDir, "/tmp");
  p.cActivations = 5;
  p.timeLast = CTIME{10, 20, 30, 7};
  p.fAutoDelete = 1;
  p.fWaitForEnd = 0;
  p.fMinimized = 0;
  p.ulWindowMode = 2;
  // A pattern in the reserved bytes shows whether OK changes just the fields of the dialog. A
  // record built afresh from defaults would have zeros here.
  memset(p.abReserved, 0xA5, sizeof p.abReserved);
  // The fields were changed after AddDefinition had expanded the record, so the expanded one is
  // brought up to date before the list is built from it.
  ExpandSemDef(i);
  OpenMainWindow();
  std::string before0 = Cell(0, 0);
  SelectRow(1);

  WhenDialogOpens([&](HWND dlg) {
    EXPECT_EQ(PmTestWidget(dlg)->windowTitle().toStdString(), "Semaphore Einstellungen");
    EXPECT_EQ(Text(dlg, IDC_SEMFILE), "%KTESTDIR%/b.sem") << "the text as typed, not expanded";
    EXPECT_EQ(Text(dlg, IDC_PROGRAM), kProgram);
    EXPECT_EQ(Text(dlg, IDC_PARAMS), "alt");
    EXPECT_EQ(Text(dlg, IDC_WORKDIR), "/tmp");
    EXPECT_TRUE(Checked(dlg, IDC_AUTODELETE));
    EXPECT_FALSE(Checked(dlg, IDC_MINIMIZED));
    EXPECT_TRUE(Checked(dlg, IDC_PARALLEL));
    EXPECT_FALSE(Checked(dlg, IDC_WAIT));
    EXPECT_TRUE(Checked(dlg, IDC_MODEFULL));
    EXPECT_FALSE(Checked(dlg, IDC_MODEAUTO) || Checked(dlg, IDC_MODEWINDOW));

    Focus(WinWindowFromID(dlg, IDC_PARAMS));
    // End puts the cursor behind "alt", Backspace leaves "al", and typing "ter Lauf" makes it
    // "alter Lauf".
    Key(Qt::Key_End);
    Key(Qt::Key_Backspace);
    Type(dlg, IDC_PARAMS, "ter Lauf");
    Click(dlg, IDC_WAIT);
    Press(dlg, DID_OK);
  });
  Menu("Semaphore &konfigurieren...");
  EXPECT_TRUE(Boxes().empty());

  ASSERT_EQ(cSemDefs, 2);
  EXPECT_EQ(std::string(p.szParams), "alter Lauf");
  EXPECT_EQ(p.fWaitForEnd, 1u);
  EXPECT_EQ(p.cActivations, 5u) << "the count survives the edit";
  EXPECT_EQ(std::vector<int>({p.timeLast.hours, p.timeLast.minutes, p.timeLast.seconds, p.timeLast.ucReserved}),
            std::vector<int>({10, 20, 30, 7}));
  EXPECT_EQ(p.abReserved[0], 0xA5);
  EXPECT_EQ(p.abReserved[383], 0xA5);
  EXPECT_EQ(p.ulWindowMode, 2u);
  // progType was not set by the test. OK derives it from the program and the stored window mode 2.
  EXPECT_EQ(p.progType, ULONG(PROG_FULLSCREEN));
  EXPECT_EQ(std::string(apSemDefExp[i]->szParams), "alter Lauf");
  EXPECT_EQ(Cell(1, 0), dir_ + "/b.sem");
  EXPECT_EQ(Cell(1, 2), "5");
  EXPECT_EQ(Cell(1, 3), "10:20:30");
  EXPECT_EQ(Cell(1, 5), "OS/2-Vollbild");
  EXPECT_EQ(Cell(1, 6), "warten");
  // The neighbouring row must not change when row 1 is edited.
  EXPECT_EQ(Cell(0, 0), before0);
}

// The time limit and the cap: shown, refused with the shared rule's text while the dialog
// stays open, and stored on OK; a new definition starts without either.
TEST_F(SemDlg, TheLimitsRoundTripAndABadValueKeepsTheDialogOpen) {
  int i = AddDefinition(dir_ + "/a.sem", kProgram);
  // The first value is the time limit in seconds, the second the cap on running programs.
  SEMLIMITS lim = {90, 3};
  SetSemLimits(i, &lim);
  OpenMainWindow();
  SelectRow(0);
  WhenDialogOpens([&](HWND dlg) {
    EXPECT_EQ(Text(dlg, IDC_TIMEOUT), "90");
    EXPECT_EQ(Text(dlg, IDC_MAXRUNNING), "3");
    Focus(WinWindowFromID(dlg, IDC_TIMEOUT));
    Key(Qt::Key_End);
    // Typed behind the existing "90", which makes 900000. The most allowed is 604800, that is 7 *
    // 24 * 3600.
    Type(dlg, IDC_TIMEOUT, "0000");  // 900000: beyond a week
    Press(dlg, DID_OK);
    ASSERT_TRUE(PmTestRunUntil([&] { return !Boxes().empty(); }, 3000));
    EXPECT_EQ(boxes[0].text, "Das Zeitlimit muss eine ganze Zahl von 0 bis 604800 Sekunden sein (0 = keins).");
    EXPECT_TRUE(WinIsWindowVisible(dlg));
    // Type inserts at the cursor and does not replace, so the refused number has to be cleared
    // first.
    WinSetDlgItemText(dlg, IDC_TIMEOUT, "");
    Type(dlg, IDC_TIMEOUT, "600");
    WinSetDlgItemText(dlg, IDC_MAXRUNNING, "");
    Type(dlg, IDC_MAXRUNNING, "0");
    Press(dlg, DID_OK);
  });
  Menu("Semaphore &konfigurieren...");
  // The one box is from the refused value. The second OK, with 600 and 0, raised none, so 0 is
  // accepted for the cap.
  ASSERT_EQ(Boxes().size(), 1u);
  QuerySemLimits(i, &lim);
  EXPECT_EQ(lim.ulTimeout, 600u);
  EXPECT_EQ(lim.ulMaxRunning, 0u);

  // The edited row now has a limit of 600, so the 0 shown here proves that a new definition does
  // not take over its values.
  WhenDialogOpens([&](HWND dlg) {
    EXPECT_EQ(Text(dlg, IDC_TIMEOUT), "0");
    EXPECT_EQ(Text(dlg, IDC_MAXRUNNING), "0");
    Type(dlg, IDC_SEMFILE, "b.sem");
    Type(dlg, IDC_PROGRAM, QString::fromStdString(kProgram));
    WinSetDlgItemText(dlg, IDC_MAXRUNNING, "");
    Type(dlg, IDC_MAXRUNNING, "64");
    Press(dlg, DID_OK);
  });
  Menu("Semaphore &hinzufügen...");
  ASSERT_EQ(cSemDefs, 2);
  QuerySemLimits(1, &lim);
  EXPECT_EQ(lim.ulTimeout, 0u);
  EXPECT_EQ(lim.ulMaxRunning, 64u);
}

// A pattern typed into the file dialog comes back as it is, and the line under the field
// says it is one and how many files match it now, following what is typed.
TEST_F(SemDlg, APatternIsTypedInTheFileDialogAndTheNoteCountsItsFiles) {
  // Created by a relative name and reached below as dir_ + "/in", so the test relies on dir_ being
  // the working directory.
  mkdir("in", 0755);
  for (const char* name : {"in/a.csv", "in/b.csv", "in/c.csv.part", "in/.d.csv", "in/e.txt"}) WriteFile(name, "");
  // Of the names ending in .csv, a.csv and b.csv count. The hidden .d.csv and this folder do not,
  // and c.csv.part ends differently. That gives the 2 expected for *.csv, and e.txt the 1 for
  // *.txt.
  mkdir("in/f.csv", 0755);
  OpenMainWindow();
  WhenDialogOpens([&](HWND dlg) {
    EXPECT_EQ(Text(dlg, IDC_SEMNOTE), "");
    WhenFileDialogOpens([&](QFileDialog* d) {
      d->setDirectory(QString::fromStdString(dir_ + "/in"));
      auto* name = d->findChild<QLineEdit*>("fileNameEdit");
      name->setFocus();
      QTest::keyClicks(name, "*.csv");
      QTest::keyClick(name, Qt::Key_Return);
    });
    Press(dlg, IDC_FINDSEMFILE);
    ASSERT_TRUE(PmTestRunUntil([&] { return fileActed && !FileDialogOpen(); }, 5000));
    EXPECT_EQ(Text(dlg, IDC_SEMFILE), dir_ + "/in/*.csv");
    EXPECT_EQ(Text(dlg, IDC_SEMNOTE), "Muster für mehrere Dateien; jetzt passen 2.");
    Focus(WinWindowFromID(dlg, IDC_SEMFILE));
    Key(Qt::Key_End);
    // Three times Backspace removes "csv" and leaves "*.", to which "txt" is added. The note must
    // follow the keys without the field losing the focus.
    Key(Qt::Key_Backspace);
    Key(Qt::Key_Backspace);
    Key(Qt::Key_Backspace);
    Type(dlg, IDC_SEMFILE, "txt");
    EXPECT_EQ(Text(dlg, IDC_SEMNOTE), "Muster für mehrere Dateien; jetzt passt 1.");
    // Setting the text from the program must update the note just as typing does.
    WinSetDlgItemText(dlg, IDC_SEMFILE, (dir_ + "/fehlt/*.csv").c_str());
    EXPECT_EQ(Text(dlg, IDC_SEMNOTE), "Muster; der Ordner kann nicht gelesen werden.");
    WinSetDlgItemText(dlg, IDC_SEMFILE, (dir_ + "/in/a.csv").c_str());
    EXPECT_EQ(Text(dlg, IDC_SEMNOTE), "") << "an exact name has no note";
    WinSetDlgItemText(dlg, IDC_SEMFILE, "%KTESTDIR%/in/?.csv");
    Type(dlg, IDC_PROGRAM, QString::fromStdString(kProgram));
    Press(dlg, DID_OK);
  });
  Menu("Semaphore &hinzufügen...");
  EXPECT_TRUE(Boxes().empty());
  ASSERT_EQ(cSemDefs, 1);
  EXPECT_EQ(std::string(apSemDef[0]->szSemFile), "%KTESTDIR%/in/?.csv");
  EXPECT_EQ(std::string(apSemDefExp[0]->szSemFile), dir_ + "/in/?.csv");
}

TEST_F(SemDlg, StoredWindowModeWithoutAButtonSelectsNoneAndIsKept) {
  int i = AddDefinition(dir_ + "/a.sem", kProgram);
  // The three buttons store 0, 1 and 2. With 5 none of them is checked, and OK must not turn the
  // missing choice into one of those values.
  apSemDef[i]->ulWindowMode = 5;
  OpenMainWindow();
  SelectRow(0);
  WhenDialogOpens([&](HWND dlg) {
    EXPECT_FALSE(Checked(dlg, IDC_MODEAUTO) || Checked(dlg, IDC_MODEWINDOW) || Checked(dlg, IDC_MODEFULL));
    Press(dlg, DID_OK);
  });
  Menu("Semaphore &konfigurieren...");
  EXPECT_EQ(apSemDef[i]->ulWindowMode, 5u);
  EXPECT_EQ(apSemDef[i]->progType, ULONG(PROG_DEFAULT)) << "a text program with an unknown choice";
}

TEST_F(SemDlg, EditWithoutASelectedRowOpensNothing) {
  AddDefinition(dir_ + "/a.sem", kProgram);
  OpenMainWindow();
  // The wait is short because no dialog is expected.
  WhenDialogOpens([](HWND) {}, 300);
  // Called directly and not through Menu(), which would report a failure when no dialog opens.
  // FALSE asks for editing, and no row has been clicked.
  EditSemDef(hwndMainDlg, FALSE);
  // Processes events for longer than the 300 ms above, so the queued wait starts and runs out
  // before the test ends. Otherwise it could still fire after the fixture is gone.
  PmTestRunUntil([] { return false; }, 400);
  EXPECT_FALSE(acted);
  EXPECT_TRUE(Boxes().empty());
}

TEST_F(SemDlg, MissingTextsReportOnlyTheFirstAndKeepTheDialogOpen) {
  OpenMainWindow();
  struct Case {
    std::string sem, program, error;
  };
  // The first case lacks both texts and must name the semaphore file only. The other two lack one
  // text each.
  for (const Case& c : {Case{"", "", "keine Semaphore-Datei angegeben"},
                        Case{"", kProgram, "keine Semaphore-Datei angegeben"},
                        Case{"x.sem", "", "keine Programmdatei angegeben"}}) {
    // Several dialogs run in this one test, so the boxes of the previous case are dropped before
    // counting again.
    boxes.clear();
    WhenDialogOpens([&](HWND dlg) {
      Type(dlg, IDC_SEMFILE, QString::fromStdString(c.sem));
      Type(dlg, IDC_PROGRAM, QString::fromStdString(c.program));
      Press(dlg, DID_OK);
      ASSERT_TRUE(PmTestRunUntil([&] { return !Boxes().empty(); }, 3000)) << c.error;
      EXPECT_TRUE(WinIsWindowVisible(dlg)) << "the dialog stays open";
      EXPECT_EQ(Text(dlg, IDC_PROGRAM), c.program);
      EXPECT_EQ(cSemDefs, 0);
      Press(dlg, DID_CANCEL);
    });
    Menu("Semaphore &hinzufügen...");
    ASSERT_EQ(Boxes().size(), 1u) << c.error;
    EXPECT_EQ(boxes[0].text, c.error);
    EXPECT_EQ(boxes[0].caption, "Einstellungsfehler");
    EXPECT_EQ(boxes[0].style, 0x4046u);
    EXPECT_EQ(boxes[0].owner, HWND_DESKTOP);
    EXPECT_EQ(cSemDefs, 0);
  }
}

TEST_F(SemDlg, ProgramThatCannotRunIsAskedAboutNoKeepsTheDialogYesStoresAutomatic) {
  // Four ways in which a program cannot be run: a missing name, a folder, a pipe and a regular
  // file without execute permission. Each must lead to the same question.
  mkdir("ordner", 0755);
  mkfifo("fifo", 0644);
  WriteFile("nicht-ausfuehrbar", "#!/bin/sh\n");
  chmod("nicht-ausfuehrbar", 0644);
  OpenMainWindow();
  struct Case {
    std::string typed, expanded;
  };
  for (const Case& c : {Case{"%KTESTDIR%/fehlt", dir_ + "/fehlt"}, Case{dir_ + "/ordner", dir_ + "/ordner"},
                        Case{dir_ + "/fifo", dir_ + "/fifo"},
                        Case{"%KTESTDIR%/nicht-ausfuehrbar", dir_ + "/nicht-ausfuehrbar"}}) {
    // The rows point into the records: they go first, as a deletion from the window does.
    WinSendDlgItemMsg(hwndMainDlg, IDC_SEMLIST, CM_REMOVERECORD, nullptr, MPFROM2SHORT(0, CMA_FREE));
    while (cSemDefs > 0) RemoveSemDef(cSemDefs - 1);
    boxes.clear();
    // Used up in order: "Nein" answers the question after the first OK, "Ja" the one after the
    // second.
    PmTestAnswerMessageBoxes({"Nein", "Ja"});
    WhenDialogOpens([&](HWND dlg) {
      Type(dlg, IDC_SEMFILE, "x.sem");
      Type(dlg, IDC_PROGRAM, QString::fromStdString(c.typed));
      // Chosen so that the 0 stored in the end is known to come from answering "Ja" and not from
      // an untouched default.
      Click(dlg, IDC_MODEFULL);
      Press(dlg, DID_OK);
      ASSERT_TRUE(PmTestRunUntil([&] { return Boxes().size() == 1; }, 3000)) << c.typed;
      EXPECT_EQ(boxes[0].text, Question(c.expanded)) << "the question names the expanded path";
      EXPECT_EQ(boxes[0].caption, "Einstellungsfehler");
      EXPECT_EQ(boxes[0].style, 0x4044u);
      EXPECT_EQ(boxes[0].pressed, "Nein");
      EXPECT_TRUE(WinIsWindowVisible(dlg)) << "No keeps the dialog open";
      EXPECT_EQ(Text(dlg, IDC_PROGRAM), c.typed);
      EXPECT_TRUE(Checked(dlg, IDC_MODEFULL));
      EXPECT_EQ(cSemDefs, 0);
      // Nothing was changed after "Nein", so OK checks the program again and asks a second time.
      Press(dlg, DID_OK);
      ASSERT_TRUE(PmTestRunUntil([&] { return !WinIsWindowVisible(dlg); }, 3000)) << "Yes stores it";
    });
    Menu("Semaphore &hinzufügen...");
    ASSERT_EQ(Boxes().size(), 2u);
    ASSERT_EQ(cSemDefs, 1) << c.typed;
    EXPECT_EQ(std::string(apSemDef[0]->szProgram), c.typed);
    EXPECT_EQ(apSemDef[0]->flAppType, 0u);
    EXPECT_EQ(apSemDef[0]->progType, ULONG(PROG_DEFAULT));
    EXPECT_EQ(apSemDef[0]->ulWindowMode, 0u) << "Automatisch, whatever was chosen";
    EXPECT_EQ(Cell(0, 5), "???");
  }
}

TEST_F(SemDlg, CancelEscAndTheCloseButtonLeaveNoTrace) {
  AddDefinition(dir_ + "/a.sem", kProgram);
  OpenMainWindow();
  // A copy of the whole record, compared byte by byte below. Even a change behind the end of a
  // string would be noticed.
  SEMDEF before = *apSemDef[0];
  enum How { kCancelButton, kEsc, kCloseButton };
  for (How how : {kCancelButton, kEsc, kCloseButton}) {
    // Adding comes first and needs no selection. Editing needs a selected row, hence the click for
    // FALSE.
    for (BOOL fAdd : {TRUE, FALSE}) {
      if (!fAdd) SelectRow(0);
      WhenDialogOpens([&](HWND dlg) {
        Type(dlg, IDC_SEMFILE, "anders.sem");
        Type(dlg, IDC_PROGRAM, QString::fromStdString(kProgram));
        Click(dlg, IDC_AUTODELETE);
        Click(dlg, IDC_MODEFULL);
        if (how == kCancelButton) Press(dlg, DID_CANCEL);
        if (how == kEsc) Key(Qt::Key_Escape);
        // Goes through the window's close event, as the button in the title bar does.
        if (how == kCloseButton) PmTestWidget(dlg)->close();
        EXPECT_TRUE(PmTestRunUntil([&] { return !WinIsWindowVisible(dlg); }, 3000)) << how;
      });
      Menu(fAdd ? "Semaphore &hinzufügen..." : "Semaphore &konfigurieren...");
      EXPECT_TRUE(acted);
      EXPECT_EQ(cSemDefs, 1) << how;
      EXPECT_EQ(memcmp(apSemDef[0], &before, sizeof before), 0) << how;
      EXPECT_EQ(Rows(), 1);
      EXPECT_EQ(Cell(0, 0), dir_ + "/a.sem");
    }
  }
  EXPECT_TRUE(Boxes().empty());
}

TEST_F(SemDlg, NoRoomForA257thDefinitionIsSaidBeforeTheDialog) {
  // Uses every slot of the table, so the next append has nowhere to go.
  for (int i = 0; i < MAX_SEMDEFS; ++i) AddDefinition(dir_ + "/" + std::to_string(i) + ".sem", kProgram);
  OpenMainWindow();
  WhenDialogOpens([](HWND) {}, 300);
  // The refusal must come before the dialog, so that nobody fills in fields that cannot be stored.
  // As no dialog opens, Menu() cannot be used here.
  EditSemDef(hwndMainDlg, TRUE);
  PmTestRunUntil([] { return false; }, 400);
  EXPECT_FALSE(acted) << "no dialog opened";
  ASSERT_EQ(Boxes().size(), 1u);
  EXPECT_EQ(boxes[0].text, "Es können höchstens 256 Semaphores definiert werden.");
  EXPECT_EQ(boxes[0].caption, "Einstellungsfehler");
  EXPECT_EQ(boxes[0].style, 0x4046u);
  EXPECT_EQ(cSemDefs, MAX_SEMDEFS);
  EXPECT_EQ(Rows(), MAX_SEMDEFS);
}

TEST_F(SemDlg, LongestTextsAreStoredWholeAndNothingMoreIsTaken) {
  OpenMainWindow();
  // 255 and 127 bytes, the longest that fit, each with a two-byte character at its end.
  std::string sem = dir_ + "/" + std::string(254 - dir_.size() - 2, 's') + "ä";
  // The 7 bytes of "/fehlt/" and 248 letters make 255. The file does not exist, so OK asks about
  // it, which the answer "Ja" settles.
  std::string program = "/fehlt/" + std::string(255 - 7, 'p');
  std::string workdir(255, 'w');
  std::string params = std::string(125, 'a') + "ö";
  ASSERT_EQ(sem.size(), 255u);
  ASSERT_EQ(params.size(), 127u);
  PmTestAnswerMessageBoxes({"Ja"});
  WhenDialogOpens([&](HWND dlg) {
    // The extra character at the end must be refused by the full field, leaving exactly the text
    // without it. The next two fields are tried the same way, the program with a two-byte
    // character.
    Type(dlg, IDC_SEMFILE, QString::fromStdString(sem) + "x");
    Type(dlg, IDC_PROGRAM, QString::fromStdString(program) + QString::fromUtf8("ü"));
    Type(dlg, IDC_PARAMS, QString::fromStdString(params) + "x");
    Focus(WinWindowFromID(dlg, IDC_WORKDIR));
    // The clipboard holds 261 bytes, 6 more than fit. A paste arrives as one piece, unlike the
    // typed keys above, so the cutting is tested separately.
    QApplication::clipboard()->setText(QString::fromStdString(workdir + "zuviel"));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_V, Qt::ControlModifier);
    EXPECT_EQ(Text(dlg, IDC_WORKDIR), workdir) << "a paste keeps what fits";
    Press(dlg, DID_OK);
    PmTestRunUntil([&] { return !WinIsWindowVisible(dlg); }, 3000);
  });
  Menu("Semaphore &hinzufügen...");
  ASSERT_EQ(cSemDefs, 1);
  EXPECT_EQ(std::string(apSemDef[0]->szSemFile), sem);
  EXPECT_EQ(std::string(apSemDef[0]->szProgram), program);
  EXPECT_EQ(std::string(apSemDef[0]->szParams), params);
  EXPECT_EQ(std::string(apSemDef[0]->szWorkDir), workdir);
  EXPECT_EQ(std::string(apSemDefExp[0]->szSemFile), sem);
  EXPECT_EQ(std::string(apSemDefExp[0]->szParams), params);
  ASSERT_EQ(Boxes().size(), 1u);
  EXPECT_EQ(boxes[0].text, Question(program));
}

TEST_F(SemDlg, SearchingFillsTheFieldOnlyWhenAFileIsChosen) {
  mkdir("bin", 0755);
  WriteFile("bin/tool", "#!/bin/sh\n");
  chmod("bin/tool", 0755);
  std::string deep = dir_ + "/" + std::string(200, 'd');
  mkdir(deep.c_str(), 0755);
  // One byte more than the field takes. With a dir_ of 20 bytes, deep has 221, the slash 1 and the
  // name 34, together 256. The name needs at least one letter, so dir_ may have at most 53 bytes.
  std::string tooLong = deep + "/" + std::string(256 - deep.size() - 1, 'f');  // 256 bytes
  WriteFile(tooLong, "");
  OpenMainWindow();
  // Presses the dialog's own Open button, so its usual checks run before it closes.
  auto open = [](QFileDialog* d) { d->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Open)->click(); };

  WhenDialogOpens([&](HWND dlg) {
    // The program with an empty field: the wildcards, and executable files of any name first.
    WhenFileDialogOpens([&](QFileDialog* d) {
      EXPECT_EQ(d->windowTitle().toStdString(), "Programmdatei");
      EXPECT_TRUE(d->nameFilters().contains(QStringLiteral("Programmdateien (*.exe *.cmd *.bat)")));
      EXPECT_EQ(d->selectedNameFilter().toStdString(), "Ausführbare Dateien (*)");
      d->setDirectory(QString::fromStdString(dir_ + "/bin"));
      d->selectFile(QStringLiteral("tool"));
      open(d);
    });
    Press(dlg, IDC_FINDPROGRAM);
    ASSERT_TRUE(PmTestRunUntil([&] { return fileActed && !FileDialogOpen(); }, 5000));
    EXPECT_EQ(Text(dlg, IDC_PROGRAM), dir_ + "/bin/tool");

    // With a path in the field the search opens on it; cancelled, the field stays.
    WhenFileDialogOpens([&](QFileDialog* d) {
      EXPECT_EQ(d->directory().absolutePath().toStdString(), dir_ + "/bin");
      EXPECT_EQ(d->selectedFiles(), QStringList{QString::fromStdString(dir_ + "/bin/tool")});
      d->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Cancel)->click();
    });
    Press(dlg, IDC_FINDPROGRAM);
    // WhenFileDialogOpens has cleared fileActed again, so this waits for the second search and not
    // for the finished first one.
    ASSERT_TRUE(PmTestRunUntil([&] { return fileActed && !FileDialogOpen(); }, 5000));
    EXPECT_EQ(Text(dlg, IDC_PROGRAM), dir_ + "/bin/tool");

    // A semaphore file that does not exist yet is named by typing; Enter belongs to the
    // file dialog, not to the settings dialog's OK.
    WhenFileDialogOpens([&](QFileDialog* d) {
      EXPECT_EQ(d->windowTitle().toStdString(), "Semaphore-Datei");
      EXPECT_EQ(d->nameFilters(), QStringList{QStringLiteral("Alle Dateien (*)")});
      auto* name = d->findChild<QLineEdit*>("fileNameEdit");
      name->setFocus();
      QTest::keyClicks(name, "neu.sem");
      QTest::keyClick(name, Qt::Key_Return);
    });
    Press(dlg, IDC_FINDSEMFILE);
    ASSERT_TRUE(PmTestRunUntil([&] { return fileActed && !FileDialogOpen(); }, 5000));
    EXPECT_EQ(Text(dlg, IDC_SEMFILE), dir_ + "/neu.sem");
    EXPECT_TRUE(WinIsWindowVisible(dlg));

    // A name longer than the field would be cut: it is refused with a message.
    WhenFileDialogOpens([&](QFileDialog* d) {
      d->selectFile(QString::fromStdString(tooLong));
      open(d);
    });
    Press(dlg, IDC_FINDSEMFILE);
    // Waits for the message and not for the file dialog, because choosing the file is expected to
    // succeed there and to be refused afterwards by the settings dialog.
    ASSERT_TRUE(PmTestRunUntil([&] { return !Boxes().empty(); }, 5000));
    EXPECT_EQ(boxes[0].text, "Der Pfad der gewählten Datei ist zu lang; höchstens 255 Zeichen sind möglich.");
    EXPECT_EQ(Text(dlg, IDC_SEMFILE), dir_ + "/neu.sem");
    Press(dlg, DID_CANCEL);
  });
  Menu("Semaphore &hinzufügen...");
  EXPECT_EQ(cSemDefs, 0);
}

TEST_F(SemDlg, HelpButtonShowsTheDialogsPanelWhenHelpIsThere) {
  OpenMainWindow();
  WhenDialogOpens([&](HWND dlg) {
    Press(dlg, IDC_SEMHELP);  // no help instance: nothing happens
    EXPECT_TRUE(WinIsWindowVisible(dlg));
    HELPINIT hi{};
    hi.cb = sizeof hi;
    hi.phtHelpTable = HELPTABLE_FROM_RESOURCE(ID_HELPTABLE);
    hi.pszHelpWindowTitle = const_cast<PSZ>("Kelvrin Hilfe");
    // The help file is read from the source tree, so the test does not depend on where it is
    // started.
    hi.pszHelpLibraryName = const_cast<PSZ>(KELVRIN_SOURCE_DIR "/res/KELVRIN.HLP");
    hwndHelp = WinCreateHelpInstance(hab, &hi);
    ASSERT_NE(hwndHelp, 0u);
    Press(dlg, IDC_SEMHELP);
    // The panel may appear some time after the click, so it is polled. On failure the message
    // shows the panel that is there instead.
    EXPECT_TRUE(PmTestRunUntil([] { return ShownHelpPanel() == "panel:601"; }, 3000)) << ShownHelpPanel();
    EXPECT_TRUE(WinIsWindowVisible(dlg));
    // Destroyed while the dialog is still open, and the global is zeroed so that nothing later
    // uses the dead handle.
    WinDestroyHelpInstance(hwndHelp);
    hwndHelp = 0;
  });
  Menu("Semaphore &hinzufügen...");
  EXPECT_EQ(cSemDefs, 0);
}

}  // namespace

// A semaphore path whose variables make it longer than its field is stored as typed, never
// used in a cut form: its expanded field stays empty and the user is told.
TEST_F(SemDlg, AnExpansionThatDoesNotFitIsWarnedAndLeftEmpty) {
  // With the slash and ".sem" the 250 letters already make 255 bytes, so any folder in front makes
  // the path too long.
  setenv("KTESTLONG", std::string(250, 'x').c_str(), 1);
  OpenMainWindow();
  WhenDialogOpens([&](HWND dlg) {
    Type(dlg, IDC_SEMFILE, "%KTESTDIR%/%KTESTLONG%.sem");
    Type(dlg, IDC_PROGRAM, QString::fromStdString(kProgram));
    Press(dlg, DID_OK);
    PmTestRunUntil([&] { return !WinIsWindowVisible(dlg); }, 3000);
  });
  // Setting the answer after queuing the actions is early enough, because they run only when
  // Menu() opens the dialog.
  PmTestAnswerMessageBoxes({"OK"});
  Menu("Semaphore &hinzufügen...");
  // Removed only after Menu() has returned, since the expansion takes place when the definition is
  // stored.
  unsetenv("KTESTLONG");

  ASSERT_EQ(cSemDefs, 1);
  EXPECT_EQ(std::string(apSemDef[0]->szSemFile), "%KTESTDIR%/%KTESTLONG%.sem");
  EXPECT_EQ(std::string(apSemDefExp[0]->szSemFile), "") << "a cut path would name another file";
  // The program is expanded as usual. One path that is too long does not empty the other fields.
  EXPECT_EQ(std::string(apSemDefExp[0]->szProgram), kProgram);
  ASSERT_EQ(Boxes().size(), 1u);
  EXPECT_EQ(boxes[0].caption, "Warnung");
  EXPECT_EQ(boxes[0].text,
            "Semaphore #1:\nDer Pfad \"%KTESTDIR%/%KTESTLONG%.sem\" ist nach dem Einsetzen der "
            "Umgebungsvariablen zu lang und wird nicht verwendet.");
}

// With claims on, a definition that keeps its file is kept as it is, with a note that no
// claim covers it; one that deletes its file gets none.
TEST_F(SemDlg, WithClaimsOnADefinitionThatKeepsItsFileIsNoted) {
  // A global that SetUp does not reset, so the test switches it off again itself.
  fClaimSemFiles = TRUE;
  OpenMainWindow();
  // The definition that keeps its file comes first and gets index 0, which the note counts as #1.
  // The second pass must add no box, so one is expected in all.
  for (bool keep : {true, false}) {
    WhenDialogOpens([&](HWND dlg) {
      Type(dlg, IDC_SEMFILE, keep ? "%KTESTDIR%/kept.sem" : "%KTESTDIR%/job.sem");
      Type(dlg, IDC_PROGRAM, QString::fromStdString(kProgram));
      if (keep) Click(dlg, IDC_AUTODELETE);
      Press(dlg, DID_OK);
      PmTestRunUntil([&] { return !WinIsWindowVisible(dlg); }, 3000);
    });
    PmTestAnswerMessageBoxes({"OK"});
    Menu("Semaphore &hinzufügen...");
  }
  fClaimSemFiles = FALSE;
  ASSERT_EQ(cSemDefs, 2);
  EXPECT_EQ(apSemDef[0]->fAutoDelete, 0u);
  ASSERT_EQ(Boxes().size(), 1u);
  EXPECT_EQ(boxes[0].caption, "Hinweis");
  EXPECT_EQ(boxes[0].text,
            "Semaphore #1: Die Semaphore-Datei wird nicht gelöscht und kann daher nicht beansprucht werden: "
            "jede Kelvrin-Instanz an diesem Ordner startet das Programm bei jeder Prüfung.");
}

// Claims in the folder are not offered by the file dialog: they start with a dot.
TEST_F(SemDlg, TheFileDialogDoesNotShowClaims) {
  WriteFile("job.sem", "");
  WriteFile(".job.sem~kclaim~host~0123abcd~42~6500~1", "");
  OpenMainWindow();
  // Filled inside the file dialog and compared after everything has closed.
  QStringList shown;
  WhenDialogOpens([&](HWND dlg) {
    WhenFileDialogOpens([&](QFileDialog* d) {
      auto* list = d->findChild<QListView*>(QStringLiteral("listView"));
      ASSERT_NE(list, nullptr);
      auto rows = [&] {
        QStringList names;
        QModelIndex root = list->rootIndex();
        for (int r = 0; r < list->model()->rowCount(root); ++r) names << list->model()->index(r, 0, root).data().toString();
        return names;
      };
      // The file dialog reads the folder in the background, so its list can be empty at first.
      // Waiting for job.sem makes sure that the names are there before they are copied.
      PmTestRunUntil([&] { return rows().contains(QStringLiteral("job.sem")); }, 5000);
      shown = rows();
    });
    Press(dlg, IDC_FINDSEMFILE);
    ASSERT_TRUE(PmTestRunUntil([&] { return fileActed && !FileDialogOpen(); }, 5000));
    Press(dlg, DID_CANCEL);
  });
  Menu("Semaphore &hinzufügen...");
  // Compares the whole list, so any further entry fails the test, the claim's name included.
  EXPECT_EQ(shown, QStringList{QStringLiteral("job.sem")});
}
