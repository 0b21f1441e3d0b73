// Modal message boxes with German buttons, and the tests' way of pressing them.
#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QVariant>

#include <mutex>
#include <vector>

#include "platform/pmint.h"
#include "platform/pmtest.h"
#include "platform/pmwnd.h"

namespace {

// Builds a modal Qt message box from the MB_* style bits, runs it until a button or a quit ends
// it, and turns the outcome into an MBID_* code. The button descriptions and the box's real
// buttons are kept in the same order, so an index links the two. For tests, a timer that fires
// inside the box's event loop finds the open box, records what it shows and clicks the wanted
// button, which lets the blocked caller go on.
struct ButtonSpec {
  const char* label;
  ULONG mbid;
  QMessageBox::ButtonRole role;
};

// The buttons of each MB_* button set, in their order on the box.
std::vector<ButtonSpec> ButtonsFor(ULONG style) {
  switch (style & 0x000F) {
    case MB_OKCANCEL:
      return {{"OK", MBID_OK, QMessageBox::AcceptRole}, {"Abbruch", MBID_CANCEL, QMessageBox::RejectRole}};
    case MB_RETRYCANCEL:
      return {{"Wiederholen", MBID_RETRY, QMessageBox::AcceptRole},
              {"Abbruch", MBID_CANCEL, QMessageBox::RejectRole}};
    case MB_ABORTRETRYIGNORE:
      return {{"Abbrechen", MBID_ABORT, QMessageBox::RejectRole},
              {"Wiederholen", MBID_RETRY, QMessageBox::AcceptRole},
              {"Ignorieren", MBID_IGNORE, QMessageBox::AcceptRole}};
    case MB_YESNO:
      return {{"Ja", MBID_YES, QMessageBox::YesRole}, {"Nein", MBID_NO, QMessageBox::NoRole}};
    case MB_YESNOCANCEL:
      return {{"Ja", MBID_YES, QMessageBox::YesRole},
              {"Nein", MBID_NO, QMessageBox::NoRole},
              {"Abbruch", MBID_CANCEL, QMessageBox::RejectRole}};
    case MB_CANCEL:
      return {{"Abbruch", MBID_CANCEL, QMessageBox::RejectRole}};
    case MB_ENTER:
      return {{"Eingabe", MBID_ENTER, QMessageBox::AcceptRole}};
    case MB_ENTERCANCEL:
      return {{"Eingabe", MBID_ENTER, QMessageBox::AcceptRole},
              {"Abbruch", MBID_CANCEL, QMessageBox::RejectRole}};
    case MB_OK:
    default:
      return {{"OK", MBID_OK, QMessageBox::AcceptRole}};
  }
}

QMessageBox::Icon IconFor(ULONG style) {
  switch (style & 0x00F0) {
    case MB_ICONQUESTION:
      return QMessageBox::Question;
    case MB_ICONEXCLAMATION:
      return QMessageBox::Warning;
    case MB_ICONASTERISK:
      return QMessageBox::Information;
    case MB_ICONHAND:
      return QMessageBox::Critical;
    default:
      return QMessageBox::NoIcon;
  }
}

}  // namespace

