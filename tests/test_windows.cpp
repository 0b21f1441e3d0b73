// The window layer on Qt's offscreen platform: frames with the main menu, dialog units and
// the flipped origin, controls notifying their owner, the dialog keys, mouse and paint
// messages, tracking of frames, destroyed windows.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QFontMetrics>
#include <QIcon>
#include <QImage>
#include <QKeyEvent>
#include <QMenu>
#include <QMenuBar>
#include <QMouseEvent>
#include <QPointer>
#include <QTest>
#include <QTextBrowser>
#include <QTimer>
#include <QWindow>

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "platform/os2.h"
#include "platform/pmtest.h"
#include "res/kelvrin.h"
#include "res/resources.h"

namespace {

// Handle under which SetUp registers the two dialog templates. WinLoadDlg and WinDlgBox must pass
// the same value, while MakeFrame passes NULLHANDLE to reach the program's own menu and icon.
constexpr HMODULE kTestModule = 77;
constexpr ULONG kDlgUnits = 900;    // child dialog for units, flip, focus and clicks
constexpr ULONG kDlgOkCancel = 901; // modal dialog with OK (default) and Abbruch

// Tests clear this just before an action and then read seen[0], so the entry they check is the
// first message which that action caused.
std::vector<std::pair<ULONG, MPARAM>> seen;  // (message, mp1) as procedures got them
// Holds mp2 of the latest recorded message only, and clearing seen does not reset it. Read it once
// Seen() has confirmed that a message arrived.
MPARAM lastMp2 = nullptr;
bool loadReturned = false;
bool controlsAtInit = false;

void Record(ULONG msg, MPARAM mp1, MPARAM mp2) {
  seen.emplace_back(msg, mp1);
  lastMp2 = mp2;
}

bool Seen(ULONG msg) {
  for (auto& s : seen) {
    if (s.first == msg) return true;
  }
  return false;
}

// Recorded messages still reach WinDefWindowProc through the break, so default handling such as
// that of WM_CLOSE stays in effect. WM_PAINT is the exception: it is answered completely here.
MRESULT RecordingProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) {
  switch (msg) {
    case WM_COMMAND:
    case WM_CLOSE:
    case WM_BUTTON1DOWN:
    case WM_BUTTON2DOWN:
    case WM_BUTTON3DOWN:
      Record(msg, mp1, mp2);
      break;
    case WM_PAINT: {
      // Red in the lower half only: the origin is the lower left corner.
      RECTL rcl;
      HPS hps = WinBeginPaint(hwnd, NULLHANDLE, &rcl);
      // Fields run left, bottom, right, top. In the 80 by 60 window of the mouse and paint test
      // this covers y 0 to 29 from the bottom, which are rows 30 to 59 of a Qt image.
      RECTL lower{0, 0, 80, 30};
      WinFillRect(hps, &lower, CLR_RED);
      WinEndPaint(hps);
      return nullptr;
    }
  }
  return WinDefWindowProc(hwnd, msg, mp1, mp2);
}

MRESULT DlgProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) {
  switch (msg) {
    case WM_INITDLG:
      // True only if both controls exist while WinLoadDlg is still running. The loading test sets
      // loadReturned right after that call, so a late WM_INITDLG would leave this false.
      controlsAtInit = !loadReturned && WinWindowFromID(hwnd, 21) && WinWindowFromID(hwnd, 22);
      // FALSE tells the dialog manager that the procedure has not set the focus itself.
      return MRFROMLONG(FALSE);
    case WM_COMMAND:
      Record(msg, mp1, mp2);
      return nullptr;  // never dismissed by a command
  }
  return WinDefDlgProc(hwnd, msg, mp1, mp2);
}

