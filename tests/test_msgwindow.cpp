// Sent and posted messages where they meet the window part: message boxes serve sends and
// queued posts, a quit ends open boxes, and texts set for another thread wait for a frame.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QLabel>
#include <QTimer>

#include <atomic>
#include <string>
#include <thread>

#include "platform/os2.h"
#include "platform/pmtest.h"
#include "msgfixture.h"

namespace {

using msgtest::received;

// The message fixture with the answering of message boxes reset around each test.
class MsgWindow : public msgtest::MsgCore {
 protected:
  void SetUp() override {
    msgtest::MsgCore::SetUp();
    PmTestAnswerMessageBoxes({});
    PmTestTakeMessageBoxes();
  }
  void TearDown() override {
    PmTestAnswerMessageBoxes({});
    msgtest::MsgCore::TearDown();
  }
};

MRESULT AnswerBoxProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) {
  if (msg == WM_USER + 2) {
    ++received;
    PmTestAnswerMessageBoxes({"OK"});  // only now may the open box be closed
    return nullptr;
  }
  return WinDefWindowProc(hwnd, msg, mp1, mp2);
}

TEST_F(MsgWindow, SendIsServedInsideAMessageBox) {
  WinSubclassWindow(hwnd, AnswerBoxProc);
  std::atomic<bool> done{false};
  std::thread t([&] {
    WinInitialize(0);
    WinSendMsg(hwnd, WM_USER + 2, nullptr, nullptr);
    done = true;
  });
  EXPECT_EQ(WinMessageBox(HWND_DESKTOP, HWND_DESKTOP, "Warte", "Kelvrin", 0, MB_OK | MB_MOVEABLE), (ULONG)MBID_OK);
  t.join();
  EXPECT_TRUE(done);
  EXPECT_EQ(received, 1);
}

}  // namespace

namespace {

ULONG innerAnswer = 0;

MRESULT NestedBoxProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) {
  if (msg == WM_USER + 7) {
    // Closing the main window while a box is open: WM_CLOSE reaches the default procedure.
    WinDefWindowProc(hwnd, WM_CLOSE, nullptr, nullptr);
    innerAnswer = WinMessageBox(HWND_DESKTOP, HWND_DESKTOP, "Innen", "Kelvrin", 0, MB_YESNO | MB_MOVEABLE);
    return 0;
  }
  return WinDefWindowProc(hwnd, msg, mp1, mp2);
}

TEST_F(MsgWindow, AQuitEndsOpenMessageBoxesAndThenTheMainLoop) {
  // The inner box opens inside the outer one, with the quit already queued; nobody answers.
  WinSubclassWindow(hwnd, NestedBoxProc);
  WinPostMsg(hwnd, WM_USER + 7, nullptr, nullptr);
  ULONG outer = WinMessageBox(HWND_DESKTOP, HWND_DESKTOP, "Außen", "Kelvrin", 0, MB_OKCANCEL | MB_MOVEABLE);
  EXPECT_EQ(innerAnswer, (ULONG)MBID_NO) << "a quit answers as the escape button";
  EXPECT_EQ(outer, (ULONG)MBID_CANCEL);
  QMSG qmsg;
  EXPECT_FALSE(WinGetMsg(hab, &qmsg, 0, 0, 0));
  EXPECT_EQ(qmsg.msg, (ULONG)WM_QUIT);
}

}  // namespace

namespace {

bool boxOpen = false;
bool servedWhileOpen = false;

MRESULT QueuedBehindBoxProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) {
  switch (msg) {
    case WM_USER + 8:
      boxOpen = true;
      WinMessageBox(HWND_DESKTOP, HWND_DESKTOP, "Löschen?", "Kelvrin", 0, MB_YESNO | MB_MOVEABLE);
      boxOpen = false;
      return 0;
    case WM_USER + 9:
      servedWhileOpen = boxOpen;
      PmTestAnswerMessageBoxes({"Nein"});
      return 0;
  }
  return WinDefWindowProc(hwnd, msg, mp1, mp2);
}

