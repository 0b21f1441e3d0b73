// The summary of the run log: reads back the lines the log writes (time, number, event,
// code or signal, run time, semaphore) and sums them up per definition and hour.
#include "ctl/logsummary.h"

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

// Turns the text of a run log into a report with one entry per definition number, as a
// tab-separated table or a JSON array. FormatLogSummary walks the log once, line by line, and adds
// each finished or failed start inside the time window to the DEFSUM of its number. A second pass
// over these sums sorts the durations, derives median and longest, and writes the entries. The
// small helpers above it do the parsing and formatting and keep no state between calls.
typedef struct _DEFSUM {
  std::string strSem;  // as quoted in the log, from its latest line
  long cRuns = 0;
  long cFailures = 0;
  std::vector<long long> allDurationMs;
  std::vector<long> acPerHour;
} DEFSUM;

// "2026-12-17T01:23:45+01:00" as ms since 1970; -1 when it is no such time.
static long long ParseIsoTime(const std::string& s) {
  struct tm tm;
  memset(&tm, 0, sizeof tm);
  int iOffH = 0, iOffM = 0;
  char chSign = 0;
  // All nine fields must be read, so a time without a UTC offset is refused too.
  if (sscanf(s.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c%2d:%2d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
             &tm.tm_min, &tm.tm_sec, &chSign, &iOffH, &iOffM) != 9 ||
      (chSign != '+' && chSign != '-'))
    return -1;
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  // timegm reads the fields as UTC whatever the local zone, so the offset is taken off afterwards:
  // 01:23:45+01:00 becomes 00:23:45 UTC.
  long long t = (long long)timegm(&tm) - (chSign == '-' ? -1 : 1) * (iOffH * 3600LL + iOffM * 60LL);
  return t * 1000;
}

// The value after " key=" up to the next blank; empty when the line has none. Quoted
// texts come last in a line, so that a blank inside one never comes before a key looked for.
static std::string Value(const std::string& line, const char* pszKey) {
  // The leading blank makes the key match only as a whole word, not as the tail of a longer one.
  std::string key = std::string(" ") + pszKey + "=";
  size_t at = line.find(key);
  if (at == std::string::npos) return "";
  at += key.size();
  // The semaphore may itself contain blanks, so it runs up to the prog field, or to the end of the
  // line if there is none.
  if (pszKey[0] == 's' && strcmp(pszKey, "sem") == 0) {
    size_t end = line.find(" prog=\"", at);
    return line.substr(at, end == std::string::npos ? std::string::npos : end - at);
  }
  return line.substr(at, line.find(' ', at) - at);
}

static std::string Duration(long long llMs) {
  char sz[48];
  // 532 gives "0,532 s"; from one minute on the milliseconds are dropped, and 3725000 gives
  // "1:02:05".
  if (llMs < 60000) snprintf(sz, sizeof sz, "%lld,%03lld s", llMs / 1000, llMs % 1000);
  else snprintf(sz, sizeof sz, "%lld:%02lld:%02lld", llMs / 3600000, llMs / 60000 % 60, llMs / 1000 % 60);
  return sz;
}

static std::string Sparkline(const std::vector<long>& ac, BOOL fUtf8) {
  static const char* const apszBlocks[] = {" ", "\u2581", "\u2582", "\u2583", "\u2584", "\u2585", "\u2586", "\u2587", "\u2588"};
  static const char szAscii[] = " _.-:=+*#";
  long lMax = 0;
  for (long c : ac) lMax = std::max(lMax, c);
  std::string out;
  for (long c : ac) {
    // Rounds up, so that an hour with even one run stays visible: with a maximum of 20, 1 gives
    // level 1 and 20 gives level 8. The division is reached only for a nonzero count, when lMax is
    // above 0 as well.
    int iLevel = c == 0 ? 0 : (int)((c * 8 + lMax - 1) / lMax);
    if (fUtf8) out += apszBlocks[iLevel];
    else out += szAscii[iLevel];
  }
  return out;
}

// A text the log quoted, read back: the quotes gone, \\ \" \n \r \t \xHH undone.
static std::string Unquote(const std::string& s) {
  std::string out;
  if (s.size() < 2 || s.front() != '"' || s.back() != '"') return s;
  for (size_t i = 1; i + 1 < s.size(); i++) {
    // A backslash directly before the closing quote has nothing to escape and is kept as it is.
    if (s[i] != '\\' || i + 2 >= s.size()) {
      out += s[i];
      continue;
    }
    char c = s[++i];
    if (c == 'n') out += '\n';
    else if (c == 'r') out += '\r';
    else if (c == 't') out += '\t';
    else if (c == 'x' && i + 2 < s.size()) {
      out += (char)strtol(s.substr(i + 1, 2).c_str(), nullptr, 16);
      i += 2;
    } else out += c;
  }
  return out;
}

static std::string JsonText(const std::string& s) {
  std::string out = "\"";
  // Unsigned, so that bytes from 0x80 up, as in UTF-8, do not count as control characters and pass
  // through unchanged.
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') out += '\\', out += (char)c;
    else if (c < 0x20) {
      char sz[8];
      snprintf(sz, sizeof sz, "\\u%04x", c);
      out += sz;
    } else out += (char)c;
  }
  return out + "\"";
}

