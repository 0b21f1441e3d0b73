// Start-up and shutdown: the main window's place and size, the missing help library,
// a frame that moves but keeps its size, an unopenable profile, and SIGTERM saving the
// profile of the running program.
#include <gtest/gtest.h>

#include <QApplication>
#include <QMessageBox>
#include <QTimer>
#include <QWidget>
#include <QWindow>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/os2.h"
#include "platform/pmtest.h"
#include "sys/globals.h"
#include "ui/startup.h"
#include "tempdir.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

class Startup : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    hab = WinInitialize(0);  // the Qt application exists before the test schedules timers
    PmTestAnswerMessageBoxes({});
    PmTestTakeMessageBoxes();  // boxes of earlier tests in the same process
  }
  void TearDown() override {
    PmTestAnswerMessageBoxes({});
    TempDirTest::TearDown();
  }
  HAB hab = 0;
};

// What the main window looked like while the message loop ran.
struct Seen {
  bool frameVisibleAtBox = false;
  SWP frame{}, dialog{}, screen{};
  RECTL calc{};
  LONG resizeTracks = 0;
  SWP afterResize{}, afterMove{};
};

PFNWP pfnFrameProc;
int cTracked;

MRESULT CountingFrameProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) {
  MRESULT mr = pfnFrameProc(hwnd, msg, mp1, mp2);
  if (msg == WM_TRACKFRAME && mr) ++cTracked;
  return mr;
}

TEST_F(Startup, MainWindowIsPlacedWarnsWithoutHelpKeepsItsSizeAndSavesOnClose) {
  Seen seen;
  // Runs inside the first loop: the help warning's box (no KELVRIN.HLP here).
  QTimer::singleShot(0, [&seen] {
    seen.frameVisibleAtBox = qobject_cast<QMessageBox*>(QApplication::activeModalWidget()) && WinIsWindowVisible(hwndFrame);
    WinQueryWindowPos(hwndFrame, &seen.frame);
    WinQueryWindowPos(hwndMainDlg, &seen.dialog);
    WinQueryWindowPos(HWND_DESKTOP, &seen.screen);
    seen.calc = RECTL{0, 0, seen.dialog.cx, seen.dialog.cy};
    WinCalcFrameRect(hwndFrame, &seen.calc, FALSE);

    // The window manager resizes the frame against its limits, then moves it.
    QWidget* w = PmTestWidget(hwndFrame);
    pfnFrameProc = WinSubclassWindow(hwndFrame, CountingFrameProc);
    cTracked = 0;
    w->windowHandle()->resize(w->width() + 40, w->height() + 30);
    PmTestRunUntil([] { return cTracked > 0; }, 2000);
    seen.resizeTracks = cTracked;
    WinQueryWindowPos(hwndFrame, &seen.afterResize);
    QPoint pos = w->windowHandle()->position();
    w->windowHandle()->setPosition(pos + QPoint(25, 15));
    PmTestRunUntil([&] { return w->geometry().topLeft() != pos; }, 2000);
    WinQueryWindowPos(hwndFrame, &seen.afterMove);

    // Answer the box first: a close while it is open would end it unanswered.
    PmTestAnswerMessageBoxes({"OK"});
    PmTestRunUntil([] { return !QApplication::activeModalWidget(); }, 2000);
    WinPostMsg(hwndFrame, WM_CLOSE, MPVOID, MPVOID);
  });

  EXPECT_EQ(KelvrinMain(), 1);

  EXPECT_TRUE(seen.frameVisibleAtBox) << "the warning comes after the main window is shown";
  std::vector<PmTestMessageBox> boxes = PmTestTakeMessageBoxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, "Achtung! KELVRIN.HLP nicht gefunden. Die Hilfefunktionen sind nicht verfügbar");
  EXPECT_EQ(boxes[0].caption, "Kelvrin");
  EXPECT_EQ(boxes[0].style, 0x4020u);
  EXPECT_EQ(boxes[0].owner, hwndFrame);

  // 16 pixels from the left, exactly the frame for the dialog's size, its top 32 pixels
  // (less the lower border, none on Linux) below the top of the screen.
  EXPECT_EQ(seen.frame.x, 16);
  EXPECT_EQ(seen.frame.cx, seen.calc.xRight - seen.calc.xLeft);
  EXPECT_EQ(seen.frame.cy, seen.calc.yTop - seen.calc.yBottom);
  EXPECT_EQ(seen.screen.cy - (seen.frame.y + seen.frame.cy), 32 + seen.calc.yBottom);
  EXPECT_EQ(seen.dialog.x, -seen.calc.xLeft);
  EXPECT_EQ(seen.dialog.y, -seen.calc.yBottom);
  EXPECT_GT(seen.dialog.cx, 0);
  EXPECT_TRUE(seen.frame.fl & SWP_SHOW);

  EXPECT_EQ(seen.resizeTracks, 1);
  EXPECT_EQ(std::vector<LONG>({seen.afterResize.cx, seen.afterResize.cy}),
            std::vector<LONG>({seen.frame.cx, seen.frame.cy}))
      << "a resize is refused";
  EXPECT_EQ(std::vector<LONG>({seen.afterMove.x, seen.afterMove.y + seen.afterMove.cy}),
            std::vector<LONG>({seen.frame.x + 25, seen.frame.y + seen.frame.cy - 15}))
      << "a move works";
  EXPECT_EQ(std::vector<LONG>({seen.afterMove.cx, seen.afterMove.cy}), std::vector<LONG>({seen.frame.cx, seen.frame.cy}));

  EXPECT_TRUE(fs::is_regular_file("kelvrin.ini")) << "the profile is written at exit";
}

