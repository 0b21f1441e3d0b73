// The run log: its lines for firings, starts, start errors and ends (waited for and in
// parallel, by exit code and by signal), quoting of unusual paths, rotation, a folder that
// refuses the log, LogSize=0, the last-run information, and the two profile keys.
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>

#include "defs/profile.h"
#include "watchfixture.h"

namespace {

// Splits a log line into its time, definition, event and key=value fields, undoing the
// quoting; "!" names a field that is not well formed.
std::map<std::string, std::string> Fields(const std::string& line) {
  std::map<std::string, std::string> f;
  size_t pos = 0;
  // Takes the text up to the next blank and moves pos behind it; without a further blank it takes
  // the rest and pos reaches the end, which stops the loop below.
  auto word = [&] {
    size_t end = line.find(' ', pos);
    std::string w = line.substr(pos, end - pos);
    pos = end == std::string::npos ? line.size() : end + 1;
    return w;
  };
  f["time"] = word();
  f["def"] = word();
  f["event"] = word();
  while (pos < line.size()) {
    size_t eq = line.find('=', pos);
    // The result then holds only "!", so looking up another field gives an empty string and
    // comparisons on it fail.
    if (eq == std::string::npos) return {{"!", line.substr(pos)}};
    std::string key = line.substr(pos, eq - pos), value;
    pos = eq + 1;
    if (pos < line.size() && line[pos] == '"') {
      for (++pos; pos < line.size() && line[pos] != '"'; ++pos) {
        if (line[pos] != '\\') {
          value += line[pos];
          continue;
        }
        // A backslash as the last character reads the string's terminating zero here, and pos then
        // runs past the end, so the line is reported as malformed below.
        char c = line[++pos];
        if (c == 'n') value += '\n';
        else if (c == 'r') value += '\r';
        else if (c == 't') value += '\t';
        else if (c == 'x') {
          // Two hex digits follow the x, so \x01 gives the byte 1. pos moves to the second digit
          // and the loop's own step goes past it.
          value += (char)strtol(line.substr(pos + 1, 2).c_str(), nullptr, 16);
          pos += 2;
        } else value += c;
      }
      // The loop ran out of text without meeting the closing quote.
      if (pos >= line.size()) return {{"!", line}};
      pos += 2;  // the quote and the blank
    } else {
      size_t end = line.find(' ', pos);
      value = line.substr(pos, end - pos);
      pos = end == std::string::npos ? line.size() : end + 1;
    }
    f[key] = value;
  }
  return f;
}

// Lines of one event kind for one definition number.
std::vector<std::map<std::string, std::string>> Events(const std::vector<std::string>& lines, const std::string& def,
                                                       const std::string& event) {
  std::vector<std::map<std::string, std::string>> out;
  for (const std::string& l : lines) {
    // A malformed line has no "def" field, so it is skipped here; tests that care about form look
    // for "!" themselves.
    auto f = Fields(l);
    if (f["def"] == def && f["event"] == event) out.push_back(f);
  }
  return out;
}

// Checks the length and the separators at their fixed places, not the digits; the UTC offset must
// be numeric, as a "Z" fails the length test.
bool IsIsoLocalTime(const std::string& s) {
  // 2026-12-17T01:23:45+01:00
  if (s.size() != 25 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':' || s[22] != ':')
    return false;
  return s[19] == '+' || s[19] == '-';
}

class RunLog : public WatchedDirTest {};

TEST_F(RunLog, FiringStartAndEndOfWaitingAndParallelProgramsByCodeAndSignal) {
  // Both ways of starting are run with success, failure and a signal; anything but exit code 0
  // counts as failed.
  struct Case {
    const char* name;
    BOOL fWait;
    const char* exitCode;  // nullptr: runs until killed
    const char* expected;  // code=... or signal=...
    BOOL fFailed;
  } cases[] = {
      {"waiting, 0", TRUE, "0", "code=0", FALSE},
      {"waiting, 3", TRUE, "3", "code=3", TRUE},
      {"waiting, SIGKILL", TRUE, nullptr, "signal=SIGKILL", TRUE},
      {"parallel, 0", FALSE, "0", "code=0", FALSE},
      {"parallel, 3", FALSE, "3", "code=3", TRUE},
      {"parallel, SIGKILL", FALSE, nullptr, "signal=SIGKILL", TRUE},
  };
  StartWatcher();
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    while (cSemDefs > 0) RemoveSemDef(cSemDefs - 1);
    // The log keeps growing over the cases, so a new semaphore name per case tells its lines from
    // the earlier ones.
    std::string sem = dir_ + "/case" + std::to_string(n++) + ".sem";
    // Log numbers count from 1 but the indexes from 0, so "#2" here is index 1 in watched.ended
    // and QueryLastRunTexts.
    Define(dir_ + "/other.sem", TRUE, FALSE);  // the one under test is #2
    Define(sem, TRUE, c.fWait);
    if (c.exitCode) {
      // The environment outlasts a case, so whichever variable is not wanted has to be removed
      // again.
      setenv("KELVRIN_TESTPROG_EXIT", c.exitCode, 1);
      unsetenv("KELVRIN_TESTPROG_WAITFOR");
    } else {
      unsetenv("KELVRIN_TESTPROG_EXIT");
      // Nothing in this test creates that file, so the helper runs until it is killed.
      setenv("KELVRIN_TESTPROG_WAITFOR", (dir_ + "/never").c_str(), 1);
    }
    // Cleared before the semaphore file appears, so the single entry awaited below belongs to this
    // case.
    watched.ended.clear();
    Touch(sem);
    DosPostEventSem(hevWakeup);
    std::string started = AwaitLogLine({"#2 gestartet", sem});
    ASSERT_FALSE(started.empty());
    std::string pid = Fields(started)["pid"];
    if (!c.exitCode) kill(atoi(pid.c_str()), SIGKILL);
    // The blank after the number keeps pid 12 from matching pid 123.
    std::string ended = AwaitLogLine({"#2 beendet pid=" + pid + " "});
    ASSERT_FALSE(ended.empty());
    // The log line alone does not show that the end was reported to the fixture, so wait for that
    // and for an idle watcher before comparing.
    ASSERT_TRUE(PmTestRunUntil([] { return watched.ended.size() == 1 && watched.cIdle > 0 && fWatcherIdle; }, 10000));
    EXPECT_EQ(watched.ended[0], std::make_pair(LONG(1), c.fFailed));

    std::vector<std::string> lines = LogLines();
    auto fired = Events(lines, "#2", "ausgelöst");
    // Drops the firings of earlier cases, which had the same definition number.
    fired.erase(std::remove_if(fired.begin(), fired.end(), [&](auto& f) { return f["sem"] != sem; }), fired.end());
    ASSERT_EQ(fired.size(), 1u);
    EXPECT_EQ(fired[0]["prog"], KELVRIN_TEST_HELPER);
    EXPECT_TRUE(IsIsoLocalTime(fired[0]["time"])) << fired[0]["time"];
    auto f = Fields(ended);
    // The blank in front and the next key behind enclose the value, so code=0 cannot match a
    // longer number.
    EXPECT_NE(ended.find(std::string(" ") + c.expected + " laufzeit="), std::string::npos) << ended;
    EXPECT_EQ(f["sem"], sem);
    EXPECT_EQ(f["prog"], KELVRIN_TEST_HELPER);
    EXPECT_EQ(f["laufzeit"].back(), 's');

    std::string start, exitText;
    // Neither a duration nor the -1 for "never started", so a value left unset is noticed.
    long long ms = -2;
    ASSERT_TRUE(QueryLastRunTexts(1, &start, &exitText, &ms));
    EXPECT_EQ(start.substr(0, 10), fired[0]["time"].substr(0, 10));
    // The text is the part behind the equals sign: "code=3" gives "3", "signal=SIGKILL" gives
    // "SIGKILL".
    EXPECT_EQ(exitText, std::string(c.expected).substr(std::string(c.expected).find('=') + 1));
    EXPECT_GE(ms, 0);
    // An existing definition without a run still answers TRUE, with an empty start and -1.
    EXPECT_TRUE(QueryLastRunTexts(0, &start, &exitText, &ms));
    EXPECT_EQ(start, "") << "the other definition never started";
    EXPECT_EQ(ms, -1);
  }
}

