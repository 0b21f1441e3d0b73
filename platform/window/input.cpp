// Qt's input and paint events as window messages: keys become WM_CHAR for the window
// with the focus (F1 asks the help manager first, also on an item of an open menu; a
// container tells its owner instead), mouse buttons 1-3 on a window's background
// WM_BUTTONnDOWN/UP/DBLCLK, painting WM_PAINT (with WinBeginPaint/WinFillRect/WinEndPaint), the window manager's
// close button WM_CLOSE.
#include <QApplication>
#include <QCloseEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>

#include "platform/pmwnd.h"

namespace pm {
namespace {

struct PaintState {
  HWND hwnd;
  QWidget* widget;
  QRect rect;
  QPainter* painter = nullptr;
  HPS hps = 0;
};

PaintState* currentPaint = nullptr;
HPS lastHps = 0;

USHORT VirtualKey(int key) {
  if (key >= Qt::Key_F1 && key <= Qt::Key_F12) return static_cast<USHORT>(VK_F1 + (key - Qt::Key_F1));
  switch (key) {
    case Qt::Key_Tab: return VK_TAB;
    case Qt::Key_Backtab: return VK_BACKTAB;
    case Qt::Key_Return: return VK_NEWLINE;
    case Qt::Key_Enter: return VK_ENTER;
    case Qt::Key_Escape: return VK_ESC;
    case Qt::Key_Space: return VK_SPACE;
    case Qt::Key_Backspace: return VK_BACKSPACE;
    case Qt::Key_Left: return VK_LEFT;
    case Qt::Key_Up: return VK_UP;
    case Qt::Key_Right: return VK_RIGHT;
    case Qt::Key_Down: return VK_DOWN;
    case Qt::Key_PageUp: return VK_PAGEUP;
    case Qt::Key_PageDown: return VK_PAGEDOWN;
    case Qt::Key_Home: return VK_HOME;
    case Qt::Key_End: return VK_END;
    case Qt::Key_Insert: return VK_INSERT;
    case Qt::Key_Delete: return VK_DELETE;
    case Qt::Key_Shift: return VK_SHIFT;
    case Qt::Key_Control: return VK_CTRL;
    case Qt::Key_Alt: return VK_ALT;
    case Qt::Key_AltGr: return VK_ALTGRAF;
    case Qt::Key_Pause: return VK_PAUSE;
    case Qt::Key_CapsLock: return VK_CAPSLOCK;
    case Qt::Key_NumLock: return VK_NUMLOCK;
    case Qt::Key_ScrollLock: return VK_SCRLLOCK;
    case Qt::Key_Print: return VK_PRINTSCRN;
    case Qt::Key_SysReq: return VK_SYSRQ;
    default: return 0;
  }
}

// F1 on an item of an open menu: the help for that command.
bool MenuItemHelp(QObject* obj) {
  auto* menu = qobject_cast<QMenu*>(obj);
  QAction* action = menu ? menu->activeAction() : nullptr;
  if (!action || action->menu() || action->isSeparator()) return false;
  HWND hwndMenu = WindowOfWidget(menu);
  return hwndMenu && ShowHelpForWindow(hwndMenu, action->data().toUInt());
}

// Keys go first to the widget with the focus; Qt then offers a key that widget ignored
// to its parents, which must not see it a second time.
bool FirstReceiver(QObject* obj) {
  QWidget* focus = QApplication::focusWidget();
  if (focus) return obj == focus;
  auto* widget = qobject_cast<QWidget*>(obj);
  return widget && widget->isWindow();
}

class InputFilter : public QObject {
 public:
  bool eventFilter(QObject* obj, QEvent* event) override {
    if (AltAlone(obj, event)) return true;
    if (event->type() != QEvent::KeyPress) return false;
    auto* key = static_cast<QKeyEvent*>(event);
    bool f1 = key->key() == Qt::Key_F1 && !(key->modifiers() & (Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier));
    if (f1 && obj == QApplication::activePopupWidget()) return MenuItemHelp(obj);
    if (!FirstReceiver(obj)) return false;
    auto* widget = qobject_cast<QWidget*>(obj);
    HWND hwnd = WindowOfWidget(widget);
    if (!hwnd) return false;
    // Qt's own dialogs (the file dialog) keep their keys, also when one of our windows is
    // their parent.
    WindowRec* rec = FindWindow(hwnd);
    if (!rec || !rec->widget || rec->widget->window() != widget->window()) return false;
    // F1: a container tells its owner (CN_HELP); elsewhere the help table gives the help
    // for the window with the focus.
    if (f1 && (ContainerHelp(hwnd) || ShowHelpForWindow(hwnd, 0))) return true;
    USHORT vk = VirtualKey(key->key());
    USHORT fs = KeyFlags(key->modifiers());
    USHORT ch = 0;
    if (vk) fs |= KC_VIRTUALKEY;
    if (!key->text().isEmpty()) {
      ch = key->text().at(0).unicode();
      fs |= KC_CHAR;
    }
    if (key->isAutoRepeat()) fs |= KC_PREVDOWN;
    UCHAR scan = static_cast<UCHAR>(key->nativeScanCode());
    if (scan) fs |= KC_SCANCODE;
    // A window that uses the key says so; otherwise the Qt widget handles it itself.
    return WinSendMsg(hwnd, WM_CHAR, MPFROMSH2CH(fs, 1, scan), MPFROM2SHORT(ch, vk)) != nullptr;
  }

