// Entry fields, check boxes and radio buttons in a dialog on Qt's offscreen platform: the
// text limit in bytes of UTF-8 for typing, pasting and setting the text, the keys a field
// keeps and the keys it leaves to the dialog, groups of automatic radio buttons.
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QKeyEvent>
#include <QLineEdit>
#include <QTest>

#include <string>
#include <vector>

#include "platform/os2.h"
#include "platform/pmtest.h"

namespace {

// Drives one dialog, loaded afresh for each test from a resource held in memory, with synthetic
// key presses, mouse clicks and window messages, then compares texts, check states and focus. The
// resource has to be registered before the dialog is loaded. Keys go to whichever widget has the
// focus, so a test moves the focus before it types. WM_COMMAND and WM_CONTROL messages that reach
// the dialog collect in a shared list, which is emptied once the dialog is loaded and again before
// a key whose notice is checked.
constexpr HMODULE kModule = 78;
constexpr ULONG kDlg = 950;

#define EF_STYLE (WS_VISIBLE | WS_TABSTOP | ES_AUTOSCROLL | ES_MARGIN)

// The order of the entries matters: Tab goes from 10 to 11, and Down goes from 20 to 21 to 22.
// WS_GROUP opens a group that runs to the next entry with that style, so 20, 21 and 22 belong
// together and 30 and 31 form the next group.
const DLGITEMDEF aItems[] = {
    {WC_FRAME, kDlg, "Eingabe", WS_VISIBLE | FS_DLGBORDER | FS_SCREENALIGN, 40, 40, 200, 90, FCF_TITLEBAR | FCF_SYSMENU,
     nullptr, nullptr},
    {WC_ENTRYFIELD, 10, "", EF_STYLE | WS_GROUP, 8, 70, 120, 8, 0, nullptr, nullptr},
    {WC_ENTRYFIELD, 11, "", EF_STYLE, 8, 56, 120, 8, 0, nullptr, nullptr},
    {WC_BUTTON, 20, "Eins", WS_VISIBLE | WS_TABSTOP | WS_GROUP | BS_AUTORADIOBUTTON, 8, 40, 60, 10, 0, nullptr, nullptr},
    {WC_BUTTON, 21, "Zwei", WS_VISIBLE | BS_AUTORADIOBUTTON, 8, 30, 60, 10, 0, nullptr, nullptr},
    {WC_BUTTON, 22, "Kasten", WS_VISIBLE | WS_TABSTOP | BS_AUTOCHECKBOX, 8, 20, 60, 10, 0, nullptr, nullptr},
    {WC_BUTTON, 30, "Drei", WS_VISIBLE | WS_TABSTOP | WS_GROUP | BS_AUTORADIOBUTTON, 100, 40, 60, 10, 0, nullptr, nullptr},
    {WC_BUTTON, 31, "Vier", WS_VISIBLE | BS_AUTORADIOBUTTON, 100, 30, 60, 10, 0, nullptr, nullptr},
    {WC_BUTTON, DID_OK, "OK", WS_VISIBLE | WS_TABSTOP | WS_GROUP | BS_PUSHBUTTON | BS_DEFAULT, 4, 4, 40, 14, 0, nullptr,
     nullptr},
};
const DLGTEMPLATEDEF dlgTemplate = {437, 0, sizeof(aItems) / sizeof(aItems[0]), aItems};
// The resource holds only a pointer to the template, which in turn points at aItems, so all three
// need static storage for as long as dialogs are loaded from them.
const RESOURCE aResources[] = {{RT_DIALOG, kDlg, &dlgTemplate, sizeof(dlgTemplate)}};

std::vector<std::pair<ULONG, ULONG>> notices;  // (message, mp1) the dialog received

MRESULT RecordingDlgProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) {
  switch (msg) {
    case WM_COMMAND:
    case WM_CONTROL:
      // mp1 is kept whole: the low word names the control, and for WM_CONTROL the high word holds
      // the notification code.
      notices.emplace_back(msg, LONGFROMMP(mp1));
      // Returning here skips WinDefDlgProc, whose usual answer to WM_COMMAND is to dismiss the
      // dialog. The key test presses Enter, then Esc, and still reads the field afterwards.
      return nullptr;
  }
  return WinDefDlgProc(hwnd, msg, mp1, mp2);
}

