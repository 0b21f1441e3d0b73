// The README viewer: size and place from the shell's proposal, read-only text, files that
// are empty, hold a zero byte, are no valid UTF-8, are huge, or are no file at all; the
// first run only, and closing it keeps the program running.
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTest>
#include <QTimer>

#include <functional>
#include <string>

#include <sys/stat.h>

#include "platform/os2.h"
#include "platform/pmtest.h"
#include "res/kelvrin.h"
#include "res/resources.h"
#include "sys/globals.h"
#include "ui/readme.h"
#include "ui/startup.h"
#include "tempdir.h"

namespace {

// The viewer's frame, or 0.
HWND Viewer() {
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (w->windowTitle() == QStringLiteral("Kelvrin - README.TXT")) {
      if (HWND hwnd = PmTestWindowOf(w)) return hwnd;
    }
  }
  return 0;
}

std::string ViewerText(HWND frame) {
  HWND mle = WinWindowFromID(frame, FID_CLIENT);
  std::string text(WinQueryWindowTextLength(mle) + 1, '\0');
  text.resize(WinQueryWindowText(mle, static_cast<LONG>(text.size()), &text[0]));
  return text;
}

class Readme : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    hab = WinInitialize(0);
    RegisterResources();
  }
  void TearDown() override {
    if (HWND viewer = Viewer()) WinDestroyWindow(viewer);
    TempDirTest::TearDown();
  }
  // True when a WM_QUIT waits in the queue: it comes before a message posted now.
  bool QuitQueued() {
    WinPostMsg(0, WM_USER + 77, nullptr, nullptr);
    QMSG qmsg;
    while (WinGetMsg(hab, &qmsg, 0, 0, 0)) {
      if (qmsg.msg == WM_USER + 77) return false;
    }
    return true;
  }
  HAB hab = 0;
};

TEST_F(Readme, ViewerTakesItsSizeFromTheTaskProposalSitsAtTheTopAndIsReadOnly) {
  std::string text = "Kelvrin\n" + std::string(400, 'x') + "\nletzte Zeile\n";
  WriteFile("README.TXT", text);
  SWP task{};
  task.cx = 500;
  task.cy = 375;
  ShowReadme(&task);
  HWND frame = Viewer();
  ASSERT_NE(frame, 0u);
  SWP swp, screen;
  WinQueryWindowPos(frame, &swp);
  WinQueryWindowPos(HWND_DESKTOP, &screen);
  // At the top: the window manager's title bar above it stays on screen.
  LONG titleBar = WinQuerySysValue(HWND_DESKTOP, SV_CYTITLEBAR);
  EXPECT_EQ(std::vector<LONG>({swp.x, swp.y, swp.cx, swp.cy}),
            std::vector<LONG>({(screen.cx - 500) / 2, screen.cy - titleBar - 281, 500, 281}))
      << "as wide as proposed, three quarters as high, centred, at the top";
  EXPECT_TRUE(WinIsWindowVisible(frame));
  EXPECT_TRUE(PmTestRunUntil([&] { return WinQueryActiveWindow(HWND_DESKTOP) == frame; }, 2000)) << "active";
  EXPECT_EQ(WinQueryWindowUShortId(frame), 2710u);
  QWidget* top = PmTestWidget(frame);
  EXPECT_EQ(top->windowFlags() & Qt::WindowType_Mask, Qt::Tool) << "no task bar entry";
  EXPECT_TRUE(top->windowFlags() & Qt::WindowMaximizeButtonHint);
  EXPECT_TRUE(top->windowFlags() & Qt::WindowMinimizeButtonHint);
  EXPECT_NE(top->minimumSize(), top->maximumSize()) << "the user may size it";

  HWND mle = WinWindowFromID(frame, FID_CLIENT);
  EXPECT_EQ(ViewerText(frame), text);
  EXPECT_TRUE(LONGFROMMR(WinSendMsg(mle, MLM_QUERYREADONLY, nullptr, nullptr)));
  auto* edit = qobject_cast<QPlainTextEdit*>(PmTestWidget(mle));
  ASSERT_NE(edit, nullptr);
  EXPECT_EQ(edit->lineWrapMode(), QPlainTextEdit::NoWrap);
  EXPECT_EQ(edit->frameShape(), QFrame::NoFrame);
  EXPECT_TRUE(PmTestRunUntil([&] { return edit->horizontalScrollBar()->isVisible(); }, 2000))
      << "the long line scrolls sideways";
  QTest::mouseClick(edit->viewport(), Qt::LeftButton);
  QTest::keyClicks(edit->viewport(), "abc");
  QTest::keyClick(edit->viewport(), Qt::Key_Delete);
  QTest::keyClick(edit->viewport(), Qt::Key_Return);
  EXPECT_EQ(ViewerText(frame), text) << "the text cannot be changed";

  // The window manager's close button closes the viewer only.
  top->close();
  EXPECT_TRUE(PmTestRunUntil([&] { return !WinIsWindow(hab, frame); }, 2000));
  EXPECT_FALSE(WinIsWindow(hab, mle));
  EXPECT_FALSE(QuitQueued()) << "the program goes on";
}

