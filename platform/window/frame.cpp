// Frames: the frame class and its default procedure, standard windows with their menu
// bar and icon, the layout of menu and client, and tracking (moving and sizing).
//
// On Linux the window manager draws a top-level frame's title bar, system menu, buttons
// and border, and it moves and sizes the window itself. So:
//  - A frame's rectangle is the area below the window manager's title bar: the menu bar
//    (FCF_MENU) on top of the client. WinCalcFrameRect adds or removes the menu bar's
//    height and nothing else; WinQueryWindowPos and WinSetWindowPos speak of the same
//    rectangle.
//  - A frame decides how it may be tracked in its WM_TRACKFRAME handling, which builds a
//    TRACKINFO and calls WinTrackRect. The window manager needs the size limits before the
//    user starts to drag, so whenever a top-level frame is shown or the program sizes it,
//    the layer sends it WM_TRACKFRAME as a query: WinTrackRect then takes
//    ptlMinTrackSize/ptlMaxTrackSize as the window's size limits (equal limits give a
//    window of fixed size, which the window manager does not offer to resize) and
//    returns FALSE, like a track that ended at once without a change.
//  - A size change that happens all the same (a window manager that ignores the limits)
//    reaches the frame as WM_TRACKFRAME with the edges that moved. While the frame
//    handles it, the frame reports the rectangle it had before; WinTrackRect returns the
//    requested rectangle within the limits, and the frame applies it. A frame of fixed
//    size thus gets its size back.
//  - Moves need no consent: the window manager moves the window and the new place stands.
//  - A WM_TRACKFRAME that the program sends itself (for example to let the user drag the
//    window by its client area) hands the move or the resize to the window manager
//    (QWindow::startSystemMove/startSystemResize) within the limits; WinTrackRect returns
//    FALSE, as the window manager reports the outcome later.
#include <QAction>
#include <QIcon>
#include <QImage>
#include <QMenu>
#include <QMenuBar>
#include <QPixmap>
#include <QTimer>
#include <QWindow>

#include <algorithm>

#include "platform/pmshl.h"
#include "platform/pmwnd.h"

