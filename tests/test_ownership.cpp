// Kelvrin run as root in a folder where another user left files: it refuses what others could
// have written, never follows a link at its lock, replaces left-overs at its own names, and
// kelvrinctl talks to no socket another user serves. Also: the folder swapped under a running
// instance, closed standard descriptors, and a storm of SIGHUPs.
#include <pwd.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <grp.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>

#include "e2e.h"

namespace {

struct ProgramRun {
  int rc = -1;
  std::string err;
};

class Ownership : public EndToEnd {
 protected:
  void SetUp() override {
    EndToEnd::SetUp();
    chmod(dir_.c_str(), 0755);  // for nobody to enter
  }

  void TearDown() override {
    for (pid_t p : helpers_) {
      kill(p, SIGKILL);
      waitpid(p, nullptr, 0);
    }
    EndToEnd::TearDown();
  }

  // Runs plant as nobody in a child, then, where given, keep in it (holding what plant
  // opened, serving what it made) until the test ends. Returns once plant is done.
  void AsNobody(const std::function<void()>& plant, const std::function<void()>& keep = nullptr) {
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    if (child == 0) {
      close(ready[0]);
      if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(99);
      plant();
      if (write(ready[1], "x", 1) != 1) _exit(98);
      if (!keep) _exit(0);
      alarm(120);  // never outlives a test that forgot it
      keep();
      _exit(0);
    }
    close(ready[1]);
    char c;
    bool done = read(ready[0], &c, 1) == 1;
    close(ready[0]);
    if (keep) {
      helpers_.push_back(child);
    } else {
      waitpid(child, nullptr, 0);
    }
    ASSERT_TRUE(done) << "the planting as nobody failed";
  }

  // Runs program args... in dir to its end (stdin /dev/null, stderr kept); bounded.
  ProgramRun RunToEnd(const char* program, std::vector<std::string> args, const std::string& folder) {
    ProgramRun run;
    std::string errFile = dir_ + "/run.err";
    args.insert(args.begin(), program);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "QT_QPA_PLATFORM=offscreen", "HOME=" + folder,
                                    "KELVRIN_TESTPROG_OUT=" + dir_ + "/out.txt"};
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t child;
    int rc = posix_spawn(&child, program, &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    EXPECT_EQ(rc, 0);
    if (rc != 0) return run;
    int status = 0;
    if (!WaitFor([&] { return waitpid(child, &status, WNOHANG) == child; }, 20000)) {
      kill(child, SIGKILL);
      waitpid(child, nullptr, 0);
      run.err = ReadFile(errFile);
      return run;  // rc -1: it went on running
    }
    run.rc = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    run.err = ReadFile(errFile);
    return run;
  }