// Types text as the keyboard does: one key press per character, to the focused widget.
void Type(const QString& text) {
  QWidget* w = QApplication::focusWidget();
  // A fatal assertion returns from the function it stands in, so this helper has to return void.
  ASSERT_NE(w, nullptr);
  for (int i = 0; i < text.size(); ++i) {
    // A character outside the BMP takes two UTF-16 units and must arrive in one key press. "a😀b"
    // has four units but gives three presses; the extra step of i below skips the low surrogate.
    QString ch = text.mid(i, text[i].isHighSurrogate() ? 2 : 1);
    if (ch.size() == 2) ++i;
    QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, ch);
    QKeyEvent release(QEvent::KeyRelease, Qt::Key_unknown, Qt::NoModifier, ch);
    QApplication::sendEvent(w, &press);
    QApplication::sendEvent(w, &release);
  }
}

void Key(Qt::Key key, Qt::KeyboardModifiers mods = Qt::NoModifier) {
  QWidget* w = QApplication::focusWidget();
  ASSERT_NE(w, nullptr);
  QTest::keyClick(w, key, mods);
}

std::string Text(HWND hwnd) {
  char buf[512];
  // The size includes the terminator. The limits set in these tests are at most 20 bytes, far
  // below the buffer.
  WinQueryWindowText(hwnd, sizeof buf, buf);
  return buf;
}

class EntryFields : public ::testing::Test {
 protected:
  void SetUp() override {
    hab = WinInitialize(0);
    WinRegisterResources(kModule, aResources, 1);
    dlg = WinLoadDlg(HWND_DESKTOP, HWND_DESKTOP, RecordingDlgProc, kModule, kDlg, nullptr);
    ASSERT_NE(dlg, 0u);
    field = WinWindowFromID(dlg, 10);
    other = WinWindowFromID(dlg, 11);
    // Drops whatever the dialog received while it was being loaded, so that tests count from zero.
    notices.clear();
  }
  void TearDown() override {
    WinDestroyWindow(dlg);
    WinTerminate(hab);
  }
  void Focus(HWND hwnd) {
    WinSetFocus(HWND_DESKTOP, hwnd);
    // The focus may change only once messages are processed, so this runs them until the query
    // agrees or three seconds have passed. Typing earlier could reach another widget.
    ASSERT_TRUE(PmTestRunUntil([&] { return WinQueryFocus(HWND_DESKTOP) == hwnd; }, 3000));
  }
  // Reports any state other than 0 as checked; a test that needs the exact state has to query it
  // itself.
  bool Checked(ULONG id) { return SHORT1FROMMR(WinSendDlgItemMsg(dlg, id, BM_QUERYCHECK, nullptr, nullptr)) != 0; }

  HAB hab = 0;
  HWND dlg = 0, field = 0, other = 0;
};

