// Multi-line entry fields (WC_MLE): a plain text field with optional scroll bars, word
// wrap, border and read-only state; its text is the window text.
#include <QFontDatabase>
#include <QPlainTextEdit>

#include "platform/pmmle.h"
#include "platform/pmwnd.h"

namespace pm {
namespace {

QPlainTextEdit* MleOf(HWND hwnd) {
  WindowRec* rec = FindWindow(hwnd);
  return rec ? qobject_cast<QPlainTextEdit*>(rec->widget) : nullptr;
}

QWidget* CreateMle(WindowRec& rec, QWidget* parent, const ControlInit& init) {
  auto* edit = new QPlainTextEdit(parent);
  edit->setReadOnly((rec.style & MLS_READONLY) != 0);
  edit->setLineWrapMode((rec.style & MLS_WORDWRAP) ? QPlainTextEdit::WidgetWidth : QPlainTextEdit::NoWrap);
  edit->setHorizontalScrollBarPolicy((rec.style & MLS_HSCROLL) ? Qt::ScrollBarAsNeeded : Qt::ScrollBarAlwaysOff);
  edit->setVerticalScrollBarPolicy((rec.style & MLS_VSCROLL) ? Qt::ScrollBarAsNeeded : Qt::ScrollBarAlwaysOff);
  if (!(rec.style & MLS_BORDER)) edit->setFrameShape(QFrame::NoFrame);
  edit->setTabChangesFocus((rec.style & MLS_IGNORETAB) != 0);
  // Text files keep their columns in a fixed-pitch font.
  edit->setFont(FontFromPresParams(init.presParams, QFontDatabase::systemFont(QFontDatabase::FixedFont)));
  // Read-only text can still be selected and copied with the keyboard.
  if (edit->isReadOnly()) edit->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  // The window text ends at the first zero byte; bytes that are no valid UTF-8 become
  // replacement characters.
  auto show = [](WindowRec& r) {
    if (auto* e = qobject_cast<QPlainTextEdit*>(r.widget)) e->setPlainText(QString::fromUtf8(r.text.data(), static_cast<int>(r.text.size())));
    // The widget holds the text now; the record need not keep a second copy.
    std::string().swap(r.text);
  };
  rec.widget = edit;
  show(rec);
  rec.onTextChanged = show;
  rec.queryText = [](WindowRec& r) {
    auto* e = qobject_cast<QPlainTextEdit*>(r.widget);
    return e ? e->toPlainText().toStdString() : r.text;
  };
  return edit;
}

MRESULT MleProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) {
  QPlainTextEdit* edit = MleOf(hwnd);
  if (!edit) return ControlDefProc(hwnd, msg, mp1, mp2);
  switch (msg) {
    case MLM_SETREADONLY: {
      BOOL was = edit->isReadOnly();
      edit->setReadOnly(SHORT1FROMMP(mp1) != 0);
      return MRFROMLONG(was);
    }
    case MLM_QUERYREADONLY:
      return MRFROMLONG(edit->isReadOnly() ? TRUE : FALSE);
    default:
      return ControlDefProc(hwnd, msg, mp1, mp2);
  }
}

// Every key moves in or edits the text, except Tab with MLS_IGNORETAB and Esc.
bool MleOwnsKey(WindowRec& rec, USHORT vk, USHORT, USHORT) {
  if (vk == VK_ESC) return false;
  if ((vk == VK_TAB || vk == VK_BACKTAB) && (rec.style & MLS_IGNORETAB)) return false;
  return true;
}

}  // namespace

const ControlClass kMleClass = {"#10", CreateMle, MleProc, MleOwnsKey};

}  // namespace pm
