// log --summary over a log with a known history: runs, failures (codes, signals, start
// errors), median and longest run time per definition, runs per hour drawn with blocks or
// ASCII, lines outside the days asked for left out, and the same as JSON.
#include <gtest/gtest.h>

#include "ctl/logsummary.h"

namespace {

// 2026-12-17T12:00:00Z
const long long kNowMs = 1797508800000LL;

const char kLog[] =
    "2026-12-16T11:30:00+00:00 #1 beendet pid=1 code=0 laufzeit=9.000s sem=\"/q/alt.sem\" prog=\"/bin/a\"\n"  // 24.5 h ago
    "2026-12-17T09:10:00+01:00 #1 ausgelöst sem=\"/q/a.sem\" prog=\"/bin/a\"\n"
    "2026-12-17T09:10:00+01:00 #1 beendet pid=2 code=0 laufzeit=1.000s sem=\"/q/a.sem\" prog=\"/bin/a\"\n"  // 08:10Z
    "2026-12-17T08:20:00+00:00 #1 beendet pid=3 code=3 laufzeit=3.000s sem=\"/q/a.sem\" prog=\"/bin/a\"\n"
    "2026-12-17T08:30:00+00:00 #1 beendet pid=4 signal=SIGKILL laufzeit=2.500s sem=\"/q/a.sem\" prog=\"/bin/a\"\n"
    "2026-12-17T11:59:00+00:00 #1 beendet pid=5 code=0 laufzeit=61.000s sem=\"/q/a.sem\" prog=\"/bin/a\"\n"
    "2026-12-17T11:00:00+00:00 #2 Startfehler sem=\"/q/b \\\"x\\\".sem\" prog=\"/fehlt\" fehler=\"nein\"\n"
    "2026-12-17T11:00:01+00:00 - nur Abfrage ordner=\"/q\" grund=\"nfs\"\n"
    "kaputt\n";

TEST(LogSummary, CountsAndDrawsPerDefinition) {
  std::string ascii = FormatLogSummary(kLog, kNowMs, 1, FALSE, FALSE);
  // Hours 08 (3 runs) and 11 (1) of the last 24: the most is the full level ('#'), one of
  // three the third of eight ('-'); the start error one hour ago falls into the hour before.
  std::string hours1 = std::string(20, ' ') + "#  -";
  EXPECT_NE(ascii.find("#1\t4\t2\t2,750 s\t0:01:01\t|" + hours1 + "|\t\"/q/a.sem\"\n"), std::string::npos) << ascii;
  EXPECT_NE(ascii.find("#2\t1\t1\t-\t-\t|" + std::string(22, ' ') + "# |\t\"/q/b \\\"x\\\".sem\"\n"), std::string::npos)
      << ascii;

  std::string utf8 = FormatLogSummary(kLog, kNowMs, 1, TRUE, FALSE);
  EXPECT_NE(utf8.find("|" + std::string(20, ' ') + "\u2588  \u2583|"), std::string::npos) << utf8;

  // Two days take in the older line: one more run, the old semaphore stays the newest one.
  std::string json = FormatLogSummary(kLog, kNowMs, 2, FALSE, TRUE);
  EXPECT_NE(json.find("{\"index\": 1, \"semaphore\": \"/q/a.sem\", \"runs\": 5, \"failures\": 2, \"median_ms\": 3000, "
                      "\"longest_ms\": 61000, \"runs_per_hour\": ["),
            std::string::npos)
      << json;
  EXPECT_NE(json.find("{\"index\": 2, \"semaphore\": \"/q/b \\\"x\\\".sem\", \"runs\": 1, \"failures\": 1, "
                      "\"median_ms\": null, \"longest_ms\": null"),
            std::string::npos)
      << json;
  EXPECT_EQ(FormatLogSummary("", kNowMs, 1, FALSE, TRUE), "[]\n");
  EXPECT_NE(FormatLogSummary("", kNowMs, 1, FALSE, FALSE).find("Keine Läufe"), std::string::npos);
}

}  // namespace
