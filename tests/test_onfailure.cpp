// OnFailure as kelvrind runs it: the program named gets what failed in its environment,
// exactly (inherited variables of ours included), for an end with a code, an end by a signal
// and a start error, and nothing for a clean end; at most one runs per definition, and its
// own failure never starts another.
#include <unistd.h>

#include <map>

#include "observe.h"

namespace {

class OnFailure : public DaemonTest {
 protected:
  // The KELVRIN_ variables of the environment the alert script dumped (env -0) as file.
  std::map<std::string, std::string> KelvrinEnv(const std::string& file) {
    std::map<std::string, std::string> vars;
    std::string text = ReadFile(file);
    for (size_t at = 0; at < text.size();) {
      size_t end = text.find('\0', at);
      std::string entry = text.substr(at, end - at);
      at = end == std::string::npos ? text.size() : end + 1;
      size_t eq = entry.find('=');
      if (entry.compare(0, 8, "KELVRIN_") == 0 && eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    return vars;
  }

  // The line of kelvrin.log that contains part.
  std::string LogLine(const std::string& part) {
    std::string log = ReadFile("kelvrin.log");
    size_t at = log.find(part);
    if (at == std::string::npos) return "";
    size_t start = log.rfind('\n', at);
    start = start == std::string::npos ? 0 : start + 1;
    return log.substr(start, log.find('\n', at) - start);
  }

  static int Count(const std::string& text, const std::string& part) {
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
    return n;
  }
};

TEST_F(OnFailure, GetsWhatFailedInItsEnvironmentExactly) {
  char host[256] = "";
  gethostname(host, sizeof host - 1);
  std::string odd = dir_ + "/mit \"Zeile\nneu.sem";
  WriteProfile({Def(dir_ + "/ok.sem", Script("ok.sh", "exit 0")), Def(odd, Script("three.sh", "exit 3")),
                Def(dir_ + "/kill.sem", Script("kill.sh", "kill -KILL $$")), Def(dir_ + "/broken.sem", dir_ + "/fehlt")},
               1);
  // Its arguments as a definition's parameters are split: quotes group, no shell.
  Script("alert.sh", "printf '%s|' \"$@\" > \"$OUTDIR/args.$KELVRIN_SEM\"; env -0 > \"$OUTDIR/env.$KELVRIN_SEM\"");
  std::ofstream("kelvrin.ini", std::ios::app) << "OnFailure=" << dir_ << "/alert.sh \"zwei Worte\" $HOME 'a\"b'\n";
  // Inherited values under our names must not leak through.
  StartDaemon({"OUTDIR=" + dir_, "KELVRIN_SIGNAL=alt", "KELVRIN_EXIT=alt", "KELVRIN_START_ERROR=alt"});
  ASSERT_TRUE(WaitFor([&] { return SignalBlocked(SIGTERM); }, 20000)) << Err();
  for (const std::string& sem : {std::string("ok.sem"), odd, std::string("kill.sem"), std::string("broken.sem")})
    WriteFile(sem, "");
  ASSERT_TRUE(WaitFor([&] { return access("env.2", F_OK) == 0 && access("env.3", F_OK) == 0 && access("env.4", F_OK) == 0; },
                      20000)) << ReadFile("kelvrin.log") << Err();
  ASSERT_TRUE(WaitFor([&] { return Count(ReadFile("kelvrin.log"), "OnFailure beendet") == 3; }, 20000));

  struct Case {
    int sem;
    std::string semFile, program, how, logPart;
  } cases[] = {
      {2, odd, dir_ + "/three.sh", "KELVRIN_EXIT=3", "#2 beendet"},
      {3, dir_ + "/kill.sem", dir_ + "/kill.sh", "KELVRIN_SIGNAL=SIGKILL", "#3 beendet"},
      {4, dir_ + "/broken.sem", dir_ + "/fehlt", "", "#4 Startfehler"},
  };
  for (const Case& c : cases) {
    std::string n = std::to_string(c.sem);
    std::map<std::string, std::string> env = KelvrinEnv("env." + n);
    std::string line = LogLine(c.logPart);
    ASSERT_FALSE(line.empty()) << c.logPart;
    std::map<std::string, std::string> want = {
        {"KELVRIN_SEM", n}, {"KELVRIN_SEMAPHORE", c.semFile}, {"KELVRIN_PROGRAM", c.program},
        {"KELVRIN_HOST", host}, {"KELVRIN_LOG_LINE", line}};
    if (c.how.empty()) {
      want["KELVRIN_START_ERROR"] = "Die Programmdatei '" + dir_ + "/fehlt' ist ungültig oder konnte nicht ausgeführt werden.";
    } else {
      size_t eq = c.how.find('=');
      want[c.how.substr(0, eq)] = c.how.substr(eq + 1);
      ASSERT_TRUE(env.count("KELVRIN_DURATION_MS")) << n;
      EXPECT_EQ(env["KELVRIN_DURATION_MS"].find_first_not_of("0123456789"), std::string::npos);
      want["KELVRIN_DURATION_MS"] = env["KELVRIN_DURATION_MS"];
    }
    EXPECT_EQ(env, want) << "definition " << n;
    EXPECT_EQ(ReadFile("args." + n), "zwei Worte|$HOME|a\"b|") << n;
  }
  EXPECT_NE(access("env.1", F_OK), 0) << "a clean end raises nothing";
  EXPECT_EQ(StopKelvrin(SIGTERM), 0);
}

TEST_F(OnFailure, OneAtATimePerDefinitionAndNeverForItself) {
  WriteProfile({Def(dir_ + "/job.sem", Script("three.sh", "exit 3"))}, 1);
  // The alert waits for "release" (bounded), then fails itself.
  Script("alert.sh",
         "echo x >> \"$OUTDIR/alerts\"\n"
         "for i in $(seq 1 600); do [ -e \"$OUTDIR/release\" ] && exit 1; sleep 0.1; done\nexit 1");
  std::ofstream("kelvrin.ini", std::ios::app) << "OnFailure=" << dir_ << "/alert.sh\n";
  StartDaemon({"OUTDIR=" + dir_});
  ASSERT_TRUE(WaitFor([&] { return SignalBlocked(SIGTERM); }, 20000)) << Err();
  auto failAndWait = [&](int ends) {
    WriteFile("job.sem", "");
    return WaitFor([&] { return Count(ReadFile("kelvrin.log"), "#1 beendet") == ends; }, 20000);
  };
  ASSERT_TRUE(failAndWait(1));
  ASSERT_TRUE(WaitFor([&] { return ReadFile("alerts") == "x\n"; }, 20000)) << ReadFile("kelvrin.log");
  ASSERT_TRUE(failAndWait(2));
  ASSERT_TRUE(WaitFor([&] { return LogLine("OnFailure nicht gestartet: läuft noch") != ""; }, 20000))
      << ReadFile("kelvrin.log");
  WriteFile("release", "");
  ASSERT_TRUE(WaitFor([&] { return LogLine("OnFailure beendet") != ""; }, 20000));
  EXPECT_NE(LogLine("OnFailure beendet").find(" code=1"), std::string::npos);
  // Free again: the next failure raises the next alert, and nothing raised one for the
  // alert's own failure.
  ASSERT_TRUE(failAndWait(3));
  ASSERT_TRUE(WaitFor([&] { return Count(ReadFile("kelvrin.log"), "OnFailure beendet") == 2; }, 20000))
      << ReadFile("kelvrin.log");
  EXPECT_EQ(ReadFile("alerts"), "x\nx\n");
  EXPECT_EQ(Count(ReadFile("kelvrin.log"), "OnFailure gestartet"), 2);
  EXPECT_EQ(StopKelvrin(SIGTERM), 0);
}

}  // namespace
