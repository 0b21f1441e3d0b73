// The widgets behind windows and their geometry: placing and sizing (origin at the lower
// left, flipped for Qt), showing, enabling, activation and focus, system values, the
// shell's proposal for a new task window.
#include <QApplication>
#include <QEventLoop>
#include <QGuiApplication>
#include <QMenuBar>
#include <QResizeEvent>
#include <QScreen>
#include <QVariant>

#include <algorithm>
#include <map>
#include <memory>

#include "platform/pmshl.h"
#include "platform/pmtest.h"
#include "platform/pmwnd.h"

namespace pm {

// The window layer's data by window; kept apart from WindowRec::ext, which other parts of
// the layer use for windows of their own (the help instance). Main thread only.
static std::map<HWND, std::unique_ptr<WindowExt>> windowExts;

namespace {

// Links a widget back to its window: TagWidget sets it, WindowOfWidget looks for it.
const char kHwndProperty[] = "pmHwnd";

bool IsFrameClass(const WindowRec& rec) { return rec.className == WC_FRAME; }

}  // namespace

// Keeps the handle rather than a pointer to the record, so that events arriving after the record
// is gone find nothing and return.
WindowWidget::WindowWidget(HWND hwnd, QWidget* parent, Qt::WindowFlags flags)
    : QWidget(parent, flags), hwnd_(hwnd) {
  // Child windows paint their background like the dialogs they stand for; top-level
  // windows get theirs from Qt.
  setAutoFillBackground(parent && !(flags & Qt::Window));
}

// Children and frame parts are put in place first, so that a program handling WM_SIZE already
// finds the new layout.
void WindowWidget::resizeEvent(QResizeEvent* event) {
  WindowRec* rec = FindWindow(hwnd_);
  if (!rec) return;
  Reanchor(*rec);
  WindowExt& ext = Ext(*rec);
  // Only a size that came from outside is put to the program: not one being set by SetQtGeometry,
  // not one during tracking, and not one already agreed.
  if (isWindow() && IsFrameClass(*rec) && ext.settingGeometry == 0 && !ext.inTrack && isVisible() &&
      size() != ext.agreed.size()) {
    ScheduleTrackAttempt(hwnd_);
  }
  // The first resize event of a widget has an invalid old size and sends no WM_SIZE.
  if (event->oldSize().isValid() && event->oldSize() != event->size()) {
    WinSendMsg(hwnd_, WM_SIZE, MPFROM2SHORT(event->oldSize().width(), event->oldSize().height()),
               MPFROM2SHORT(event->size().width(), event->size().height()));
  }
}

// Dragging the left or upper edge moves and sizes at once. Such a move is not taken over here,
// because its size is not agreed yet; the size check leaves it to the tracking that resizeEvent
// schedules.
void WindowWidget::moveEvent(QMoveEvent*) {
  WindowRec* rec = FindWindow(hwnd_);
  if (!rec || !isWindow()) return;
  WindowExt& ext = Ext(*rec);
  // The window manager moves windows by itself; a move needs no consent, so the new
  // place simply becomes the agreed one.
  if (ext.settingGeometry == 0 && !ext.inTrack && size() == ext.agreed.size()) ext.agreed = geometry();
}

// Creates the data on first use. The reference stays valid while other windows come and go, as the
// map holds pointers, but ends with FreeExt; a call after that would start a fresh entry.
WindowExt& Ext(WindowRec& rec) {
  std::unique_ptr<WindowExt>& ext = windowExts[rec.hwnd];
  if (!ext) ext = std::make_unique<WindowExt>();
  return *ext;
}

void FreeExt(WindowRec& rec) {
  auto it = windowExts.find(rec.hwnd);
  if (it == windowExts.end()) return;
  // A modal loop still running for this window is told to end while its pointer can still be
  // reached.
  if (it->second->modalLoop) it->second->modalLoop->quit();
  windowExts.erase(it);
}

void TagWidget(QWidget* widget, HWND hwnd) {
  widget->setProperty(kHwndProperty, static_cast<uint>(hwnd));
  // A widget that Qt deletes with its parent must not stay behind in the record.
  QObject::connect(widget, &QObject::destroyed, [hwnd, widget] {
    if (WindowRec* rec = FindWindow(hwnd)) {
      // The pointer is only compared, since the widget is already being destroyed. If the record
      // has been given another widget meanwhile, that one stays.
      if (rec->widget == widget) rec->widget = nullptr;
    }
  });
}

HWND WindowOfWidget(const QWidget* widget) {
  // The nearest tagged ancestor wins, so the edit field inside a spin button yields the spin
  // button. The walk also crosses from a dialog to its Qt parent: an untagged message box yields
  // its owner's window. A tag whose window is gone gives 0 and ends the search.
  for (; widget; widget = widget->parentWidget()) {
    QVariant v = widget->property(kHwndProperty);
    if (v.isValid()) {
      HWND hwnd = v.toUInt();
      return FindWindow(hwnd) ? hwnd : 0;
    }
  }
  return 0;
}

// Finds directly owned windows only; windows owned by those are not included.
std::vector<HWND> OwnedTopLevelWindows(HWND hwnd) {
  std::vector<HWND> out;
  for (HWND h : AllWindows()) {
    WindowRec* rec = FindWindow(h);
    if (rec && rec->owner == hwnd && rec->parent == 0 && h != hwnd) out.push_back(h);
  }
  return out;
}

// Returns true also when no widget is made, as for object windows and their children; false means
// that the control class failed to create one.
bool AttachWidget(WindowRec& rec, HWND parent, LONG x, LONG y, LONG cx, LONG cy, PVOID pCtlData,
                  const DLGPRESPARAM* presParams) {
  const ControlClass* control = FindControlClass(rec.className.c_str());
  // Set before the early returns, so that object windows get the procedure of their class too.
  if (control) rec.proc = control->proc;
  if (parent == HWND_OBJECT) return true;
  QWidget* parentWidget = nullptr;
  if (parent != HWND_DESKTOP) {
    WindowRec* parentRec = FindWindow(parent);
    if (!parentRec || !parentRec->widget) return true;  // below an object window: nothing to show
    parentWidget = parentRec->widget;
  }
  WindowExt& ext = Ext(rec);
  ext.control = control;
  ControlInit init{x, y, cx, cy, pCtlData, presParams};
  QWidget* widget;
  if (ext.control) {
    widget = ext.control->create(rec, parentWidget, init);
  } else {
    QWidget* owner = nullptr;
    if (!parentWidget) {
      // With the owner's top-level widget as Qt parent, the new window stays above its owner and
      // is deleted with it.
      if (WindowRec* ownerRec = FindWindow(rec.owner)) owner = ownerRec->widget ? ownerRec->widget->window() : nullptr;
    }
    widget = new WindowWidget(rec.hwnd, parentWidget ? parentWidget : owner,
                              parentWidget ? Qt::Widget : Qt::Window);
  }
  if (!widget) return false;
  rec.widget = widget;
  TagWidget(widget, rec.hwnd);
  if (rec.style & WS_DISABLED) widget->setEnabled(false);
  // Shown only when the window is made visible, not merely with its parent.
  if (parentWidget) widget->hide();
  // Turns the lower left origin into Qt's upper left one: in a parent 400 high, y 10 and cy 30
  // give the top 400 - (10 + 30) = 360.
  QRect r(x, (parentWidget ? parentWidget->height() : ScreenRect().height()) - (y + cy), std::max<LONG>(cx, 0),
          std::max<LONG>(cy, 0));
  // SetQtGeometry ends in Reanchor, which measures growth against this height, so it has to be set
  // first.
  ext.anchorHeight = r.height();
  SetQtGeometry(rec, r);
  InstallInputFilter();
  return true;
}

QRect ScreenRect() {
  QScreen* screen = QGuiApplication::primaryScreen();
  return screen ? screen->geometry() : QRect(0, 0, 1024, 768);
}

// Gives the rectangle the program knows. For a child that is the widget without its outset, the
// reverse of what SetQtGeometry adds; a top-level window reports the agreed rectangle while
// reportAgreed is set.
QRect QtGeometry(WindowRec& rec) {
  if (!rec.widget) return QRect();
  WindowExt& ext = Ext(rec);
  if (rec.widget->isWindow()) return ext.reportAgreed ? ext.agreed : rec.widget->geometry();
  return rec.widget->geometry().marginsRemoved(ext.outset);
}

int ParentHeight(WindowRec& rec) {
  // An owned top-level window has a Qt parent as well, but its place counts from the screen, hence
  // the isWindow test.
  if (!rec.widget || rec.widget->isWindow() || !rec.widget->parentWidget()) return ScreenRect().height();
  return rec.widget->parentWidget()->height();
}

// Adds up the lower left corners from the window to its top-level window: a child at 10, 20 in a
// frame at 100, 200 lies at 110, 220.
POINTL ScreenOrigin(WindowRec& rec) {
  QRect g = QtGeometry(rec);
  POINTL pt{g.x(), ParentHeight(rec) - (g.y() + g.height())};
  if (rec.widget && !rec.widget->isWindow()) {
    if (WindowRec* parent = FindWindow(rec.parent)) {
      POINTL po = ScreenOrigin(*parent);
      pt.x += po.x;
      pt.y += po.y;
    }
  }
  return pt;
}

void SetQtGeometry(WindowRec& rec, const QRect& rect) {
  QWidget* widget = rec.widget;
  if (!widget) return;
  if (widget->isWindow()) {
    WindowExt& ext = Ext(rec);
    // setGeometry can deliver the resize and move events before it returns; while this is above
    // zero they are not taken for the user's doing. It is a count because a program may place the
    // window again from within WM_SIZE.
    ++ext.settingGeometry;
    // The program decides a frame's size; the limits given to the window manager follow
    // afterwards (QueryTrackLimits).
    if (rect.size() != widget->size()) {
      // Qt holds setGeometry within the minimum and maximum size, so limits left from earlier
      // would cut the new size.
      widget->setMinimumSize(0, 0);
      widget->setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    }
    // The window manager's title bar sits above the frame's rectangle: a frame placed at
    // the top of the screen comes down by its height, so that the title bar, with the
    // buttons to move and close the window, stays on screen.
    QRect r = rect;
    if ((ext.frameFlags & FCF_TITLEBAR) && !(widget->windowFlags() & Qt::FramelessWindowHint)) {
      int top = ScreenRect().top() + WinQuerySysValue(HWND_DESKTOP, SV_CYTITLEBAR);
      // Moves without sizing: with a title bar of 24, a frame meant for top 0 starts at 24 and its
      // lower edge comes down by 24 too.
      if (r.top() < top) r.moveTop(top);
    }
    widget->setGeometry(r);
    ext.agreed = r;
    --ext.settingGeometry;
  } else {
    widget->setGeometry(rect.marginsAdded(Ext(rec).outset));
  }
  // Called directly because a hidden widget gets its resize event only when it is shown. If the
  // event has already come, the height matches and the children do not move again.
  Reanchor(rec);
}

void Reanchor(WindowRec& rec) {
  if (!rec.widget) return;
  WindowExt& ext = Ext(rec);
  int height = rec.widget->height();
  if (height != ext.anchorHeight) {
    // Windows keep their distance from the lower edge of their parent.
    int dy = height - ext.anchorHeight;
    // Updated before the children move, so that each change of height is applied once. When the
    // parent grows from 300 to 340, a child at Qt y 50 moves to 90 and keeps its distance from the
    // lower edge.
    ext.anchorHeight = height;
    for (HWND child : ChildWindows(rec.hwnd)) {
      WindowRec* c = FindWindow(child);
      if (c && c->widget && !c->widget->isWindow()) c->widget->move(c->widget->x(), c->widget->y() + dy);
    }
  }
  // Done even when the height is unchanged, as the width may have changed.
  if (IsFrameClass(rec)) FormatFrame(rec);
}

void ShowWindowRec(WindowRec& rec, bool show) {
  // The style is kept up to date without a widget too; for object windows it is the only record of
  // visibility.
  rec.style = show ? (rec.style | WS_VISIBLE) : (rec.style & ~WS_VISIBLE);
  if (!rec.widget) return;
  bool wasVisible = rec.widget->isVisible();
  rec.widget->setVisible(show);
  if (show && !wasVisible && rec.widget->isWindow() && IsFrameClass(rec)) QueryTrackLimits(rec.hwnd);
}

}  // namespace pm