// The first entry is the dialog's own frame, the others are its children, placed relative to the
// frame's lower left corner. Buttons 22 and 23 differ in BS_NOPOINTERFOCUS, which the focus test
// compares, and container 24 is the control that holds the focus beforehand.
const DLGITEMDEF aUnitsItems[] = {
    {WC_FRAME, 900, "Einheiten", WS_VISIBLE, 10, 20, 100, 40, FCF_NOBYTEALIGN, nullptr, nullptr},
    {WC_STATIC, 21, "Text", WS_VISIBLE | SS_TEXT | DT_LEFT | DT_TOP, 4, 4, 40, 8, 0, nullptr, nullptr},
    {WC_BUTTON, 22, "Frei", WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON | BS_NOPOINTERFOCUS, 50, 20, 40, 14, 0, nullptr,
     nullptr},
    {WC_BUTTON, 23, "Nimmt", WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON, 50, 2, 40, 14, 0, nullptr, nullptr},
    {WC_CONTAINER, 24, "", WS_VISIBLE | WS_TABSTOP | CCS_SINGLESEL, 4, 14, 40, 24, 0, nullptr, nullptr},
};
// The 5 counts the entries of aUnitsItems including the frame, so it has to change whenever an
// item is added or removed. The 3 in dlgOkCancel follows the same rule.
const DLGTEMPLATEDEF dlgUnits = {437, 0, 5, aUnitsItems};

const DLGITEMDEF aOkCancelItems[] = {
    {WC_FRAME, 901, "Frage", WS_VISIBLE | FS_DLGBORDER | FS_SCREENALIGN, 40, 40, 120, 30, FCF_TITLEBAR | FCF_SYSMENU,
     nullptr, nullptr},
    {WC_BUTTON, DID_OK, "OK", WS_VISIBLE | WS_TABSTOP | WS_GROUP | BS_PUSHBUTTON | BS_DEFAULT, 4, 4, 40, 14, 0, nullptr,
     nullptr},
    {WC_BUTTON, DID_CANCEL, "Abbruch", WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON, 48, 4, 40, 14, 0, nullptr, nullptr},
};
const DLGTEMPLATEDEF dlgOkCancel = {437, 0, 3, aOkCancelItems};

// The sizes are those of the template headers alone; the items are reached through the pointer in
// each header. SetUp passes the number of entries as a literal 2.
const RESOURCE aTestResources[] = {
    {RT_DIALOG, kDlgUnits, &dlgUnits, sizeof(dlgUnits)},
    {RT_DIALOG, kDlgOkCancel, &dlgOkCancel, sizeof(dlgOkCancel)},
};

// Gives each test its own anchor block and message queue. The queue is created from the anchor and
// therefore destroyed before it.
class Windows : public ::testing::Test {
 protected:
  void SetUp() override {
    hab = WinInitialize(0);
    hmq = WinCreateMsgQueue(hab, 0);
    RegisterResources();
    WinRegisterResources(kTestModule, aTestResources, 2);
    WinRegisterClass(hab, "TestWindow", RecordingProc, 0, 0);
    // The recording variables are globals shared by all tests in the process, so what an earlier
    // test left behind must go.
    seen.clear();
    loadReturned = controlsAtInit = false;
  }
  void TearDown() override {
    WinDestroyMsgQueue(hmq);
    WinTerminate(hab);
  }
  // A top-level frame with the main window's menu and icon and a recording client.
  HWND MakeFrame(ULONG fcf, HWND* client) {
    // The style is 0, so the frame starts hidden and tests that need it on screen show it with
    // SWP_SHOW. client may be null when the caller has no use for the client's handle.
    return WinCreateStdWindow(HWND_DESKTOP, 0, &fcf, "TestWindow", "Kelvrin", 0, NULLHANDLE, ID_MAINWND, client);
  }
  HAB hab = 0;
  HMQ hmq = 0;
};

void Click(QWidget* w, QPoint p, Qt::MouseButton button) { QTest::mouseClick(w, button, Qt::NoModifier, p); }

// Callers convert both edges and subtract, because rounding a length by itself can differ by a
// pixel. With a character height of 17, y 20 and height 14 give edges 43 and 72, hence 29 pixels,
// whereas 14 units alone round to 30.
LONG Px(LONG units, int charSize, int perChar) { return std::lround(double(units) * charSize / perChar); }