TEST_F(Startup, UnopenableProfileEndsWithoutWindowSaysWhyAndLeavesItUntouched) {
  fs::create_directory("kelvrin.ini");
  PmTestAnswerMessageBoxes({"Abbrechen"});
  hwndFrame = 0;
  EXPECT_EQ(KelvrinMain(), 2) << "not the code of a clean end";
  EXPECT_EQ(hwndFrame, 0u);
  std::vector<PmTestMessageBox> boxes = PmTestTakeMessageBoxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].caption, "Kelvrin");
  EXPECT_EQ(boxes[0].text, "Die Konfigurationsdatei kelvrin.ini im Verzeichnis " + fs::current_path().string() +
                               " kann nicht geöffnet werden: das ist ein Verzeichnis. Kelvrin wird beendet.");
  EXPECT_TRUE(fs::is_directory("kelvrin.ini"));
  EXPECT_TRUE(fs::is_empty("kelvrin.ini"));
}

// True once the process blocks SIGTERM, that is once it will close its frame on SIGTERM.
bool BlocksSigterm(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("SigBlk:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) >> (SIGTERM - 1)) & 1;
  }
  return false;
}

// Waits, with a bound, for the child to end; its exit status, or -1.
int WaitForExit(pid_t pid, int timeoutMs) {
  for (int waited = 0; waited < timeoutMs; waited += 10) {
    int status;
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    usleep(10000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return -1;
}

TEST_F(Startup, SigtermClosesTheFrameAndTheProfileIsSaved) {
  fs::copy_file(fs::path(KELVRIN_SOURCE_DIR) / "res" / "KELVRIN.HLP", "KELVRIN.HLP");
  {
    std::ofstream ini("kelvrin.ini");
    ini << "[Kelvrin]\nSemCount=0\nIDLE=45\nVersion=149\n";
  }
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  char* argv[] = {const_cast<char*>(KELVRIN_BINARY), nullptr};
  pid_t pid;
  ASSERT_EQ(posix_spawn(&pid, KELVRIN_BINARY, nullptr, nullptr, argv, environ), 0);
  bool ready = false;
  for (int waited = 0; waited < 10000 && !ready; waited += 10) {
    ready = BlocksSigterm(pid);
    if (!ready) usleep(10000);
  }
  ASSERT_TRUE(ready);
  kill(pid, SIGTERM);
  EXPECT_EQ(WaitForExit(pid, 20000), 1);
  std::ifstream ini("kelvrin.ini");
  std::stringstream text;
  text << ini.rdbuf();
  EXPECT_NE(text.str().find("149"), std::string::npos) << text.str();
  EXPECT_NE(text.str().find("45"), std::string::npos) << "the idle time went through load and save: " << text.str();
}

}  // namespace
