// The limits of a definition with real processes: a time limit ends a program that ignores
// SIGTERM and releases the watcher that waits for it, a cap holds back a file until a slot
// frees, and kelvrinctl stores, lists and refuses both as the profile keeps them.
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "e2e.h"

namespace {

struct Result {
  int rc = -1;
  std::string out, err;
};

class Limits : public EndToEnd {
 protected:
  // Runs binary with args (and exactly env) in the test's folder, stdin from /dev/null;
  // background: leaves it running as pid.
  Result Exec(const char* binary, std::vector<std::string> args, std::vector<std::string> env, bool background = false) {
    Result run;
    std::string outFile = dir_ + (background ? "/daemon.out" : "/ctl.out");
    std::string errFile = dir_ + (background ? "/daemon.err" : "/ctl.err");
    args.insert(args.begin(), binary);
    pid_t child;
    int rc = SpawnToFiles(args, env, outFile, errFile, &child);
    EXPECT_EQ(rc, 0) << binary;
    if (rc != 0) return run;
    if (background) {
      pid = child;
      return run;
    }
    run.rc = WaitExitOrKill(child, 30000);
    if (run.rc < 0) {
      ADD_FAILURE() << "did not end: " << args[1];
      return run;
    }
    run.out = ReadFile(outFile);
    run.err = ReadFile(errFile);
    return run;
  }

  static bool SocketAnswers() {
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    strcpy(addr.sun_path, ".kelvrin.sock");
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool ok = fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (fd >= 0) close(fd);
    return ok;
  }

  Result Ctl(std::vector<std::string> args) {
    args.insert(args.begin(), {"-C", dir_});
    return Exec(KELVRINCTL_BINARY, args, {"PATH=/usr/bin:/bin"});
  }

  // kelvrind in the test's folder; a short grace from SIGTERM to SIGKILL keeps the tests quick.
  void StartDaemon() {
    Exec(KELVRIND_BINARY, {"-C", dir_},
         {"PATH=/usr/bin:/bin", "HOME=" + dir_, "KELVRIN_TESTPROG_OUT=" + dir_ + "/out.txt",
          "KELVRIN_TESTPROG_WAITFOR=" + dir_ + "/release", "KELVRIN_TEST_KILL_GRACE_MS=300"},
         true);
    // The control socket comes once the folder's claim is held. Asked by connecting, not by
    // kelvrinctl status, which without an instance takes the claim for a moment itself and so
    // could make the starting kelvrind report another Kelvrin.
    ASSERT_TRUE(WaitFor([&] { return SocketAnswers(); }, 20000)) << ReadFile("daemon.err");
  }

  void WriteLimits(int i, const std::string& timeout, const std::string& maxRunning) {
    char key[32];
    HINI hini = PrfOpenProfile(0, "kelvrin.ini");
    ASSERT_NE(hini, 0u);
    snprintf(key, sizeof key, "SEM%03dTimeout", i);
    if (!timeout.empty()) PrfWriteProfileString(hini, "Kelvrin", key, timeout.c_str());
    snprintf(key, sizeof key, "SEM%03dMaxRunning", i);
    if (!maxRunning.empty()) PrfWriteProfileString(hini, "Kelvrin", key, maxRunning.c_str());
    ASSERT_TRUE(PrfCloseProfile(hini));
  }

  static int Count(const std::string& text, const std::string& part) {
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  }
  static bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