using namespace pm;

BOOL WinShowWindow(HWND hwnd, BOOL fShow) {
  WindowRec* rec = FindWindow(hwnd);
  if (!rec || !IsUiThread()) return FALSE;
  ShowWindowRec(*rec, fShow != FALSE);
  return TRUE;
}

BOOL WinIsWindowVisible(HWND hwnd) {
  WindowRec* rec = FindWindow(hwnd);
  if (!rec || !IsUiThread()) return FALSE;
  // A child marked visible below a hidden parent is not visible here, while WinQueryWindowPos
  // reports its own WS_VISIBLE bit.
  if (rec->widget) return rec->widget->isVisible();
  return (rec->style & WS_VISIBLE) != 0;
}

BOOL WinEnableWindow(HWND hwnd, BOOL fEnable) {
  WindowRec* rec = FindWindow(hwnd);
  if (!rec || !IsUiThread()) return FALSE;
  rec->style = fEnable ? (rec->style & ~WS_DISABLED) : (rec->style | WS_DISABLED);
  if (rec->widget) rec->widget->setEnabled(fEnable != FALSE);
  // Sent after the change, and also when the window already was in that state.
  WinSendMsg(hwnd, WM_ENABLE, MPFROMSHORT(fEnable ? TRUE : FALSE), nullptr);
  return TRUE;
}