TEST_F(RunLog, StartErrorLineCarriesTheTextTheUserWasShown) {
  std::string missing = dir_ + "/fehlt";
  Define(dir_ + "/a.sem", TRUE, TRUE, missing);
  Touch(dir_ + "/a.sem");
  StartWatcher();
  // The answer has to be ready before the pass, which is when the message box for the failed start
  // comes up.
  PmTestAnswerMessageBoxes({"Abbruch"});
  Pass();
  auto errors = Events(LogLines(), "#1", "Startfehler");
  ASSERT_EQ(errors.size(), 1u);
  // The message contains blanks, so this also takes it through the quoting and back.
  EXPECT_EQ(errors[0]["fehler"], "Die Programmdatei '" + missing + "' ist ungültig oder konnte nicht ausgeführt werden.");
  EXPECT_EQ(errors[0]["prog"], missing);
  std::string exitText;
  ASSERT_TRUE(QueryLastRunTexts(0, nullptr, &exitText, nullptr));
  EXPECT_EQ(exitText, "Startfehler");
}

TEST_F(RunLog, PathsWithBlanksQuotesAndLineBreaksStayOnTheirLine) {
  // Blanks, double quotes, a backslash, a line break, a tab and a control character in one name;
  // written unquoted, the line break alone would split the log line.
  std::string sem = dir_ + "/a b \"c\" \\d\nzwei\tTab\x01.sem";
  std::string prog = dir_ + "/mein 'Programm' \"x\"";
  // A link gives the helper program an awkward path without copying it.
  ASSERT_EQ(symlink(KELVRIN_TEST_HELPER, prog.c_str()), 0);
  Define(sem, TRUE, TRUE, prog);
  setenv("KELVRIN_TESTPROG_EXIT", "0", 1);
  Touch(sem);
  StartWatcher();
  Pass();
  ASSERT_FALSE(AwaitLogLine({"#1 beendet"}).empty());
  std::vector<std::string> lines = LogLines();
  ASSERT_EQ(lines.size(), 3u) << "one line each for the firing, the start and the end";
  for (const std::string& line : lines) {
    auto f = Fields(line);
    EXPECT_EQ(f.count("!"), 0u) << line;
    EXPECT_EQ(f["sem"], sem) << line;
    EXPECT_EQ(f["prog"], prog) << line;
  }
  // The two UTF-8 bytes of "ä" stay as they are, while 0x7F is written as a hex escape.
  EXPECT_EQ(QuoteLogText("ä \"\\\x7f"), "\"ä \\\"\\\\\\x7F\"");
}