TEST_F(EntryFields, TypingPastingAndSettingStopAtTheByteLimitWithoutCuttingACharacter) {
  struct Case {
    const char* what;
    std::string before;  // text set first, cursor then at its end
    int cursor;          // cursor position (characters) before the input; -1: at the end
    QString typed;       // keys typed one by one
    QString pasted;      // or text pasted with Ctrl+V
    std::string after;
  };
  // The limit is five bytes. "abcä" takes 3 + 2 and fits exactly, so the x after it is refused;
  // "abcd" leaves one byte, too few for ä. With the cursor at 1 in "ab" there is room for three
  // bytes, so of "XYZW" only "XYZ" goes in and the b behind it stays.
  const Case cases[] = {
      {"sixth byte refused", "", -1, "abcdef", "", "abcde"},
      {"two-byte character fits exactly", "", -1, QString::fromUtf8("abcäx"), "", "abcä"},
      {"two-byte character at one byte left", "", -1, QString::fromUtf8("abcdä"), "", "abcd"},
      {"three-byte character, then nothing", "", -1, QString::fromUtf8("ab€x"), "", "ab€"},
      {"four-byte character does not fit four", "", -1, QString::fromUtf8("a😀b"), "", "a😀"},
      {"paste keeps what fits", "", -1, "", "0123456789", "01234"},
      {"paste in the middle keeps the text after it", "ab", 1, "", "XYZW", "aXYZb"},
      {"paste cut before a split character", "", -1, "", QString::fromUtf8("abcdäöü"), "abcd"},
  };
  for (const Case& c : cases) {
    WinSendMsg(field, EM_SETTEXTLIMIT, MPFROMSHORT(5), nullptr);
    // The starting text has to fit the limit set just before, or the case would begin with a text
    // already cut.
    WinSetWindowText(field, c.before.c_str());
    Focus(field);
    auto* edit = qobject_cast<QLineEdit*>(PmTestWidget(field));
    ASSERT_NE(edit, nullptr);
    // QLineEdit counts UTF-16 units, not bytes. Setting the text need not leave the cursor where
    // the case wants it, so it is placed explicitly.
    edit->setCursorPosition(c.cursor < 0 ? edit->text().size() : c.cursor);
    if (!c.typed.isEmpty()) Type(c.typed);
    if (!c.pasted.isEmpty()) {
      QApplication::clipboard()->setText(c.pasted);
      Key(Qt::Key_V, Qt::ControlModifier);
    }
    EXPECT_EQ(Text(field), c.after) << c.what;
    // The length is in bytes as well: "a😀" counts 5, although the widget holds three UTF-16 units.
    EXPECT_EQ(WinQueryWindowTextLength(field), static_cast<LONG>(c.after.size())) << c.what;
  }

  struct SetCase {
    std::string text;
    std::string shown;
  };
  // The cut falls before the character that would cross byte five: "ab€€" keeps 2 + 3 bytes, while
  // "äöü" keeps four because the ü would end at byte six.
  for (const SetCase& c : {SetCase{"abcdefgh", "abcde"}, SetCase{"abcdä", "abcd"}, SetCase{"ab€€", "ab€"},
                           SetCase{"äöü", "äö"}}) {
    WinSetWindowText(field, c.text.c_str());
    EXPECT_EQ(Text(field), c.shown) << c.text;
    WinSetDlgItemText(dlg, 10, c.text.c_str());
    EXPECT_EQ(Text(field), c.shown) << c.text;
  }
  // A lower limit cuts the text that is there.
  WinSetWindowText(field, "abcä");
  // "abcä" fills five bytes. With a limit of four only half of the ä would fit, so the whole
  // character goes and three bytes remain.
  WinSendMsg(field, EM_SETTEXTLIMIT, MPFROMSHORT(4), nullptr);
  EXPECT_EQ(Text(field), "abc");
}

TEST_F(EntryFields, ChangesAreNotifiedAndQueried) {
  WinSendMsg(field, EM_SETTEXTLIMIT, MPFROMSHORT(3), nullptr);
  // The query also resets the changed flag, so this call clears what setting up may have left and
  // the next query speaks only for the typing.
  WinSendMsg(field, EM_QUERYCHANGED, nullptr, nullptr);
  Focus(field);
  Type("ab");
  EXPECT_TRUE(WinSendMsg(field, EM_QUERYCHANGED, nullptr, nullptr));
  EXPECT_FALSE(WinSendMsg(field, EM_QUERYCHANGED, nullptr, nullptr)) << "the query resets it";
  auto changes = [] {
    size_t n = 0;
    // The expected mp1 is built as the control sends it: EN_CHANGE in the high word, field id 10
    // in the low word. Notices of the other controls are not counted.
    for (auto& notice : notices) n += notice == std::make_pair(ULONG(WM_CONTROL), ULONG(EN_CHANGE << 16 | 10));
    return n;
  };
  // One notice comes for each character accepted, so "ab" gives two.
  EXPECT_EQ(changes(), 2u);
  Type("cd");  // the d does not fit: no change, no notice
  EXPECT_EQ(changes(), 3u);
  EXPECT_EQ(Text(field), "abc");
}