namespace pm {
namespace {

enum class TrackMode { None, Query, Attempt };

struct TrackState {
  TrackMode mode = TrackMode::None;
  HWND hwnd = 0;
  RECTL target{};  // Attempt: what the window manager made of the frame (screen coordinates)
};

TrackState track;  // the track the layer runs now; main thread only

// "~Setup" -> "&Setup"; a literal '&' stays one.
QString MnemonicText(PCSZ psz) {
  QString text = QString::fromUtf8(psz ? psz : "");
  text.replace(QLatin1Char('&'), QStringLiteral("&&"));
  text.replace(QLatin1Char('~'), QLatin1Char('&'));
  return text;
}

void AddMenuItems(QWidget* menu, const MENUDEF* def, HWND hwndMenu) {
  for (ULONG i = 0; def && i < def->cItems; ++i) {
    const MENUITEMDEF& item = def->aItems[i];
    if (item.afStyle & MIS_SEPARATOR) {
      if (auto* m = qobject_cast<QMenu*>(menu)) m->addSeparator();
      continue;
    }
    QAction* action;
    if ((item.afStyle & MIS_SUBMENU) && item.pSubmenu) {
      auto* sub = new QMenu(MnemonicText(item.pszText), menu);
      AddMenuItems(sub, item.pSubmenu, hwndMenu);
      action = sub->menuAction();
      menu->addAction(action);
    } else {
      action = new QAction(MnemonicText(item.pszText), menu);
      menu->addAction(action);
      ULONG msg = (item.afStyle & MIS_SYSCOMMAND) ? WM_SYSCOMMAND : (item.afStyle & MIS_HELP) ? WM_HELP : WM_COMMAND;
      USHORT id = static_cast<USHORT>(item.id);
      // Menus post their command to the menu's owner, the frame.
      QObject::connect(action, &QAction::triggered, [hwndMenu, msg, id] {
        WinPostMsg(WinQueryWindow(hwndMenu, QW_OWNER), msg, MPFROMSHORT(id), MPFROM2SHORT(CMDSRC_MENU, TRUE));
      });
    }
    action->setData(static_cast<int>(item.id & 0xFFFF));
    if (item.afAttribute & MIA_DISABLED) action->setEnabled(false);
    if (item.afAttribute & MIA_CHECKED) {
      action->setCheckable(true);
      action->setChecked(true);
    }
  }
}

bool Sizeable(WindowRec& rec) { return (Ext(rec).frameFlags & FCF_SIZEBORDER) || (rec.style & FS_SIZEBORDER); }

RECTL ScreenRectOf(WindowRec& rec) {
  QRect g = QtGeometry(rec);
  POINTL o = ScreenOrigin(rec);
  return RECTL{o.x, o.y, o.x + g.width(), o.y + g.height()};
}

HWND FrameAtRect(const RECTL& rcl) {
  for (HWND hwnd : AllWindows()) {
    WindowRec* rec = FindWindow(hwnd);
    if (!rec || rec->className != WC_FRAME || !rec->widget || !rec->widget->isWindow()) continue;
    RECTL r = ScreenRectOf(*rec);
    if (r.xLeft == rcl.xLeft && r.yBottom == rcl.yBottom && r.xRight == rcl.xRight && r.yTop == rcl.yTop) return hwnd;
  }
  return 0;
}

void ApplyTrackLimits(WindowRec& rec, const TRACKINFO& ti) {
  QSize minSize(std::max<LONG>(ti.ptlMinTrackSize.x, 0), std::max<LONG>(ti.ptlMinTrackSize.y, 0));
  QSize maxSize(ti.ptlMaxTrackSize.x > 0 ? std::min<LONG>(ti.ptlMaxTrackSize.x, QWIDGETSIZE_MAX) : QWIDGETSIZE_MAX,
                ti.ptlMaxTrackSize.y > 0 ? std::min<LONG>(ti.ptlMaxTrackSize.y, QWIDGETSIZE_MAX) : QWIDGETSIZE_MAX);
  maxSize = maxSize.expandedTo(minSize);
  WindowExt& ext = Ext(rec);
  ++ext.settingGeometry;
  rec.widget->setMinimumSize(minSize);
  rec.widget->setMaximumSize(maxSize);
  --ext.settingGeometry;
}

// The rectangle the user asked for (track.target) on the edges being tracked, kept
// within the limits by moving those edges only.
RECTL TrackedRect(const TRACKINFO& ti) {
  RECTL r = ti.rclTrack;
  const RECTL& t = track.target;
  ULONG fs = ti.fs;
  if ((fs & TF_MOVE) == TF_MOVE) {
    LONG w = r.xRight - r.xLeft, h = r.yTop - r.yBottom;
    r = RECTL{t.xLeft, t.yBottom, t.xLeft + w, t.yBottom + h};
  } else {
    if (fs & TF_LEFT) r.xLeft = t.xLeft;
    if (fs & TF_RIGHT) r.xRight = t.xRight;
    if (fs & TF_BOTTOM) r.yBottom = t.yBottom;
    if (fs & TF_TOP) r.yTop = t.yTop;
    LONG minW = std::max<LONG>(ti.ptlMinTrackSize.x, 0), minH = std::max<LONG>(ti.ptlMinTrackSize.y, 0);
    LONG maxW = ti.ptlMaxTrackSize.x > 0 ? ti.ptlMaxTrackSize.x : 0x7FFF;
    LONG maxH = ti.ptlMaxTrackSize.y > 0 ? ti.ptlMaxTrackSize.y : 0x7FFF;
    LONG w = std::clamp<LONG>(r.xRight - r.xLeft, minW, std::max(minW, maxW));
    LONG h = std::clamp<LONG>(r.yTop - r.yBottom, minH, std::max(minH, maxH));
    if ((fs & TF_GRID) && ti.cxGrid > 1) w -= (w - minW) % ti.cxGrid;
    if ((fs & TF_GRID) && ti.cyGrid > 1) h -= (h - minH) % ti.cyGrid;
    if ((fs & TF_LEFT) && !(fs & TF_RIGHT)) r.xLeft = r.xRight - w;
    else r.xRight = r.xLeft + w;
    if ((fs & TF_BOTTOM) && !(fs & TF_TOP)) r.yBottom = r.yTop - h;
    else r.yTop = r.yBottom + h;
  }
  if (fs & TF_ALLINBOUNDARY) {
    const RECTL& b = ti.rclBoundary;
    LONG dx = 0, dy = 0;
    if (r.xRight > b.xRight) dx = b.xRight - r.xRight;
    if (r.xLeft + dx < b.xLeft) dx = b.xLeft - r.xLeft;
    if (r.yTop > b.yTop) dy = b.yTop - r.yTop;
    if (r.yBottom + dy < b.yBottom) dy = b.yBottom - r.yBottom;
    r = RECTL{r.xLeft + dx, r.yBottom + dy, r.xRight + dx, r.yTop + dy};
  }
  return r;
}

BOOL StartSystemTrack(WindowRec& rec, const TRACKINFO& ti) {
  QWindow* window = rec.widget->windowHandle();
  if (!window) return FALSE;
  ULONG edges = ti.fs & TF_MOVE;
  if (edges == TF_MOVE) {
    window->startSystemMove();
  } else if (edges) {
    bool wide = ti.ptlMinTrackSize.x != ti.ptlMaxTrackSize.x;
    bool tall = ti.ptlMinTrackSize.y != ti.ptlMaxTrackSize.y;
    Qt::Edges qtEdges;
    if ((edges & TF_LEFT) && wide) qtEdges |= Qt::LeftEdge;
    if ((edges & TF_RIGHT) && wide) qtEdges |= Qt::RightEdge;
    if ((edges & TF_TOP) && tall) qtEdges |= Qt::TopEdge;
    if ((edges & TF_BOTTOM) && tall) qtEdges |= Qt::BottomEdge;
    if (qtEdges) window->startSystemResize(qtEdges);
  }
  return FALSE;
}

void RunTrackAttempt(HWND hwnd) {
  WindowRec* rec = FindWindow(hwnd);
  if (!rec || !rec->widget) return;
  WindowExt& ext = Ext(*rec);
  ext.trackScheduled = false;
  if (ext.inTrack) return;
  QRect now = rec->widget->geometry();
  QRect before = ext.agreed;
  if (now.size() == before.size()) {
    ext.agreed = now;
    return;
  }
  USHORT fs = 0;
  if (now.left() != before.left()) fs |= TF_LEFT;
  if (now.right() != before.right()) fs |= TF_RIGHT;
  if (now.top() != before.top()) fs |= TF_TOP;
  if (now.bottom() != before.bottom()) fs |= TF_BOTTOM;
  int screenHeight = ScreenRect().height();
  track = TrackState{TrackMode::Attempt, hwnd,
                     RECTL{now.x(), screenHeight - (now.y() + now.height()), now.x() + now.width(), screenHeight - now.y()}};
  ext.inTrack = true;
  ext.reportAgreed = true;
  WinSendMsg(hwnd, WM_TRACKFRAME, MPFROMSHORT(fs), nullptr);
  track = TrackState{};
  rec = FindWindow(hwnd);
  if (!rec || !rec->widget) return;
  WindowExt& after = Ext(*rec);
  after.inTrack = false;
  after.reportAgreed = false;
  // What the frame set stands; a frame that set nothing keeps what the window manager made.
  after.agreed = rec->widget->geometry();
  QueryTrackLimits(hwnd);
}

MRESULT DefaultTrackInfo(HWND hwnd, USHORT fs, PTRACKINFO pti) {
  WindowRec* rec = FindWindow(hwnd);
  if (!rec || !pti) return MRFROMLONG(FALSE);
  *pti = TRACKINFO{};
  pti->cxBorder = WinQuerySysValue(HWND_DESKTOP, SV_CXSIZEBORDER);
  pti->cyBorder = WinQuerySysValue(HWND_DESKTOP, SV_CYSIZEBORDER);
  pti->cxGrid = pti->cyGrid = 1;
  pti->cxKeyboard = pti->cyKeyboard = 8;
  pti->rclTrack = ScreenRectOf(*rec);
  QRect s = ScreenRect();
  pti->rclBoundary = RECTL{0, 0, s.width(), s.height()};
  LONG cx = pti->rclTrack.xRight - pti->rclTrack.xLeft, cy = pti->rclTrack.yTop - pti->rclTrack.yBottom;
  if (Sizeable(*rec)) {
    pti->ptlMinTrackSize = POINTL{96, 48};
    pti->ptlMaxTrackSize = POINTL{0x7FFF, 0x7FFF};
  } else {
    pti->ptlMinTrackSize = pti->ptlMaxTrackSize = POINTL{cx, cy};
  }
  pti->fs = fs;
  return MRFROMLONG(TRUE);
}

MRESULT DefaultTrackFrame(HWND hwnd, USHORT fs) {
  TRACKINFO ti{};
  if (!WinSendMsg(hwnd, WM_QUERYTRACKINFO, MPFROMSHORT(fs), &ti)) return MRFROMLONG(FALSE);
  if (!WinTrackRect(HWND_DESKTOP, 0, &ti)) return MRFROMLONG(FALSE);
  WinSetWindowPos(hwnd, HWND_TOP, ti.rclTrack.xLeft, ti.rclTrack.yBottom, ti.rclTrack.xRight - ti.rclTrack.xLeft,
                  ti.rclTrack.yTop - ti.rclTrack.yBottom, SWP_MOVE | SWP_SIZE);
  return MRFROMLONG(TRUE);
}

}  // namespace

QWidget* CreateFrameWidget(WindowRec& rec, QWidget* parent, const ControlInit& init) {
  WindowExt& ext = Ext(rec);
  if (auto* cdata = static_cast<const FRAMECDATA*>(init.pCtlData)) {
    ext.frameFlags = cdata->flCreateFlags;
    ext.hmodResources = cdata->hmodResources;
  }
  if (parent) return new WindowWidget(rec.hwnd, parent, Qt::Widget);
  // A top-level frame with an owner stays in front of it, as dialogs do.
  QWidget* owner = nullptr;
  if (WindowRec* ownerRec = FindWindow(rec.owner)) owner = ownerRec->widget ? ownerRec->widget->window() : nullptr;
  ULONG fcf = ext.frameFlags;
  // A window of its own without FCF_TASKLIST is a tool window: decorated, but kept out of
  // the task bar. Dialogs are not concerned.
  bool dialogBorder = (fcf & FCF_DLGBORDER) || (rec.style & FS_DLGBORDER);
  Qt::WindowFlags flags = (owner ? Qt::Dialog : (fcf & FCF_TASKLIST) || dialogBorder ? Qt::Window : Qt::Tool) |
                          Qt::CustomizeWindowHint;
  if (fcf & FCF_TITLEBAR) flags |= Qt::WindowTitleHint;
  if (fcf & FCF_SYSMENU) flags |= Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint;
  if (fcf & FCF_MINBUTTON) flags |= Qt::WindowMinimizeButtonHint;
  if (fcf & FCF_MAXBUTTON) flags |= Qt::WindowMaximizeButtonHint;
  bool bordered = (fcf & (FCF_TITLEBAR | FCF_SIZEBORDER | FCF_DLGBORDER | FCF_BORDER)) ||
                  (rec.style & (FS_DLGBORDER | FS_BORDER | FS_SIZEBORDER));
  if (!bordered) flags |= Qt::FramelessWindowHint;
  auto* widget = new WindowWidget(rec.hwnd, owner, flags);
  widget->setWindowTitle(QString::fromStdString(rec.text));
  rec.onTextChanged = [](WindowRec& r) {
    if (r.widget && r.widget->isWindow()) r.widget->setWindowTitle(QString::fromStdString(r.text));
  };
  return widget;
}

// The action bar of a frame; pCtlData is the MENUDEF.
QWidget* CreateMenuWidget(WindowRec& rec, QWidget* parent, const ControlInit& init) {
  if (!parent) return nullptr;
  auto* bar = new QMenuBar(parent);
  bar->setNativeMenuBar(false);
  AddMenuItems(bar, static_cast<const MENUDEF*>(init.pCtlData), rec.hwnd);
  return bar;
}

int MenuBarHeight(WindowRec& frame, int width) {
  HWND menu = WinWindowFromID(frame.hwnd, FID_MENU);
  WindowRec* rec = FindWindow(menu);
  auto* bar = rec ? qobject_cast<QMenuBar*>(rec->widget) : nullptr;
  if (!bar) return 0;
  int h = width > 0 ? bar->heightForWidth(width) : -1;
  return h > 0 ? h : bar->sizeHint().height();
}

void FormatFrame(WindowRec& rec) {
  QWidget* widget = rec.widget;
  if (!widget) return;
  int width = widget->width(), height = widget->height();
  int menuHeight = 0;
  if (WindowRec* menu = FindWindow(WinWindowFromID(rec.hwnd, FID_MENU))) {
    menuHeight = MenuBarHeight(rec, width);
    if (menu->widget) menu->widget->setGeometry(0, 0, width, menuHeight);
  }
  if (WindowRec* client = FindWindow(WinWindowFromID(rec.hwnd, FID_CLIENT))) {
    QRect r(0, menuHeight, width, std::max(0, height - menuHeight));
    if (client->widget && client->widget->geometry() != r) SetQtGeometry(*client, r);
  }
}

bool LoadIconResource(HMODULE hmod, ULONG id, QIcon* icon) {
  const RESOURCE* res = WinFindResource(hmod, RT_POINTER, id);
  if (!res || !res->data) return false;
  auto* def = static_cast<const POINTERDEF*>(res->data);
  for (ULONG i = 0; i < def->cImages; ++i) {
    QImage image(def->aImages[i].apszXpm);
    if (!image.isNull()) icon->addPixmap(QPixmap::fromImage(image));
  }
  return !icon->isNull();
}

void QueryTrackLimits(HWND hwnd) {
  WindowRec* rec = FindWindow(hwnd);
  if (!rec || !rec->widget || !rec->widget->isWindow()) return;
  if (Ext(*rec).inTrack) return;
  TrackState saved = track;
  track = TrackState{TrackMode::Query, hwnd, {}};
  Ext(*rec).inTrack = true;
  WinSendMsg(hwnd, WM_TRACKFRAME, MPFROMSHORT(TF_RIGHT | TF_BOTTOM), nullptr);
  if ((rec = FindWindow(hwnd))) Ext(*rec).inTrack = false;
  track = saved;
}

void ScheduleTrackAttempt(HWND hwnd) {
  WindowRec* rec = FindWindow(hwnd);
  if (!rec || !rec->widget) return;
  WindowExt& ext = Ext(*rec);
  if (ext.trackScheduled) return;
  ext.trackScheduled = true;
  // Later, so that the window manager's configure events of one change have all arrived.
  QTimer::singleShot(0, rec->widget, [hwnd] { RunTrackAttempt(hwnd); });
}

MRESULT FrameWndProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) {
  switch (msg) {
    case WM_COMMAND:
    case WM_CONTROL:
    case WM_HELP: {
      HWND client = WinWindowFromID(hwnd, FID_CLIENT);
      return client ? WinSendMsg(client, msg, mp1, mp2) : nullptr;
    }
    case WM_CLOSE: {
      HWND client = WinWindowFromID(hwnd, FID_CLIENT);
      if (client) return WinSendMsg(client, WM_CLOSE, mp1, mp2);
      return WinDefWindowProc(hwnd, msg, mp1, mp2);
    }
    case WM_SYSCOMMAND:
      switch (SHORT1FROMMP(mp1)) {
        case SC_CLOSE:
          WinPostMsg(hwnd, WM_CLOSE, nullptr, nullptr);
          break;
        case SC_MINIMIZE:
          WinSetWindowPos(hwnd, 0, 0, 0, 0, 0, SWP_MINIMIZE);
          break;
        case SC_MAXIMIZE:
          WinSetWindowPos(hwnd, 0, 0, 0, 0, 0, SWP_MAXIMIZE);
          break;
        case SC_RESTORE:
          WinSetWindowPos(hwnd, 0, 0, 0, 0, 0, SWP_RESTORE);
          break;
      }
      return nullptr;
    case WM_TRACKFRAME:
      return DefaultTrackFrame(hwnd, SHORT1FROMMP(mp1));
    case WM_QUERYTRACKINFO:
      return DefaultTrackInfo(hwnd, SHORT1FROMMP(mp1), static_cast<PTRACKINFO>(mp2));
    default:
      return WinDefWindowProc(hwnd, msg, mp1, mp2);
  }
}

}  // namespace pm