TEST_F(RunLog, RotatesBySizeKeepsThreeAndTailReadsAcross) {
  // The texts below have 47 or 48 bytes, so 60 of them far exceed the four files of 200 bytes, and
  // the last five, 240 bytes, cannot fit into one file: the tail has to read across a rotation.
  ulLogSize = 200;
  for (int k = 0; k < 60; ++k) RunLogWrite("#1", "zeile " + std::to_string(k) + std::string(40, '.'));
  // Wait until the lines are written before looking at the files.
  ASSERT_TRUE(RunLogFlush(5000));
  std::string log = dir_ + "/" RUNLOG_NAME;
  for (const char* suffix : {"", ".1", ".2", ".3"}) {
    struct stat st;
    ASSERT_EQ(stat((log + suffix).c_str(), &st), 0) << suffix;
    EXPECT_LE(st.st_size, 200) << suffix;
    EXPECT_GT(st.st_size, 0) << suffix;
  }
  EXPECT_NE(access((log + ".4").c_str(), F_OK), 0) << "three old logs at most";
  std::string tail = RunLogTail(log, 5);
  std::vector<std::string> got;
  for (size_t pos = 0; pos < tail.size();) {
    size_t eol = tail.find('\n', pos);
    got.push_back(tail.substr(pos, eol - pos));
    pos = eol + 1;
  }
  ASSERT_EQ(got.size(), 5u);
  EXPECT_NE(tail.find("zeile 55."), std::string::npos);
  EXPECT_NE(tail.find("zeile 59."), std::string::npos);
  EXPECT_EQ(tail.find("zeile 54."), std::string::npos);
  EXPECT_LT(tail.find("zeile 55."), tail.find("zeile 59.")) << "oldest first";
  EXPECT_EQ(RunLogTail(dir_ + "/gibt-es-nicht.log", 5), "");
}

TEST_F(RunLog, AFolderThatRefusesTheLogCostsOneWarningAndNoFiring) {
  // /proc takes no new files, for root neither.
  RunLogOpen("/proc");
  Define(dir_ + "/a.sem", TRUE, FALSE);
  Define(dir_ + "/b.sem", TRUE, FALSE);
  setenv("KELVRIN_TESTPROG_EXIT", "0", 1);
  StartWatcher();
  // Two definitions in two rounds make four firings, while the log can refuse more than once; just
  // one warning may result.
  for (int round = 0; round < 2; ++round) {
    Touch(dir_ + "/a.sem");
    Touch(dir_ + "/b.sem");
    Pass();
  }
  EXPECT_EQ(watched.fired, (std::vector<LONG>{0, 1, 0, 1}));
  // Flush first, so that the failed writes have happened, and then deliver what was posted, or the
  // count could be taken too early.
  ASSERT_TRUE(RunLogFlush(5000));
  DrainPosted();
  EXPECT_EQ(watched.cLogWarnings, 1);
}

