// Dialogs: building a dialog from its template (dialog units of the dialog's font,
// origin at the lower left), modal processing and dismissal, the default dialog
// procedure with keyboard navigation between the controls, and the dialog item services.
#include <QAbstractButton>
#include <QApplication>
#include <QEventLoop>
#include <QFont>
#include <QFontMetrics>
#include <QMenuBar>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/pmwnd.h"

namespace pm {
namespace {

// Average character width and height of a font, as dialog units measure them.
void FontUnits(const QFont& font, int* cxChar, int* cyChar) {
  // Widths are averaged over both alphabets and heights use the whole line height. The floor of 1
  // on each keeps WinMapDlgPoints from dividing by zero.
  QFontMetrics fm(font);
  // The divisor 52.0 below is the number of letters in this string, so the two must change
  // together.
  static const QString letters = QStringLiteral("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ");
  *cxChar = std::max(1, static_cast<int>(std::lround(fm.horizontalAdvance(letters) / 52.0)));
  *cyChar = std::max(1, fm.height());
}

// Multiplies before dividing and rounds halves away from zero: 10 units at a character width of 6
// with 4 units per character give 15 pixels, and 5 units give 7.5, so 8.
LONG UnitsToPixels(LONG units, int charSize, int unitsPerChar) {
  return static_cast<LONG>(std::lround(static_cast<double>(units) * charSize / unitsPerChar));
}

// The primary style is a number held in the masked bits, so it is compared as a whole and not
// tested as a flag.
bool IsPushButton(WindowRec& rec) {
  return rec.className == WC_BUTTON && (rec.style & BS_PRIMARYSTYLES) == BS_PUSHBUTTON;
}

bool IsAutoRadio(WindowRec& rec) {
  return rec.className == WC_BUTTON && (rec.style & BS_PRIMARYSTYLES) == BS_AUTORADIOBUTTON;
}

// Visibility comes from the style bit and not from the widget, because LoadDialog picks the first
// focus while the dialog is still hidden.
bool CanTakeFocus(HWND hwnd) {
  WindowRec* rec = FindWindow(hwnd);
  if (!rec || !rec->widget || !(rec->style & WS_VISIBLE) || !rec->widget->isEnabled()) return false;
  return rec->widget->focusPolicy() != Qt::NoFocus;
}

// True if at least one of the given bits is set; a window without a record has none.
bool HasStyle(HWND hwnd, ULONG style) {
  WindowRec* rec = FindWindow(hwnd);
  return rec && (rec->style & style);
}

// The control of the dialog that holds the focus (the focus may sit in a part of it).
int FocusIndex(HWND hwndDlg, const std::vector<HWND>& controls) {
  // Climbs from the focus window through its parents until one of them is in the list. The result
  // is -1 when the focus lies outside the dialog's controls.
  for (HWND h = WinQueryFocus(HWND_DESKTOP); h; h = WinQueryWindow(h, QW_PARENT)) {
    if (h == HWND_DESKTOP) break;
    for (size_t i = 0; i < controls.size(); ++i) {
      if (controls[i] == h) return static_cast<int>(i);
    }
  }
  return -1;
}

// The group of control i: from the control with WS_GROUP at or before it up to the next one.
void GroupRange(const std::vector<HWND>& controls, int i, int* first, int* end) {
  // With WS_GROUP on controls 0 and 3 of five, i = 1 gives the range 0 to 3 and i = 4 gives 3 to
  // 5, the end being excluded. Controls before the first WS_GROUP form a group that starts at 0.
  int n = static_cast<int>(controls.size());
  int start = i;
  while (start > 0 && !HasStyle(controls[start], WS_GROUP)) --start;
  int stop = start + 1;
  while (stop < n && !HasStyle(controls[stop], WS_GROUP)) ++stop;
  *first = start;
  *end = stop;
}

// In a group of radio buttons the focus goes to the one that is checked.
HWND CheckedRadioOfGroup(const std::vector<HWND>& controls, int i) {
  int first, end;
  GroupRange(controls, i, &first, &end);
  for (int k = first; k < end; ++k) {
    WindowRec* rec = FindWindow(controls[k]);
    if (rec && IsAutoRadio(*rec) && CanTakeFocus(controls[k]) &&
        SHORT1FROMMR(WinSendMsg(controls[k], BM_QUERYCHECK, nullptr, nullptr))) {
      return controls[k];
    }
  }
  // With no focusable checked radio button in the group, the control that was asked for takes the
  // focus itself.
  return controls[i];
}

// Looks for the next focusable WS_TABSTOP control, wrapping around the ends. An empty list or one
// without such a control gives 0.
HWND NextTabStop(const std::vector<HWND>& controls, int from, bool backwards) {
  int n = static_cast<int>(controls.size());
  for (int step = 1; step <= n; ++step) {
    // Without a current control the search starts at the first one, or at the last when going
    // backwards. The second modulo is needed because C++ remainders can be negative: of four
    // controls, going back from 0 gives (-1 % 4 + 4) % 4 = 3. Step n comes back to the start, so a
    // lone tab stop finds itself.
    int i = from < 0 ? (backwards ? n - step : step - 1) : ((from + (backwards ? -step : step)) % n + n) % n;
    if (HasStyle(controls[i], WS_TABSTOP) && CanTakeFocus(controls[i])) {
      WindowRec* rec = FindWindow(controls[i]);
      return rec && IsAutoRadio(*rec) ? CheckedRadioOfGroup(controls, i) : controls[i];
    }
  }
  return 0;
}

// Wraps within the group: in the group 3 to 6, going forwards from 5 gives 3 + (2 + 1) % 3 = 3.
// The loop stops short of n steps, so the starting control is not returned and a group of one
// gives 0.
HWND NextInGroup(const std::vector<HWND>& controls, int from, bool backwards) {
  int first, end;
  GroupRange(controls, from, &first, &end);
  int n = end - first;
  for (int step = 1; step < n; ++step) {
    int i = first + ((from - first + (backwards ? -step : step)) % n + n) % n;
    if (CanTakeFocus(controls[i])) return controls[i];
  }
  return 0;
}

// The first default button in list order that can take the focus wins; a disabled or hidden one is
// passed over, so Enter cannot press it.
HWND DefaultPushButton(const std::vector<HWND>& controls) {
  for (HWND h : controls) {
    WindowRec* rec = FindWindow(h);
    if (rec && IsPushButton(*rec) && (rec->style & BS_DEFAULT) && CanTakeFocus(h)) return h;
  }
  return 0;
}

// Focus that the keyboard moved shows its mark: Qt's styles draw the focus frame only
// for focus moved by Tab (or once the window was told that the keyboard moves it).
void SetKeyboardFocus(HWND hwnd, bool backwards) {
  WindowRec* rec = FindWindow(hwnd);
  if (!rec || !rec->widget) return;
  QWidget* top = rec->widget->window();
  if (top->isVisible() && !top->isActiveWindow()) top->activateWindow();
  top->setAttribute(Qt::WA_KeyboardFocusChange);
  rec->widget->setFocus(backwards ? Qt::BacktabFocusReason : Qt::TabFocusReason);
  // Setting the focus on a widget that already has it changes nothing in Qt, so the repaint is
  // requested here to bring out the focus frame.
  rec->widget->update();
}


// The template's focus item comes first, with its id cut to 16 bits just as LoadDialog cuts the
// ids when creating the controls. If no child has that id, the first tab stop is used, which may
// be 0.
HWND FirstFocus(HWND hwndDlg, const DLGTEMPLATEDEF* tmpl) {
  if (tmpl->idFocus) {
    HWND h = WinWindowFromID(hwndDlg, static_cast<ULONG>(tmpl->idFocus) & 0xFFFF);
    if (h) return h;
  }
  return NextTabStop(ChildWindows(hwndDlg), -1, false);
}

// Builds the frame from template item 0 and the controls from the rest, lets the procedure
// initialize them, then shows the dialog if asked. The result is 0 if loading fails or the
// procedure destroys the dialog.
HWND LoadDialog(HWND hwndParent, HWND hwndOwner, PFNWP pfnDlgProc, HMODULE hmod, ULONG idDlg, PVOID pCreateParams,
                bool show) {
  if (!IsUiThread()) return 0;
  const RESOURCE* res = WinFindResource(hmod, RT_DIALOG, idDlg);
  auto* tmpl = res ? static_cast<const DLGTEMPLATEDEF*>(res->data) : nullptr;
  if (!tmpl || tmpl->cItems == 0 || !tmpl->aItems) {
    SetLastError(PMERR_RESOURCE_NOT_FOUND);
    return 0;
  }
  const DLGITEMDEF& dlg = tmpl->aItems[0];
  QFont font = FontFromPresParams(dlg.pPresParams, QApplication::font());
  int cxChar, cyChar;
  FontUnits(font, &cxChar, &cyChar);
  // Both edges are converted, so that neighbouring items stay neighbours in pixels.
  auto px = [&](LONG u) { return UnitsToPixels(u, cxChar, 4); };
  auto py = [&](LONG u) { return UnitsToPixels(u, cyChar, 8); };

  // At a character width of 6, an item at x = 1 with width 1 runs from 1.5, rounded to 2, up to 3,
  // so it is 1 pixel wide. Converting the width alone would give 2 and overlap a neighbour that
  // starts at unit 2.
  LONG x = px(dlg.x), y = py(dlg.y);
  LONG cx = px(dlg.x + dlg.cx) - x, cy = py(dlg.y + dlg.cy) - y;
  if (hwndParent == HWND_DESKTOP && !(dlg.flStyle & FS_SCREENALIGN)) {
    // A dialog on the desktop is placed relative to its owner.
    if (WindowRec* owner = FindWindow(hwndOwner)) {
      if (owner->widget) {
        POINTL o = ScreenOrigin(*owner);
        x += o.x;
        y += o.y;
      }
    }
  }
  if (hwndParent == HWND_DESKTOP) {
    // On the screen, with room for the window manager's title bar above it.
    QRect screen = ScreenRect();
    LONG top = screen.height() - WinQuerySysValue(HWND_DESKTOP, SV_CYTITLEBAR);
    // The lower bound is applied last, so a dialog larger than the screen starts at 0 instead of a
    // negative position. As y counts from the bottom, a dialog that is too tall runs over at its
    // upper edge.
    x = std::max<LONG>(0, std::min<LONG>(x, screen.width() - cx));
    y = std::max<LONG>(0, std::min<LONG>(y, top - cy));
  }
  FRAMECDATA cdata{sizeof(FRAMECDATA), dlg.flCreateFlags, static_cast<USHORT>(hmod), static_cast<USHORT>(idDlg)};
  // WS_VISIBLE is held back so that the frame does not appear before its controls exist and
  // WM_INITDLG has been handled; the template's own flag is checked again further down.
  HWND hwndDlg = WinCreateWindow(hwndParent, WC_FRAME, dlg.pszText, dlg.flStyle & ~WS_VISIBLE, x, y, cx, cy, hwndOwner,
                                 HWND_TOP, static_cast<ULONG>(dlg.id) & 0xFFFF, &cdata, nullptr);
  WindowRec* rec = FindWindow(hwndDlg);
  if (!rec) return 0;
  // Set after the frame is created, so the dialog procedure does not see the messages of that
  // creation.
  rec->proc = pfnDlgProc ? pfnDlgProc : WinDefDlgProc;
  WindowExt& ext = Ext(*rec);
  ext.isDialog = true;
  // Kept so that WinMapDlgPoints converts with the same units the dialog was laid out in.
  ext.cxChar = cxChar;
  ext.cyChar = cyChar;
  if (rec->widget && dlg.pPresParams) rec->widget->setFont(font);

  for (ULONG i = 1; i < tmpl->cItems; ++i) {
    const DLGITEMDEF& item = tmpl->aItems[i];
    LONG ix = px(item.x), iy = py(item.y);
    // The dialog is both parent and owner: ControlDefProc sends unused WM_CHAR messages to the
    // owner, which is how keys get from a control to DialogKey.
    HWND control = WinCreateWindow(hwndDlg, item.pszClass, item.pszText, item.flStyle, ix, iy, px(item.x + item.cx) - ix,
                                   py(item.y + item.cy) - iy, hwndDlg, HWND_BOTTOM, static_cast<ULONG>(item.id) & 0xFFFF,
                                   item.pCtlData, const_cast<DLGPRESPARAM*>(item.pPresParams));
    // One control that cannot be created fails the whole dialog; destroying the frame avoids
    // leaving a partial one behind.
    if (!control) {
      WinDestroyWindow(hwndDlg);
      return 0;
    }
  }

  HWND focus = FirstFocus(hwndDlg, tmpl);
  // A nonzero answer means the procedure has set the focus itself, so the proposed control is then
  // dropped.
  MRESULT focusChanged = WinSendMsg(hwndDlg, WM_INITDLG, MPFROMHWND(focus), pCreateParams);
  if (!(rec = FindWindow(hwndDlg))) return 0;  // the procedure destroyed its dialog
  Ext(*rec).pendingFocus = focusChanged ? 0 : focus;
  // The procedure may already have dismissed the dialog during WM_INITDLG, in which case it stays
  // hidden.
  if (show && (dlg.flStyle & WS_VISIBLE) && !Ext(*rec).dismissed) {
    ShowWindowRec(*rec, true);
    if (rec->widget && rec->widget->isWindow()) WinSetActiveWindow(HWND_DESKTOP, hwndDlg);
  }
  if (HWND pending = Ext(*rec).pendingFocus) {
    WinSetFocus(HWND_DESKTOP, pending);
    Ext(*rec).pendingFocus = 0;
  }
  return hwndDlg;
}

}  // namespace

// Climbs from the window towards the desktop and stops at the first menu bar found. If that bar
// has no usable entry the answer is false, without trying the windows further up.
bool OpenMenuBar(HWND hwnd) {
  for (HWND h = hwnd; h && h != HWND_DESKTOP; h = WinQueryWindow(h, QW_PARENT)) {
    WindowRec* rec = FindWindow(WinWindowFromID(h, FID_MENU));
    auto* bar = rec ? qobject_cast<QMenuBar*>(rec->widget) : nullptr;
    if (!bar) continue;
    for (QAction* action : bar->actions()) {
      if (action->isVisible() && action->isEnabled() && !action->isSeparator()) {
        bar->setActiveAction(action);
        return true;
      }
    }
    return false;
  }
  return false;
}

// Walks the list up to the entry with id 0. A null list returns the fallback unchanged, and where
// several font entries exist the later ones override the earlier.
QFont FontFromPresParams(const DLGPRESPARAM* presParams, const QFont& fallback) {
  QFont font(fallback);
  for (const DLGPRESPARAM* p = presParams; p && p->id; ++p) {
    if (p->id != PP_FONTNAMESIZE || !p->pszValue) continue;
    // "8.Helv": point size, a dot, the face name.
    const char* dot = strchr(p->pszValue, '.');
    // atoi stops at the dot, so "8.Helv" gives 8. Text without a leading number gives 0 and keeps
    // the fallback's size.
    int points = atoi(p->pszValue);
    if (points > 0) font.setPointSize(points);
    // A face that matches none of the names below keeps the fallback's family, while the point
    // size still applies.
    QString face = QString::fromUtf8(dot ? dot + 1 : "");
    if (face == QLatin1String("Helv") || face == QLatin1String("Helvetica")) {
      font.setFamily(QStringLiteral("Helvetica"));
      font.setStyleHint(QFont::SansSerif);
    } else if (face == QLatin1String("Tms Rmn") || face == QLatin1String("Times New Roman")) {
      font.setFamily(QStringLiteral("Times"));
      font.setStyleHint(QFont::Serif);
    } else if (face.startsWith(QLatin1String("Courier")) || face == QLatin1String("System Monospaced")) {
      font.setFamily(QStringLiteral("Courier"));
      font.setStyleHint(QFont::Monospace);
    }
  }
  return font;
}

// Goes through Qt's click, so checking and signals happen as for a mouse click, and a disabled
// button does nothing.
void ClickButton(HWND hwndButton) {
  WindowRec* rec = FindWindow(hwndButton);
  if (auto* button = rec ? qobject_cast<QAbstractButton*>(rec->widget) : nullptr) button->click();
}

// Returns true when the key is used up. Key releases and plain characters are left to the caller.
bool DialogKey(HWND hwndDlg, USHORT fs, USHORT, USHORT vk) {
  if ((fs & KC_KEYUP) || !(fs & KC_VIRTUALKEY)) return false;
  std::vector<HWND> controls = ChildWindows(hwndDlg);
  int focus = FocusIndex(hwndDlg, controls);
  HWND target = 0;
  switch (vk) {
    case VK_TAB:
    case VK_BACKTAB:
      // Shift with VK_TAB counts as backwards too, so both forms of the back-tab key work.
      target = NextTabStop(controls, focus, vk == VK_BACKTAB || (fs & KC_SHIFT));
      break;
    case VK_LEFT:
    case VK_UP:
    case VK_RIGHT:
    case VK_DOWN:
      if (focus < 0) return false;
      target = NextInGroup(controls, focus, vk == VK_LEFT || vk == VK_UP);
      if (target) {
        WindowRec* rec = FindWindow(target);
        // Arrow keys select as they move: the radio button reached is also checked. Other controls
        // just receive the focus.
        if (rec && IsAutoRadio(*rec)) ClickButton(target);
      }
      break;
    case VK_NEWLINE:
    case VK_ENTER: {
      WindowRec* rec = focus >= 0 ? FindWindow(controls[focus]) : nullptr;
      // A focused push button takes Enter ahead of the default one. The key counts as used even if
      // there is no button to press.
      HWND button = rec && IsPushButton(*rec) ? controls[focus] : DefaultPushButton(controls);
      if (button) ClickButton(button);
      return true;
    }
    case VK_ESC:
      // Posted and not sent, so the key is finished before the dialog's procedure handles the
      // command and possibly dismisses the dialog.
      WinPostMsg(hwndDlg, WM_COMMAND, MPFROMSHORT(DID_CANCEL), MPFROM2SHORT(CMDSRC_OTHER, FALSE));
      return true;
    case VK_F10:
      return !(fs & (KC_SHIFT | KC_CTRL | KC_ALT)) && OpenMenuBar(hwndDlg);
    default:
      return false;
  }
  if (target) SetKeyboardFocus(target, vk == VK_BACKTAB || vk == VK_LEFT || vk == VK_UP || (fs & KC_SHIFT));
  return true;
}

}  // namespace pm

