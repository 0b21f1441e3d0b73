// Starting the program of a definition as a new session.
#pragma once

#include "platform/os2def.h"

#include <string>

#include "watch/watcher.h"

// The parameter placeholder: the path of the file the event is about, as one argument.
#define FILE_PLACEHOLDER "%@"

// The application handle, or 0 after the error box when the start failed. pFiring (may be
// NULL) names the event's file: the program gets it in KELVRIN_FILE, KELVRIN_NAME and in
// place of the placeholder; a work file in it is taken charge of (fHandedOver), going with
// the program's end, or into the failed folder when the start failed.
HAPP StartSemProgram(ULONG i, PSEMFIRING pFiring = NULL);

// The parameters for a start: the configured text pszConfigured with its %NAME% references
// expanded, and every placeholder (outside a reference; "%%@" is a plain "%@") replaced by
// pszFile in quotes that make it exactly one argument, whatever bytes it holds. Without a
// placeholder, pszExpanded (the expansion made at load) as it is.
std::string ParamsWithFile(const char* pszConfigured, const char* pszExpanded, const char* pszFile);
