// Starting and stopping what serves the definitions, shared by the window program and
// kelvrind: the watcher, the saving of counts, the control socket and the instant wake.
#pragma once

struct _CTLFRONTEND;
// Starts what serves the definitions once the window that gets the watcher's messages
// (hwndMainDlg) exists: the event semaphores, the saving of counts, the watcher thread, the
// control socket (answered as pfe says) and, when switched on, the instant wake.
void StartWatching(const struct _CTLFRONTEND* pfe);
// Undoes StartWatching once the message loop has ended: the watcher fires nothing more (see
// StopFiring), and nothing is served any more.
void StopWatching(void);
