// Helpers for the tests: pump the window system until a condition holds, and answer
// message boxes by pressing their buttons.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/pmwin.h"

class QWidget;

// Runs fn on the thread that owns the windows (at once when called there) and waits for it
// at most timeoutMs; false when it did not run in time. For benchmarks and tests whose own
// thread is not the owning one.
bool PmTestRunOnUiThread(const std::function<void()>& fn, int timeoutMs);

// Runs the owning thread's loop (sent and posted messages, window events) until cond()
// holds or timeoutMs passed; returns cond().
bool PmTestRunUntil(const std::function<bool()>& cond, int timeoutMs);

struct PmTestMessageBox {
  std::string text;
  std::string caption;
  ULONG style = 0;    // the style the program asked for
  HWND owner = 0;     // the owner the program gave
  std::vector<std::string> buttons;  // labels, in order
  std::string pressed;               // label of the button pressed
};

// From now on every message box that opens is answered by pressing a button: the first
// box gets answers[0], the next answers[1], ...; the last label serves every later box.
// An empty list stops the answering.
void PmTestAnswerMessageBoxes(const std::vector<std::string>& answers);
// The boxes answered so far, oldest first; the list is then emptied.
std::vector<PmTestMessageBox> PmTestTakeMessageBoxes();

// The Qt widget that shows a window (nullptr for object windows and invalid handles), so
// that a test can act as the user or the window manager would.
QWidget* PmTestWidget(HWND hwnd);

// Window timers on a clock the test steps: while held, WinStartTimer only records what was
// asked, and WM_TIMER comes only from PmTestFireTimer.
void PmTestHoldTimers(bool hold);
struct PmTestTimerStart {
  HWND hwnd = 0;
  ULONG id = 0;
  ULONG period = 0;  // milliseconds
};
// The WinStartTimer calls made while timers were held, oldest first; the list is then emptied.
std::vector<PmTestTimerStart> PmTestTakeTimerStarts();
// The period of a running timer (a period of 0 reads as 1); 0 when it does not run.
ULONG PmTestTimerPeriod(HWND hwnd, ULONG idTimer);
// Sends WM_TIMER as if the running timer's period had passed; false when it does not run.
bool PmTestFireTimer(HWND hwnd, ULONG idTimer);

// How many bitmaps GpiLoadBitmap has loaded in this process.
ULONG PmTestBitmapsLoaded();
// The window that a widget, or the nearest of its parents, shows; 0 for none.
HWND PmTestWindowOf(QWidget* widget);
