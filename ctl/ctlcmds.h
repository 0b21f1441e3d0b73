// The control commands as the instance (or kelvrinctl on the profile, when none runs)
// executes them: window-free, on the thread that owns the definition tables.
#pragma once

#include <cstddef>

#include "ctl/ctlproto.h"
#include "platform/os2def.h"

// What the front end shows anew after a command (bits for pfnRefresh).
#define CTLR_LIST 0x0001   // rows added or removed: the whole list
#define CTLR_ROW 0x0002    // row iDef changed
#define CTLR_IDLE 0x0004   // the idle time
#define CTLR_PAUSE 0x0008  // paused or not (the button, the status line)

// The front end that serves the control socket: its name in "status", how it shows a
// change, and its status line. Either function may be null.
typedef struct _CTLFRONTEND {
  const char* pszName;  // "kelvrin" or "kelvrind"
  void (*pfnRefresh)(ULONG flWhat, LONG iDef);
  void (*pfnQueryStatus)(char* pszText, size_t cbText);
} CTLFRONTEND;

// Executes request and fills reply. pfe is the running instance's front end; null when
// kelvrinctl works on the profile without an instance (the tables loaded by LoadProfile):
// commands that need an instance then answer "notrunning" ("activate" still creates the
// file). *pfChanged tells whether the definitions or the idle time changed.
void ExecuteControlRequest(const CtlMessage& request, CtlMessage* reply, const CTLFRONTEND* pfe,
                           BOOL* pfChanged);
// Whether the command word exists (the socket server answers unknown words itself).
BOOL IsControlCommand(const char* pszCommand);
// Whether the command only reads (status, list): running it twice, or not at all, changes
// nothing.
BOOL ControlCommandIsReadOnly(const char* pszCommand);
// Whether the command acts only on a running instance (pause, resume, test): without one
// it answers "notrunning" and needs no profile.
BOOL ControlCommandNeedsInstance(const char* pszCommand);