BOOL WinIsWindowEnabled(HWND hwnd) {
  WindowRec* rec = FindWindow(hwnd);
  if (!rec || !IsUiThread()) return FALSE;
  return rec->widget ? rec->widget->isEnabled() : !(rec->style & WS_DISABLED);
}

// Applies the flags in a fixed order: place and size, stacking, show, hide, minimize, maximize,
// restore, activate. With both SWP_SHOW and SWP_HIDE the window therefore ends up hidden.
BOOL WinSetWindowPos(HWND hwnd, HWND hwndInsertBehind, LONG x, LONG y, LONG cx, LONG cy, ULONG fl) {
  WindowRec* rec = FindWindow(hwnd);
  if (!rec) {
    SetLastError(PMERR_INVALID_HWND);
    return FALSE;
  }
  if (!IsUiThread()) return FALSE;
  QWidget* widget = rec->widget;
  if (!widget) return TRUE;  // an object window has no place
  bool sized = false;
  if (fl & (SWP_MOVE | SWP_SIZE)) {
    QRect g = QtGeometry(*rec);
    int parentHeight = ParentHeight(*rec);
    LONG w = (fl & SWP_SIZE) ? std::max<LONG>(cx, 0) : g.width();
    LONG h = (fl & SWP_SIZE) ? std::max<LONG>(cy, 0) : g.height();
    // Without SWP_MOVE the lower left corner stays where it is.
    LONG px = (fl & SWP_MOVE) ? x : g.x();
    // In a parent 400 high, a window with top 100 and height 50 has its lower edge at 250. Sized
    // to 80 it gets the top 400 - (250 + 80) = 70, so it grows upward.
    LONG py = (fl & SWP_MOVE) ? y : parentHeight - (g.y() + g.height());
    QRect r(px, parentHeight - (py + h), w, h);
    // Compared before SetQtGeometry runs; afterwards the sizes would be equal.
    sized = r.size() != widget->size();
    SetQtGeometry(*rec, r);
  }
  if (fl & SWP_ZORDER) {
    if (hwndInsertBehind == HWND_TOP) {
      widget->raise();
    } else if (hwndInsertBehind == HWND_BOTTOM) {
      widget->lower();
    } else if (WindowRec* behind = FindWindow(hwndInsertBehind)) {
      // Qt can stack only siblings; for a window with another parent the order stays as it is.
      if (behind->widget && behind->widget->parentWidget() == widget->parentWidget()) widget->stackUnder(behind->widget);
    }
  }
  bool shownNow = false;
  if (fl & SWP_SHOW) {
    shownNow = !widget->isVisible();
    ShowWindowRec(*rec, true);
  }
  if (fl & SWP_HIDE) ShowWindowRec(*rec, false);
  if (fl & SWP_MINIMIZE) widget->window()->showMinimized();
  if (fl & SWP_MAXIMIZE) widget->window()->showMaximized();
  if (fl & SWP_RESTORE) widget->window()->showNormal();
  if (fl & SWP_ACTIVATE) {
    QWidget* top = widget->window();
    top->raise();
    top->activateWindow();
  }
  // A frame shown by this call has already been asked for its limits in ShowWindowRec; this asks
  // one that was visible before and has changed its size.
  if (sized && !shownNow && widget->isWindow() && widget->isVisible() && rec->className == WC_FRAME &&
      !Ext(*rec).inTrack) {
    QueryTrackLimits(hwnd);
  }
  return TRUE;
}