using namespace pm;

HWND WinLoadDlg(HWND hwndParent, HWND hwndOwner, PFNWP pfnDlgProc, HMODULE hmod, ULONG idDlg, PVOID pCreateParams) {
  return LoadDialog(hwndParent, hwndOwner, pfnDlgProc, hmod, idDlg, pCreateParams, true);
}

// Runs the dialog until it is dismissed and returns the result stored by WinDismissDlg. DID_ERROR
// stands for a window that is not a dialog, a call off the UI thread, or an end without dismissal.
ULONG WinProcessDlg(HWND hwndDlg) {
  WindowRec* rec = FindWindow(hwndDlg);
  if (!rec || !IsUiThread() || !Ext(*rec).isDialog) return DID_ERROR;
  QWidget* widget = rec->widget;
  if (widget && widget->isWindow() && widget->windowModality() == Qt::NonModal) {
    // Modal to the owner's window: the owner takes no input, other windows go on.
    bool visible = widget->isVisible();
    // Qt ignores a change of modality on a visible window, so the window is hidden for the change
    // and shown again.
    if (visible) widget->hide();
    // Window modality blocks the parent's window, so it needs one; without a parent the dialog
    // blocks the whole application.
    widget->setWindowModality(widget->parentWidget() ? Qt::WindowModal : Qt::ApplicationModal);
    if (visible) widget->show();
  }
  // A dialog dismissed before this call is neither shown nor run; its stored result is returned
  // directly.
  if (!Ext(*rec).dismissed) {
    if (!(rec->style & WS_VISIBLE) || (widget && !widget->isVisible())) {
      ShowWindowRec(*rec, true);
      WinSetActiveWindow(HWND_DESKTOP, hwndDlg);
    }
    if (HWND pending = Ext(*rec).pendingFocus) {
      WinSetFocus(HWND_DESKTOP, pending);
      Ext(*rec).pendingFocus = 0;
    }
  }
  {
    QEventLoop loop;
    // A quit ends the dialog undismissed, with DID_ERROR, so the program can end.
    ModalLoopScope modal([&loop] { loop.quit(); });
    // WinDismissDlg reaches the running loop through this pointer.
    Ext(*rec).modalLoop = &loop;
    // Messages already waiting are handled before the loop starts. They may dismiss or destroy the
    // dialog, and a quit() before exec() has no effect, so the condition below is tested before
    // the first exec().
    ServeSentMessages();
    DispatchPostedMessages();
    // The record is looked up again each time round because handlers may have destroyed the
    // window. An exec() that returns while the dialog is still open is simply started again.
    while ((rec = FindWindow(hwndDlg)) && !Ext(*rec).dismissed && WindowSystemUp() && !modal.QuitRequested())
      loop.exec();
    // The loop is a local object, so the pointer must be cleared before the block ends, or a later
    // WinDismissDlg would call into a dead loop.
    if (rec) Ext(*rec).modalLoop = nullptr;
  }
  return rec && Ext(*rec).dismissed ? Ext(*rec).dlgResult : DID_ERROR;
}

