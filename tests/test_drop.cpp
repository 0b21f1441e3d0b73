// Drop folders end to end: kelvrind with pattern definitions fires every matching file once,
// oldest first, hands each its file (argument and environment, byte for byte), keeps what
// failed in .kelvrin-failed for kelvrinctl to put back, waits for files still being written,
// and serves a file it had taken when it was killed without merging it with a new one.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "e2e.h"
#include "watch/claim.h"
#include "watch/launcher.h"

namespace {

// One start of the recording program: its arguments, its three variables and what it read
// from KELVRIN_FILE.
struct ProgramRun {
  std::vector<std::string> args;
  std::map<std::string, std::string> vars;
};

class Drop : public EndToEnd {
 protected:
  void SetUp() override {
    EndToEnd::SetUp();
    program = KELVRIND_BINARY;
    ASSERT_EQ(mkdir("in", 0755), 0);
    ASSERT_EQ(mkdir("runs", 0755), 0);
    // Each start writes one file: arguments, then FILE=, NAME=, SEM=, DATA=, all ended by a
    // NUL, so that any byte in them shows as it is. The exit code comes from the file "code".
    WriteFile("record.sh",
              "#!/bin/sh\n"
              "d='" + dir_ + "'\n"
              "out=\"$d/runs/$$\"\n"
              "{ printf '%s\\0' \"$@\"; printf 'FILE=%s\\0NAME=%s\\0SEM=%s\\0' \"$KELVRIN_FILE\" \"$KELVRIN_NAME\" "
              "\"$KELVRIN_SEM\"; printf 'DATA=%s\\0' \"$(cat -- \"$KELVRIN_FILE\" 2>/dev/null)\"; } > \"$out.part\"\n"
              "mv \"$out.part\" \"$out\"\n"
              "printf '%s\\n' \"$KELVRIN_NAME\" >> \"$d/order\"\n"
              "code=$(cat \"$d/code\" 2>/dev/null || echo 0)\n"
              "[ \"$code\" = kill ] && kill -9 $$\n"
              "exit $code\n");
    ASSERT_EQ(chmod("record.sh", 0755), 0);
  }

  SEMDEF PatternDef(const std::string& sem, const std::string& params, BOOL fWait = FALSE,
                    const std::string& prog = "") {
    SEMDEF def = Definition(sem, params, TRUE);
    snprintf(def.szProgram, sizeof def.szProgram, "%s", prog.empty() ? (dir_ + "/record.sh").c_str() : prog.c_str());
    def.fWaitForEnd = fWait;
    return def;
  }

  // The profile with the definitions, checks every second, and the extra [Kelvrin] keys.
  void Profile(const std::vector<SEMDEF>& defs, const std::map<std::string, std::string>& keys = {{"Settle", "0"}}) {
    WriteProfile(defs, 1);
    HINI hini = PrfOpenProfile(0, "kelvrin.ini");
    ASSERT_NE(hini, 0u);
    for (const auto& kv : keys) PrfWriteProfileString(hini, "Kelvrin", kv.first.c_str(), kv.second.c_str());
    ASSERT_TRUE(PrfCloseProfile(hini));
  }

  void Start() {
    Spawn({"PATH=/usr/bin:/bin", "HOME=" + dir_}, nullptr, dir_ + "/kelvrind.err");
  }

  std::vector<ProgramRun> Runs() {
    std::vector<ProgramRun> runs;
    for (const auto& e : std::filesystem::directory_iterator(dir_ + "/runs")) {
      std::string name = e.path().filename().string();
      if (name.find('.') != std::string::npos) continue;
      std::string text = ReadFile(e.path().string());
      ProgramRun run;
      size_t start = 0, nul;
      while ((nul = text.find('\0', start)) != std::string::npos) {
        std::string field = text.substr(start, nul - start);
        start = nul + 1;
        size_t eq = field.find('=');
        std::string key = eq == std::string::npos ? "" : field.substr(0, eq);
        if (key == "FILE" || key == "NAME" || key == "SEM" || key == "DATA") run.vars[key] = field.substr(eq + 1);
        else run.args.push_back(field);
      }
      runs.push_back(run);
    }
    return runs;
  }