 private:
  // Alt pressed and released with nothing in between opens the menu bar, as F10 does. (Qt's
  // own menu bar mode for Alt shows no mark in the common styles, so a user saw nothing.)
  bool AltAlone(QObject* obj, QEvent* event) {
    switch (event->type()) {
      case QEvent::ShortcutOverride:  // comes before a key that is a shortcut (Alt+H)
      case QEvent::KeyPress: {
        auto* key = static_cast<QKeyEvent*>(event);
        if (FirstReceiver(obj)) altAlone_ = key->key() == Qt::Key_Alt &&
                                         !(key->modifiers() & (Qt::ShiftModifier | Qt::ControlModifier | Qt::MetaModifier));
        return false;
      }
      case QEvent::KeyRelease: {
        auto* key = static_cast<QKeyEvent*>(event);
        // The first widget to see the release: Qt's own menu bar handling may already have
        // moved the focus away from where the press went.
        auto* widget = qobject_cast<QWidget*>(obj);
        if (!widget || key->key() != Qt::Key_Alt || key->isAutoRepeat()) return false;
        bool alone = altAlone_;
        altAlone_ = false;
        return alone && OpenMenuBar(WindowOfWidget(widget));
      }
      case QEvent::MouseButtonPress:
      case QEvent::WindowDeactivate:
        altAlone_ = false;
        return false;
      default:
        return false;
    }
  }
  bool altAlone_ = false;
};

void SendMouse(WindowWidget* widget, QMouseEvent* event, int kind) {
  int button;
  switch (event->button()) {
    case Qt::LeftButton: button = 0; break;
    case Qt::RightButton: button = 1; break;
    case Qt::MiddleButton: button = 2; break;
    default: return;
  }
  // WM_BUTTON1DOWN, UP, DBLCLK, then the same for buttons 2 and 3.
  ULONG msg = WM_BUTTON1DOWN + 3 * button + kind;
  QPoint p = event->position().toPoint();
  WinSendMsg(widget->hwnd(), msg, MPFROM2SHORT(p.x(), widget->height() - 1 - p.y()),
             MPFROM2SHORT(HT_NORMAL, KeyFlags(event->modifiers())));
}

QColor ColorFor(LONG color, const QWidget* widget) {
  const QPalette& pal = widget->palette();
  switch (color) {
    case SYSCLR_DIALOGBACKGROUND:
    case SYSCLR_BUTTONMIDDLE: return pal.color(QPalette::Window);
    case SYSCLR_WINDOW: return pal.color(QPalette::Base);
    case SYSCLR_WINDOWTEXT: return pal.color(QPalette::Text);
    case CLR_WHITE:
    case CLR_BACKGROUND: return Qt::white;
    case CLR_BLACK:
    case CLR_DEFAULT:
    case CLR_NEUTRAL: return Qt::black;
    case CLR_BLUE: return QColor(0x00, 0x00, 0xFF);
    case CLR_RED: return QColor(0xFF, 0x00, 0x00);
    case CLR_PINK: return QColor(0xFF, 0x00, 0xFF);
    case CLR_GREEN: return QColor(0x00, 0xFF, 0x00);
    case CLR_CYAN: return QColor(0x00, 0xFF, 0xFF);
    case CLR_YELLOW: return QColor(0xFF, 0xFF, 0x00);
    case CLR_DARKGRAY: return QColor(0x80, 0x80, 0x80);
    case CLR_DARKBLUE: return QColor(0x00, 0x00, 0x80);
    case CLR_DARKRED: return QColor(0x80, 0x00, 0x00);
    case CLR_DARKPINK: return QColor(0x80, 0x00, 0x80);
    case CLR_DARKGREEN: return QColor(0x00, 0x80, 0x00);
    case CLR_DARKCYAN: return QColor(0x00, 0x80, 0x80);
    case CLR_BROWN: return QColor(0x80, 0x80, 0x00);
    case CLR_PALEGRAY: return QColor(0xCC, 0xCC, 0xCC);
    default: return color > 15 ? QColor(QRgb(color & 0xFFFFFF)) : pal.color(QPalette::Window);
  }
}

}  // namespace

USHORT KeyFlags(Qt::KeyboardModifiers modifiers) {
  USHORT fs = 0;
  if (modifiers & Qt::ShiftModifier) fs |= KC_SHIFT;
  if (modifiers & Qt::ControlModifier) fs |= KC_CTRL;
  if (modifiers & Qt::AltModifier) fs |= KC_ALT;
  return fs;
}

void InstallInputFilter() {
  static InputFilter* filter = nullptr;
  if (filter || !QApplication::instance()) return;
  filter = new InputFilter;
  QApplication::instance()->installEventFilter(filter);
}

void WindowWidget::paintEvent(QPaintEvent* event) {
  PaintState state{hwnd_, this, event->rect()};
  PaintState* outer = currentPaint;
  currentPaint = &state;
  WinSendMsg(hwnd_, WM_PAINT, nullptr, nullptr);
  delete state.painter;  // a procedure that forgot WinEndPaint
  currentPaint = outer;
}

void WindowWidget::mousePressEvent(QMouseEvent* event) {
  SendMouse(this, event, 0);
  event->accept();
}

void WindowWidget::mouseReleaseEvent(QMouseEvent* event) {
  SendMouse(this, event, 1);
  event->accept();
}

void WindowWidget::mouseDoubleClickEvent(QMouseEvent* event) {
  SendMouse(this, event, 2);
  event->accept();
}

void WindowWidget::closeEvent(QCloseEvent* event) {
  // Only the program destroys its windows: the close button asks, with WM_CLOSE.
  event->ignore();
  if (isWindow()) WinPostMsg(hwnd_, WM_CLOSE, nullptr, nullptr);
}

}  // namespace pm

