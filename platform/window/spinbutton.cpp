// Spin buttons (WC_SPINBUTTON): a numeric field with arrows that steps within its limits,
// takes digits only, and reports the last valid value while the typed text is no value
// within the limits.
#include <QLineEdit>
#include <QSpinBox>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "platform/pmspin.h"
#include "platform/pmwnd.h"

namespace pm {
namespace {

class SpinBox : public QSpinBox {
 public:
  using QSpinBox::QSpinBox;
  QLineEdit* editor() const { return lineEdit(); }

  // Parses text as a whole number; false for anything but an optional minus (when the
  // limits allow one) and digits.
  bool ParseNumber(const QString& text, LONG* value) const {
    int start = (minimum() < 0 && text.startsWith(QLatin1Char('-'))) ? 1 : 0;
    if (text.size() <= start || text.size() - start > 10) return false;
    for (int i = start; i < text.size(); ++i) {
      if (text[i] < QLatin1Char('0') || text[i] > QLatin1Char('9')) return false;
    }
    qlonglong v = text.toLongLong();
    if (v < INT32_MIN || v > INT32_MAX) return false;
    *value = static_cast<LONG>(v);
    return true;
  }

 protected:
  // Digits only. A number outside the limits may stand while it is typed; when the field
  // loses the focus, or the program asks, the last valid value stays.
  QValidator::State validate(QString& text, int&) const override {
    if (text.isEmpty() || (minimum() < 0 && text == QLatin1String("-")))
      return QValidator::Intermediate;
    LONG v;
    if (!ParseNumber(text, &v)) return QValidator::Invalid;
    return v >= minimum() && v <= maximum() ? QValidator::Acceptable : QValidator::Intermediate;
  }
};

SpinBox* SpinOf(HWND hwnd) {
  WindowRec* rec = FindWindow(hwnd);
  return rec ? dynamic_cast<SpinBox*>(rec->widget) : nullptr;
}

// Shows the value as a plain number, also over a text the user typed.
void ShowValue(SpinBox* spin) { spin->editor()->setText(QString::number(spin->value())); }

QWidget* CreateSpinButton(WindowRec& rec, QWidget* parent, const ControlInit& init) {
  auto* spin = new SpinBox(parent);
  spin->setRange(0, 0);
  spin->setKeyboardTracking(false);
  spin->setFrame(!(rec.style & SPBS_NOBORDER));
  spin->setReadOnly((rec.style & SPBS_READONLY) != 0);
  ULONG just = rec.style & SPBS_JUSTCENTER;
  spin->setAlignment(just == SPBS_JUSTCENTER ? Qt::AlignHCenter
                     : just == SPBS_JUSTRIGHT ? Qt::AlignRight
                                              : Qt::AlignLeft);
  spin->setFont(FontFromPresParams(init.presParams, parent ? parent->font() : spin->font()));
  HWND hwnd = rec.hwnd;
  // The user changed the value with the arrows, the keys or by typing a valid number.
  QObject::connect(spin, qOverload<int>(&QSpinBox::valueChanged), [hwnd] {
    WindowRec* r = FindWindow(hwnd);
    if (r && r->owner) {
      WinSendMsg(r->owner, WM_CONTROL, MPFROM2SHORT(r->id, SPBN_CHANGE), MPFROMHWND(hwnd));
    }
  });
  rec.queryText = [](WindowRec& r) {
    auto* s = dynamic_cast<SpinBox*>(r.widget);
    return s ? s->editor()->text().toStdString() : r.text;
  };
  rec.onTextChanged = [](WindowRec& r) {
    if (auto* s = dynamic_cast<SpinBox*>(r.widget)) s->editor()->setText(QString::fromStdString(r.text));
  };
  return spin;
}

MRESULT QueryValue(SpinBox* spin, MPARAM mp1, MPARAM mp2) {
  USHORT cchBuffer = SHORT1FROMMP(mp2), mode = SHORT2FROMMP(mp2);
  LONG typed = 0;
  bool valid = spin->ParseNumber(spin->editor()->text(), &typed) && typed >= spin->minimum() &&
               typed <= spin->maximum();
  if (valid && mode != SPBQ_DONOTUPDATE) {
    spin->setValue(typed);
    ShowValue(spin);
  } else if (!valid && mode == SPBQ_ALWAYSUPDATE) {
    ShowValue(spin);
  }
  LONG value = valid ? typed : spin->value();
  if (cchBuffer) {
    if (auto* psz = static_cast<char*>(PVOIDFROMMP(mp1))) {
      QByteArray text = QByteArray::number(value);
      size_t n = std::min<size_t>(text.size(), cchBuffer - 1);
      memcpy(psz, text.constData(), n);
      psz[n] = 0;
    }
  } else if (auto* pl = static_cast<LONG*>(PVOIDFROMMP(mp1))) {
    *pl = value;
  }
  return MRFROMLONG(valid ? TRUE : FALSE);
}

MRESULT SpinButtonProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) {
  SpinBox* spin = SpinOf(hwnd);
  if (!spin) return ControlDefProc(hwnd, msg, mp1, mp2);
  switch (msg) {
    case SPBM_SETLIMITS:
    case SPBM_OVERRIDESETLIMITS: {
      LONG upper = static_cast<LONG>(LONGFROMMP(mp1)), lower = static_cast<LONG>(LONGFROMMP(mp2));
      QSignalBlocker quiet(spin);
      spin->setRange(std::min(lower, upper), std::max(lower, upper));
      ShowValue(spin);
      return MRFROMLONG(TRUE);
    }
    case SPBM_QUERYLIMITS:
      if (auto* pl = static_cast<LONG*>(PVOIDFROMMP(mp1))) *pl = spin->maximum();
      if (auto* pl = static_cast<LONG*>(PVOIDFROMMP(mp2))) *pl = spin->minimum();
      return MRFROMLONG(TRUE);
    case SPBM_SETCURRENTVALUE: {
      // A value outside the limits is held at the nearer limit.
      LONG value = static_cast<LONG>(LONGFROMMP(mp1));
      QSignalBlocker quiet(spin);
      spin->setValue(value);
      ShowValue(spin);
      return MRFROMLONG(value >= spin->minimum() && value <= spin->maximum() ? TRUE : FALSE);
    }
    case SPBM_QUERYVALUE:
      return QueryValue(spin, mp1, mp2);
    case SPBM_SPINUP:
    case SPBM_SPINDOWN:
      spin->stepBy(static_cast<int>(LONGFROMMP(mp1)) * (msg == SPBM_SPINUP ? 1 : -1));
      return MRFROMLONG(TRUE);
    case SPBM_SETTEXTLIMIT:
      spin->editor()->setMaxLength(std::max(1, static_cast<int>(SHORT1FROMMP(mp1))));
      return MRFROMLONG(TRUE);
    default:
      return ControlDefProc(hwnd, msg, mp1, mp2);
  }
}

// Typing, moving in the field and stepping belong to the spin button; Tab, Enter and Esc
// go to the dialog.
bool SpinOwnsKey(WindowRec&, USHORT vk, USHORT, USHORT fs) {
  switch (vk) {
    case VK_BACKSPACE:
    case VK_DELETE:
    case VK_LEFT:
    case VK_RIGHT:
    case VK_UP:
    case VK_DOWN:
    case VK_PAGEUP:
    case VK_PAGEDOWN:
    case VK_HOME:
    case VK_END:
    case VK_INSERT:
    case VK_SPACE:
      return true;
    case 0:
      return (fs & KC_CHAR) != 0;
    default:
      return false;
  }
}

}  // namespace

const ControlClass kSpinButtonClass = {"#32", CreateSpinButton, SpinButtonProc, SpinOwnsKey};

}  // namespace pm