  size_t RunCount() {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir_ + "/runs"))
      n += e.path().filename().string().find('.') == std::string::npos;
    return n;
  }

  static std::vector<std::string> Names(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(folder, ec)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string Err() { return ReadFile(dir_ + "/kelvrind.err"); }

  // kelvrinctl -C dir args...: exit code and standard output.
  int Ctl(std::vector<std::string> args, std::string* pOut = nullptr) {
    std::string outFile = dir_ + "/ctl.out";
    args.insert(args.begin(), {KELVRINCTL_BINARY, "-C", dir_});
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    char env0[] = "PATH=/usr/bin:/bin";
    char* envp[] = {env0, nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t child;
    int rc = posix_spawn(&child, KELVRINCTL_BINARY, &fa, nullptr, argv.data(), envp);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return -1;
    int status = 0;
    if (!WaitFor([&] { return waitpid(child, &status, WNOHANG) == child; }, 30000)) {
      kill(child, SIGKILL);
      waitpid(child, nullptr, 0);
      return -1;
    }
    if (pOut) *pOut = ReadFile(outFile);
    unlink(outFile.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  static void SetMtime(const std::string& path, time_t t) {
    struct timeval tv[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(utimes(path.c_str(), tv), 0) << path;
  }
};

// Every matching file fires once, whatever its name holds; its program gets the taken file
// as one argument wherever the placeholder stands, and in its environment; what does not
// match (hidden and temporary names, a folder, a FIFO) never fires and stays.
TEST_F(Drop, EachFileOnceByteForByte) {
  const std::vector<std::string> names = {"plain.dat",        "with blank.dat", "quo\"te's.dat", "line\nbreak.dat",
                                          "-looks-like-option.dat", "caf\xe9.dat", "link.dat"};
  for (const std::string& n : names) {
    if (n != "link.dat") WriteFile("in/" + n, "content of " + n);
  }
  WriteFile("target.txt", "content of link.dat");
  ASSERT_EQ(symlink((dir_ + "/target.txt").c_str(), "in/link.dat"), 0);
  const std::vector<std::string> stay = {".hidden.dat", "dir.dat", "fifo.dat", "upload.dat.part", "x.dat.tmp", "y.dat~"};
  WriteFile("in/.hidden.dat", "x");
  ASSERT_EQ(mkdir("in/dir.dat", 0755), 0);
  ASSERT_EQ(mkfifo("in/fifo.dat", 0644), 0);
  WriteFile("in/upload.dat.part", "x");
  WriteFile("in/x.dat.tmp", "x");
  WriteFile("in/y.dat~", "x");
  Profile({PatternDef(dir_ + "/in/*.dat", "--x %@ \"q %@\" %%@")});
  Start();

  ASSERT_TRUE(WaitFor([&] { return RunCount() >= names.size() && Names("in") == stay; }, 30000)) << Err();
  std::vector<ProgramRun> runs = Runs();
  ASSERT_EQ(runs.size(), names.size()) << "each file fires exactly once";
  std::set<std::string> seen;
  for (const ProgramRun& r : runs) {
    const std::string& file = r.vars.at("FILE");
    const std::string& name = r.vars.at("NAME");
    seen.insert(name);
    EXPECT_EQ(file.rfind(dir_ + "/in/.", 0), 0u) << "a work name in the same folder: " << file;
    EXPECT_EQ(r.args, (std::vector<std::string>{"--x", file, "q " + file, "%@"})) << name;
    EXPECT_EQ(r.vars.at("SEM"), "1");
    EXPECT_EQ(r.vars.at("DATA"), "content of " + name) << "the program reads the file it was given";
  }
  EXPECT_EQ(seen, std::set<std::string>(names.begin(), names.end()));
  EXPECT_EQ(ReadFile("target.txt"), "content of link.dat") << "a link goes, not what it points to";
  EXPECT_EQ(StopKelvrin(SIGTERM), 0);
  EXPECT_EQ(ReadProfile()[0].cActivations, names.size()) << "the count is the sum of the files";
}

// A program that ends with another code, by a signal, or cannot start leaves its file in
// .kelvrin-failed, where no pass fires it; kelvrinctl lists the files and puts them back.
TEST_F(Drop, FailuresAreKeptAndRetried) {
  ASSERT_EQ(mkdir("in2", 0755), 0);
  Profile({PatternDef(dir_ + "/in/*.dat", "%@"), PatternDef(dir_ + "/in2/*.dat", "%@", FALSE, dir_ + "/missing")});
  WriteFile("code", "3");
  Start();
  WriteFile("in/a.dat", "a");
  ASSERT_TRUE(WaitFor([&] { return Names("in/.kelvrin-failed") == std::vector<std::string>{"a.dat"}; }, 20000)) << Err();
  WriteFile("code", "kill");
  WriteFile("in/b.dat", "b");
  ASSERT_TRUE(WaitFor([&] { return Names("in/.kelvrin-failed").size() == 2; }, 20000)) << Err();
  WriteFile("in2/c.dat", "c");
  ASSERT_TRUE(WaitFor([&] { return Names("in2/.kelvrin-failed") == std::vector<std::string>{"c.dat"}; }, 20000))
      << Err();
  EXPECT_EQ(Names("in"), std::vector<std::string>{".kelvrin-failed"});
  EXPECT_EQ(Names("in/.kelvrin-failed"), (std::vector<std::string>{"a.dat", "b.dat"}));
  EXPECT_EQ(ReadFile("in/.kelvrin-failed/a.dat"), "a") << "nothing is lost";
  EXPECT_EQ(RunCount(), 2u);

  std::string out;
  ASSERT_EQ(Ctl({"failed"}, &out), 0);
  EXPECT_EQ(out, "Nr.\tSemaphore\tDatei\tzurück nach\n"
                 "1\t1\t" + dir_ + "/in/.kelvrin-failed/a.dat\t" + dir_ + "/in/a.dat\n"
                 "2\t1\t" + dir_ + "/in/.kelvrin-failed/b.dat\t" + dir_ + "/in/b.dat\n"
                 "3\t2\t" + dir_ + "/in2/.kelvrin-failed/c.dat\t" + dir_ + "/in2/c.dat\n");
  ASSERT_EQ(Ctl({"--json", "list"}, &out), 0);
  EXPECT_NE(out.find("\"pattern\": true"), std::string::npos) << out;
  EXPECT_NE(out.find("\"last_file\": \"b.dat\""), std::string::npos) << out;
  EXPECT_NE(out.find("\"failed\": 2"), std::string::npos) << out;
  EXPECT_NE(out.find("\"failed\": 1"), std::string::npos) << out;

  WriteFile("code", "0");
  ASSERT_EQ(Ctl({"failed", "--retry", "2"}), 0);
  ASSERT_TRUE(WaitFor([&] { return RunCount() == 3 && Names("in") == std::vector<std::string>{".kelvrin-failed"} &&
                                   Names("in/.kelvrin-failed").size() == 1; },
                      20000))
      << Err();
  EXPECT_EQ(Ctl({"failed", "--retry", "9"}), 1);
  // A pattern names no one file to make: "Aktivieren" is refused and makes none.
  EXPECT_EQ(Ctl({"activate", "1"}, &out), 1);
  EXPECT_EQ(Names("in"), std::vector<std::string>{".kelvrin-failed"});
  ASSERT_EQ(Ctl({"failed", "--all"}), 0);
  ASSERT_TRUE(WaitFor([&] { return RunCount() == 4 && Names("in") == std::vector<std::string>{".kelvrin-failed"} &&
                                   Names("in/.kelvrin-failed").empty() &&
                                   Names("in2/.kelvrin-failed") == std::vector<std::string>{"c.dat"}; },
                      20000))
      << "exit 0 removes the work file\n" << Err();
}

// Files present at start fire oldest first (names decide between equal times), one after
// another when the definition waits for the end; in parallel, all run at once.
TEST_F(Drop, OldestFirstWaitOrParallel) {
  for (BOOL fWait : {TRUE, FALSE}) {
    SCOPED_TRACE(fWait ? "wait" : "parallel");
    std::filesystem::remove_all("runs");
    std::filesystem::remove("order");
    std::filesystem::remove("go");
    ASSERT_EQ(mkdir("runs", 0755), 0);
    const std::vector<std::pair<std::string, time_t>> files = {{"d.dat", 3000}, {"b.dat", 1000}, {"c.dat", 2000},
                                                               {"a.dat", 2000}};
    for (const auto& f : files) {
      WriteFile("in/" + f.first, f.first);
      SetMtime("in/" + f.first, f.second);
    }
    // Each program waits (at most 30 s) for "go": in parallel all four are started before it
    // comes; waiting, the next one starts only after the one before ended.
    WriteFile("hold.sh", "#!/bin/sh\n"
                         "mkdir '" + dir_ + "/busy' 2>/dev/null || echo overlap >> '" + dir_ + "/overlap'\n"
                         "'" + dir_ + "/record.sh' \"$@\"\n"
                         "i=0; while [ ! -e '" + dir_ + "/go' ] && [ $i -lt 3000 ]; do sleep 0.01; i=$((i+1)); done\n"
                         "rmdir '" + dir_ + "/busy' 2>/dev/null\n"
                         "exit 0\n");
    ASSERT_EQ(chmod("hold.sh", 0755), 0);
    Profile({PatternDef(dir_ + "/in/*.dat", "", fWait, dir_ + "/hold.sh")});
    Start();
    if (fWait) {
      WriteFile("go", "");
      ASSERT_TRUE(WaitFor([&] { return RunCount() == 4 && Names("in").empty(); }, 30000)) << Err();
      EXPECT_FALSE(std::filesystem::exists("overlap")) << "a waited-for program ran beside another";
    } else {
      ASSERT_TRUE(WaitFor([&] { return RunCount() == 4; }, 30000)) << Err();
      EXPECT_TRUE(std::filesystem::exists("busy"));
      WriteFile("go", "");
      ASSERT_TRUE(WaitFor([&] { return Names("in").empty(); }, 30000)) << Err();
    }
    // In parallel the programs write at their own pace; only one after the other shows the order.
    if (fWait) {
      EXPECT_EQ(ReadFile("order"), "b.dat\na.dat\nc.dat\nd.dat\n");
    }
    EXPECT_EQ(StopKelvrin(SIGTERM), 0);
    std::filesystem::remove("busy");
  }
}

// A thousand files at once: each runs once, none is left.
TEST_F(Drop, BurstOfAThousand) {
  const int kFiles = 1000;
  Profile({PatternDef(dir_ + "/in/*", "")});
  Start();
  for (int k = 0; k < kFiles; k++) WriteFile("in/f" + std::to_string(k), "");
  ASSERT_TRUE(WaitFor([&] { return RunCount() == (size_t)kFiles && Names("in").empty(); }, 90000))
      << RunCount() << " runs\n" << Err();
  std::string order = ReadFile("order");
  std::set<std::string> once;
  size_t start = 0, nl;
  while ((nl = order.find('\n', start)) != std::string::npos) {
    EXPECT_TRUE(once.insert(order.substr(start, nl - start)).second) << "fired twice: " << order.substr(start, nl - start);
    start = nl + 1;
  }
  EXPECT_EQ(once.size(), (size_t)kFiles);
}

// A file written in pieces fires once, after its last piece, with all of it.
TEST_F(Drop, SettleWaitsForTheLastPiece) {
  Profile({PatternDef(dir_ + "/in/*.csv", "")}, {});  // the default: 2 s for a pattern
  Start();
  std::string content;
  for (int k = 0; k < 12; k++) {
    content += "piece " + std::to_string(k) + "\n";
    WriteFile("in/big.csv", content);
    // The writer's pace, not a wait for a result: a new piece every quarter second.
    struct timespec pace = {0, 250 * 1000 * 1000};
    nanosleep(&pace, nullptr);
    ASSERT_EQ(RunCount(), 0u) << "fired while still being written";
  }
  ASSERT_TRUE(WaitFor([&] { return RunCount() == 1 && Names("in").empty(); }, 20000)) << Err();
  content.pop_back();  // the shell's $(...) drops the last line break
  EXPECT_EQ(Runs()[0].vars["DATA"], content);
}

// Killed between taking a file and starting its program, an instance left the file under its
// claim name. At the next start it serves that claim directly: a file made meanwhile under
// the same name is an event of its own, not merged into it. With claims on or off, for a
// pattern and an exact name.
TEST_F(Drop, OrphanedTakeIsServedNotMerged) {
  for (bool claim : {false, true}) {
    for (bool pattern : {true, false}) {
      SCOPED_TRACE(std::string(claim ? "claims on" : "claims off") + (pattern ? ", pattern" : ", exact name"));
      std::filesystem::remove_all("runs");
      ASSERT_EQ(mkdir("runs", 0755), 0);
      pid_t dead = fork();
      if (dead == 0) _exit(0);
      waitpid(dead, nullptr, 0);
      char szClaim[CCHCLAIMPATH];
      std::string sem = dir_ + "/in/job.dat";
      ASSERT_TRUE(FormatClaimName(sem.c_str(), ClaimHostName(), ClaimBootId(), dead, time(NULL), 1, szClaim,
                                  sizeof szClaim));
      WriteFile(szClaim, "old");
      WriteFile(sem, "new");
      SEMDEF def = PatternDef(pattern ? dir_ + "/in/*.dat" : sem, "");
      def.fWaitForEnd = TRUE;
      std::map<std::string, std::string> keys = {{"Settle", "0"}};
      if (claim) keys["Claim"] = "1";
      Profile({def}, keys);
      Start();
      ASSERT_TRUE(WaitFor([&] { return RunCount() == 2 && Names("in").empty(); }, 20000)) << Err();
      std::multiset<std::string> data;
      for (const ProgramRun& r : Runs()) {
        EXPECT_EQ(r.vars.at("NAME"), "job.dat");
        if (pattern) {
          data.insert(r.vars.at("DATA"));
        } else {
          EXPECT_EQ(r.vars.at("FILE"), sem) << "an exact name's program gets the name it waits for";
        }
      }
      if (pattern) {
        EXPECT_EQ(data, (std::multiset<std::string>{"new", "old"}));
      }
      EXPECT_EQ(StopKelvrin(SIGTERM), 0);
      EXPECT_EQ(ReadProfile()[0].cActivations, 2u) << "two events, two counts";
    }
  }
}

// The placeholder becomes one word however it stands: alone, inside quotes, beside text.
TEST(DropParams, PlaceholderIsOneWord) {
  setenv("DROP_TEST_VAR", "v a", 1);
  const struct {
    const char* configured;
    const char* file;
    const char* expected;
  } cases[] = {
      {"-a %@", "/q/x y", "-a '/q/x y'"},
      {"\"in %@ q\"", "/q/it's", "\"in \"'/q/it'\"'\"'s'\" q\""},
      {"--in=%@", "/q/a", "--in='/q/a'"},
      {"%@ %DROP_TEST_VAR%", "/q/a", "'/q/a' v a"},
      {"%%@ %@", "/q/a", "%@ '/q/a'"},
      {"%DROP_TEST_VAR%%@", "/q/a", "v a'/q/a'"},
  };
  for (const auto& c : cases) EXPECT_EQ(ParamsWithFile(c.configured, "unused", c.file), c.expected) << c.configured;
  EXPECT_EQ(ParamsWithFile("-a %HOME%", "-a /root", "/q/a"), "-a /root") << "no placeholder: as expanded at load";
}

}  // namespace
