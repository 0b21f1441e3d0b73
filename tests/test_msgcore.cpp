// The window handle table and the delivery of sent and posted messages across threads.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QLabel>
#include <QTimer>

#include <atomic>
#include <string>
#include <thread>

#include "platform/os2.h"
#include "platform/pmtest.h"

namespace {

std::atomic<int> received{0};
std::atomic<ULONG> lastMsg{0};

MRESULT CountingProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) {
  if (msg >= WM_USER) {
    ++received;
    lastMsg = msg;
    return MRFROMLONG(LONGFROMMP(mp1) + 1);
  }
  return WinDefWindowProc(hwnd, msg, mp1, mp2);
}

class MsgCore : public ::testing::Test {
 protected:
  void SetUp() override {
    hab = WinInitialize(0);
    hmq = WinCreateMsgQueue(hab, 0);
    ASSERT_TRUE(WinRegisterClass(hab, "TestCounter", CountingProc, 0, 0));
    hwnd = WinCreateWindow(HWND_OBJECT, "TestCounter", "", 0, 0, 0, 0, 0, 0, HWND_TOP, 7, nullptr, nullptr);
    ASSERT_NE(hwnd, 0u);
    received = 0;
    PmTestAnswerMessageBoxes({});
    PmTestTakeMessageBoxes();
  }
  void TearDown() override {
    PmTestAnswerMessageBoxes({});
    WinDestroyWindow(hwnd);
    WinDestroyMsgQueue(hmq);
    WinTerminate(hab);
  }
  HAB hab = 0;
  HMQ hmq = 0;
  HWND hwnd = 0;
};

TEST_F(MsgCore, SendFromOwningThreadRunsTheProcedureAtOnce) {
  EXPECT_EQ(LONGFROMMR(WinSendMsg(hwnd, WM_USER + 5, MPFROMLONG(41), nullptr)), 42u);
  EXPECT_EQ(received, 1);
}

TEST_F(MsgCore, SendFromAnotherThreadBlocksUntilServed) {
  std::atomic<ULONG> result{0};
  std::atomic<bool> done{false};
  std::thread t([&] {
    HAB habT = WinInitialize(0);
    WinCreateMsgQueue(habT, 0);
    result = LONGFROMMR(WinSendMsg(hwnd, WM_USER + 1, MPFROMLONG(9), nullptr));
    done = true;
  });
  ASSERT_TRUE(PmTestRunUntil([&] { return done.load(); }, 5000));
  t.join();
  EXPECT_EQ(result, 10u);
}

MRESULT AnswerBoxProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) {
  if (msg == WM_USER + 2) {
    ++received;
    PmTestAnswerMessageBoxes({"OK"});  // only now may the open box be closed
    return nullptr;
  }
  return WinDefWindowProc(hwnd, msg, mp1, mp2);
}

TEST_F(MsgCore, SendIsServedInsideAMessageBox) {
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

TEST_F(MsgCore, StaleAndSpecialHandlesAreRejected) {
  HWND stale = hwnd;
  WinDestroyWindow(hwnd);
  hwnd = WinCreateWindow(HWND_OBJECT, "TestCounter", "", 0, 0, 0, 0, 0, 0, HWND_TOP, 7, nullptr, nullptr);
  EXPECT_NE(stale, hwnd);
  EXPECT_FALSE(WinIsWindow(hab, stale));
  EXPECT_EQ(WinSendMsg(stale, WM_USER, nullptr, nullptr), nullptr);
  EXPECT_FALSE(WinPostMsg(stale, WM_USER, nullptr, nullptr));
  for (HWND special : {HWND_DESKTOP, HWND_OBJECT, HWND_TOP, HWND_BOTTOM, (HWND)0}) {
    EXPECT_FALSE(WinIsWindow(hab, special)) << special;
  }
  EXPECT_EQ(received, 0);
}

TEST_F(MsgCore, PostedMessagesArriveInOrderAndWmCloseEndsTheLoop) {
  std::thread t([&] {
    WinPostMsg(hwnd, WM_USER + 1, nullptr, nullptr);
    WinPostMsg(hwnd, WM_USER + 2, nullptr, nullptr);
    WinPostMsg(hwnd, WM_CLOSE, nullptr, nullptr);
  });
  t.join();
  QMSG qmsg;
  std::vector<ULONG> seen;
  while (WinGetMsg(hab, &qmsg, 0, 0, 0)) {
    seen.push_back(qmsg.msg);
    WinDispatchMsg(hab, &qmsg);
  }
  EXPECT_EQ(qmsg.msg, (ULONG)WM_QUIT);
  EXPECT_EQ(seen, (std::vector<ULONG>{WM_USER + 1, WM_USER + 2, WM_CLOSE}));
  EXPECT_EQ(received, 2);
}

TEST_F(MsgCore, SendAfterTheWindowSystemEndedReturnsAtOnce) {
  std::atomic<bool> inSend{false}, done{false};
  std::thread t([&] {
    inSend = true;
    WinSendMsg(hwnd, WM_USER + 3, nullptr, nullptr);  // never served: the system ends first
    done = true;
  });
  while (!inSend) std::this_thread::yield();
  WinTerminate(hab);
  t.join();
  EXPECT_TRUE(done);
  hab = WinInitialize(0);
  hwnd = 0;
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

TEST_F(MsgCore, AQuitEndsOpenMessageBoxesAndThenTheMainLoop) {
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

TEST_F(MsgCore, AMessageBoxDispatchesWhatWasQueuedBehindTheMessageThatOpenedIt) {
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

TEST_F(MsgCore, TextsSetForAnotherThreadReachTheWidgetAtTheNextFrame) {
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