BOOL WinQueryWindowPos(HWND hwnd, PSWP pswp) {
  if (!pswp || !IsUiThread()) return FALSE;
  *pswp = SWP{};
  if (hwnd == HWND_DESKTOP) {
    QRect s = ScreenRect();
    pswp->cx = s.width();
    pswp->cy = s.height();
    pswp->fl = SWP_SHOW;
    pswp->hwnd = HWND_DESKTOP;
    return TRUE;
  }
  WindowRec* rec = FindWindow(hwnd);
  if (!rec) {
    SetLastError(PMERR_INVALID_HWND);
    return FALSE;
  }
  pswp->hwnd = hwnd;
  pswp->fl = (rec->style & WS_VISIBLE) ? SWP_SHOW : SWP_HIDE;
  // An object window keeps the zeros set above for place and size.
  if (!rec->widget) return TRUE;
  QRect g = QtGeometry(*rec);
  pswp->x = g.x();
  pswp->y = ParentHeight(*rec) - (g.y() + g.height());
  pswp->cx = g.width();
  pswp->cy = g.height();
  if (rec->widget->isWindow()) {
    if (rec->widget->isMinimized()) pswp->fl |= SWP_MINIMIZE;
    if (rec->widget->isMaximized()) pswp->fl |= SWP_MAXIMIZE;
  }
  return TRUE;
}