TEST_F(Windows, MainMenuPostsItsCommandsToTheClientAndCloseEndsTheLoop) {
  HWND client = 0;
  HWND frame = MakeFrame(FCF_TITLEBAR | FCF_SYSMENU | FCF_MENU | FCF_SIZEBORDER | FCF_MINBUTTON | FCF_TASKLIST | FCF_ICON,
                         &client);
  ASSERT_NE(frame, 0u);
  ASSERT_EQ(WinWindowFromID(frame, FID_CLIENT), client);
  QWidget* top = PmTestWidget(frame);
  EXPECT_FALSE(top->windowFlags() & Qt::WindowMaximizeButtonHint);
  EXPECT_TRUE(top->windowFlags() & Qt::WindowMinimizeButtonHint);
  QList<QSize> sizes = top->windowIcon().availableSizes();
  for (int s : {16, 20, 32, 40}) EXPECT_TRUE(sizes.contains(QSize(s, s))) << "icon size " << s;

  struct Item {
    const char* text;
    ULONG id;  // 0: separator
  };
  // Texts are compared in Qt's form, where & marks the mnemonic. Position matters too: separators
  // occupy an index of their own.
  const std::vector<std::pair<const char*, std::vector<Item>>> expected = {
      {"&Setup",
       {{"&Einstellungen...", IDM_SETTINGS},
        {"", 0},
        {"Semaphore &hinzufügen...", IDM_ADDSEM},
        {"Semaphore &löschen...", IDM_DELETESEM},
        {"Semaphore &konfigurieren...", IDM_CONFIGSEM}}},
      {"&Hilfe",
       {{"&Inhalt", IDM_HELPCONTENTS},
        {"&Erweiterte Hilfe", IDM_HELPEXTENDED},
        {"Hilfe für &Hilfefunktion", IDM_HELPHELP},
        {"", 0},
        {"&Über Kelvrin", IDM_ABOUT}}},
  };
  auto* bar = qobject_cast<QMenuBar*>(PmTestWidget(WinWindowFromID(frame, FID_MENU)));
  ASSERT_NE(bar, nullptr);
  QList<QAction*> pulldowns = bar->actions();
  ASSERT_EQ(pulldowns.size(), 2);
  for (size_t m = 0; m < expected.size(); ++m) {
    EXPECT_EQ(pulldowns[m]->text().toStdString(), expected[m].first);
    QList<QAction*> items = pulldowns[m]->menu()->actions();
    ASSERT_EQ(items.size(), static_cast<int>(expected[m].second.size()));
    for (int i = 0; i < items.size(); ++i) {
      const Item& want = expected[m].second[i];
      if (!want.id) {
        EXPECT_TRUE(items[i]->isSeparator()) << want.text;
        continue;
      }
      EXPECT_EQ(items[i]->text().toStdString(), want.text);
      // Emptied for every item, otherwise seen[0] would still be the command of the item before.
      seen.clear();
      items[i]->trigger();
      // The command is posted, not sent, so it arrives only once messages are being processed.
      ASSERT_TRUE(PmTestRunUntil([] { return Seen(WM_COMMAND); }, 2000)) << want.text;
      EXPECT_EQ(SHORT1FROMMP(seen[0].second), want.id) << want.text;
      EXPECT_EQ(SHORT1FROMMP(lastMp2), CMDSRC_MENU) << want.text;
    }
  }

  // The frame hands WM_CLOSE to its client, whose default procedure ends the loop.
  seen.clear();
  WinPostMsg(frame, WM_CLOSE, nullptr, nullptr);
  // WinGetMsg returns FALSE for WM_QUIT, so leaving this loop is itself the proof that closing the
  // client ended it.
  QMSG qmsg;
  while (WinGetMsg(hab, &qmsg, 0, 0, 0)) WinDispatchMsg(hab, &qmsg);
  EXPECT_TRUE(Seen(WM_CLOSE));
  WinDestroyWindow(frame);
}

