// The standard control classes and their Qt widgets: static texts, group boxes and
// icons; push buttons, check boxes and radio buttons; the container's place. Each class
// makes its widget, has a window procedure and says which keys its widget uses itself.
#include <QButtonGroup>
#include <QCheckBox>
#include <QGroupBox>
#include <QHeaderView>
#include <QIcon>
#include <QImage>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QRadioButton>
#include <QTreeWidget>

#include <cstring>

#include "platform/pmwnd.h"

namespace pm {

// Turns a window class name into a working Qt control. FindControlClass picks the row of
// kStandardClasses; the row's create function builds the widget from the WindowRec, its window
// procedure answers messages, and its key test tells ControlDefProc whether a WM_CHAR stays with
// the widget or goes to the owner. Buttons and text statics also leave a handler in
// rec.onTextChanged that carries later text changes into the widget. In the other direction, a
// click on a button becomes a message to the owner.
QWidget* CreateFrameWidget(WindowRec& rec, QWidget* parent, const ControlInit& init);
QWidget* CreateMenuWidget(WindowRec& rec, QWidget* parent, const ControlInit& init);

namespace {

// "~Datei" -> "&Datei" for widgets that show mnemonics; a literal '&' stays one.
QString MnemonicText(const std::string& text) {
  QString s = QString::fromStdString(text);
  // Doubling comes first, or the '&' made from '~' would be doubled too: "~A & B" becomes "~A &&
  // B", then "&A && B".
  s.replace(QLatin1Char('&'), QStringLiteral("&&"));
  s.replace(QLatin1Char('~'), QLatin1Char('&'));
  return s;
}

// The resource that an icon or bitmap static names: "\xFF" with the id (low byte first),
// or "#id".
ULONG ResourceIdFromText(const std::string& text) {
  // The casts keep bytes above 0x7F from turning negative where char is signed. The bytes FF 2C 01
  // give 0x2C | 0x100 = 300; a missing high byte counts as 0, so FF 0A gives 10.
  if (text.size() >= 2 && static_cast<unsigned char>(text[0]) == 0xFF) {
    ULONG lo = static_cast<unsigned char>(text[1]);
    ULONG hi = text.size() >= 3 ? static_cast<unsigned char>(text[2]) : 0;
    return lo | (hi << 8);
  }
  if (!text.empty() && text[0] == '#') return static_cast<ULONG>(strtoul(text.c_str() + 1, nullptr, 10));
  return 0;
}

HMODULE ModuleOfDialog(WindowRec& rec) {
  // A control's resources come from its parent's module; 0 stands in when the parent is gone.
  WindowRec* parent = FindWindow(rec.parent);
  return parent ? Ext(*parent).hmodResources : 0;
}

// ---- Static ---------------------------------------------------------------------------

Qt::Alignment TextAlignment(ULONG style) {
  // Centring wins when both horizontal flags are set; with no flags the text sits at the top left.
  Qt::Alignment a = (style & DT_CENTER) ? Qt::AlignHCenter : (style & DT_RIGHT) ? Qt::AlignRight : Qt::AlignLeft;
  a |= (style & DT_VCENTER) ? Qt::AlignVCenter : (style & DT_BOTTOM) ? Qt::AlignBottom : Qt::AlignTop;
  return a;
}

QWidget* CreateStatic(WindowRec& rec, QWidget* parent, const ControlInit& init) {
  QWidget* widget;
  // The low four bits choose the kind of static; DT_ flags in the same style word are read only
  // for text.
  switch (rec.style & 0x0F) {
    case SS_GROUPBOX: {
      auto* box = new QGroupBox(QString::fromStdString(rec.text), parent);
      rec.onTextChanged = [](WindowRec& r) {
        if (auto* b = qobject_cast<QGroupBox*>(r.widget)) b->setTitle(QString::fromStdString(r.text));
      };
      widget = box;
      break;
    }
    case SS_ICON:
    case SS_BITMAP: {
      auto* label = new QLabel(parent);
      label->setAlignment(Qt::AlignCenter);
      // The text is read as a resource id once, here. If the resource is not found, the label
      // simply stays without a picture.
      ULONG id = ResourceIdFromText(rec.text);
      if ((rec.style & 0x0F) == SS_ICON) {
        QIcon icon;
        if (LoadIconResource(ModuleOfDialog(rec), id, &icon)) label->setPixmap(icon.pixmap(QSize(32, 32)));
      } else if (const RESOURCE* res = WinFindResource(ModuleOfDialog(rec), RT_BITMAP, id)) {
        QImage image = QImage::fromData(static_cast<const uchar*>(res->data), static_cast<int>(res->cb), "BMP");
        if (!image.isNull()) label->setPixmap(QPixmap::fromImage(image));
      }
      widget = label;
      break;
    }
    default: {
      auto* label = new QLabel(parent);
      label->setTextFormat(Qt::PlainText);
      label->setAlignment(TextAlignment(rec.style));
      label->setWordWrap((rec.style & DT_WORDBREAK) != 0);
      // Captures nothing, so the same function serves the first display and every later text
      // change.
      auto show = [](WindowRec& r) {
        auto* l = qobject_cast<QLabel*>(r.widget);
        if (!l) return;
        QString text = QString::fromStdString(r.text);
        if (r.style & DT_MNEMONIC) text.remove(QLatin1Char('~'));
        l->setText(text);
      };
      // Must be set before show runs: show finds the label through r.widget and would return
      // without setting any text.
      rec.widget = label;
      show(rec);
      rec.onTextChanged = show;
      widget = label;
      break;
    }
  }
  widget->setFont(FontFromPresParams(init.presParams, parent ? parent->font() : widget->font()));
  // Clicks on static controls belong to the window below them, as on the classic desktop.
  widget->setAttribute(Qt::WA_TransparentForMouseEvents);
  widget->setFocusPolicy(Qt::NoFocus);
  return widget;
}

bool StaticOwnsKey(WindowRec&, USHORT, USHORT, USHORT) { return false; }

// ---- Buttons --------------------------------------------------------------------------

// Check boxes and radio buttons without BS_AUTO* change their state only when the
// program says so.
class ManualCheckBox : public QCheckBox {
 public:
  using QCheckBox::QCheckBox;