BOOL WinQueryWindowRect(HWND hwnd, PRECTL prclDest) {
  if (!prclDest) return FALSE;
  SWP swp;
  if (!WinQueryWindowPos(hwnd, &swp)) return FALSE;
  *prclDest = RECTL{0, 0, swp.cx, swp.cy};
  return TRUE;
}

BOOL WinMapWindowPoints(HWND hwndFrom, HWND hwndTo, PPOINTL prgptl, LONG cwpt) {
  if (!prgptl || cwpt < 0 || !IsUiThread()) return FALSE;
  auto origin = [](HWND hwnd, POINTL* pt) {
    *pt = POINTL{0, 0};
    if (hwnd == HWND_DESKTOP || hwnd == 0) return true;
    WindowRec* rec = FindWindow(hwnd);
    if (!rec) return false;
    *pt = ScreenOrigin(*rec);
    return true;
  };
  POINTL from, to;
  // Both windows are checked before any point changes, so a failed call leaves the array as it
  // was.
  if (!origin(hwndFrom, &from) || !origin(hwndTo, &to)) {
    SetLastError(PMERR_INVALID_HWND);
    return FALSE;
  }
  for (LONG i = 0; i < cwpt; ++i) {
    // With origins 100, 200 and 30, 50 the point 5, 5 becomes 75, 155.
    prgptl[i].x += from.x - to.x;
    prgptl[i].y += from.y - to.y;
  }
  return TRUE;
}

BOOL pm::ActivateWindow(HWND hwnd) {
  WindowRec* rec = FindWindow(hwnd);
  if (!rec || !rec->widget || !IsUiThread()) return FALSE;
  QWidget* top = rec->widget->window();
  top->raise();
  top->activateWindow();
  return TRUE;
}

HWND WinQueryActiveWindow(HWND) {
  if (!IsUiThread()) return 0;
  return WindowOfWidget(QApplication::activeWindow());
}

