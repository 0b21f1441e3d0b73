// Buttons (WC_BUTTON): push buttons, check boxes and radio buttons (automatic ones grouped
// by WS_GROUP), their notifications to the owner and the keys they use.
#include <QButtonGroup>
#include <QCheckBox>
#include <QPushButton>
#include <QRadioButton>

#include "platform/pmwnd.h"

namespace pm {
namespace {

// "~Datei" -> "&Datei" for widgets that show mnemonics; a literal '&' stays one.
QString MnemonicText(const std::string& text) {
  QString s = QString::fromStdString(text);
  s.replace(QLatin1Char('&'), QStringLiteral("&&"));
  s.replace(QLatin1Char('~'), QLatin1Char('&'));
  return s;
}

// Check boxes and radio buttons without BS_AUTO* change their state only when the
// program says so.
class ManualCheckBox : public QCheckBox {
 public:
  using QCheckBox::QCheckBox;

 protected:
  void nextCheckState() override {}
};

class ManualRadioButton : public QRadioButton {
 public:
  using QRadioButton::QRadioButton;

 protected:
  void nextCheckState() override {}
};

// Auto radio buttons are exclusive within their group: from the control with WS_GROUP
// at or before them up to the next one.
void JoinRadioGroup(WindowRec& rec, QAbstractButton* button) {
  WindowRec* dlg = FindWindow(rec.parent);
  if (!dlg || !dlg->widget) return;
  std::vector<HWND> siblings = ChildWindows(rec.parent);
  HWND leader = rec.hwnd;
  for (auto it = siblings.rbegin(); it != siblings.rend(); ++it) {
    WindowRec* s = FindWindow(*it);
    if (!s || s->sequence > rec.sequence) continue;
    leader = *it;
    if (s->style & WS_GROUP) break;
  }
  QButtonGroup*& group = Ext(*dlg).radioGroups[leader];
  if (!group) {
    group = new QButtonGroup(dlg->widget);
    group->setExclusive(true);
  }
  group->addButton(button);
}

QWidget* CreateButton(WindowRec& rec, QWidget* parent, const ControlInit& init) {
  ULONG kind = rec.style & BS_PRIMARYSTYLES;
  QString text = MnemonicText(rec.text);
  QAbstractButton* button;
  switch (kind) {
    case BS_CHECKBOX:
    case BS_3STATE:
      button = new ManualCheckBox(text, parent);
      static_cast<QCheckBox*>(button)->setTristate(kind == BS_3STATE);
      break;
    case BS_AUTOCHECKBOX:
    case BS_AUTO3STATE:
      button = new QCheckBox(text, parent);
      static_cast<QCheckBox*>(button)->setTristate(kind == BS_AUTO3STATE);
      break;
    case BS_RADIOBUTTON:
      button = new ManualRadioButton(text, parent);
      button->setAutoExclusive(false);
      break;
    case BS_AUTORADIOBUTTON:
      button = new QRadioButton(text, parent);
      button->setAutoExclusive(false);
      JoinRadioGroup(rec, button);
      break;
    default: {
      auto* push = new QPushButton(text, parent);
      push->setAutoDefault(false);
      push->setDefault((rec.style & BS_DEFAULT) != 0);
      button = push;
      break;
    }
  }
  button->setFont(FontFromPresParams(init.presParams, parent ? parent->font() : button->font()));
  // BS_NOPOINTERFOCUS: a click leaves the focus where it was; Tab still reaches the button.
  button->setFocusPolicy((rec.style & BS_NOPOINTERFOCUS) ? Qt::TabFocus : Qt::StrongFocus);
  rec.onTextChanged = [](WindowRec& r) {
    if (auto* b = qobject_cast<QAbstractButton*>(r.widget)) b->setText(MnemonicText(r.text));
  };
  HWND hwnd = rec.hwnd;
  bool push = kind == BS_PUSHBUTTON || kind == BS_USERBUTTON;
  ULONG style = rec.style;
  QObject::connect(button, &QAbstractButton::clicked, [hwnd, push, style] {
    WindowRec* r = FindWindow(hwnd);
    if (!r) return;
    USHORT id = static_cast<USHORT>(r->id);
    if (push) {
      // Push buttons post their command to the owner, as menus do.
      ULONG msg = (style & BS_HELP) ? WM_HELP : (style & BS_SYSCOMMAND) ? WM_SYSCOMMAND : WM_COMMAND;
      WinPostMsg(r->owner, msg, MPFROMSHORT(id), MPFROM2SHORT(CMDSRC_PUSHBUTTON, TRUE));
    } else {
      WinSendMsg(r->owner, WM_CONTROL, MPFROM2SHORT(id, BN_CLICKED), MPFROMHWND(hwnd));
    }
  });
  return button;
}

USHORT CheckStateOf(QAbstractButton* button) {
  if (auto* box = qobject_cast<QCheckBox*>(button)) {
    Qt::CheckState s = box->checkState();
    return s == Qt::Checked ? 1 : s == Qt::PartiallyChecked ? 2 : 0;
  }
  return button->isChecked() ? 1 : 0;
}

MRESULT ButtonProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) {
  WindowRec* rec = FindWindow(hwnd);
  auto* button = rec ? qobject_cast<QAbstractButton*>(rec->widget) : nullptr;
  if (!button) return ControlDefProc(hwnd, msg, mp1, mp2);
  switch (msg) {
    case BM_QUERYCHECK:
      return MRFROMSHORT(CheckStateOf(button));
    case BM_SETCHECK: {
      USHORT old = CheckStateOf(button);
      USHORT state = SHORT1FROMMP(mp1);
      if (auto* box = qobject_cast<QCheckBox*>(button)) {
        // A box of two states shows any state other than 0 as checked.
        box->setCheckState(state == 2 && box->isTristate() ? Qt::PartiallyChecked
                           : state                         ? Qt::Checked
                                                           : Qt::Unchecked);
      } else {
        // An exclusive group refuses to clear its checked button; the program may.
        QButtonGroup* group = button->group();
        bool exclusive = group && group->exclusive();
        if (exclusive && !state) group->setExclusive(false);
        button->setChecked(state != 0);
        if (exclusive && !state) group->setExclusive(true);
      }
      return MRFROMSHORT(old);
    }
    case BM_CLICK:
      button->click();
      return nullptr;
    case BM_SETDEFAULT:
      if (auto* push = qobject_cast<QPushButton*>(button)) push->setDefault(SHORT1FROMMP(mp1) != 0);
      return MRFROMLONG(TRUE);
    default:
      return ControlDefProc(hwnd, msg, mp1, mp2);
  }
}

bool ButtonOwnsKey(WindowRec&, USHORT vk, USHORT, USHORT) { return vk == VK_SPACE; }

}  // namespace

const ControlClass kButtonClass = {"#3", CreateButton, ButtonProc, ButtonOwnsKey};

}  // namespace pm
