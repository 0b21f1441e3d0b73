// The idle time dialog driven as a user would: what the spin buttons show for a stored
// time, typing, stepping and refused input, and what OK and Abbruch leave behind (the
// stored time, the main window's text, the wake of the watcher).
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QStyle>
#include <QStyleOptionSpinBox>
#include <QTest>
#include <QTimer>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "defs/profile.h"
#include "platform/os2.h"
#include "platform/pmtest.h"
#include "res/kelvrin.h"
#include "res/resources.h"
#include "sys/globals.h"
#include "ui/idledlg.h"
#include "watch/notify.h"

namespace {

// Where the keyboard goes: the control with the focus, else the dialog.
QWidget* FocusOf(HWND dlg) {
  // No focus widget exists while none of the application's windows is active. Keys then go to the
  // dialog itself, so Return and Escape still have a target.
  QWidget* focus = QApplication::focusWidget();
  return focus ? focus : PmTestWidget(dlg);
}

// The cast checks the widget's type: an id that belongs to another kind of control gives nullptr,
// which the callers can assert on, instead of a wrong pointer.
QSpinBox* Spin(HWND dlg, ULONG id) { return qobject_cast<QSpinBox*>(PmTestWidget(WinWindowFromID(dlg, id))); }
QLineEdit* Field(HWND dlg, ULONG id) {
  QSpinBox* spin = Spin(dlg, id);
  // The line edit is made by the spin box itself and has no control id of its own, so it is looked
  // up by type among the children.
  return spin ? spin->findChild<QLineEdit*>() : nullptr;
}

// Clicks into a field, clears it and types text, as a user does.
// The spin box holds the focus for its field and hands it the keys.
QSpinBox* ClickInto(HWND dlg, ULONG id) {
  QLineEdit* edit = Field(dlg, id);
  if (!edit) return nullptr;
  QTest::mouseClick(edit, Qt::LeftButton);
  QSpinBox* spin = Spin(dlg, id);
  // Focus may arrive only after further events, so the event loop runs until it is there. A field
  // that never gets it yields nullptr, and the callers fail there instead of sending keys to the
  // wrong control.
  return PmTestRunUntil([&] { return QApplication::focusWidget() == spin; }, 2000) ? spin : nullptr;
}

// An empty text is allowed and leaves the field cleared. A failed assertion returns from this
// function only; the caller goes on with its next step.
void Type(HWND dlg, ULONG id, const char* text) {
  QSpinBox* spin = ClickInto(dlg, id);
  ASSERT_NE(spin, nullptr) << "the field takes the focus";
  // The old value has to go first, or the new digits would join it at the cursor instead of
  // replacing it.
  QTest::keyClick(spin, Qt::Key_A, Qt::ControlModifier);
  QTest::keyClick(spin, Qt::Key_Backspace);
  QTest::keyClicks(spin, text);
}

// Unlike Type, the value is left as it is, so an arrow key steps from what the field shows. The
// click comes first because the previous step may have left the focus in the other field.
void Key(HWND dlg, ULONG id, Qt::Key key) {
  QSpinBox* spin = ClickInto(dlg, id);
  ASSERT_NE(spin, nullptr) << "the field takes the focus";
  QTest::keyClick(spin, key);
}

// Clicks the up or down arrow of a field with the mouse.
void ClickArrow(HWND dlg, ULONG id, bool up) {
  QSpinBox* spin = Spin(dlg, id);
  ASSERT_NE(spin, nullptr);
  QStyleOptionSpinBox opt;
  // The arrow's place depends on the style, so it is asked for and not assumed. The spin box's own
  // method for filling this option is protected; initFrom supplies the widget's rectangle, and the
  // fields below are set by hand.
  opt.initFrom(spin);
  opt.subControls = QStyle::SC_All;
  // Both directions are marked as enabled for the geometry query alone. Whether a step at a limit
  // is refused is still decided by the spin box when the click arrives.
  opt.stepEnabled = QAbstractSpinBox::StepUpEnabled | QAbstractSpinBox::StepDownEnabled;
  QRect arrow = spin->style()->subControlRect(QStyle::CC_SpinBox, &opt,
                                              up ? QStyle::SC_SpinBoxUp : QStyle::SC_SpinBoxDown, spin);
  QTest::mouseClick(spin, Qt::LeftButton, Qt::NoModifier, arrow.center());
}

// Return goes to the focused control, so after typing it reaches OK from inside a field, without a
// click on the button.
void PressEnter(HWND dlg) { QTest::keyClick(FocusOf(dlg), Qt::Key_Return); }

void ClickButton(HWND dlg, ULONG id) {
  auto* button = qobject_cast<QPushButton*>(PmTestWidget(WinWindowFromID(dlg, id)));
  ASSERT_NE(button, nullptr);
  QTest::mouseClick(button, Qt::LeftButton);
}

// Fixture that swaps the global main window, wake semaphore and idle time for its own, so that the
// effects of EditIdleTime can be read back from them. TearDown puts the previous values back.
class IdleDlg : public ::testing::Test {
 protected:
  void SetUp() override {
    hab = WinInitialize(0);
    RegisterResources();
    WinRegisterClass(hab, "IdleTestMain", WinDefWindowProc, 0, 0);
    // A stand-in for the main dialog with its idle time text.
    savedMainDlg = hwndMainDlg;
    // The old values are taken before any global is overwritten; TearDown can restore only what
    // was saved here.
    savedWakeup = hevWakeup;
    savedIdle = ulIdleSeconds;
    hwndMainDlg = WinCreateWindow(HWND_DESKTOP, "IdleTestMain", "", WS_VISIBLE, 20, 200, 400, 120, 0, HWND_TOP, 11,
                                  nullptr, nullptr);
    // The text "--" serves as a mark: it can't be mistaken for a time such as "01:30 min.", so
    // finding it afterwards proves that the dialog wrote nothing.
    WinCreateWindow(hwndMainDlg, WC_STATIC, "--", WS_VISIBLE | SS_TEXT, 10, 10, 200, 20, hwndMainDlg, HWND_TOP,
                    IDC_IDLETIME, nullptr, nullptr);
    // Created in the reset state, so a post found later comes from the dialog.
    DosCreateEventSem(nullptr, &hevWakeup, 0, FALSE);
  }
  void TearDown() override {
    // The test's own window and semaphore are released through the globals, so this has to happen
    // before these get their old values back.
    WinDestroyWindow(hwndMainDlg);
    DosCloseEventSem(hevWakeup);
    hwndMainDlg = savedMainDlg;
    hevWakeup = savedWakeup;
    ulIdleSeconds = savedIdle;
  }