ULONG pm::QtMessageBox(HWND hwndParent, HWND hwndOwner, PCSZ pszText, PCSZ pszCaption, ULONG idWindow,
                       ULONG flStyle) {
  if (!pm::IsUiThread() || !pm::WindowSystemUp()) return MBID_ERROR;
  QWidget* ownerWidget = nullptr;
  if (pm::WindowRec* rec = pm::FindWindow(hwndOwner)) {
    // The owner may be a control deep in a dialog; the box belongs to its top-level window. An
    // owner without a widget leaves the box without a parent.
    if (rec->widget) ownerWidget = rec->widget->window();
  }
  QMessageBox box(ownerWidget);
  box.setIcon(IconFor(flStyle));
  box.setWindowTitle(QString::fromUtf8(pszCaption ? pszCaption : "Fehler"));
  box.setText(QString::fromUtf8(pszText ? pszText : ""));
  // Keeps a message that contains "<" or tags from being shown as rich text.
  box.setTextFormat(Qt::PlainText);
  box.setWindowModality(Qt::ApplicationModal);
  // AnswerOpenBoxes reads both properties back, as the box itself keeps neither value.
  box.setProperty("pmStyle", static_cast<uint>(flStyle));
  box.setProperty("pmOwner", static_cast<uint>(hwndOwner));

  std::vector<ButtonSpec> specs = ButtonsFor(flStyle);
  if (flStyle & MB_HELP) specs.push_back({"Hilfe", MBID_HELP, QMessageBox::HelpRole});
  std::vector<QPushButton*> buttons;
  for (const ButtonSpec& spec : specs) buttons.push_back(box.addButton(QString::fromUtf8(spec.label), spec.role));

  size_t defIndex = (flStyle & MB_DEFBUTTON3) ? 2 : (flStyle & MB_DEFBUTTON2) ? 1 : 0;
  // MB_DEFBUTTON3 on a Ja/Nein box gives index 2 with only two buttons, so the first becomes the
  // default.
  if (defIndex >= buttons.size()) defIndex = 0;
  box.setDefaultButton(buttons[defIndex]);
  // Esc answers Cancel where the box has it, else No; a box with only OK takes Esc as OK.
  for (size_t i = 0; i < specs.size(); ++i) {
    if (specs[i].mbid == MBID_CANCEL) box.setEscapeButton(buttons[i]);
  }
  if (!box.escapeButton()) {
    for (size_t i = 0; i < specs.size(); ++i) {
      if (specs[i].mbid == MBID_NO) box.setEscapeButton(buttons[i]);
    }
  }
  if (!box.escapeButton() && specs.size() == 1) box.setEscapeButton(buttons[0]);

  ULONG result;
  {
    // A quit ends the box as its escape button would.
    pm::ModalLoopScope modal([&box] { box.done(-1); });
    box.exec();
    result = MBID_ERROR;
    for (size_t i = 0; i < buttons.size(); ++i) {
      // The pressed button is found by its pointer, since the return value of exec() is opaque for
      // buttons added with a label.
      if (box.clickedButton() == buttons[i]) result = specs[i].mbid;
    }
  }
  // Closing the box without a button (the window's close box) counts as its escape.
  if (result == MBID_ERROR) {
    for (size_t i = 0; i < buttons.size(); ++i) {
      if (box.escapeButton() == buttons[i]) result = specs[i].mbid;
    }
  }
  return result;
}

// ---- Tests: pressing the buttons of open message boxes ----------------------------

namespace {

// Guards answers, nextAnswer and answered, but not answerTimer.
std::mutex answersMutex;
std::vector<std::string> answers;
size_t nextAnswer = 0;
std::vector<PmTestMessageBox> answered;
QTimer* answerTimer = nullptr;

void AnswerOpenBoxes() {
  for (QWidget* w : QApplication::topLevelWidgets()) {
    auto* box = qobject_cast<QMessageBox*>(w);
    // A box stays in the widget list after its click until its caller destroys it; the mark keeps
    // a later tick from answering it twice.
    if (!box || !box->isVisible() || box->property("pmAnswered").toBool()) continue;
    std::string label;
    {
      std::lock_guard<std::mutex> lock(answersMutex);
      if (answers.empty()) return;
      // The last answer repeats: with "Ja", "Nein" the third box has nextAnswer 2, held at index
      // 1, and gets "Nein".
      label = answers[std::min(nextAnswer, answers.size() - 1)];
      ++nextAnswer;
    }
    PmTestMessageBox seen;
    seen.text = box->text().toStdString();
    seen.caption = box->windowTitle().toStdString();
    seen.style = box->property("pmStyle").toUInt();
    seen.owner = box->property("pmOwner").toUInt();
    QAbstractButton* press = nullptr;
    for (QAbstractButton* b : box->buttons()) {
      seen.buttons.push_back(b->text().toStdString());
      if (b->text().toStdString() == label) press = b;
    }
    // A label the box does not have presses the escape button: "OK" on a Ja/Nein box presses Nein.
    if (!press) press = box->escapeButton();
    seen.pressed = press ? press->text().toStdString() : std::string();
    box->setProperty("pmAnswered", true);
    {
      std::lock_guard<std::mutex> lock(answersMutex);
      answered.push_back(seen);
    }
    // Clicked with the mutex released, because the click runs other code at once and the mutex
    // cannot be locked twice by one thread.
    if (press) press->click();
  }
}

}  // namespace

void PmTestAnswerMessageBoxes(const std::vector<std::string>& list) {
  {
    std::lock_guard<std::mutex> lock(answersMutex);
    answers = list;
    nextAnswer = 0;
  }
  // The timer is made once and keeps running; an empty list later only makes its ticks do nothing.
  // It fires in the thread that made it, which must be the UI thread because the ticks touch
  // widgets.
  if (!answerTimer && !list.empty()) {
    answerTimer = new QTimer;
    QObject::connect(answerTimer, &QTimer::timeout, AnswerOpenBoxes);
    answerTimer->start(5);
  }
}

std::vector<PmTestMessageBox> PmTestTakeMessageBoxes() {
  std::lock_guard<std::mutex> lock(answersMutex);
  std::vector<PmTestMessageBox> out;
  out.swap(answered);
  return out;
}