TEST_F(Windows, FrameRectangleIsTheClientWithTheMenuBarOnTop) {
  HWND client = 0;
  HWND frame = MakeFrame(FCF_TITLEBAR | FCF_MENU | FCF_SIZEBORDER, &client);
  RECTL rcl{0, 0, 300, 120};
  // FALSE turns a client rectangle into the frame rectangle around it, in place. Only the top edge
  // may move, and the amount by which it grows is the menu bar's height.
  ASSERT_TRUE(WinCalcFrameRect(frame, &rcl, FALSE));
  LONG menu = rcl.yTop - 120;
  EXPECT_GT(menu, 0);
  EXPECT_EQ(rcl.xLeft, 0);
  EXPECT_EQ(rcl.yBottom, 0);
  EXPECT_EQ(rcl.xRight, 300);

  SWP screen;
  WinQueryWindowPos(HWND_DESKTOP, &screen);
  // Puts the top edge 32 pixels below the top of the screen. With a screen height of 600 and a
  // menu of 22, the frame is 142 high, y is 426 and the top edge lies at 568, which Qt sees as y
  // 32.
  ASSERT_TRUE(WinSetWindowPos(frame, HWND_TOP, 16, screen.cy - rcl.yTop - 32, 300, rcl.yTop, SWP_SIZE | SWP_MOVE | SWP_SHOW));
  SWP swp;
  WinQueryWindowPos(frame, &swp);
  EXPECT_EQ(swp.x, 16);
  EXPECT_EQ(swp.y + swp.cy, screen.cy - 32);
  EXPECT_EQ(PmTestWidget(frame)->geometry(), QRect(16, 32, 300, 120 + menu)) << "flipped for Qt";
  WinQueryWindowPos(client, &swp);
  EXPECT_EQ(std::vector<LONG>({swp.x, swp.y, swp.cx, swp.cy}), std::vector<LONG>({0, 0, 300, 120}));
  RECTL back{0, 0, 300, 120 + menu};
  // TRUE goes the other way, from frame to client, and must take off exactly the menu height added
  // before.
  WinCalcFrameRect(frame, &back, TRUE);
  EXPECT_EQ(back.yTop, 120);
  POINTL origin{0, 0};
  WinMapWindowPoints(client, HWND_DESKTOP, &origin, 1);
  EXPECT_EQ(origin.x, 16);
  EXPECT_EQ(origin.y, screen.cy - 32 - 120 - menu);
  WinDestroyWindow(frame);
}

TEST_F(Windows, DialogUnitsComeFromTheFontAndTheOriginIsFlipped) {
  HWND host = WinCreateWindow(HWND_DESKTOP, "TestWindow", "", WS_VISIBLE, 0, 0, 400, 300, 0, HWND_TOP, 1, nullptr, nullptr);
  HWND dlg = WinLoadDlg(host, host, DlgProc, kTestModule, kDlgUnits, nullptr);
  loadReturned = true;
  ASSERT_NE(dlg, 0u);
  EXPECT_TRUE(controlsAtInit) << "WM_INITDLG comes inside WinLoadDlg, after the controls";

  QFontMetrics fm(QApplication::font());
  // The character width is the mean over the 52 letters. Four horizontal units make one such
  // width, and eight vertical units make one font height.
  int cx = std::lround(fm.horizontalAdvance("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ") / 52.0);
  int cy = fm.height();
  struct Case {
    HWND hwnd;
    LONG x, y, w, h;  // dialog units
    int parentHeight;
  };
  int dlgHeight = Px(60, cy, 8) - Px(20, cy, 8);
  for (const Case& c : {Case{dlg, 10, 20, 100, 40, 300}, Case{WinWindowFromID(dlg, 21), 4, 4, 40, 8, dlgHeight},
                        Case{WinWindowFromID(dlg, 22), 50, 20, 40, 14, dlgHeight}}) {
    SWP swp;
    ASSERT_TRUE(WinQueryWindowPos(c.hwnd, &swp));
    LONG x = Px(c.x, cx, 4), y = Px(c.y, cy, 8);
    LONG w = Px(c.x + c.w, cx, 4) - x, h = Px(c.y + c.h, cy, 8) - y;
    EXPECT_EQ(std::vector<LONG>({swp.x, swp.y, swp.cx, swp.cy}), std::vector<LONG>({x, y, w, h})) << c.x << "," << c.y;
    // Qt's y is the parent's height minus the window's top edge. With a font height of 16 the
    // dialog spans 40 to 120 in the 300 high host, so Qt places it at 180.
    EXPECT_EQ(PmTestWidget(c.hwnd)->geometry(), QRect(x, c.parentHeight - (y + h), w, h)) << "Qt counts from the top";
  }
  POINTL pt{40, 16};
  WinMapDlgPoints(dlg, &pt, 1, TRUE);
  EXPECT_EQ(pt.x, Px(40, cx, 4));
  EXPECT_EQ(pt.y, Px(16, cy, 8));
  WinDestroyWindow(host);
}