using namespace pm;

HWND WinCreateStdWindow(HWND hwndParent, ULONG flStyle, PULONG pflCreateFlags, PCSZ pszClientClass, PCSZ pszTitle,
                        ULONG flClientStyle, HMODULE hmod, ULONG idResources, PHWND phwndClient) {
  if (phwndClient) *phwndClient = 0;
  if (!IsUiThread()) return 0;
  ULONG fcf = pflCreateFlags ? *pflCreateFlags : 0;
  const RESOURCE* menu = nullptr;
  QIcon icon;
  if (fcf & FCF_MENU) {
    menu = WinFindResource(hmod, RT_MENU, idResources);
    if (!menu) {
      SetLastError(PMERR_RESOURCE_NOT_FOUND);
      return 0;
    }
  }
  if ((fcf & FCF_ICON) && !LoadIconResource(hmod, idResources, &icon)) {
    SetLastError(PMERR_RESOURCE_NOT_FOUND);
    return 0;
  }
  FRAMECDATA cdata{sizeof(FRAMECDATA), fcf, static_cast<USHORT>(hmod), static_cast<USHORT>(idResources)};
  HWND frame = WinCreateWindow(hwndParent, WC_FRAME, pszTitle, flStyle & ~WS_VISIBLE, 0, 0, 0, 0, 0, HWND_TOP,
                               idResources, &cdata, nullptr);
  if (!frame) return 0;
  WindowRec* rec = FindWindow(frame);
  if (rec && rec->widget && !icon.isNull()) rec->widget->setWindowIcon(icon);
  if (menu && !WinCreateWindow(frame, WC_MENU, nullptr, WS_VISIBLE, 0, 0, 0, 0, frame, HWND_TOP, FID_MENU,
                               const_cast<void*>(menu->data), nullptr)) {
    WinDestroyWindow(frame);
    return 0;
  }
  if (fcf & FCF_SHELLPOSITION) {
    SWP swp;
    WinQueryTaskSizePos(0, 0, &swp);
    WinSetWindowPos(frame, HWND_TOP, swp.x, swp.y, swp.cx, swp.cy, SWP_MOVE | SWP_SIZE);
  }
  if (pszClientClass && *pszClientClass) {
    // The client is shown with its frame, whatever style the program gave it.
    HWND client = WinCreateWindow(frame, pszClientClass, nullptr, flClientStyle | WS_VISIBLE, 0, 0, 0, 0, frame,
                                  HWND_BOTTOM, FID_CLIENT, nullptr, nullptr);
    if (!client) {
      WinDestroyWindow(frame);
      return 0;
    }
    if ((rec = FindWindow(frame))) FormatFrame(*rec);
    if (phwndClient) *phwndClient = client;
  }
  if (flStyle & WS_VISIBLE) WinShowWindow(frame, TRUE);
  return frame;
}