 protected:
  // Qt calls this on a click before it emits clicked. Empty, it leaves the state alone while the
  // signal still goes out, so the owner gets BN_CLICKED and can answer with BM_SETCHECK.
  void nextCheckState() override {}
};

class ManualRadioButton : public QRadioButton {
 public:
  using QRadioButton::QRadioButton;

 protected:
  // The base version would check the button on a click; here the click is only reported.
  void nextCheckState() override {}
};

// Auto radio buttons are exclusive within their group: from the control with WS_GROUP
// at or before them up to the next one.
void JoinRadioGroup(WindowRec& rec, QAbstractButton* button) {
  WindowRec* dlg = FindWindow(rec.parent);
  if (!dlg || !dlg->widget) return;
  std::vector<HWND> siblings = ChildWindows(rec.parent);
  HWND leader = rec.hwnd;
  // Walks back from the last sibling, so it relies on ChildWindows listing them in rising
  // sequence. With sequences 1 (WS_GROUP), 2, 3 (WS_GROUP) and 4, button 4 ends at leader 3, while
  // button 2 skips 4 and 3 and ends at 1. Without any WS_GROUP the first sibling leads.
  for (auto it = siblings.rbegin(); it != siblings.rend(); ++it) {
    WindowRec* s = FindWindow(*it);
    if (!s || s->sequence > rec.sequence) continue;
    leader = *it;
    if (s->style & WS_GROUP) break;
  }
  // A reference, so that the assignment below stores the new group under its leader and the next
  // button finds it. The dialog's widget is the group's Qt parent and deletes it.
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
      // Qt makes radio buttons under one parent exclusive by default; that would clear others
      // without the program's word.
      button->setAutoExclusive(false);
      break;
    case BS_AUTORADIOBUTTON:
      button = new QRadioButton(text, parent);
      // Off here as well, because Qt's default would join all groups of the dialog into one;
      // JoinRadioGroup sets the real borders.
      button->setAutoExclusive(false);
      JoinRadioGroup(rec, button);
      break;
    default: {
      auto* push = new QPushButton(text, parent);
      // Otherwise a push button in a Qt dialog could become the default by taking the focus; only
      // BS_DEFAULT and BM_SETDEFAULT decide that here.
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
  // The click handler keeps the handle, not the record, and looks it up at each click, so a record
  // that is gone by then is noticed. The style is the one from creation.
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
      // Posted, so the click is finished before the owner acts on the command.
      WinPostMsg(r->owner, msg, MPFROMSHORT(id), MPFROM2SHORT(CMDSRC_PUSHBUTTON, TRUE));
    } else {
      // Sent, so the owner has handled the notice before the click returns.
      WinSendMsg(r->owner, WM_CONTROL, MPFROM2SHORT(id, BN_CLICKED), MPFROMHWND(hwnd));
    }
  });
  return button;
}

