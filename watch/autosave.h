// Saving the counts while the program runs: after a check pass that counted firings the
// profile is written on the main thread, at most once per interval, so a crash loses little.
#pragma once

#include "platform/os2def.h"

#define AUTOSAVE_INTERVAL_MS 5000

// Main thread, after the profile was loaded and before the watcher thread starts: makes the
// object window that saves. FALSE when it could not be made (then nothing is saved early).
BOOL StartAutoSave(void);
// Main thread, when the message loop has ended: a save still waiting is dropped, since the
// exit save follows.
void StopAutoSave(void);
// Watcher thread, after each pass: asks the main thread for a save when counts or times of
// the definitions changed since it last looked. Does nothing before StartAutoSave.
void AutoSaveAfterPass(void);
