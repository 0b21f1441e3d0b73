// Entry fields (WC_ENTRYFIELD): one line of text whose limit counts bytes of UTF-8, so that
// the text always fits the program's fixed field and never ends in half a character; the
// keys the field uses for editing, and EN_CHANGE to the owner.
#include <QFontMetrics>
#include <QLineEdit>
#include <QValidator>

#include "platform/pmentry.h"
#include "platform/pmwnd.h"

namespace pm {
namespace {

constexpr int kDefaultLimit = 32;  // bytes, until the program sets its own limit

int Utf8Bytes(QChar c) {
  ushort u = c.unicode();
  return u < 0x80 ? 1 : u < 0x800 ? 2 : 3;
}

// The number of UTF-16 units of the character that ends before index end (a surrogate
// pair is one character of four bytes).
int CharBefore(const QString& text, int end, int* bytes) {
  if (end >= 2 && text[end - 1].isLowSurrogate() && text[end - 2].isHighSurrogate()) {
    *bytes = 4;
    return 2;
  }
  *bytes = Utf8Bytes(text[end - 1]);
  return 1;
}

// Keeps the text within the limit. What does not fit is taken from the text just inserted,
// which ends at the cursor, so a paste keeps what fits and a typed character that does not
// fit is not taken; what still does not fit goes from the end.
class ByteLimitValidator : public QValidator {
 public:
  explicit ByteLimitValidator(QObject* parent) : QValidator(parent) {}
  int limit = kDefaultLimit;

  State validate(QString& text, int& pos) const override {
    int excess = static_cast<int>(text.toUtf8().size()) - limit;
    if (excess <= 0) return Acceptable;
    pos = std::clamp(pos, 0, static_cast<int>(text.size()));
    int start = pos;
    while (excess > 0 && start > 0) {
      int bytes;
      start -= CharBefore(text, start, &bytes);
      excess -= bytes;
    }
    text.remove(start, pos - start);
    pos = start;
    int end = static_cast<int>(text.size());
    while (excess > 0 && end > 0) {
      int bytes;
      end -= CharBefore(text, end, &bytes);
      excess -= bytes;
    }
    text.truncate(end);
    pos = std::min(pos, end);
    return Acceptable;
  }
};

class EntryField : public QLineEdit {
 public:
  EntryField(QWidget* parent) : QLineEdit(parent), validator(new ByteLimitValidator(this)) { setValidator(validator); }
  ByteLimitValidator* validator;
  bool changed = false;        // since the last EM_QUERYCHANGED
  std::string notifiedText;    // the text of the last EN_CHANGE
};

EntryField* FieldOf(WindowRec* rec) { return rec ? dynamic_cast<EntryField*>(rec->widget) : nullptr; }

// The program's text, cut at a character boundary to fit the limit.
void ShowText(EntryField* field, const std::string& text) {
  field->setText(QString::fromStdString(text.substr(0, TruncateUtf8(text, field->validator->limit))));
}

// With ES_MARGIN the field draws its border around the rectangle the program gave, half a
// character wide and a quarter character high, as the classic entry field does; the text
// itself keeps that rectangle.
QMargins BorderOutset(WindowRec& rec, const QFont& font) {
  int cxChar = 0, cyChar = 0;
  if (WindowRec* dlg = FindWindow(rec.parent)) {
    cxChar = Ext(*dlg).cxChar;
    cyChar = Ext(*dlg).cyChar;
  }
  if (!cxChar || !cyChar) {
    QFontMetrics fm(font);
    cxChar = fm.averageCharWidth();
    cyChar = fm.height();
  }
  int dx = (cxChar + 1) / 2, dy = (cyChar + 3) / 4;
  return QMargins(dx, dy, dx, dy);
}

QWidget* CreateEntryField(WindowRec& rec, QWidget* parent, const ControlInit& init) {
  auto* field = new EntryField(parent);
  field->setFont(FontFromPresParams(init.presParams, parent ? parent->font() : field->font()));
  field->setFrame((rec.style & ES_MARGIN) != 0);
  if (rec.style & ES_MARGIN) Ext(rec).outset = BorderOutset(rec, field->font());
  field->setAlignment((rec.style & ES_CENTER) ? Qt::AlignHCenter : (rec.style & ES_RIGHT) ? Qt::AlignRight : Qt::AlignLeft);
  field->setReadOnly((rec.style & ES_READONLY) != 0);
  if (rec.style & ES_UNREADABLE) field->setEchoMode(QLineEdit::Password);
  field->setFocusPolicy(Qt::StrongFocus);
  ShowText(field, rec.text);
  field->notifiedText = field->text().toStdString();

  rec.onTextChanged = [](WindowRec& r) {
    if (EntryField* f = FieldOf(&r)) ShowText(f, r.text);
  };
  rec.queryText = [](WindowRec& r) {
    EntryField* f = FieldOf(&r);
    return f ? f->text().toStdString() : std::string();
  };
  HWND hwnd = rec.hwnd;
  QObject::connect(field, &QLineEdit::textChanged, [hwnd, field](const QString& text) {
    std::string now = text.toStdString();
    // A refused insertion puts the old text back: nothing changed.
    if (now == field->notifiedText) return;
    field->notifiedText = now;
    field->changed = true;
    if (WindowRec* r = FindWindow(hwnd)) {
      WinSendMsg(r->owner, WM_CONTROL, MPFROM2SHORT(static_cast<USHORT>(r->id), EN_CHANGE), MPFROMHWND(hwnd));
    }
  });
  return field;
}

MRESULT EntryFieldProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) {
  WindowRec* rec = FindWindow(hwnd);
  EntryField* field = FieldOf(rec);
  if (!field) return ControlDefProc(hwnd, msg, mp1, mp2);
  switch (msg) {
    case EM_SETTEXTLIMIT:
      field->validator->limit = SHORT1FROMMP(mp1);
      ShowText(field, field->text().toStdString());
      return MRFROMLONG(TRUE);
    case EM_QUERYCHANGED: {
      bool changed = field->changed;
      field->changed = false;
      return MRFROMLONG(changed ? TRUE : FALSE);
    }
    default:
      return ControlDefProc(hwnd, msg, mp1, mp2);
  }
}

// The field edits with the cursor keys, Backspace, Delete, Insert and every character
// (Ctrl+C, Ctrl+V ... included); Tab, Enter, Esc, Up and Down belong to the dialog.
bool EntryFieldOwnsKey(WindowRec&, USHORT vk, USHORT, USHORT fs) {
  switch (vk) {
    case VK_LEFT:
    case VK_RIGHT:
    case VK_HOME:
    case VK_END:
    case VK_BACKSPACE:
    case VK_DELETE:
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

const ControlClass kEntryFieldClass = {"#6", CreateEntryField, EntryFieldProc, EntryFieldOwnsKey};

}  // namespace pm