TEST_F(RunLog, LogSizeZeroWritesNothing) {
  ulLogSize = 0;
  Define(dir_ + "/a.sem", TRUE, TRUE);
  setenv("KELVRIN_TESTPROG_EXIT", "3", 1);
  Touch(dir_ + "/a.sem");
  StartWatcher();
  Pass();
  ASSERT_TRUE(PmTestRunUntil([] { return watched.ended.size() == 1; }, 10000)) << "the end is still noted";
  ASSERT_TRUE(RunLogFlush(5000));
  EXPECT_NE(access(RUNLOG_NAME, F_OK), 0);
  std::string exitText;
  ASSERT_TRUE(QueryLastRunTexts(0, nullptr, &exitText, nullptr));
  // The last run is kept apart from the log, so it is known without one.
  EXPECT_EQ(exitText, "3");
}

TEST_F(RunLog, LastRunMovesWithItsDefinitionAndGoesWithIt) {
  Define(dir_ + "/a.sem", TRUE, TRUE);
  Define(dir_ + "/b.sem", TRUE, TRUE);
  setenv("KELVRIN_TESTPROG_EXIT", "7", 1);
  // Only b fires, so the single end awaited below is its own.
  Touch(dir_ + "/b.sem");
  StartWatcher();
  Pass();
  ASSERT_TRUE(PmTestRunUntil([] { return watched.ended.size() == 1; }, 10000));
  RemoveSemDef(0);
  std::string exitText;
  ASSERT_TRUE(QueryLastRunTexts(0, nullptr, &exitText, nullptr));
  EXPECT_EQ(exitText, "7") << "b moved to the first slot with its last run";
  // The new definition takes index 1, which b held before; an old "7" left in that slot would show
  // up here.
  Define(dir_ + "/c.sem", TRUE, TRUE);
  ASSERT_TRUE(QueryLastRunTexts(1, nullptr, &exitText, nullptr));
  EXPECT_EQ(exitText, "") << "a new definition has no last run";
  // Index 2 is past the last definition and gives FALSE, unlike a definition that has not run yet.
  EXPECT_FALSE(QueryLastRunTexts(2, nullptr, &exitText, nullptr));
}

TEST_F(RunLog, ProfileReadsNotifyAndLogSizeAndKeepsForeignKeys) {
  // The cases separate a key that is absent and stays at its default, one that is present and
  // changed, and one that is absent and switched on; only the first must leave Notify out of the
  // saved file.
  struct Case {
    const char* name;
    std::string ini;
    BOOL fNotifyAfter;  // set before the save
    ULONG ulLogSize;
    BOOL fNotifyLoaded;
    std::string expectNotifyLine;  // "" when the key must not be written
  } cases[] = {
      {"absent keys: defaults, nothing added", "[Kelvrin]\nSemCount=0\nVersion=149\n", FALSE, RUNLOG_DEFAULT_SIZE, FALSE,
       ""},
      {"on and off", "[Kelvrin]\nSemCount=0\nVersion=149\nNotify=1\nLogSize=0\nFremd=1\n", FALSE, 0, TRUE, "Notify=0"},
      {"switched on", "[Kelvrin]\nSemCount=0\nVersion=149\nLogSize=4096\nFremd=1\n", TRUE, 4096, FALSE, "Notify=1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile("kelvrin.ini", c.ini);
    PmTestAnswerMessageBoxes({"OK"});
    ASSERT_TRUE(LoadProfile());
    EXPECT_EQ(fNotify.load(), c.fNotifyLoaded);
    EXPECT_EQ(ulLogSize.load(), c.ulLogSize);
    // Changed between load and save, as a user's choice would be, so the saved line shows the new
    // value and not the loaded one.
    fNotify = c.fNotifyAfter;
    ASSERT_TRUE(SaveProfile());
    // Global state, reset so that the next case does not start with this one's choice.
    fNotify = FALSE;
    std::string file = ReadFile("kelvrin.ini");
    if (c.expectNotifyLine.empty()) EXPECT_EQ(file.find("Notify"), std::string::npos) << file;
    else EXPECT_NE(file.find(c.expectNotifyLine + "\n"), std::string::npos) << file;
    // LogSize is written back only if the profile had it, so a default does not become a fixed
    // entry.
    EXPECT_EQ(file.find("LogSize") != std::string::npos, c.ini.find("LogSize") != std::string::npos) << file;
    EXPECT_EQ(file.find("Fremd=1") != std::string::npos, c.ini.find("Fremd=1") != std::string::npos) << file;
  }
}

}  // namespace