BOOL WinCalcFrameRect(HWND hwndFrame, PRECTL prcl, BOOL fClient) {
  WindowRec* rec = FindWindow(hwndFrame);
  if (!rec || !prcl || !IsUiThread()) {
    SetLastError(PMERR_INVALID_HWND);
    return FALSE;
  }
  int menuHeight = MenuBarHeight(*rec, prcl->xRight - prcl->xLeft);
  if (fClient) {
    prcl->yTop = std::max(prcl->yBottom, prcl->yTop - menuHeight);
  } else {
    prcl->yTop += menuHeight;
  }
  return prcl->xRight > prcl->xLeft && prcl->yTop > prcl->yBottom;
}

BOOL WinTrackRect(HWND, HPS, PTRACKINFO pti) {
  if (!pti || !IsUiThread()) return FALSE;
  HWND frame = track.mode != TrackMode::None ? track.hwnd : FrameAtRect(pti->rclTrack);
  WindowRec* rec = FindWindow(frame);
  if (!rec || !rec->widget || !rec->widget->isWindow()) return FALSE;
  ApplyTrackLimits(*rec, *pti);
  switch (track.mode) {
    case TrackMode::Query:
      return FALSE;
    case TrackMode::Attempt:
      pti->rclTrack = TrackedRect(*pti);
      return TRUE;
    default:
      return StartSystemTrack(*rec, *pti);
  }
}
