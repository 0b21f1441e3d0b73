// Inside the layer only: the Qt widgets behind windows, the standard control classes,
// coordinates (the program's origin is the lower left, Qt's the upper left) and the
// state that frames and dialogs keep.
#pragma once

#include <QImage>
#include <QRect>
#include <QWidget>

#include <map>

#include "platform/pmint.h"
#include "platform/pmres.h"

class QButtonGroup;
class QEventLoop;

namespace pm {

// The widget of a frame, a dialog, or a window of a registered class: a plain widget
// whose painting, mouse clicks and closing become window messages (platform/input.cpp).
class WindowWidget : public QWidget {
 public:
  WindowWidget(HWND hwnd, QWidget* parent, Qt::WindowFlags flags);
  HWND hwnd() const { return hwnd_; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void moveEvent(QMoveEvent* event) override;

 private:
  HWND hwnd_;
};

struct ControlClass;

// What the window layer keeps for a window with a widget.
struct WindowExt {
  const ControlClass* control = nullptr;  // the standard class, or none
  ULONG frameFlags = 0;                   // FCF_* of a frame or dialog
  HMODULE hmodResources = 0;
  int anchorHeight = 0;  // the height for which the children were last placed
  // How far the widget reaches beyond the rectangle the program knows (a border drawn
  // around an entry field).
  QMargins outset;

  // Dialogs.
  bool isDialog = false;
  bool dismissed = false;
  ULONG dlgResult = DID_ERROR;
  QEventLoop* modalLoop = nullptr;
  HWND pendingFocus = 0;  // where the focus goes once the dialog is shown
  int cxChar = 0, cyChar = 0;                     // dialog units: x = cxChar/4, y = cyChar/8
  std::map<HWND, QButtonGroup*> radioGroups;      // exclusive sets, by their WS_GROUP control

  // Top-level frames: the rectangle (Qt, global) the program last set or accepted,
  // and the state of tracking (platform/frame.cpp).
  QRect agreed;
  int settingGeometry = 0;  // >0 while the layer itself moves or sizes the window
  bool reportAgreed = false;
  bool trackScheduled = false;
  bool inTrack = false;
};

// The layer's data of a window; created on first use, freed with the window.
WindowExt& Ext(WindowRec& rec);
void FreeExt(WindowRec& rec);  // also ends a modal loop that runs for the window

// A standard class (WC_*): its widget, its window procedure and its keys, in a file of its
// own. Every class is listed in kStandardClasses in platform/controls.cpp.
struct ControlInit {
  LONG x, y, cx, cy;   // pixels, relative to the parent's lower left corner
  PVOID pCtlData;
  const DLGPRESPARAM* presParams;
};
struct ControlClass {
  const char* name;  // "#5" ...
  // Makes the widget (a child of parent, or a top-level window when parent is null).
  QWidget* (*create)(WindowRec& rec, QWidget* parent, const ControlInit& init);
  PFNWP proc;
  // Keys the Qt widget handles itself (typing, moving in a list); every other key goes
  // to the owner as WM_CHAR, so that the dialog can move between controls.
  bool (*ownsKey)(WindowRec& rec, USHORT vk, USHORT ch, USHORT fs);
};
const ControlClass* FindControlClass(PCSZ pszClass);
// The classes, each in its own file; listed in the table of platform/controls.cpp.
extern const ControlClass kButtonClass;     // button.cpp
extern const ControlClass kEntryFieldClass; // entryfield.cpp
extern const ControlClass kStaticClass;     // static.cpp
extern const ControlClass kContainerClass;  // container.cpp
extern const ControlClass kSpinButtonClass;  // spinbutton.cpp
extern const ControlClass kMleClass;        // mle.cpp
// F1 in a container goes to its owner as WM_CONTROL CN_HELP; false when hwnd is no container.
bool ContainerHelp(HWND hwnd);

// The default procedure of controls: WM_CHAR that the control does not handle goes to
// its owner.
MRESULT ControlDefProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2);
// The frame class's procedure (platform/frame.cpp); also the base of WinDefDlgProc.
MRESULT FrameWndProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2);

