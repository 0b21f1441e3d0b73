// kelvrind as a real process without a display: it fires and saves as the window program
// does, shares the one-instance claim with it, writes message boxes as lines, answers the
// service manager, and links no window system.
#include <sys/socket.h>
#include <sys/un.h>

#include <array>
#include <cstdio>
#include <memory>

#include "e2e.h"

namespace {

class Kelvrind : public EndToEnd {
 protected:
  // Starts kelvrind with args and exactly env (no DISPLAY); stderr goes to kelvrind.err.
  void StartDaemon(std::vector<std::string> args, std::vector<std::string> env = {}, pid_t* p = nullptr) {
    if (!p) p = &pid;
    env.push_back("KELVRIN_TESTPROG_OUT=" + dir_ + "/out.txt");
    env.push_back("PATH=/usr/bin:/bin");
    env.push_back("HOME=" + dir_);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    args.insert(args.begin(), KELVRIND_BINARY);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, (dir_ + "/kelvrind.out").c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0644);
    posix_spawn_file_actions_addopen(&actions, 2, (dir_ + "/kelvrind.err").c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0644);
    int rc = posix_spawn(p, KELVRIND_BINARY, &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ASSERT_EQ(rc, 0);
  }

  std::string Err() { return ReadFile(dir_ + "/kelvrind.err"); }

  // The number of lines the test program wrote for its runs (its directory line each).
  int Runs() {
    std::string out = ReadFile(dir_ + "/out.txt");
    int n = 0;
    for (size_t at = out.find("cwd="); at != std::string::npos; at = out.find("cwd=", at + 1)) ++n;
    return n;
  }