using namespace pm;

HPS WinBeginPaint(HWND hwnd, HPS, PRECTL prclPaint) {
  if (prclPaint) *prclPaint = RECTL{};
  if (currentPaint && currentPaint->hwnd == hwnd && !currentPaint->painter) {
    currentPaint->painter = new QPainter(currentPaint->widget);
    currentPaint->hps = ++lastHps;
    if (prclPaint) {
      const QRect& r = currentPaint->rect;
      int h = currentPaint->widget->height();
      *prclPaint = RECTL{r.x(), h - (r.y() + r.height()), r.x() + r.width(), h - r.y()};
    }
    return currentPaint->hps;
  }
  // Outside WM_PAINT nothing can be drawn on a Qt widget: ask for a WM_PAINT instead.
  if (WindowRec* rec = FindWindow(hwnd)) {
    if (rec->widget) rec->widget->update();
  }
  return 0;
}

BOOL WinFillRect(HPS hps, PRECTL prcl, LONG lColor) {
  if (!prcl || !hps || !currentPaint || currentPaint->hps != hps || !currentPaint->painter) return FALSE;
  int h = currentPaint->widget->height();
  currentPaint->painter->fillRect(QRect(prcl->xLeft, h - prcl->yTop, prcl->xRight - prcl->xLeft, prcl->yTop - prcl->yBottom),
                                  ColorFor(lColor, currentPaint->widget));
  return TRUE;
}

BOOL WinEndPaint(HPS hps) {
  if (!hps || !currentPaint || currentPaint->hps != hps) return FALSE;
  delete currentPaint->painter;
  currentPaint->painter = nullptr;
  currentPaint->hps = 0;
  return TRUE;
}