  // Opens the dialog with EditIdleTime and lets user act on it and end it.
  void RunDialog(const std::function<void(HWND)>& user) {
    // EditIdleTime returns only when the dialog has ended, so the user's part must be queued
    // beforehand. It then runs inside the dialog's own event loop.
    QTimer::singleShot(0, [&] {
      // The timer can fire before the dialog is up, hence the wait for a modal widget.
      ASSERT_TRUE(PmTestRunUntil([] { return QApplication::activeModalWidget() != nullptr; }, 2000));
      HWND dlg = PmTestWindowOf(QApplication::activeModalWidget());
      user(dlg);
      // A user that stopped early (a failed assertion) leaves the dialog open.
      if (!PmTestRunUntil([&] { return !WinIsWindowVisible(dlg); }, 2000)) {
        ADD_FAILURE() << "the dialog is still open";
        // Ending the dialog by force lets EditIdleTime return; otherwise a failed test would hang
        // in the modal loop.
        WinDismissDlg(dlg, DID_ERROR);
      }
    });
    EditIdleTime(hwndMainDlg);
  }

  std::string MainText() {
    char sz[64];
    WinQueryDlgItemText(hwndMainDlg, IDC_IDLETIME, sizeof sz, sz);
    return sz;
  }
  // Polls without waiting, and any result but NO_ERROR counts as not woken. The post is not
  // cleared here, so tests with several rounds reset the semaphore themselves.
  bool Woken() { return DosWaitEventSem(hevWakeup, SEM_IMMEDIATE_RETURN) == NO_ERROR; }