TEST_F(Windows, PushButtonsPostTheirCommandAndMayLeaveTheFocus) {
  HWND host = WinCreateWindow(HWND_DESKTOP, "TestWindow", "", WS_VISIBLE, 0, 0, 400, 300, 0, HWND_TOP, 1, nullptr, nullptr);
  HWND dlg = WinLoadDlg(host, host, DlgProc, kTestModule, kDlgUnits, nullptr);
  HWND list = WinWindowFromID(dlg, 24);
  // Qt gives keyboard focus only inside the active window, so the host is activated before the
  // container is focused.
  WinSetActiveWindow(HWND_DESKTOP, host);
  struct Case {
    ULONG id;
    bool keepsFocus;
  };
  for (Case c : {Case{22, true}, Case{23, false}}) {  // with and without BS_NOPOINTERFOCUS
    // Both cases start from the same focus, so whatever differs after the click comes from the
    // button's style.
    WinSetFocus(HWND_DESKTOP, list);
    ASSERT_TRUE(PmTestRunUntil([&] { return WinQueryFocus(HWND_DESKTOP) == list; }, 2000));
    seen.clear();
    QWidget* button = PmTestWidget(WinWindowFromID(dlg, c.id));
    Click(button, button->rect().center(), Qt::LeftButton);
    ASSERT_TRUE(PmTestRunUntil([] { return Seen(WM_COMMAND); }, 2000)) << c.id;
    EXPECT_EQ(SHORT1FROMMP(seen[0].second), c.id);
    EXPECT_EQ(SHORT1FROMMP(lastMp2), CMDSRC_PUSHBUTTON);
    EXPECT_EQ(WinQueryFocus(HWND_DESKTOP) == list, c.keepsFocus) << c.id;
  }
  WinDestroyWindow(host);
}

TEST_F(Windows, EnterPressesTheDefaultButtonAndEscCancels) {
  struct Case {
    Qt::Key key;
    ULONG result;
  };
  for (Case c : {Case{Qt::Key_Return, DID_OK}, Case{Qt::Key_Escape, DID_CANCEL}}) {
    // WinDlgBox does not return until the dialog is dismissed, so the key press is queued
    // beforehand and runs inside the dialog's own loop.
    QTimer::singleShot(0, [c] {
      QWidget* dialog = QApplication::activeModalWidget();
      ASSERT_NE(dialog, nullptr);
      QTest::keyClick(dialog, c.key);
    });
    // With the default procedure alone, the command dismisses the dialog and its id becomes the
    // return value.
    EXPECT_EQ(WinDlgBox(HWND_DESKTOP, HWND_DESKTOP, WinDefDlgProc, kTestModule, kDlgOkCancel, nullptr), c.result);
  }
}