  // Whether process p has ended (gone, or a zombie nobody reaped yet).
  static bool Ended(pid_t p) {
    std::string stat = ReadFile("/proc/" + std::to_string(p) + "/stat");
    size_t close = stat.rfind(')');
    return stat.empty() || (close != std::string::npos && stat.compare(close + 2, 1, "Z") == 0);
  }
};

// A program that ignores SIGTERM, and so does the child it leaves in its session: the time
// limit ends both with SIGKILL after the grace, the watcher that waited goes on to the next
// definition, and the run log, the list and kelvrinctl say why.
TEST_F(Limits, TimeLimitEndsTheWholeSessionAndReleasesTheWaitingWatcher) {
  WriteFile("stubborn.sh",
            "#!/bin/sh\ntrap '' TERM\nsleep 60 &\necho $! > child.pid\necho $$ > leader.pid\nwait\n");
  chmod("stubborn.sh", 0755);
  SEMDEF stubborn = Definition(dir_ + "/a.sem", "", TRUE);
  snprintf(stubborn.szProgram, sizeof stubborn.szProgram, "%s", (dir_ + "/stubborn.sh").c_str());
  snprintf(stubborn.szWorkDir, sizeof stubborn.szWorkDir, "%s", dir_.c_str());
  WriteProfile({stubborn, Definition(dir_ + "/b.sem", "zweite", TRUE)}, 3600);
  WriteLimits(0, "1", "");
  WriteFile("a.sem", "");
  WriteFile("b.sem", "");
  WriteFile("release", "");
  StartDaemon();
  ASSERT_EQ(Ctl({"test"}).rc, 0);

  ASSERT_TRUE(WaitFor([&] { return Contains(ReadFile("out.txt"), "arg=zweite"); }, 20000))
      << "the watcher still waits\n" << ReadFile("kelvrin.log") << ReadFile("daemon.err");
  pid_t leader = atoi(ReadFile("leader.pid").c_str()), child = atoi(ReadFile("child.pid").c_str());
  ASSERT_GT(leader, 0);
  ASSERT_GT(child, 0);
  EXPECT_TRUE(WaitFor([&] { return Ended(leader) && Ended(child); }, 5000)) << "SIGKILL missed the session";

  // The log is written by a thread of its own: both ends are waited for.
  ASSERT_TRUE(WaitFor([&] {
    std::string log = ReadFile("kelvrin.log");
    return Contains(log, " #2 beendet ") && Contains(log, " signal=SIGKILL sem=");
  }, 20000)) << ReadFile("kelvrin.log");
  std::string l = std::to_string(leader);
  std::string log = ReadFile("kelvrin.log");
  EXPECT_TRUE(Contains(log, " #1 Zeitlimit pid=" + l + " nach=1s signal=SIGTERM sem=")) << log;
  EXPECT_TRUE(Contains(log, " #1 Zeitlimit pid=" + l + " nach=1s signal=SIGKILL sem=")) << log;
  EXPECT_TRUE(Contains(log, " #1 beendet pid=" + l + " signal=SIGKILL Zeitlimit=1s laufzeit=")) << log;
  EXPECT_EQ(Count(log, " #2 beendet "), 1) << "the second definition's program has no time limit";
  EXPECT_FALSE(Contains(log, "#2 Zeitlimit")) << log;

  Result r = Ctl({"list", "--json"});
  EXPECT_TRUE(Contains(r.out, "\"last_signal\": \"SIGKILL\", \"last_start_error\": false, ")) << r.out;
  EXPECT_TRUE(Contains(r.out, "\"last_timeout\": true")) << r.out;
  EXPECT_TRUE(Contains(r.out, "\"timeout\": 1, \"max_running\": 0")) << r.out;
  r = Ctl({"list"});
  EXPECT_TRUE(Contains(r.out, "\tZeitlimit\t1 s\t-\n")) << r.out;
  EXPECT_EQ(StopKelvrin(SIGTERM), 0);
  EXPECT_TRUE(Contains(ReadFile("kelvrin.ini"), "\nSEM000Timeout=1\n"));
}

// A cap of one: a file found while the program runs stays where it is and fires as soon as
// that program ends, without another pass being asked for; never two at once.
TEST_F(Limits, AFileBeyondTheCapWaitsForAFreeSlot) {
  SEMDEF capped = Definition(dir_ + "/a.sem", "eins", TRUE);
  capped.fWaitForEnd = FALSE;
  WriteProfile({capped, Definition(dir_ + "/b.sem", "wache", TRUE)}, 3600);
  WriteLimits(0, "", "1");
  WriteFile("a.sem", "");
  StartDaemon();
  ASSERT_EQ(Ctl({"test"}).rc, 0);
  ASSERT_TRUE(WaitFor([&] { return Count(ReadFile("out.txt"), "arg=eins") == 1; }, 20000)) << ReadFile("daemon.err");

  // The second file is held back; the definition behind it fires in the same pass, which
  // tells that the pass has gone by.
  WriteFile("a.sem", "");
  WriteFile("b.sem", "");
  ASSERT_EQ(Ctl({"test"}).rc, 0);
  ASSERT_TRUE(WaitFor([&] { return Contains(ReadFile("out.txt"), "arg=wache"); }, 20000));
  EXPECT_EQ(Count(ReadFile("out.txt"), "arg=eins"), 1) << "a second program ran beside the first";
  EXPECT_EQ(access("a.sem", F_OK), 0) << "the file held back was taken";

  WriteFile("release", "");
  ASSERT_TRUE(WaitFor([&] { return Count(ReadFile("out.txt"), "arg=eins") == 2; }, 20000))
      << "the file did not fire when the slot freed\n" << ReadFile("kelvrin.log");
  EXPECT_NE(access("a.sem", F_OK), 0);
  EXPECT_TRUE(WaitFor([&] { return Count(ReadFile("kelvrin.log"), " #1 ausgelöst ") == 2; }, 20000))
      << ReadFile("kelvrin.log");
  EXPECT_EQ(StopKelvrin(SIGTERM), 0);
}

// kelvrinctl on the profile: the limits go into keys beside the record, move with the
// definitions, and vanish when taken off; bad values are refused with the dialog's texts.
TEST_F(Limits, KelvrinctlStoresListsAndRefusesTheLimits) {
  WriteProfile({}, 30);
  std::string prog = KELVRIN_TEST_HELPER;
  ASSERT_EQ(Ctl({"add", "--sem", "a.sem", "--program", prog}).rc, 0);
  Result r = Ctl({"add", "--sem", "b.sem", "--program", prog, "--timeout", "604800", "--max-running=4"});
  ASSERT_EQ(r.rc, 0) << r.err;
  std::string ini = ReadFile("kelvrin.ini");
  EXPECT_FALSE(Contains(ini, "SEM000Timeout") || Contains(ini, "SEM000MaxRunning"))
      << "a definition without limits got keys: " << ini;
  EXPECT_TRUE(Contains(ini, "\nSEM001Timeout=604800\n") && Contains(ini, "\nSEM001MaxRunning=4\n")) << ini;
  EXPECT_EQ(ReadProfile().size(), 2u);

  r = Ctl({"list", "--json"});
  EXPECT_TRUE(Contains(r.out, "\"index\": 2, \"semaphore\": \"b.sem\"")) << r.out;
  EXPECT_TRUE(Contains(r.out, "\"timeout\": 604800, \"max_running\": 4")) << r.out;

  // Removing the first moves the limits down with the second; change only touches what it names.
  ASSERT_EQ(Ctl({"remove", "1"}).rc, 0);
  ASSERT_EQ(Ctl({"change", "1", "--params", "x"}).rc, 0);
  ini = ReadFile("kelvrin.ini");
  EXPECT_TRUE(Contains(ini, "\nSEM000Timeout=604800\n") && Contains(ini, "\nSEM000MaxRunning=4\n")) << ini;
  EXPECT_FALSE(Contains(ini, "SEM001Timeout") || Contains(ini, "SEM001MaxRunning")) << ini;
  ASSERT_EQ(Ctl({"change", "1", "--timeout", "0"}).rc, 0);
  ini = ReadFile("kelvrin.ini");
  EXPECT_FALSE(Contains(ini, "Timeout")) << ini;
  EXPECT_TRUE(Contains(ini, "\nSEM000MaxRunning=4\n")) << ini;

  const std::string timeoutMsg = "kelvrinctl: Das Zeitlimit muss eine ganze Zahl von 0 bis 604800 Sekunden sein";
  const std::string capMsg = "kelvrinctl: Die Zahl der höchstens gleichzeitig laufenden Programme muss";
  struct {
    std::vector<std::string> args;
    int rc;
    std::string err;  // the start of stderr
  } cases[] = {
      {{"--timeout", "604801"}, 1, timeoutMsg},
      {{"--timeout", "-1"}, 1, timeoutMsg},
      {{"--timeout", "1.5"}, 1, timeoutMsg},
      {{"--timeout", " 5"}, 1, timeoutMsg},
      {{"--timeout", ""}, 1, timeoutMsg},
      {{"--timeout", "99999999999999999999"}, 1, timeoutMsg},
      {{"--max-running", "10000"}, 1, capMsg},
      {{"--max-running", "zwei"}, 1, capMsg},
      {{"--max-running"}, 2, "kelvrinctl: Der Wert der Option --max-running fehlt."},
      {{"--timeout", "5", "--timeout", "6"}, 2, "kelvrinctl: Die Option --timeout ist doppelt"},
  };
  for (auto& c : cases) {
    for (const char* cmd : {"add", "change"}) {
      std::vector<std::string> args = c.args;
      if (std::string(cmd) == "add") args.insert(args.begin(), {"add", "--sem", "c.sem", "--program", prog});
      else args.insert(args.begin(), {"change", "1"});
      r = Ctl(args);
      EXPECT_EQ(r.rc, c.rc) << cmd << " " << c.args[0] << ": " << r.err;
      EXPECT_EQ(r.err.substr(0, c.err.size()), c.err) << cmd << " " << c.args[0];
    }
  }
  EXPECT_EQ(ReadFile("kelvrin.ini"), ini) << "a refused value changed the profile";
}

}  // namespace