ULONG WinDlgBox(HWND hwndParent, HWND hwndOwner, PFNWP pfnDlgProc, HMODULE hmod, ULONG idDlg, PVOID pCreateParams) {
  // Loaded without showing, so that WinProcessDlg can set the modality before the window first
  // appears.
  HWND hwndDlg = LoadDialog(hwndParent, hwndOwner, pfnDlgProc, hmod, idDlg, pCreateParams, false);
  if (!hwndDlg) return DID_ERROR;
  ULONG result = WinProcessDlg(hwndDlg);
  WinDestroyWindow(hwndDlg);
  return result;
}

// Stores the result, hides the dialog and ends its modal loop if one runs. The window is not
// destroyed: WinDlgBox does that itself, while callers of WinLoadDlg have to do it.
BOOL WinDismissDlg(HWND hwndDlg, ULONG usResult) {
  WindowRec* rec = FindWindow(hwndDlg);
  if (!rec || !IsUiThread()) return FALSE;
  WindowExt& ext = Ext(*rec);
  ext.dismissed = true;
  ext.dlgResult = usResult;
  ShowWindowRec(*rec, false);
  if (ext.modalLoop) ext.modalLoop->quit();
  return TRUE;
}

MRESULT WinDefDlgProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) {
  switch (msg) {
    case WM_INITDLG:
      // FALSE tells LoadDialog that its choice of the first focus stands.
      return MRFROMLONG(FALSE);
    case WM_COMMAND:
      // A command that reaches the default procedure ends the dialog with its id.
      WinDismissDlg(hwnd, SHORT1FROMMP(mp1));
      return nullptr;
    case WM_CLOSE:
      // Closing becomes the same cancel command that Esc posts, so a dialog procedure can treat
      // both in one place.
      WinPostMsg(hwnd, WM_COMMAND, MPFROMSHORT(DID_CANCEL), MPFROM2SHORT(CMDSRC_OTHER, FALSE));
      return nullptr;
    case WM_CHAR:
      return MRFROMLONG(DialogKey(hwnd, SHORT1FROMMP(mp1), SHORT1FROMMP(mp2), SHORT2FROMMP(mp2)) ? TRUE : FALSE);
    default:
      return FrameWndProc(hwnd, msg, mp1, mp2);
  }
}