USHORT CheckStateOf(QAbstractButton* button) {
  // Check boxes need their own branch: isChecked is also true for the partly checked state, which
  // must be reported as 2, not 1.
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
      // Read before the change, since the reply is the previous state.
      USHORT old = CheckStateOf(button);
      USHORT state = SHORT1FROMMP(mp1);
      if (auto* box = qobject_cast<QCheckBox*>(button)) {
        // Any value but 0 and 2 means checked. The change does not emit clicked, so the owner gets
        // no BN_CLICKED for a state the program set itself.
        box->setCheckState(state == 2 ? Qt::PartiallyChecked : state ? Qt::Checked : Qt::Unchecked);
      } else {
        // An exclusive group refuses to clear its checked button; the program may.
        QButtonGroup* group = button->group();
        bool exclusive = group && group->exclusive();
        if (exclusive && !state) group->setExclusive(false);
        button->setChecked(state != 0);
        // Exclusivity is off only around the clearing; left off, later clicks could leave two
        // buttons checked. When a button is being checked it stays on, so that the group clears
        // the previous one.
        if (exclusive && !state) group->setExclusive(true);
      }
      return MRFROMSHORT(old);
    }
    case BM_CLICK:
      // Takes the same path as a mouse click, including the message to the owner; Qt ignores it on
      // a disabled button.
      button->click();
      return nullptr;
    case BM_SETDEFAULT:
      if (auto* push = qobject_cast<QPushButton*>(button)) push->setDefault(SHORT1FROMMP(mp1) != 0);
      return MRFROMLONG(TRUE);
    default:
      return ControlDefProc(hwnd, msg, mp1, mp2);
  }
}

// Only the space bar stays with the button; other keys, such as Enter and the arrows, go on to the
// owner.
bool ButtonOwnsKey(WindowRec&, USHORT vk, USHORT, USHORT) { return vk == VK_SPACE; }

// ---- Container ------------------------------------------------------------------------

// The container in details view: a tree widget without a tree.
QWidget* CreateContainer(WindowRec& rec, QWidget* parent, const ControlInit& init) {
  auto* tree = new QTreeWidget(parent);
  tree->setRootIsDecorated(false);
  tree->setHeaderHidden(true);
  tree->setColumnCount(0);
  tree->setEditTriggers(QAbstractItemView::NoEditTriggers);
  // CCS_MULTIPLESEL wins if both flags are set.
  tree->setSelectionMode((rec.style & CCS_MULTIPLESEL) ? QAbstractItemView::MultiSelection
                         : (rec.style & CCS_EXTENDSEL) ? QAbstractItemView::ExtendedSelection
                                                       : QAbstractItemView::SingleSelection);
  tree->setFont(FontFromPresParams(init.presParams, parent ? parent->font() : tree->font()));
  return tree;
}

// Lists move their selection with the cursor keys and find rows by typing.
bool ListOwnsKey(WindowRec&, USHORT vk, USHORT, USHORT fs) {
  switch (vk) {
    case VK_UP:
    case VK_DOWN:
    case VK_LEFT:
    case VK_RIGHT:
    case VK_PAGEUP:
    case VK_PAGEDOWN:
    case VK_HOME:
    case VK_END:
    case VK_SPACE:
      return true;
    // ControlDefProc passes 0 for a key without a virtual code: a typed letter with KC_CHAR stays
    // here for the search, while Enter, as a virtual key, falls to the default and reaches the
    // owner.
    case 0:
      return (fs & KC_CHAR) != 0;
    default:
      return false;
  }
}

bool MenuOwnsKey(WindowRec&, USHORT, USHORT, USHORT) { return true; }

// The frame has no key test, which ControlDefProc must check for before calling. FindControlClass
// hands out pointers into this table, so they stay valid for the whole run.
const ControlClass kStandardClasses[] = {
    {"#1", CreateFrameWidget, FrameWndProc, nullptr},
    {"#3", CreateButton, ButtonProc, ButtonOwnsKey},
    {"#4", CreateMenuWidget, ControlDefProc, MenuOwnsKey},
    {"#5", CreateStatic, ControlDefProc, StaticOwnsKey},
    {"#37", CreateContainer, ControlDefProc, ListOwnsKey},
};

}  // namespace

const ControlClass* FindControlClass(PCSZ pszClass) {
  if (!pszClass) return nullptr;
  for (const ControlClass& cls : kStandardClasses) {
    // The name must match exactly; an unknown one gives null, as a null name does.
    if (strcmp(cls.name, pszClass) == 0) return &cls;
  }
  return nullptr;
}

MRESULT ControlDefProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) {
  if (msg == WM_CHAR) {
    WindowRec* rec = FindWindow(hwnd);
    if (!rec) return MRFROMLONG(FALSE);
    const ControlClass* cls = Ext(*rec).control;
    USHORT fs = SHORT1FROMMP(mp1), ch = SHORT1FROMMP(mp2), vk = SHORT2FROMMP(mp2);
    // The virtual key field counts only with its flag; 0 tells the key tests that there is none.
    if (!(fs & KC_VIRTUALKEY)) vk = 0;
    // The widget's own claim is asked first; FALSE reports the key as not handled here, and the
    // owner never sees it.
    if (cls && cls->ownsKey && cls->ownsKey(*rec, vk, ch, fs)) return MRFROMLONG(FALSE);
    return rec->owner ? WinSendMsg(rec->owner, WM_CHAR, mp1, mp2) : MRFROMLONG(FALSE);
  }
  return WinDefWindowProc(hwnd, msg, mp1, mp2);
}

}  // namespace pm