TEST_F(Windows, MouseButtonsOnTheBackgroundAndPaintingUseTheLowerLeftOrigin) {
  HWND hwnd = WinCreateWindow(HWND_DESKTOP, "TestWindow", "", WS_VISIBLE, 100, 100, 80, 60, 0, HWND_TOP, 1, nullptr, nullptr);
  QWidget* w = PmTestWidget(hwnd);
  ASSERT_NE(w, nullptr);
  struct Case {
    Qt::MouseButton button;
    ULONG msg;
  };
  for (Case c : {Case{Qt::LeftButton, WM_BUTTON1DOWN}, Case{Qt::RightButton, WM_BUTTON2DOWN},
                 Case{Qt::MiddleButton, WM_BUTTON3DOWN}}) {
    seen.clear();
    Click(w, QPoint(5, 10), c.button);
    ASSERT_TRUE(Seen(c.msg)) << c.msg;
    EXPECT_EQ(SHORT1FROMMP(seen[0].second), 5);
    // Rows count from 0, hence the extra 1: Qt row 10 of 60 is y 49 from the bottom.
    EXPECT_EQ(SHORT2FROMMP(seen[0].second), 60 - 1 - 10);
  }
  // Grabbing renders the widget, which runs the WM_PAINT branch of RecordingProc.
  QImage image = w->grab().toImage();
  EXPECT_EQ(image.pixelColor(40, 50), QColor(Qt::red)) << "lower half";
  EXPECT_NE(image.pixelColor(40, 10), QColor(Qt::red)) << "upper half";
  WinDestroyWindow(hwnd);
}

PFNWP pfnFrameProc;
int cTracked;  // tracks that produced a rectangle

MRESULT CountingFrameProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) {
  // The original procedure runs first, since its result tells whether the tracking produced a
  // rectangle.
  MRESULT mr = pfnFrameProc(hwnd, msg, mp1, mp2);
  if (msg == WM_TRACKFRAME && mr) ++cTracked;
  return mr;
}

TEST_F(Windows, WindowManagerResizeIsTrackedWithinTheFramesLimits) {
  struct Case {
    ULONG fcf;
    bool resizable;
  };
  for (Case c : {Case{FCF_TITLEBAR | FCF_SIZEBORDER, true}, Case{FCF_TITLEBAR | FCF_DLGBORDER, false}}) {
    HWND frame = MakeFrame(c.fcf, nullptr);
    WinSetWindowPos(frame, HWND_TOP, 50, 200, 300, 200, SWP_SIZE | SWP_MOVE | SWP_SHOW);
    QWidget* w = PmTestWidget(frame);
    // Equal minimum and maximum sizes are how a fixed size frame is announced to the window
    // manager.
    EXPECT_EQ(w->minimumSize() == w->maximumSize(), !c.resizable) << "limits for the window manager";
    pfnFrameProc = WinSubclassWindow(frame, CountingFrameProc);
    cTracked = 0;
    // A window manager that ignores the limits.
    w->windowHandle()->resize(360, 240);
    // The resize above goes to the QWindow because QWidget::resize would clamp the size to the
    // widget's limits itself, leaving the frame's tracking nothing to correct.
    ASSERT_TRUE(PmTestRunUntil([] { return cTracked > 0; }, 2000)) << c.fcf;
    QSize expected = c.resizable ? QSize(360, 240) : QSize(300, 200);
    EXPECT_EQ(w->size(), expected) << c.fcf;
    SWP swp;
    WinQueryWindowPos(frame, &swp);
    // y plus height is the top edge, 200 + 200 = 400 at the start. Growing to 240 must therefore
    // lower y to 160 instead of raising the top.
    EXPECT_EQ(std::vector<LONG>({swp.x, swp.y + swp.cy, swp.cx, swp.cy}),
              std::vector<LONG>({50, 400, expected.width(), expected.height()}))
        << "the top left corner stays: " << c.fcf;
    WinDestroyWindow(frame);
  }
}

// The help window's page, as the user sees it.
std::string ShownHelpPanel() {
  // Finds the help window by its title, which must equal pszHelpWindowTitle in the F1 test, and
  // reads the page's source address. An empty result means that no such window is visible.
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (w->isVisible() && w->windowTitle() == QStringLiteral("Kelvrin Hilfe")) {
      if (auto* page = w->findChild<QTextBrowser*>()) return page->source().toString().toStdString();
    }
  }
  return "";
}