  void StartDaemonIn(const std::string& folder, pid_t* p) {
    std::string errFile = dir_ + "/kelvrind.err";
    std::vector<std::string> args = {KELVRIND_BINARY, "-C", folder};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "KELVRIN_TESTPROG_OUT=" + dir_ + "/out.txt"};
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ASSERT_EQ(posix_spawn(p, KELVRIND_BINARY, &fa, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
  }

  std::string ProfileText(const std::string& semFile, const std::string& program) {
    SEMDEF def = Definition(semFile, "", TRUE);
    snprintf(def.szProgram, sizeof def.szProgram, "%s", program.c_str());
    std::string hex;
    static const char digits[] = "0123456789abcdef";
    for (size_t i = 0; i < sizeof def; ++i) {
      unsigned char b = reinterpret_cast<unsigned char*>(&def)[i];
      hex += digits[b >> 4];
      hex += digits[b & 15];
    }
    return "[Kelvrin]\nSemCount=1\nIDLE=1\nVersion=149\nSEM000=hex:" + hex + "\n";
  }

  std::vector<pid_t> helpers_;
};

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The names in a folder, sorted; root's own lock file there does not count (the claim takes
// it before the profile is looked at).
std::vector<std::string> Listing(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    struct stat st;
    std::string name = e.path().filename();
    if (name == ".kelvrin.ini.lock" && lstat(e.path().c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0)
      continue;
    names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Each case is a folder as another user (nobody) left it. kelvrind, kelvrinctl add and the
// window program, all as root, refuse it with the file, its owner and its mode, write nothing
// and start nothing.
TEST_F(Ownership, WhatAnotherUserCouldHaveWrittenIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  std::string secret = dir_ + "/secret";  // a file of root's that nobody may read
  WriteFile(secret, "geheim\n");
  chmod(secret.c_str(), 0600);
  WriteFile(dir_ + "/job.sh", "#!/bin/sh\ntouch " + dir_ + "/ran-as-root\n");
  chmod((dir_ + "/job.sh").c_str(), 0755);

  struct Case {
    const char* what;
    mode_t mode;                      // of the folder while nobody plants
    std::function<void(const std::string&)> plant;  // as nobody, in the folder
    mode_t modeAfter;                 // of the folder when root comes (0: unchanged)
    std::string expect;               // in the error
  } cases[] = {
      {"a profile link to root's file in a sticky folder", 01777,
       [&](const std::string& f) { symlink(secret.c_str(), (f + "/kelvrin.ini").c_str()); }, 0,
       "das Verzeichnis @ gehört root und hat die Rechte 1777"},
      {"another user's profile and program in a sticky folder", 01777,
       [&](const std::string& f) { WriteFile(f + "/kelvrin.ini", ProfileText(f + "/job.sem", dir_ + "/job.sh"));
                                   WriteFile(f + "/job.sem", ""); }, 0,
       "das Verzeichnis @ gehört root und hat die Rechte 1777"},
      {"a folder the group may write", 0775, nullptr, 0, "das Verzeichnis @ gehört root und hat die Rechte 0775"},
      {"another user's profile, left from when the folder was open", 0777,
       [&](const std::string& f) { WriteFile(f + "/kelvrin.ini", ProfileText(f + "/job.sem", dir_ + "/job.sh"));
                                   chmod((f + "/kelvrin.ini").c_str(), 0644);
                                   WriteFile(f + "/job.sem", ""); }, 0755,
       "die Datei @/kelvrin.ini gehört nobody und hat die Rechte 0644"},
      {"another user's link as the profile", 0777,
       [&](const std::string& f) { symlink(secret.c_str(), (f + "/kelvrin.ini").c_str()); }, 0755,
       "der Verweis @/kelvrin.ini gehört nobody"},
      {"a link at the lock", 0777,
       [&](const std::string& f) { symlink((dir_ + "/made-through-link").c_str(), (f + "/.kelvrin.ini.lock").c_str()); },
       0755, "die Sperrdatei @/.kelvrin.ini.lock ist ein symbolischer Verweis (Besitzer nobody)"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string folder = dir_ + "/f" + std::to_string(n++);
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    chmod(folder.c_str(), c.mode);
    if (c.plant) AsNobody([&] { c.plant(folder); });
    if (c.modeAfter) chmod(folder.c_str(), c.modeAfter);
    std::string expect = c.expect;
    expect.replace(expect.find('@'), 1, folder);
    std::vector<std::string> before = Listing(folder);

    ProgramRun d = RunToEnd(KELVRIND_BINARY, {"-C", folder}, folder);
    EXPECT_EQ(d.rc, 4) << d.err;
    EXPECT_TRUE(Has(d.err, expect)) << d.err;
    ProgramRun ctl = RunToEnd(KELVRINCTL_BINARY, {"-C", folder, "add", "--sem", "x.sem", "--program", "/bin/true"}, folder);
    EXPECT_EQ(ctl.rc, 1) << ctl.err;
    EXPECT_TRUE(Has(ctl.err, expect)) << ctl.err;

    EXPECT_EQ(Listing(folder), before) << "something was made in the folder";
    EXPECT_EQ(ReadFile(secret), "geheim\n");
    EXPECT_NE(access((dir_ + "/ran-as-root").c_str(), F_OK), 0) << "the planted program ran";
    EXPECT_NE(access((dir_ + "/made-through-link").c_str(), F_OK), 0) << "the lock followed the link";
    EXPECT_NE(access((dir_ + "/.secret.lock").c_str(), F_OK), 0) << "a lock beside the link's target";
  }

  // The window program says the same in a box and on stderr; the box waits for an answer.
  std::string folder = dir_ + "/f0";
  ASSERT_EQ(chdir(folder.c_str()), 0);
  StartKelvrin(nullptr, dir_ + "/kelvrin.err");
  EXPECT_TRUE(WaitFor([&] { return Has(ReadFile(dir_ + "/kelvrin.err"), "die Rechte 1777"); }, 20000))
      << ReadFile(dir_ + "/kelvrin.err");
  EXPECT_EQ(StopKelvrin(SIGTERM), 1);
  EXPECT_EQ(ReadFile(secret), "geheim\n");
}

// Left-overs of another user at the lock's and the socket's names, in a folder made safe
// since, do not keep root's kelvrind from working: they are replaced, even a lock nobody holds.
TEST_F(Ownership, LeftOversAtTheLockAndTheSocketAreReplaced) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  std::string folder = dir_ + "/jobs";
  ASSERT_EQ(mkdir(folder.c_str(), 0777), 0);
  chmod(folder.c_str(), 0777);
  AsNobody([&] {
    int fd = open((folder + "/.kelvrin.ini.lock").c_str(), O_RDONLY | O_CREAT, 0644);
    if (fd < 0 || flock(fd, LOCK_EX) != 0) _exit(97);  // held as long as the child lives
    WriteFile(folder + "/.kelvrin.sock", "kein Socket\n");
  }, [] { for (;;) pause(); });
  chmod(folder.c_str(), 0755);

  StartDaemonIn(folder, &pid);
  ASSERT_TRUE(WaitFor([&] {
    struct stat st;
    return lstat((folder + "/.kelvrin.sock").c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
  }, 20000)) << ReadFile(dir_ + "/kelvrind.err");
  ProgramRun status = RunToEnd(KELVRINCTL_BINARY, {"-C", folder, "status"}, folder);
  EXPECT_EQ(status.rc, 0) << status.err;
  struct stat st;
  ASSERT_EQ(lstat((folder + "/.kelvrin.ini.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  // The claim is real: a second kelvrind there is turned away.
  ProgramRun second = RunToEnd(KELVRIND_BINARY, {"-C", folder}, folder);
  EXPECT_EQ(second.rc, 3) << second.err;
  EXPECT_EQ(StopKelvrin(SIGTERM), 0);
}

// With no instance running, nobody serves .kelvrin.sock: root's kelvrinctl says who serves it
// and sends nothing, neither a question nor a change.
TEST_F(Ownership, KelvrinctlTalksToNoSocketAnotherUserServes) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  std::string folder = dir_ + "/jobs";
  ASSERT_EQ(mkdir(folder.c_str(), 0777), 0);
  chmod(folder.c_str(), 01777);
  std::string heard = dir_ + "/heard";
  WriteFile(heard, "");
  chmod(heard.c_str(), 0666);
  static int fdListen = -1;
  AsNobody([&] {
    fdListen = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s/.kelvrin.sock", folder.c_str());
    if (fdListen < 0 || bind(fdListen, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(fdListen, 8) != 0)
      _exit(97);
    chmod(addr.sun_path, 0777);
  }, [&] {  // answers every request as an instance would, and keeps what it heard
    signal(SIGPIPE, SIG_IGN);
    for (;;) {
      int c = accept(fdListen, nullptr, nullptr);
      if (c < 0) continue;
      char buf[4096];
      ssize_t got = read(c, buf, sizeof buf);
      int out = open(heard.c_str(), O_WRONLY | O_APPEND);
      if (got > 0 && out >= 0) (void)!write(out, buf, static_cast<size_t>(got));
      if (out >= 0) close(out);
      const char reply[] = "result=ok\nrunning=1\nindex=1\n";
      (void)!write(c, reply, sizeof reply - 1);
      close(c);
    }
  });

  for (std::vector<std::string> cmd : {std::vector<std::string>{"status"}, {"add", "--sem", "x", "--program", "/bin/true"},
                                       {"idle", "7"}}) {
    SCOPED_TRACE(cmd[0]);
    cmd.insert(cmd.begin(), {"-C", folder});
    ProgramRun r = RunToEnd(KELVRINCTL_BINARY, cmd, folder);
    EXPECT_EQ(r.rc, 1) << r.err;
    EXPECT_TRUE(Has(r.err, ".kelvrin.sock wird von Benutzer nobody (65534")) << r.err;
  }
  EXPECT_EQ(ReadFile(heard), "") << "the other user's server heard a request";
}

// The folder deleted (here: moved away) and made anew under a running kelvrind: it notices
// at its next pass, says so and ends with 1, and writes nothing into the new folder, where a
// new instance may start.
TEST_F(Ownership, AnInstanceWhoseFolderWasReplacedEnds) {
  std::string folder = dir_ + "/jobs";
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  ASSERT_EQ(chdir(folder.c_str()), 0);
  WriteProfile({Definition(folder + "/job.sem", "", TRUE)}, 1);
  StartDaemonIn(folder, &pid);
  ASSERT_TRUE(WaitFor([&] { return access(".kelvrin.sock", F_OK) == 0; }, 20000)) << ReadFile(dir_ + "/kelvrind.err");
  WriteFile("job.sem", "");  // a firing, so that a save is due
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  ASSERT_TRUE(WaitFor([&] { return access((folder + "/job.sem").c_str(), F_OK) != 0; }, 20000));
  ASSERT_EQ(rename(folder.c_str(), (dir_ + "/jobs.old").c_str()), 0);
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);

  EXPECT_EQ(WaitForExit(20000), 1);
  EXPECT_TRUE(Has(ReadFile(dir_ + "/kelvrind.err"), "Das Verzeichnis " + folder + " ist nicht mehr das")) 
      << ReadFile(dir_ + "/kelvrind.err");
  std::string made;
  for (const auto& e : std::filesystem::directory_iterator(folder)) made += e.path().filename().string() + " ";
  EXPECT_EQ(made, "") << "the old instance wrote into the new folder";
  ProgramRun fresh = RunToEnd(KELVRINCTL_BINARY, {"-C", folder, "idle", "5"}, folder);
  EXPECT_EQ(fresh.rc, 0) << fresh.err;
}

// Started with standard input, output and error closed, each program has /dev/null there, so
// neither its lock, its socket nor a log takes their places.
TEST_F(Ownership, ClosedStandardDescriptorsBecomeDevNull) {
  WriteProfile({}, 3600);
  WriteFile("kelvrin.log", "");
  struct Prog {
    const char* path;
    std::vector<std::string> args;
  } progs[] = {
      {KELVRIND_BINARY, {"-C", dir_}},
      {KELVRIN_BINARY, {}},
      {KELVRINCTL_BINARY, {"-C", dir_, "log", "-f"}},
  };
  for (Prog& p : progs) {
    SCOPED_TRACE(p.path);
    std::vector<std::string> args = p.args;
    args.insert(args.begin(), p.path);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "QT_QPA_PLATFORM=offscreen", "HOME=" + dir_};
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    WriteFile("KELVRIN.HLP", ReadFile(std::string(KELVRIN_SOURCE_DIR) + "/res/KELVRIN.HLP"));
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    for (int fd = 0; fd <= 2; ++fd) posix_spawn_file_actions_addclose(&fa, fd);
    ASSERT_EQ(posix_spawn(&pid, p.path, &fa, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    // Whatever it opens first takes the lowest free number: without /dev/null there, its
    // own files (the lock, the socket, the log) would.
    ASSERT_TRUE(WaitFor([&] {
      for (int fd = 0; fd <= 2; ++fd) {
        if (!std::filesystem::exists("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd))) return false;
      }
      return true;
    }, 20000));
    for (int fd = 0; fd <= 2; ++fd) {
      std::error_code ec;
      auto target = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), ec);
      EXPECT_EQ(target.string(), "/dev/null") << "descriptor " << fd;
    }
    kill(pid, SIGTERM);
    EXPECT_NE(WaitForExit(20000), -1);
    unlink(".kelvrin.sock");
  }
}

// A storm of SIGHUPs on a large profile: files are still served while it lasts, and a
// SIGTERM in the middle of it ends kelvrind within a second.
TEST_F(Ownership, AStormOfHangupsNeitherStarvesFiringNorTheEnd) {
  std::vector<SEMDEF> defs;
  defs.push_back(Definition(dir_ + "/job.sem", "", TRUE));
  defs.back().fWaitForEnd = FALSE;
  for (int i = 1; i < 256; ++i) defs.push_back(Definition(dir_ + "/idle" + std::to_string(i) + ".sem", "", TRUE));
  WriteProfile(defs, 3600);
  StartDaemonIn(dir_, &pid);
  ASSERT_TRUE(WaitFor([&] { return access(".kelvrin.sock", F_OK) == 0 && SignalBlocked(SIGHUP); }, 20000));

  std::atomic<bool> stop{false};
  pid_t target = pid;
  std::thread storm([&] {
    // Bounded: the test stops it, and it ends by itself after a minute in any case.
    auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!stop && std::chrono::steady_clock::now() < end) kill(target, SIGHUP);
  });
  std::string out = dir_ + "/out.txt";
  int served = 0;
  for (int n = 1; n <= 3; ++n) {
    WriteFile("job.sem", "");
    ProgramRun r = RunToEnd(KELVRINCTL_BINARY, {"-C", dir_, "test"}, dir_);
    if (r.rc != 0 || !WaitFor([&] { return access("job.sem", F_OK) != 0; }, 5000)) break;
    served = n;
  }
  EXPECT_EQ(served, 3) << "files were not served during the storm";
  kill(pid, SIGTERM);
  // Not reaped before the storm stops, so that its pid cannot go to another process.
  siginfo_t info;
  bool ended = WaitFor([&] {
    info.si_pid = 0;
    return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
  }, 1000);
  stop = true;
  storm.join();
  EXPECT_TRUE(ended) << "SIGTERM did not end kelvrind within a second of the storm";
  EXPECT_EQ(WaitForExit(20000), 0);
}

}  // namespace