TEST_F(MsgWindow, AMessageBoxDispatchesWhatWasQueuedBehindTheMessageThatOpenedIt) {
  // Like the end of a program arriving just behind a menu command that asks a question.
  WinSubclassWindow(hwnd, QueuedBehindBoxProc);
  WinPostMsg(hwnd, WM_USER + 8, nullptr, nullptr);
  WinPostMsg(hwnd, WM_USER + 9, nullptr, nullptr);
  QTimer::singleShot(5000, [] { PmTestAnswerMessageBoxes({"Ja"}); });  // never hang
  QCoreApplication::processEvents();  // the main loop has seen the wake-ups of both posts
  QMSG qmsg;
  ASSERT_TRUE(WinGetMsg(hab, &qmsg, 0, 0, 0));
  ASSERT_EQ(qmsg.msg, (ULONG)WM_USER + 8);
  WinDispatchMsg(hab, &qmsg);
  EXPECT_TRUE(servedWhileOpen);
}

// A window with a status text (id 5) that WM_USER + 10 sets to the text in mp1; it notes
// what the program reads back and what the widget shows, before the loop runs again.
struct StatusSeen {
  std::string read;
  std::string shown;
};
StatusSeen statusSeen;

std::string LabelText(HWND hwndStatic) {
  auto* label = qobject_cast<QLabel*>(PmTestWidget(hwndStatic));
  return label ? label->text().toStdString() : std::string("(kein Label)");
}

MRESULT StatusHostProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) {
  if (msg == WM_USER + 10) {
    WinSetDlgItemText(hwnd, 5, static_cast<PCSZ>(mp1));
    char sz[64];
    WinQueryDlgItemText(hwnd, 5, sizeof sz, sz);
    statusSeen = {sz, LabelText(WinWindowFromID(hwnd, 5))};
    return 0;
  }
  return WinDefWindowProc(hwnd, msg, mp1, mp2);
}

TEST_F(MsgWindow, TextsSetForAnotherThreadReachTheWidgetAtTheNextFrame) {
  ASSERT_TRUE(WinRegisterClass(hab, "TestStatusHost", StatusHostProc, 0, 0));
  HWND host = WinCreateWindow(HWND_DESKTOP, "TestStatusHost", "", WS_VISIBLE, 0, 0, 300, 60, 0, HWND_TOP, 1,
                              nullptr, nullptr);
  HWND status = WinCreateWindow(host, WC_STATIC, "Leerlauf", WS_VISIBLE | SS_TEXT | DT_LEFT | DT_TOP, 4, 4, 250, 20,
                                host, HWND_TOP, 5, nullptr, nullptr);
  ASSERT_NE(status, 0u);
  ASSERT_EQ(LabelText(status), "Leerlauf");

  // From the watcher's side: the program reads the new text at once; the widget shows it a
  // frame later, so a text set and set back within a frame is never painted.
  auto sendFromThread = [&](const char* text) {
    std::atomic<bool> done{false};
    std::thread t([&] {
      WinInitialize(0);
      WinSendMsg(host, WM_USER + 10, const_cast<char*>(text), nullptr);
      done = true;
    });
    EXPECT_TRUE(PmTestRunUntil([&] { return done.load(); }, 5000));
    t.join();
  };
  sendFromThread("Überprüfe Semaphores");
  EXPECT_EQ(statusSeen.read, "Überprüfe Semaphores");
  EXPECT_EQ(statusSeen.shown, "Leerlauf") << "the widget was changed inside the sent message";
  EXPECT_TRUE(PmTestRunUntil([&] { return LabelText(status) == "Überprüfe Semaphores"; }, 5000))
      << "the widget never showed the text: " << LabelText(status);

  // The program's own thread sets texts at once.
  WinSendMsg(host, WM_USER + 10, const_cast<char*>("angehalten"), nullptr);
  EXPECT_EQ(statusSeen.shown, "angehalten");

  // A text set at once between two from the other thread: the widget ends with the last,
  // also when that is the one it showed before the first.
  sendFromThread("Semaphore #1 aktiv");
  WinSendMsg(host, WM_USER + 10, const_cast<char*>("Leerlauf"), nullptr);
  sendFromThread("angehalten");
  EXPECT_TRUE(PmTestRunUntil([&] { return LabelText(status) == "angehalten"; }, 5000))
      << "the widget shows " << LabelText(status);
  WinDestroyWindow(host);
}

}  // namespace