TEST_F(Windows, F1AsksForHelpOnTheFocusedWindowAndOnTheOpenMenuItem) {
  HELPINIT hi{};
  hi.cb = sizeof hi;
  hi.phtHelpTable = HELPTABLE_FROM_RESOURCE(ID_HELPTABLE);
  hi.pszHelpWindowTitle = const_cast<PSZ>("Kelvrin Hilfe");
  hi.pszHelpLibraryName = const_cast<PSZ>(KELVRIN_SOURCE_DIR "/res/KELVRIN.HLP");
  HWND help = WinCreateHelpInstance(hab, &hi);
  ASSERT_NE(help, 0u);
  HWND client = 0;
  HWND frame = MakeFrame(FCF_TITLEBAR | FCF_MENU | FCF_SIZEBORDER, &client);
  WinSetWindowPos(frame, HWND_TOP, 50, 200, 400, 200, SWP_SIZE | SWP_MOVE | SWP_SHOW | SWP_ACTIVATE);
  // Ties the help instance to the frame, so that F1 in the frame or its menu is answered by this
  // instance.
  WinAssociateHelpInstance(help, frame);

  QTest::keyClick(PmTestWidget(frame), Qt::Key_F1);
  EXPECT_EQ(ShownHelpPanel(), "panel:603") << "the frame's extended help";

  auto* bar = qobject_cast<QMenuBar*>(PmTestWidget(WinWindowFromID(frame, FID_MENU)));
  QMenu* setup = bar->actions()[0]->menu();
  setup->popup(QPoint(60, 60));
  // popup() returns at once, so wait until the menu really is the active popup before sending it
  // keys.
  ASSERT_TRUE(PmTestRunUntil([&] { return QApplication::activePopupWidget() == setup; }, 2000));
  // Index 3 counts the separator at index 1. Making the action active highlights it without
  // triggering its command.
  setup->setActiveAction(setup->actions()[3]);  // Semaphore ~löschen...
  QTest::keyClick(setup, Qt::Key_F1);
  EXPECT_EQ(ShownHelpPanel(), "panel:614");
  setup->close();
  WinDestroyHelpInstance(help);
  WinDestroyWindow(frame);
}

TEST_F(Windows, DestroyedWindowsAndTheirControlsAreGone) {
  HWND host = WinCreateWindow(HWND_DESKTOP, "TestWindow", "", WS_VISIBLE, 0, 0, 400, 300, 0, HWND_TOP, 1, nullptr, nullptr);
  HWND dlg = WinLoadDlg(host, host, DlgProc, kTestModule, kDlgUnits, nullptr);
  HWND button = WinWindowFromID(dlg, 22);
  // QPointer turns null when the widget is deleted, which shows that the object is gone and not
  // merely that its handle no longer resolves.
  QPointer<QWidget> widget = PmTestWidget(button);
  ASSERT_TRUE(widget);
  // Only the host is destroyed explicitly; the dialog and its button have to go as its
  // descendants.
  ASSERT_TRUE(WinDestroyWindow(host));
  SWP swp;
  RECTL rcl{0, 0, 1, 1};
  for (HWND stale : {host, dlg, button}) {
    EXPECT_FALSE(WinIsWindow(hab, stale));
    EXPECT_FALSE(WinSetWindowPos(stale, HWND_TOP, 0, 0, 10, 10, SWP_SIZE | SWP_MOVE));
    EXPECT_FALSE(WinQueryWindowPos(stale, &swp));
    EXPECT_FALSE(WinShowWindow(stale, TRUE));
    EXPECT_FALSE(WinCalcFrameRect(stale, &rcl, FALSE));
    EXPECT_FALSE(WinSetWindowText(stale, "x"));
    EXPECT_EQ(WinWindowFromID(stale, 22), 0u);
    EXPECT_EQ(PmTestWidget(stale), nullptr);
  }
  // The handles are stale at once, but the widget's deletion may need a turn of the event loop, so
  // it is waited for.
  EXPECT_TRUE(PmTestRunUntil([&] { return widget.isNull(); }, 2000)) << "the widget is deleted";
}

}  // namespace