  HAB hab = 0;
  HWND savedMainDlg = 0;
  HEV savedWakeup = 0;
  ULONG savedIdle = 0;
};

TEST_F(IdleDlg, OpensWithTheStoredTimeAndOkStoresShowsAndWakes) {
  struct Case {
    // Stored and expected times are whole seconds: 99 minutes and 59 seconds are 99 * 60 + 59 =
    // 5999.
    ULONG stored;
    const char *minutes, *seconds;  // what the fields show
    // Acts on the open dialog before Return is pressed; "none" leaves the fields untouched.
    std::function<void(HWND)> edit;
    ULONG expected;
    const char* text;
    const char* why;
  };
  auto none = [](HWND) {};
  // The fields are capped one by one: 7230 is 120 minutes and 30 seconds and shows 99 and 30, so
  // typing 31 gives 99 * 60 + 31 = 5971. Typing 150 and 60 passes through 15 and 6, yet 90 is
  // expected: the values from before the typing count. Seconds at 0 don't borrow a minute when
  // stepped down.
  const Case cases[] = {
      {0, "0", "0", none, 0, "00:00 min.", "zero is accepted"},
      {59, "0", "59", none, 59, "00:59 min.", "seconds only"},
      {90, "1", "30", none, 90, "01:30 min.", "minutes and seconds"},
      {600, "10", "0", none, 600, "10:00 min.", "whole minutes"},
      {5999, "99", "59", none, 5999, "99:59 min.", "the longest time"},
      {7200, "99", "0", none, 7200, "120:00 min.", "a stored time beyond the limits opens as 99 minutes, kept by an untouched OK"},
      {7230, "99", "30", [](HWND d) { Type(d, IDC_IDLESECONDS, "31"); }, 5971, "99:31 min.",
       "beyond the limits and changed: the fields count"},
      {30, "0", "30", [](HWND d) { Type(d, IDC_IDLEMINUTES, "2"); Type(d, IDC_IDLESECONDS, "15"); }, 135,
       "02:15 min.", "typed values"},
      {30, "0", "30", [](HWND d) { Type(d, IDC_IDLEMINUTES, "007"); }, 450, "07:30 min.", "leading zeros typed"},
      {90, "1", "30", [](HWND d) { Type(d, IDC_IDLEMINUTES, "150"); Type(d, IDC_IDLESECONDS, "60"); }, 90,
       "01:30 min.", "typed values beyond the limits leave the last valid ones"},
      {90, "1", "30", [](HWND d) { Type(d, IDC_IDLESECONDS, ""); }, 90, "01:30 min.", "an emptied field"},
      {58, "0", "58", [](HWND d) { Key(d, IDC_IDLESECONDS, Qt::Key_Up); Key(d, IDC_IDLESECONDS, Qt::Key_Up); }, 59,
       "00:59 min.", "the up arrow stops at the upper limit"},
      {60, "1", "0", [](HWND d) { Key(d, IDC_IDLESECONDS, Qt::Key_Down); Key(d, IDC_IDLEMINUTES, Qt::Key_Down); }, 0,
       "00:00 min.", "the down arrow stops at 0"},
      {5998, "99", "58", [](HWND d) { for (int i = 0; i < 3; ++i) { ClickArrow(d, IDC_IDLEMINUTES, true); ClickArrow(d, IDC_IDLESECONDS, true); } },
       5999, "99:59 min.", "the mouse steps up to the limits"},
      {61, "1", "1", [](HWND d) { for (int i = 0; i < 3; ++i) { ClickArrow(d, IDC_IDLEMINUTES, false); ClickArrow(d, IDC_IDLESECONDS, false); } },
       0, "00:00 min.", "the mouse steps down to 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    ulIdleSeconds = c.stored;
    // The cases share one window and one semaphore. Without both resets, a result left by the
    // previous case could pass for this one's.
    WinSetDlgItemText(hwndMainDlg, IDC_IDLETIME, "--");
    DosResetEventSem(hevWakeup, nullptr);
    // Kept outside the lambda because the fields must be read while the dialog is open, before the
    // edit, but are compared after it has gone.
    std::string shownMinutes, shownSeconds;
    RunDialog([&](HWND dlg) {
      shownMinutes = Field(dlg, IDC_IDLEMINUTES)->text().toStdString();
      shownSeconds = Field(dlg, IDC_IDLESECONDS)->text().toStdString();
      c.edit(dlg);
      PressEnter(dlg);
    });
    EXPECT_EQ(shownMinutes, c.minutes);
    EXPECT_EQ(shownSeconds, c.seconds);
    EXPECT_EQ(ulIdleSeconds.load(), c.expected);
    EXPECT_EQ(MainText(), c.text);
    // The wake is expected even where the time did not change, as with an untouched 0.
    EXPECT_TRUE(Woken());
  }
}

TEST_F(IdleDlg, FieldsTakeDigitsOnlyAndKeepTheirAlignment) {
  ulIdleSeconds = 30;
  std::string afterLetters;
  RunDialog([&](HWND dlg) {
    // The alignment also carries vertical flags, so the horizontal one is masked out and not
    // compared for equality.
    EXPECT_TRUE(Spin(dlg, IDC_IDLEMINUTES)->alignment() & Qt::AlignRight);
    EXPECT_TRUE(Spin(dlg, IDC_IDLESECONDS)->alignment() & Qt::AlignLeft);
    HWND minutes = WinWindowFromID(dlg, IDC_IDLEMINUTES);
    // Checked before Type, whose click would move the focus to the seconds field.
    EXPECT_TRUE(PmTestRunUntil([&] { return WinQueryFocus(HWND_DESKTOP) == minutes; }, 2000)) << "the first tab stop";
    // The letters, the minus sign and the blank are dropped, which leaves 45. With the minutes at
    // 0 for a stored 30, OK stores 0 * 60 + 45.
    Type(dlg, IDC_IDLESECONDS, "4x-b5 ");
    afterLetters = Field(dlg, IDC_IDLESECONDS)->text().toStdString();
    ClickButton(dlg, DID_OK);
  });
  EXPECT_EQ(afterLetters, "45");
  EXPECT_EQ(ulIdleSeconds.load(), 45u);
}

TEST_F(IdleDlg, CancelChangesNothing) {
  // Each way of leaving gets the same edited dialog, so all three are held to the same result.
  const std::function<void(HWND)> cancels[] = {
      [](HWND d) { ClickButton(d, DID_CANCEL); },
      [](HWND d) { QTest::keyClick(FocusOf(d), Qt::Key_Escape); },
      [](HWND d) { PmTestWidget(d)->close(); },  // the window manager's close button
  };
  for (const auto& cancel : cancels) {
    ulIdleSeconds = 90;
    WinSetDlgItemText(hwndMainDlg, IDC_IDLETIME, "--");
    DosResetEventSem(hevWakeup, nullptr);
    RunDialog([&](HWND dlg) {
      // Had these values been taken, the time would be 5 * 60 + 5 = 305, clearly different from
      // the stored 90.
      Type(dlg, IDC_IDLEMINUTES, "5");
      Type(dlg, IDC_IDLESECONDS, "5");
      cancel(dlg);
    });
    EXPECT_EQ(ulIdleSeconds.load(), 90u);
    EXPECT_EQ(MainText(), "--");
    EXPECT_FALSE(Woken());
  }
}

// The instant wake's check box sits under the spin buttons; OK stores it, the profile keeps
// it, and the dialog opens with it read back.
TEST_F(IdleDlg, InstantWakeCheckBoxIsStoredAndReadBack) {
  // mkdtemp replaces the X characters in place, so this must be a writable array. It then holds
  // the directory's path for the clean-up at the end.
  char tmpl[] = "/tmp/kelvrin-idle-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::filesystem::path oldCwd = std::filesystem::current_path();
  // The profile is found by a relative name, so the working directory decides which file is read
  // and written.
  std::filesystem::current_path(tmpl);
  std::ofstream("kelvrin.ini") << "[Kelvrin]\nSemCount=0\nVersion=149\n";
  fNotify = FALSE;
  ulIdleSeconds = 30;
  auto box = [](HWND dlg) { return qobject_cast<QCheckBox*>(PmTestWidget(WinWindowFromID(dlg, IDC_NOTIFY))); };
  // Starts with the opposite of the expected state: if the lambda stops before reading the box,
  // the check after it fails.
  bool shown = true;
  RunDialog([&](HWND dlg) {
    QCheckBox* check = box(dlg);
    ASSERT_NE(check, nullptr);
    EXPECT_EQ(check->text().toStdString(), "Sofort prüfen, wenn eine Semaphore-Datei erscheint");
    for (ULONG id : {IDC_IDLEMINUTES, IDC_IDLESECONDS}) {
      QWidget* spin = Spin(dlg, id);
      EXPECT_GE(check->geometry().top(), spin->geometry().bottom()) << "under the spin buttons";
    }
    shown = check->isChecked();
    // The click aims near the left edge, at the box itself. The widget may be wider than its text,
    // and its centre could then miss the part that reacts.
    QTest::mouseClick(check, Qt::LeftButton, Qt::NoModifier, QPoint(6, check->height() / 2));
    ClickButton(dlg, DID_OK);
  });
  EXPECT_FALSE(shown);
  EXPECT_TRUE(fNotify);
  ASSERT_TRUE(SaveProfile());
  std::stringstream file;
  file << std::ifstream("kelvrin.ini").rdbuf();
  // The line ends on both sides make this match a whole line, not a longer key or number.
  EXPECT_NE(file.str().find("\nNotify=1\n"), std::string::npos) << file.str();
  // Cleared so that the value can only come back from the file.
  fNotify = FALSE;
  ASSERT_TRUE(LoadProfile());
  EXPECT_TRUE(fNotify);
  RunDialog([&](HWND dlg) {
    shown = box(dlg)->isChecked();
    // Unticks the box before Abbruch, so a dialog that stored its state anyway would be noticed.
    QTest::mouseClick(box(dlg), Qt::LeftButton, Qt::NoModifier, QPoint(6, box(dlg)->height() / 2));
    ClickButton(dlg, DID_CANCEL);
  });
  EXPECT_TRUE(shown) << "read back";
  EXPECT_TRUE(fNotify) << "Abbruch keeps it";
  // The switch is still on at this point and is turned off for the tests that follow.
  NotifyEnable(FALSE);
  // The old directory has to be current again before the temporary one is deleted.
  std::filesystem::current_path(oldCwd);
  std::filesystem::remove_all(tmpl);
}

// The program for failures sits in its own field under the check box, German label above
// it; OK stores what was typed (Abbruch does not), the profile keeps it and the dialog
// shows it again.
TEST_F(IdleDlg, OnFailureFieldIsStoredAndReadBack) {
  char tmpl[] = "/tmp/kelvrin-idle-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::filesystem::path oldCwd = std::filesystem::current_path();
  std::filesystem::current_path(tmpl);
  std::ofstream("kelvrin.ini") << "[Kelvrin]\nSemCount=0\nVersion=149\n";
  szOnFailure[0] = 0;
  auto field = [](HWND dlg) { return qobject_cast<QLineEdit*>(PmTestWidget(WinWindowFromID(dlg, IDC_ONFAILURE))); };
  // Blanks and inner quotes are included because the profile must give them back unchanged.
  const std::string command = "/usr/bin/curl -fsS \"https://hc.example/ping/a b\"";
  RunDialog([&](HWND dlg) {
    QLineEdit* edit = field(dlg);
    ASSERT_NE(edit, nullptr);
    QWidget* check = PmTestWidget(WinWindowFromID(dlg, IDC_NOTIFY));
    EXPECT_GE(edit->geometry().top(), check->geometry().bottom()) << "under the check box";
    EXPECT_EQ(edit->text().toStdString(), "");
    // Set directly, not typed: what counts here is the storing, not the handling of keys.
    edit->setText(QString::fromStdString(command));
    ClickButton(dlg, DID_OK);
  });
  EXPECT_STREQ(szOnFailure, command.c_str());
  ASSERT_TRUE(SaveProfile());
  szOnFailure[0] = 0;
  ASSERT_TRUE(LoadProfile());
  EXPECT_STREQ(szOnFailure, command.c_str());
  std::string shown;
  RunDialog([&](HWND dlg) {
    shown = field(dlg)->text().toStdString();
    // A different text, so that Abbruch has something to discard.
    field(dlg)->setText("/bin/false");
    ClickButton(dlg, DID_CANCEL);
  });
  EXPECT_EQ(shown, command);
  EXPECT_STREQ(szOnFailure, command.c_str()) << "Abbruch keeps it";
  szOnFailure[0] = 0;
  std::filesystem::current_path(oldCwd);
  std::filesystem::remove_all(tmpl);
}

}  // namespace
