// The instance's numbers in the Prometheus text format (0.0.4): for kelvrinctl metrics,
// and kept in a file ([Kelvrin] MetricsFile) for node_exporter's textfile collector.
#pragma once

#include <string>

#include "platform/os2def.h"

// The text for the definitions in the tables. fRunning: an instance serves them (all
// numbers); otherwise only what the profile keeps (the counts) and kelvrin_up 0.
// pszProgram names who tells (kelvrin_info's program label).
std::string FormatMetrics(BOOL fRunning, const char* pszProgram);
// A label value as the format wants it: \\, \" and \n, and bytes that are no UTF-8 as U+FFFD.
std::string MetricsLabelValue(const char* psz);

// With szMetricsFile set (relative paths from the current directory): writes the file now
// and from then on after every change told by MetricsChanged, by a thread of its own.
void StartMetricsFile(const char* pszProgram);
// Something the numbers show changed: the file is written anew soon. Never blocks.
void MetricsChanged(void);
// Writes the file a last time as for an instance that no longer runs.
void StopMetricsFile(void);

// The samples of a metrics text as JSON: [{"name": ..., "labels": {...}, "value": number}].
std::string MetricsJson(const std::string& strText);