BOOL WinSetDlgItemText(HWND hwndDlg, ULONG idItem, PCSZ pszText) {
  return WinSetWindowText(WinWindowFromID(hwndDlg, idItem), pszText);
}

ULONG WinQueryDlgItemText(HWND hwndDlg, ULONG idItem, LONG cchBufferMax, PSZ pchBuffer) {
  // Emptied first, so the caller gets an empty string even when the item does not exist.
  if (pchBuffer && cchBufferMax > 0) pchBuffer[0] = 0;
  HWND item = WinWindowFromID(hwndDlg, idItem);
  if (!item) return 0;
  return static_cast<ULONG>(WinQueryWindowText(item, cchBufferMax, pchBuffer));
}

MRESULT WinSendDlgItemMsg(HWND hwndDlg, ULONG idItem, ULONG msg, MPARAM mp1, MPARAM mp2) {
  HWND item = WinWindowFromID(hwndDlg, idItem);
  return item ? WinSendMsg(item, msg, mp1, mp2) : nullptr;
}

// Converts the points in place, from dialog units to pixels when fCalcWindowCoords is set and from
// pixels to dialog units otherwise.
BOOL WinMapDlgPoints(HWND hwndDlg, PPOINTL prgwptl, ULONG cwpt, BOOL fCalcWindowCoords) {
  WindowRec* rec = FindWindow(hwndDlg);
  if (!rec || !prgwptl || !IsUiThread()) return FALSE;
  WindowExt& ext = Ext(*rec);
  int cxChar = ext.cxChar, cyChar = ext.cyChar;
  // Windows not built by LoadDialog may have no stored units; theirs are measured from the
  // widget's font, or the application's when there is no widget.
  if (!cxChar || !cyChar) FontUnits(rec->widget ? rec->widget->font() : QApplication::font(), &cxChar, &cyChar);
  for (ULONG i = 0; i < cwpt; ++i) {
    if (fCalcWindowCoords) {
      prgwptl[i].x = UnitsToPixels(prgwptl[i].x, cxChar, 4);
      prgwptl[i].y = UnitsToPixels(prgwptl[i].y, cyChar, 8);
    } else {
      // The inverse of UnitsToPixels: at a character width of 6, 15 pixels give 15 * 4 / 6 = 10
      // units. Both directions round, so a round trip may not restore the exact value.
      prgwptl[i].x = static_cast<LONG>(std::lround(prgwptl[i].x * 4.0 / cxChar));
      prgwptl[i].y = static_cast<LONG>(std::lround(prgwptl[i].y * 8.0 / cyChar));
    }
  }
  return TRUE;
}