// Makes the widget of a new window (WinCreateWindow): controls of the standard classes,
// and a WindowWidget for registered classes. Windows below HWND_OBJECT get none.
bool AttachWidget(WindowRec& rec, HWND parent, LONG x, LONG y, LONG cx, LONG cy, PVOID pCtlData,
                  const DLGPRESPARAM* presParams);
// Marks the widget as the window's, so that events find their window.
void TagWidget(QWidget* widget, HWND hwnd);
// The window that a widget, or the nearest of its parents, shows; 0 for none.
HWND WindowOfWidget(const QWidget* widget);
// Brings the top-level window of hwnd to the front and activates it.
BOOL ActivateWindow(HWND hwnd);
// A modal message box with German buttons (WinMessageBox of the window part).
ULONG QtMessageBox(HWND hwndParent, HWND hwndOwner, PCSZ pszText, PCSZ pszCaption, ULONG idWindow, ULONG flStyle);
// The handle of the window that a widget shows, or 0.
HWND WindowFromWidget(const QWidget* widget);
// Windows owned by hwnd that are top-level windows themselves.
std::vector<HWND> OwnedTopLevelWindows(HWND hwnd);
// The window part's loop: Qt's event loop (platform/window/eventloop.cpp).
struct EventLoop;
const EventLoop* QtEventLoop();

// ---- Coordinates ---------------------------------------------------------------------
QRect ScreenRect();
// The window's rectangle in Qt terms: global for top-level windows, else relative to the
// parent widget. While a frame decides on a track it reports the rectangle it agreed to.
QRect QtGeometry(WindowRec& rec);
// The height against which the window's own y coordinates are flipped.
int ParentHeight(WindowRec& rec);
// Lower left corner of the window in screen coordinates (origin lower left).
POINTL ScreenOrigin(WindowRec& rec);
// Sets the widget's geometry (Qt terms) as the layer's own change, then re-places the
// children that keep their distance from the lower edge.
void SetQtGeometry(WindowRec& rec, const QRect& rect);
// Moves the children after the window's height changed; frames also lay out their
// menu bar and client.
void Reanchor(WindowRec& rec);
void ShowWindowRec(WindowRec& rec, bool show);

// ---- Frames (platform/frame.cpp) -------------------------------------------------------
void FormatFrame(WindowRec& rec);
int MenuBarHeight(WindowRec& frame, int width);
// Called when a top-level frame was shown or sized by the program: asks the frame for its
// track limits and gives them to the window manager.
void QueryTrackLimits(HWND hwnd);
// Called when the window manager changed a top-level frame's size.
void ScheduleTrackAttempt(HWND hwnd);
// The icon resource as a Qt icon; null when missing.
bool LoadIconResource(HMODULE hmod, ULONG id, class QIcon* icon);

// ---- Dialogs (platform/dialog.cpp) -----------------------------------------------------
// Keyboard handling of WinDefDlgProc: TRUE when the key was used.
bool DialogKey(HWND hwndDlg, USHORT fs, USHORT ch, USHORT vk);
// F10 and Alt: opens the first pull-down of the menu bar of the frame that holds hwnd;
// false when there is none.
bool OpenMenuBar(HWND hwnd);
// Presses a push button as the keyboard does (posts its command).
void ClickButton(HWND hwndButton);
QFont FontFromPresParams(const DLGPRESPARAM* presParams, const QFont& fallback);

// ---- Bitmaps (platform/gpi.cpp) ------------------------------------------------------
// The picture of a bitmap handle from GpiLoadBitmap; a null image for an unknown handle.
QImage BitmapImage(HBITMAP hbm);

// ---- Input and painting (platform/input.cpp) ------------------------------------------
void InstallInputFilter();
USHORT KeyFlags(Qt::KeyboardModifiers modifiers);

}  // namespace pm