TEST_F(Readme, ContentsAreShownAsTheyAreOrNoViewerOpens) {
  struct Case {
    const char* why;
    std::function<void()> make;
    bool viewer;
    std::string text;  // what the viewer shows
  };
  std::string big;
  for (int i = 0; big.size() < 20u * 1024 * 1024; ++i) big += "Zeile " + std::to_string(i) + " der sehr großen Datei\n";
  const Case cases[] = {
      {"empty", [] { WriteFile("README.TXT", ""); }, true, ""},
      {"a zero byte ends the text", [] { WriteFile("README.TXT", std::string("vor\0nach", 8)); }, true, "vor"},
      {"UTF-8", [] { WriteFile("README.TXT", "Grüße aus München, ÄÖÜ\n"); }, true, "Grüße aus München, ÄÖÜ\n"},
      // Not UTF-8: the old system's code page for German.
      {"code page 850", [] { WriteFile("README.TXT", "Gr\x81\xE1" "e aus M\x81nchen, \x8E\x99\x9A \xC9\xCD\xBB\n"); },
       true, "Grüße aus München, ÄÖÜ ╔═╗\n"},
      {"missing", [] {}, false, ""},
      {"a directory", [] { mkdir("README.TXT", 0755); }, false, ""},
      {"a FIFO without a writer", [] { mkfifo("README.TXT", 0644); }, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    c.make();
    SWP task{};
    task.cx = 400;
    task.cy = 300;
    ShowReadme(&task);
    HWND frame = Viewer();
    EXPECT_EQ(frame != 0, c.viewer);
    if (frame) {
      EXPECT_EQ(ViewerText(frame), c.text);
      WinDestroyWindow(frame);
    }
    std::filesystem::remove("README.TXT");
  }

  // A huge file: its beginning, cut at a line end, and a note that says so.
  WriteFile("README.TXT", big);
  SWP task{};
  task.cx = 400;
  task.cy = 300;
  ShowReadme(&task);
  HWND frame = Viewer();
  ASSERT_NE(frame, 0u);
  std::string shown = ViewerText(frame);
  size_t note = shown.find("\n\n[README.TXT ist länger als 1 MB.");
  ASSERT_NE(note, std::string::npos);
  EXPECT_LE(note, 1024u * 1024);
  EXPECT_EQ(shown.compare(0, note + 1, big, 0, note + 1), 0) << "the beginning, up to a whole line";
  EXPECT_EQ(big[note], '\n');
}

// KelvrinMain with README.TXT in the current directory: the viewer on the first run only.
TEST_F(Readme, ShownOnTheFirstRunOnlyAndClosingItKeepsKelvrinRunning) {
  struct Case {
    const char* why;
    bool readme;      // README.TXT present
    bool firstRun;    // no profile yet
    bool viewer;
    bool closeViewer;  // closed before the main window
  };
  const Case cases[] = {
      {"first run", true, true, true, true},
      {"first run, the main window closed while the viewer is open", true, true, true, false},
      {"a later run", true, false, false, true},
      {"first run without the file", false, true, false, true},
  };
  PmTestAnswerMessageBoxes({"OK"});  // the warning about the missing help library
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    if (c.readme) WriteFile("README.TXT", "Willkommen bei Kelvrin\n");
    else std::filesystem::remove("README.TXT");
    if (c.firstRun) std::filesystem::remove("kelvrin.ini");
    ASSERT_EQ(std::filesystem::exists("kelvrin.ini"), !c.firstRun);

    // Once the watcher runs, start-up has passed the README; then the viewer is closed as
    // the user would, and after it the main window.
    fWatcherIdle = FALSE;
    fFirstRun = FALSE;  // as at the start of a process
    static PFNWP pfnFrame;
    static int cFrameCloses;
    cFrameCloses = 0;
    bool sawViewer = false;
    int state = 0;
    QElapsedTimer guard;
    guard.start();
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
      if (guard.elapsed() > 20000 && WinIsWindow(hab, hwndFrame)) {
        ADD_FAILURE() << "stuck in state " << state;
        WinPostMsg(hwndFrame, WM_CLOSE, nullptr, nullptr);
        poll.stop();
        return;
      }
      if (state == 0 && fWatcherIdle && !QApplication::activeModalWidget()) {
        pfnFrame = WinSubclassWindow(hwndFrame, [](HWND h, ULONG m, MPARAM p1, MPARAM p2) {
          if (m == WM_CLOSE) ++cFrameCloses;
          return pfnFrame(h, m, p1, p2);
        });
        HWND viewer = Viewer();
        sawViewer = viewer != 0;
        state = 1;
        if (viewer && c.closeViewer) {
          PmTestWidget(viewer)->close();
        } else if (viewer) {
          WinPostMsg(hwndFrame, WM_CLOSE, nullptr, nullptr);
          state = 2;
          poll.stop();
        }
      } else if (state == 1 && !Viewer()) {
        EXPECT_TRUE(WinIsWindowVisible(hwndFrame)) << "the main window stays";
        WinPostMsg(hwndFrame, WM_CLOSE, nullptr, nullptr);
        state = 2;
        poll.stop();
      }
    });
    poll.start(5);
    EXPECT_EQ(KelvrinMain(), 1);
    poll.stop();
    EXPECT_EQ(state, 2);
    EXPECT_EQ(sawViewer, c.viewer);
    EXPECT_EQ(cFrameCloses, 1) << "the main window was still there to be closed";
    EXPECT_FALSE(Viewer()) << "the viewer ends with the program";
  }
  PmTestAnswerMessageBoxes({});
  PmTestTakeMessageBoxes();
}

}  // namespace