TEST_F(EntryFields, FieldKeepsItsEditingKeysAndTheDialogGetsTabEnterAndEsc) {
  WinSendMsg(field, EM_SETTEXTLIMIT, MPFROMSHORT(20), nullptr);
  Focus(field);
  // The text develops like this: "abc", Left puts the cursor before the c, Backspace leaves "ac",
  // Home and Delete leave "c", X gives "Xc", and End with " Z" gives "Xc Z".
  Type("abc");
  Key(Qt::Key_Left);
  Key(Qt::Key_Backspace);
  Key(Qt::Key_Home);
  Key(Qt::Key_Delete);
  Type("X");
  Key(Qt::Key_End);
  Type(" Z");
  EXPECT_EQ(Text(field), "Xc Z") << "the cursor keys, Backspace and Delete edit the field";
  EXPECT_EQ(WinQueryFocus(HWND_DESKTOP), field);

  Key(Qt::Key_Tab);
  EXPECT_EQ(WinQueryFocus(HWND_DESKTOP), other) << "Tab moves to the next field";
  Key(Qt::Key_Backtab, Qt::ShiftModifier);
  EXPECT_EQ(WinQueryFocus(HWND_DESKTOP), field);

  // Typing has left EN_CHANGE notices in the list; without this, notices[0] would be one of them
  // instead of the command.
  notices.clear();
  Key(Qt::Key_Return);
  ASSERT_TRUE(PmTestRunUntil([] { return !notices.empty(); }, 2000)) << "Enter presses the default button";
  EXPECT_EQ(notices[0], std::make_pair(ULONG(WM_COMMAND), ULONG(DID_OK)));
  notices.clear();
  // The template has no control with the id DID_CANCEL, so the command for Esc comes from the
  // dialog itself and not from a button.
  Key(Qt::Key_Escape);
  ASSERT_TRUE(PmTestRunUntil([] { return !notices.empty(); }, 2000));
  EXPECT_EQ(notices[0], std::make_pair(ULONG(WM_COMMAND), ULONG(DID_CANCEL)));
  EXPECT_EQ(Text(field), "Xc Z");
}

TEST_F(EntryFields, RadioButtonsOfAGroupExcludeEachOtherAndArrowsMoveWithinIt) {
  WinSendDlgItemMsg(dlg, 20, BM_SETCHECK, MPFROMSHORT(1), nullptr);
  WinSendDlgItemMsg(dlg, 30, BM_SETCHECK, MPFROMSHORT(1), nullptr);
  EXPECT_TRUE(Checked(20));
  EXPECT_TRUE(Checked(30)) << "a second group is independent";

  QWidget* zwei = PmTestWidget(WinWindowFromID(dlg, 21));
  // The click goes near the left edge at half height, where the knob is drawn, and not to the
  // middle of the widget.
  QTest::mouseClick(zwei, Qt::LeftButton, Qt::NoModifier, QPoint(6, zwei->height() / 2));  // on the knob
  EXPECT_TRUE(Checked(21));
  EXPECT_FALSE(Checked(20));
  EXPECT_TRUE(Checked(30));

  // The arrow keys move through the group (radio buttons and the check box) and select
  // the radio button they reach.
  Focus(WinWindowFromID(dlg, 21));
  Key(Qt::Key_Up);
  EXPECT_EQ(WinQueryFocus(HWND_DESKTOP), WinWindowFromID(dlg, 20));
  EXPECT_TRUE(Checked(20));
  EXPECT_FALSE(Checked(21));
  // The first Down reaches 21 and selects it, the second goes on to check box 22. That is why 21
  // is expected to be checked below while the focus is on 22.
  Key(Qt::Key_Down);
  Key(Qt::Key_Down);
  EXPECT_EQ(WinQueryFocus(HWND_DESKTOP), WinWindowFromID(dlg, 22));
  EXPECT_TRUE(Checked(21)) << "reaching the check box leaves the radio buttons alone";
  EXPECT_FALSE(Checked(22));
  Key(Qt::Key_Space);
  EXPECT_TRUE(Checked(22)) << "Space checks the box";
  Key(Qt::Key_Space);
  EXPECT_FALSE(Checked(22));
  EXPECT_TRUE(Checked(30));

  // Tab into a group lands on its checked radio button.
  Focus(other);
  // Button 20 comes first in the group and is the radio button with WS_TABSTOP, but 21 was
  // selected last. The checked button wins over both the order and the style.
  Key(Qt::Key_Tab);
  EXPECT_EQ(WinQueryFocus(HWND_DESKTOP), WinWindowFromID(dlg, 21));

  // The program may clear a group, and a box of two states shows any state as checked.
  WinSendDlgItemMsg(dlg, 21, BM_SETCHECK, MPFROMSHORT(0), nullptr);
  EXPECT_FALSE(Checked(20) || Checked(21));
  // State 2 is the undetermined state of three-state boxes. This box has two states, so it must
  // read back as 1 and not as 2.
  WinSendDlgItemMsg(dlg, 22, BM_SETCHECK, MPFROMSHORT(2), nullptr);
  EXPECT_EQ(SHORT1FROMMR(WinSendDlgItemMsg(dlg, 22, BM_QUERYCHECK, nullptr, nullptr)), 1);
}

}  // namespace
