// Inside the layer only: the window handle table, window records, the thread that owns
// the windows, last errors and the nesting of modal loops.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/pmwin.h"

class QWidget;

namespace pm {

// One window. Records live in the handle table and are touched only by the thread that
// owns the windows (other threads only ask whether a handle is valid).
struct WindowRec {
  HWND hwnd = 0;
  uint64_t sequence = 0;  // order of creation
  std::string className;
  PFNWP proc = nullptr;
  HWND parent = 0;
  HWND owner = 0;
  ULONG id = 0;
  ULONG style = 0;
  std::string text;
  std::map<LONG, PVOID> ptrs;  // window words by byte offset
  QWidget* widget = nullptr;   // the Qt widget that shows it; none for object windows
  // Called once when the window is destroyed, after WM_DESTROY; frees what the window
  // layer attached (widgets, templates).
  std::function<void(WindowRec&)> onDestroy;
  // Called after WinSetWindowText changed text; asked for the current text when the
  // widget may have changed it (entry fields).
  std::function<void(WindowRec&)> onTextChanged;
  std::function<std::string(WindowRec&)> queryText;
  void* ext = nullptr;  // the window layer's own data for this window
  bool destroying = false;
};

// Adds a record to the table and returns its handle (0 when the table is full).
HWND AddWindow(WindowRec* rec);
// The record of a live window, or nullptr (stale, destroyed or special handle).
WindowRec* FindWindow(HWND hwnd);
// Frees the handle of a destroyed window; later uses of it fail.
void ReleaseWindowSlot(HWND hwnd);
// Forgets the posted messages still queued for a destroyed window.
void DropPostedMessagesFor(HWND hwnd);
// Live windows whose parent is hwnd, in creation order.
std::vector<HWND> ChildWindows(HWND hwnd);
// All live windows, in creation order.
std::vector<HWND> AllWindows();

bool IsUiThread();  // the calling thread owns the windows
bool WindowSystemUp();

void SetLastError(ERRORID code);  // the calling thread's WinGetLastError

// The soft limit of open files that started programs get: the one the process had before
// DosRaiseMaxFH raised its own; -1 when it was never raised.
long long ChildFileLimit();

// Serves the messages that other threads sent; the owning thread calls it from every loop.
void ServeSentMessages();
// What a wake-up from another thread is for: the sent messages, and inside a modal loop
// also the posted messages and a queued quit. The loops call it when woken.
void ServeWake();

// Timers of the owning thread (window timers, the frame of deferred texts), run by its
// loop, whichever loop that is. A timer that does not repeat is gone once it fired.
// Returns the timer's id, never 0.
uint64_t AddTimer(ULONG periodMs, bool repeat, std::function<void()> fire);
// Starts the period of a running timer anew, with a new length; false when it is gone.
bool RestartTimer(uint64_t id, ULONG periodMs);
void RemoveTimer(uint64_t id);
void RemoveAllTimers();
// Milliseconds until the next timer is due: 0 when one is due, -1 when none runs.
int MsUntilNextTimer();
// Fires the timers that are due; the loops call it.
void RunDueTimers();
// True when the window's new text (rec.text; its widget shows shownBefore) is to reach
// the widget at the next frame rather than now, as it is while serving a message that
// another thread sent; onTextChanged is then called when the frame comes, unless the text
// was set back to what the widget shows by then.
bool DeferTextToFrame(WindowRec& rec, const std::string& shownBefore);
// Dispatches the posted messages other than WM_QUIT (modal loops do this).
void DispatchPostedMessages();
// Ends the innermost modal loop when WM_QUIT waits in the queue.
void EndModalLoopForQuit();

// Held while a modal loop of the layer runs (message box, dialog, file dialog), so that
// posted messages are dispatched there as the main loop would. When WM_QUIT is posted,
// the innermost loop is ended through endLoop (the loops around it follow in turn), so
// that the program can end, for instance on a signal, while a box is open.
class ModalLoopScope {
 public:
  explicit ModalLoopScope(std::function<void()> endLoop = {});
  ~ModalLoopScope();
  ModalLoopScope(const ModalLoopScope&) = delete;
  ModalLoopScope& operator=(const ModalLoopScope&) = delete;
  bool QuitRequested() const { return quitRequested_; }

 private:
  friend void EndModalLoopForQuit();
  std::function<void()> endLoop_;
  bool quitRequested_ = false;
  bool wasServingOtherThread_ = false;
};

// Text from and to the program's byte strings (UTF-8).
std::string Utf8(PCSZ psz);
// The number of bytes of text, at most maxBytes, that end at a character boundary.
size_t TruncateUtf8(const std::string& text, size_t maxBytes);

// Help for a key press or a menu item: shows the panel that the help table of the window
// chain of hwndFocus gives for idItem (0: the id of hwndFocus), or else the extended help
// panel of that window. False when no help instance serves hwndFocus or the table has no
// help for it.
bool ShowHelpForWindow(HWND hwndFocus, ULONG idItem);

}  // namespace pm