  LONG SavedCount(size_t i) {
    std::vector<SEMDEF> defs = ReadProfile();
    return i < defs.size() ? defs[i].cActivations : -1;
  }
};

TEST_F(Kelvrind, FiresWithoutDisplayAndSavesOnHupAndTerm) {
  WriteProfile({Definition(dir_ + "/job.sem", "eins", TRUE)}, 1);
  StartDaemon({"-C", dir_});
  ASSERT_TRUE(WaitFor([&] { return SignalBlocked(SIGTERM); }, 20000)) << Err();
  for (int n = 1; n <= 2; ++n) {
    WriteFile("job.sem", "");
    ASSERT_TRUE(WaitFor([&] { return Runs() == n && access("job.sem", F_OK) != 0; }, 20000))
        << "run " << n << "\n" << ReadFile("out.txt") << Err();
  }
  // SIGHUP saves and goes on.
  kill(pid, SIGHUP);
  ASSERT_TRUE(WaitFor([&] { return SavedCount(0) == 2; }, 20000)) << Err();
  EXPECT_EQ(WaitForExit(300), -1) << "kelvrind ended on SIGHUP";
  WriteFile("job.sem", "");
  ASSERT_TRUE(WaitFor([&] { return Runs() == 3; }, 20000)) << Err();
  EXPECT_EQ(StopKelvrin(SIGTERM), 0);
  EXPECT_EQ(SavedCount(0), 3);
  EXPECT_EQ(Err(), "");
}

TEST_F(Kelvrind, MessageBoxesBecomeLinesAndNothingWaits) {
  SEMDEF missing = Definition(dir_ + "/a.sem", "", TRUE);
  snprintf(missing.szProgram, sizeof missing.szProgram, "%s", (dir_ + "/fehlt").c_str());
  WriteProfile({missing, Definition(dir_ + "/b.sem", "zwei", TRUE)}, 1);
  StartDaemon({"-C", dir_});
  ASSERT_TRUE(WaitFor([&] { return Err().find('\n') != std::string::npos; }, 20000));
  EXPECT_EQ(Err(), "kelvrind: Warnung: Semaphore #1: Programmdatei \"" + dir_ +
                       "/fehlt\" wurde nicht gefunden, oder ist nicht ausführbar.\n");
  // The failed start of the first is a line too, and the second still fires.
  WriteFile("a.sem", "");
  WriteFile("b.sem", "");
  ASSERT_TRUE(WaitFor([&] { return Runs() == 1; }, 20000)) << Err();
  ASSERT_TRUE(WaitFor([&] { return Err().find("kelvrind: Kelvrin: Die Programmdatei") != std::string::npos; },
                      20000))
      << Err();
  EXPECT_EQ(StopKelvrin(SIGINT), 0);
}

TEST_F(Kelvrind, NotifyWakesAtOnceAndTheRunLogTellsTheEnd) {
  WriteProfile({Definition(dir_ + "/job.sem", "eins", TRUE)}, 3600);  // no timed pass in this test
  StartDaemon({"-C", dir_, "--notify"}, {"KELVRIN_TESTPROG_EXIT=3"});
  ASSERT_TRUE(WaitFor([&] { return SignalBlocked(SIGTERM); }, 20000)) << Err();
  // The folder may not be watched yet right after the start: the file is written (and
  // closed) again until its program ran.
  ASSERT_TRUE(WaitFor([&] {
    if (Runs() == 0) std::ofstream("job.sem", std::ios::app) << "x";
    return Runs() >= 1;
  }, 20000)) << Err();
  ASSERT_TRUE(WaitFor([&] { return ReadFile("kelvrin.log").find(" beendet ") != std::string::npos; }, 20000));
  std::string log = ReadFile("kelvrin.log");
  std::string quoted = "sem=\"" + dir_ + "/job.sem\" prog=\"" KELVRIN_TEST_HELPER "\"";
  EXPECT_NE(log.find(" #1 ausgelöst " + quoted + "\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" #1 gestartet pid="), std::string::npos) << log;
  EXPECT_NE(log.find(" code=3 laufzeit="), std::string::npos) << log;
  EXPECT_EQ(StopKelvrin(SIGTERM), 0);
  EXPECT_NE(ReadFile("kelvrin.ini").find("\nNotify=1\n"), std::string::npos);
  EXPECT_EQ(Err(), "");
}

TEST_F(Kelvrind, SharesTheClaimWithTheWindowProgramBothWays) {
  WriteProfile({}, 30);
  // kelvrind first: the window program refuses to start. The control socket is made only
  // once the claim is held.
  StartDaemon({"-C", dir_});
  ASSERT_TRUE(WaitFor([&] { return access(".kelvrin.sock", F_OK) == 0; }, 20000)) << Err();
  // It says so (and shows the box until answered).
  StartKelvrin(&pid2, dir_ + "/kelvrin.err");
  EXPECT_TRUE(WaitFor([&] {
    return ReadFile(dir_ + "/kelvrin.err").find("Kelvrin läuft in diesem Verzeichnis bereits.") != std::string::npos;
  }, 20000));
  StopKelvrin(SIGKILL, &pid2);
  EXPECT_EQ(StopKelvrin(SIGTERM), 0);

  // The window program first: kelvrind ends with 3 and says why.
  remove(".kelvrin.sock");
  StartKelvrin(&pid2);
  ASSERT_TRUE(WaitFor([&] { return access(".kelvrin.sock", F_OK) == 0; }, 20000));
  StartDaemon({"-C", dir_});
  EXPECT_EQ(WaitForExit(20000), 3);
  EXPECT_NE(Err().find("kelvrind: Kelvrin: Kelvrin läuft in diesem Verzeichnis bereits."), std::string::npos) << Err();
  StopKelvrin(SIGTERM, &pid2);
}

TEST_F(Kelvrind, CommandLineErrors) {
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    const char* says;
  } cases[] = {
      {{"--bogus"}, 2, "unbekannte Angabe"},
      {{"-C", "/nonexistent/folder"}, 1, "kann nicht benutzt werden"},
      {{"--help"}, 0, ""},
  };
  for (const Case& c : cases) {
    remove((dir_ + "/kelvrind.err").c_str());
    StartDaemon(c.args);
    EXPECT_EQ(WaitForExit(20000), c.exitCode) << c.args[0];
    EXPECT_NE(Err().find(c.says), std::string::npos) << c.args[0] << ": " << Err();
  }
}

// A datagram socket that stands in for the service manager's notification socket.
TEST_F(Kelvrind, TellsTheServiceManagerReadyStatusAndWatchdog) {
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  std::string path = dir_ + "/notify";
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  strcpy(addr.sun_path, path.c_str());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  std::string got;
  auto receive = [&] {
    char buf[512];
    ssize_t n;
    while ((n = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0) got += std::string(buf, n) + "\n";
  };
  WriteProfile({Definition(dir_ + "/job.sem", "", TRUE)}, 30);
  // A watchdog of 200 ms: the watcher must be heard from within the 30 s idle wait.
  StartDaemon({"-C", dir_}, {"NOTIFY_SOCKET=" + path, "WATCHDOG_USEC=200000"});
  ASSERT_TRUE(WaitFor([&] { receive(); return got.find("READY=1") != std::string::npos; }, 20000)) << Err();
  EXPECT_NE(got.find("STATUS=Leerlauf"), std::string::npos) << got;
  got.clear();
  ASSERT_TRUE(WaitFor([&] { receive(); return got.find("WATCHDOG=1\nWATCHDOG=1") != std::string::npos; }, 5000))
      << got;
  EXPECT_EQ(StopKelvrin(SIGTERM), 0);
  receive();
  EXPECT_NE(got.find("STOPPING=1"), std::string::npos) << got;
  close(fd);
}

// The daemon and the control command run on servers without Qt: neither links any Qt
// library, nor what a window system brings.
TEST(KelvrindBinary, LinksNoWindowSystem) {
  for (const char* binary : {KELVRIND_BINARY, KELVRINCTL_BINARY}) {
    std::unique_ptr<FILE, int (*)(FILE*)> ldd(popen((std::string("ldd ") + binary).c_str(), "r"), pclose);
    ASSERT_TRUE(ldd);
    std::string libs;
    std::array<char, 512> line;
    while (fgets(line.data(), line.size(), ldd.get())) libs += line.data();
    EXPECT_NE(libs.find("libc.so"), std::string::npos) << "ldd gave nothing for " << binary << ":\n" << libs;
    for (const char* lib : {"libQt6", "libicu", "libglib", "libxcb", "libX11", "libGL", "libwayland"})
      EXPECT_EQ(libs.find(lib), std::string::npos) << lib << " in " << binary << ":\n" << libs;
  }
}

}  // namespace