std::string FormatLogSummary(const std::string& strLog, long long llNowMs, int cDays, BOOL fUtf8, BOOL fJson) {
  const long cHours = (long)cDays * 24;
  const long long llFromMs = llNowMs - cHours * 3600000LL;
  // Ordered by number, which also fixes the order of the output.
  std::map<long, DEFSUM> sums;
  size_t start = 0;
  while (start < strLog.size()) {
    size_t nl = strLog.find('\n', start);
    std::string line = strLog.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    start = nl == std::string::npos ? strLog.size() : nl + 1;
    // TIME #N EVENT ...
    size_t sp1 = line.find(' ');
    if (sp1 == std::string::npos || line.compare(sp1 + 1, 1, "#") != 0) continue;
    size_t sp2 = line.find(' ', sp1 + 1);
    if (sp2 == std::string::npos) continue;
    long long llMs = ParseIsoTime(line.substr(0, sp1));
    // The start of the window is excluded and its end included; a run exactly cHours old would
    // otherwise fall into slot -1.
    if (llMs < 0 || llMs <= llFromMs || llMs > llNowMs) continue;
    long lDef = strtol(line.c_str() + sp1 + 2, nullptr, 10);
    BOOL fEnd = line.compare(sp2 + 1, 8, "beendet ") == 0;
    BOOL fStartError = line.compare(sp2 + 1, 12, "Startfehler ") == 0;
    // Other events are skipped, so a run counts at its end or at its failed start. A number that
    // cannot be read comes out of strtol as 0 and is dropped here.
    if (lDef <= 0 || (!fEnd && !fStartError)) continue;
    DEFSUM& d = sums[lDef];
    if (d.acPerHour.empty()) d.acPerHour.assign(cHours, 0);
    d.strSem = Value(line, "sem");
    d.cRuns++;
    // The last slot is the hour just before llNowMs, not a clock hour: with one day, a run 90
    // minutes old goes to 24 - 1 - 1 = 22.
    long lHour = cHours - 1 - (long)((llNowMs - llMs) / 3600000LL);
    if (lHour >= 0 && lHour < cHours) d.acPerHour[lHour]++;
    // A failed start counts as run and as failure, but adds no duration.
    if (fStartError) {
      d.cFailures++;
      continue;
    }
    // A line with no code at all also counts as a failure, since an empty value differs from "0".
    if (!Value(line, "signal").empty() || Value(line, "code") != "0") d.cFailures++;
    std::string dur = Value(line, "laufzeit");  // 0.532s
    // strtod stops at the "s"; adding 0.5 rounds to the nearest millisecond instead of cutting
    // off.
    if (!dur.empty()) d.allDurationMs.push_back((long long)(strtod(dur.c_str(), nullptr) * 1000 + 0.5));
  }

  std::string out;
  if (fJson) out = "[";
  else {
    char sz[160];
    snprintf(sz, sizeof sz, "Läufe der letzten %d %s, je Zeichen eine Stunde, die jüngste rechts.\n", cDays,
             cDays == 1 ? "Tag" : "Tage");
    out = sz;
    if (sums.empty()) return out + "Keine Läufe in dieser Zeit.\n";
    out += "Nr.\tLäufe\tFehler\tMedian\tLängste\tLäufe je Stunde\tSemaphore\n";
  }
  BOOL fFirst = TRUE;
  for (auto& [lDef, d] : sums) {
    std::sort(d.allDurationMs.begin(), d.allDurationMs.end());
    size_t n = d.allDurationMs.size();
    // Needs the sorted order. With an even count the two middle values are averaged in whole
    // milliseconds: 100 and 201 give 150. -1 stands for no durations and is written as "-" or
    // null.
    long long llMedian = n == 0 ? -1 : n % 2 ? d.allDurationMs[n / 2] : (d.allDurationMs[n / 2 - 1] + d.allDurationMs[n / 2]) / 2;
    long long llLongest = n == 0 ? -1 : d.allDurationMs.back();
    if (fJson) {
      std::string hours;
      for (long c : d.acPerHour) hours += (hours.empty() ? "" : ", ") + std::to_string(c);
      // The semaphore as the log quotes it, read back.
      std::string sem = Unquote(d.strSem);
      out += std::string(fFirst ? "" : ",") + "\n  {\"index\": " + std::to_string(lDef) + ", \"semaphore\": " +
             JsonText(sem) + ", \"runs\": " + std::to_string(d.cRuns) + ", \"failures\": " + std::to_string(d.cFailures) +
             ", \"median_ms\": " + (llMedian < 0 ? "null" : std::to_string(llMedian)) + ", \"longest_ms\": " +
             (llLongest < 0 ? "null" : std::to_string(llLongest)) + ", \"runs_per_hour\": [" + hours + "]}";
    } else {
      out += "#" + std::to_string(lDef) + "\t" + std::to_string(d.cRuns) + "\t" + std::to_string(d.cFailures) + "\t" +
             (llMedian < 0 ? "-" : Duration(llMedian)) + "\t" + (llLongest < 0 ? "-" : Duration(llLongest)) + "\t|" +
             Sparkline(d.acPerHour, fUtf8) + "|\t" + d.strSem + "\n";
    }
    fFirst = FALSE;
  }
  // With no entries the brackets close on the same line, as "[]".
  if (fJson) out += fFirst ? "]\n" : "\n]\n";
  return out;
}