BOOL WinSetFocus(HWND, HWND hwndSetFocus) {
  if (!IsUiThread()) return FALSE;
  if (hwndSetFocus == HWND_DESKTOP || hwndSetFocus == 0) {
    if (QWidget* focus = QApplication::focusWidget()) focus->clearFocus();
    return TRUE;
  }
  WindowRec* rec = FindWindow(hwndSetFocus);
  if (!rec || !rec->widget) return FALSE;
  QWidget* top = rec->widget->window();
  // The focus takes effect only in the active window; in another one Qt keeps it until that window
  // becomes active.
  if (top->isVisible() && !top->isActiveWindow()) top->activateWindow();
  rec->widget->setFocus(Qt::OtherFocusReason);
  return TRUE;
}

HWND WinQueryFocus(HWND) {
  if (!IsUiThread()) return 0;
  return WindowOfWidget(QApplication::focusWidget());
}

LONG WinQuerySysValue(HWND, LONG iSysValue) {
  if (!IsUiThread()) return 0;
  switch (iSysValue) {
    case SV_CXSCREEN:
      return ScreenRect().width();
    case SV_CYSCREEN:
      return ScreenRect().height();
    case SV_CXBORDER:
    case SV_CYBORDER:
      return 1;
    case SV_CXSIZEBORDER:
    case SV_CYSIZEBORDER:
      return 4;
    case SV_CXDLGFRAME:
    case SV_CYDLGFRAME:
      return 3;
    case SV_CYTITLEBAR:
      return QFontMetrics(QApplication::font()).height() + 8;
    case SV_CYMENU: {
      QMenuBar probe;
      // Measured on a real menu bar with one entry, so that the height follows the current style
      // and font.
      probe.addMenu(QStringLiteral("X"));
      return probe.sizeHint().height();
    }
    case SV_CXICON:
    case SV_CYICON:
      return 32;
    default:
      SetLastError(PMERR_PARAMETER_OUT_OF_RANGE);
      return 0;
  }
}

BOOL WinInvalidateRect(HWND hwnd, PRECTL prcl, BOOL) {
  if (!IsUiThread()) return FALSE;
  if (hwnd == HWND_DESKTOP || hwnd == 0) {
    for (QWidget* w : QApplication::topLevelWidgets()) w->update();
    return TRUE;
  }
  WindowRec* rec = FindWindow(hwnd);
  if (!rec) return FALSE;
  if (!rec->widget) return TRUE;
  if (!prcl) {
    rec->widget->update();
  } else {
    int h = rec->widget->height();
    // Flipped like window positions: in a widget 200 high, yBottom 10 and yTop 30 give the Qt top
    // 170 and the height 20.
    rec->widget->update(QRect(prcl->xLeft, h - prcl->yTop, prcl->xRight - prcl->xLeft, prcl->yTop - prcl->yBottom));
  }
  return TRUE;
}

// The shell cascades new task windows from the upper left corner; they take five eighths
// of the screen in each direction and are shown and activated.
ULONG WinQueryTaskSizePos(HAB, ULONG, PSWP pswp) {
  if (!pswp || !IsUiThread()) return FALSE;
  QRect s = ScreenRect();
  *pswp = SWP{};
  pswp->cx = s.width() * 5 / 8;
  pswp->cy = s.height() * 5 / 8;
  pswp->x = s.width() / 16;
  // On a screen of 1600 by 1200 the window is 1000 by 750 at x 100 and y 1200 - 750 - 75 = 375,
  // which leaves 75 free above it.
  pswp->y = s.height() - pswp->cy - s.height() / 16;
  pswp->fl = SWP_SIZE | SWP_MOVE | SWP_ZORDER | SWP_SHOW | SWP_ACTIVATE;
  pswp->hwndInsertBehind = HWND_TOP;
  return TRUE;
}

QWidget* PmTestWidget(HWND hwnd) {
  WindowRec* rec = FindWindow(hwnd);
  return rec ? rec->widget : nullptr;
}

HWND PmTestWindowOf(QWidget* widget) { return WindowOfWidget(widget); }
