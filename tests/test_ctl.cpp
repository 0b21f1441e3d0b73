// kelvrinctl as a user runs it: against a running instance (the window program, started as
// a child process; the fixture takes the instance's program path), and on the profile when
// none runs; the refusals of add; the control socket's peer check, limits, garbage
// requests, stale socket and folders whose path is longer than a socket address.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <ctime>
#include <regex>
#include <string>
#include <vector>

#include "defs/semdef.h"
#include "watch/claim.h"
#include "platform/os2.h"
#include "e2e.h"
#include "tempdir.h"

#include "ctlfixture.h"

namespace {

// ---- Against a running instance ------------------------------------------------------

TEST_P(CtlInstance, EveryCommandActsOnTheInstanceAndTheProfileIsLeftToIt) {
  // The second argument is the idle time in seconds, which status shows as 3600 below. With an
  // hour between passes, a timed pass does not get in the way of the commands tried here.
  WriteProfile({TestDefinition("job.sem")}, 3600);
  StartInstance(GetParam());
  // With this file in place from the start, the started helper program can end by itself. The next
  // test holds it back until its program has been seen running.
  WriteFile("release", "");

  CtlRun r = RunCtl({"status", "--json"});
  EXPECT_EQ(r.rc, 0) << r.err;
  EXPECT_TRUE(Contains(r.out, "\"running\": true")) << r.out;
  // pid belongs to the fixture and is that of the child just started, so the reply has to come
  // from that process and not from a reading of the profile.
  EXPECT_TRUE(Contains(r.out, "\"pid\": " + std::to_string(pid))) << r.out;
  EXPECT_TRUE(Contains(r.out, "\"program\": \"" + ProgramName() + "\"")) << r.out;
  EXPECT_TRUE(Contains(r.out, "\"definitions\": 1")) << r.out;
  EXPECT_TRUE(Contains(r.out, "\"idle\": 3600")) << r.out;

  // The profile holds one definition already, so the new one becomes number 2, and that number
  // alone is what add prints. --parallel and --keep come back below as "wait": false and
  // "autodelete": false.
  r = RunCtl({"add", "--sem", "new.sem", "--program", KELVRIN_TEST_HELPER, "--parallel", "--keep"});
  EXPECT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(r.out, "2\n");
  // Here --json stands before the command, elsewhere after it; both places are accepted. Only
  // params and minimized are given, so the comparison below also shows that change leaves the
  // other fields as add set them.
  r = RunCtl({"--json", "change", "2", "--params", "eins zwei", "--minimized"});
  EXPECT_EQ(r.rc, 0) << r.err;
  r = RunCtl({"list", "--json"});
  EXPECT_EQ(r.rc, 0) << r.err;
  // One unbroken string is compared, which pins the order of the keys as well as their values; a
  // key put between these would break the test.
  EXPECT_TRUE(Contains(r.out, "{\"index\": 2, \"semaphore\": \"new.sem\", \"program\": \"" KELVRIN_TEST_HELPER
                              "\", \"params\": \"eins zwei\", \"workdir\": \"\", \"autodelete\": false, \"wait\": "
                              "false, \"minimized\": true, \"window_mode\": \"auto\""))
      << r.out;
  r = RunCtl({"list"});
  EXPECT_TRUE(Contains(r.out, "2\tnew.sem\t" KELVRIN_TEST_HELPER "\t0\t00:00:00\tNein\t")) << r.out;
  EXPECT_TRUE(Contains(r.out, "\tparallel\teins zwei\t\tAutomatisch\tJa\t-\n")) << r.out;

  // Four seconds also keeps the later wait for new.sem short, should a timed pass be the one that
  // finds it.
  EXPECT_EQ(RunCtl({"idle", "4"}).rc, 0);
  EXPECT_EQ(RunCtl({"pause"}).rc, 0);
  r = RunCtl({"status"});
  EXPECT_TRUE(Contains(r.out, "Angehalten: Ja")) << r.out;
  EXPECT_TRUE(Contains(r.out, "Leerlaufzeit: 00:04 min.")) << r.out;
  // The pause flag is expected with the very next status, but the status text is polled, because
  // it may change only after the reply to pause has gone out.
  EXPECT_TRUE(WaitFor([&] { return Contains(RunCtl({"status"}).out, "Status: angehalten"); }, 10000));
  EXPECT_EQ(RunCtl({"resume"}).rc, 0);
  EXPECT_TRUE(Contains(RunCtl({"status"}).out, "Angehalten: Nein"));

  // "Aktivieren" creates the file and wakes the watcher, which fires the definition.
  EXPECT_EQ(RunCtl({"activate", "2"}).rc, 0);
  EXPECT_EQ(access("new.sem", F_OK), 0);
  // The row starts with number, file, program and count. Once the count is no longer 0 this prefix
  // is gone, which is the sign that the definition has fired.
  EXPECT_TRUE(WaitFor([&] { return !Contains(RunCtl({"list"}).out, "2\tnew.sem\t" KELVRIN_TEST_HELPER "\t0\t"); }, 20000));
  // Definition 2 was added with --keep, so its file stays after the run. Left there, it could fire
  // the definition again at a later pass.
  unlink("new.sem");
  // "Sem. Test" checks at once.
  EXPECT_EQ(RunCtl({"idle", "3600"}).rc, 0);
  // The idle time is an hour again before this file appears, so the pass that takes it is the one
  // asked for by test and not a timed one.
  WriteFile("job.sem", "");
  EXPECT_EQ(RunCtl({"test"}).rc, 0);
  // Definition 1 deletes its file when it fires, so the vanished file shows that the check took
  // place.
  EXPECT_TRUE(WaitFor([&] { return access("job.sem", F_OK) != 0; }, 20000));
  // The instance knows how that run ended (the file is taken before its program starts, so
  // the run may still go on when the file is gone).
  const std::regex ended(R"(\{"index": 1, [^}]*"last_exit": 0, "last_signal": null, )"
                         R"("last_start_error": false, "last_start": )"
                         R"("\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d", "last_duration_ms": \d+, )"
                         R"("running_programs": 0\})");
  // [^}]* cannot run past a closing brace, so the values matched must stand in the object of index
  // 1. The start time and duration differ from run to run and are held to their form only.
  EXPECT_TRUE(WaitFor([&] { return std::regex_search(RunCtl({"list", "--json"}).out, ended); }, 20000))
      << RunCtl({"list", "--json"}).out;
  r = RunCtl({"list"});
  EXPECT_TRUE(Contains(r.out, "\tAutomatisch\tJa\t0\n")) << r.out;

  r = RunCtl({"remove", "2"});
  EXPECT_EQ(r.rc, 0) << r.err;
  // The same number a second time: the first remove has left one definition, so number 2 no longer
  // exists. That is a refusal with code 1, not a usage error, which would be 2.
  r = RunCtl({"remove", "2"});
  EXPECT_EQ(r.rc, 1);
  EXPECT_TRUE(Contains(r.err, "Semaphore #2 ist nicht definiert")) << r.err;

  // All of it went to the instance, which writes the profile itself.
  ASSERT_EQ(StopKelvrin(SIGTERM), SavedExit());
  // The profile is read only after the instance has ended, since it is the instance that stores
  // the changes.
  std::vector<SEMDEF> saved = ReadProfile();
  ASSERT_EQ(saved.size(), 1u);
  // The one left is job.sem, fired once by test. Definition 2 was removed together with its own
  // count.
  EXPECT_EQ(saved[0].cActivations, 1u);
  EXPECT_TRUE(Contains(ReadFile("kelvrin.ini"), "IDLE=3600"));
  // Two separate checks: nobody answers on the socket, and the next line sees that its file is
  // gone too. A killed instance would pass the first and fail the second.
  EXPECT_FALSE(Listening(dir_)) << "the socket outlived its instance";
  EXPECT_NE(access(".kelvrin.sock", F_OK), 0);
}

TEST_P(CtlInstance, RemoveIsRefusedWhileAPassWaitsForItsProgram) {
  WriteProfile({TestDefinition("job.sem")}, 3600);
  StartInstance(GetParam());
  // No release file exists yet, so the helper started for this semaphore stays running and the
  // pass that waits for it stays open.
  WriteFile("job.sem", "");
  EXPECT_EQ(RunCtl({"test"}).rc, 0);
  // The helper's output proves that the program has started. Without this wait, remove could
  // arrive before the pass has begun and succeed.
  ASSERT_TRUE(WaitFor([&] { return Contains(ReadFile("out.txt"), "cwd="); }, 20000));
  CtlRun r = RunCtl({"remove", "1"});
  EXPECT_EQ(r.rc, 1);
  EXPECT_EQ(r.err,
            "kelvrinctl: Loeschen des Semaphores momentan nicht möglich, da die Semaphores gerade bearbeitet "
            "werden.\n");
  // Lets the helper end, and with it the pass.
  WriteFile("release", "");
  // The call being polled is the removal itself: it is refused until the pass is over, and the
  // first success deletes the definition. The loop must stop there, as a further call would find
  // no number 1.
  EXPECT_TRUE(WaitFor([&] { return RunCtl({"remove", "1"}).rc == 0; }, 20000));
  EXPECT_TRUE(Contains(RunCtl({"status"}).out, "Semaphoredefinitionen: 0"));
}

TEST_P(CtlInstance, RefusalsOfAddComeFromTheInstanceToo) {
  // The table is filled to its limit of 256, so one more add must be turned away although its
  // arguments are good.
  std::vector<SEMDEF> defs(MAX_SEMDEFS, TestDefinition("x.sem"));
  WriteProfile(defs, 3600);
  StartInstance(GetParam());
  CtlRun r = RunCtl({"add", "--sem", "y.sem", "--program", KELVRIN_TEST_HELPER});
  EXPECT_EQ(r.rc, 1);
  EXPECT_EQ(r.err, "kelvrinctl: Es können höchstens 256 Semaphores definiert werden.\n");
  // change runs the same program check as add, and it works on an existing entry, so the full
  // table does not matter here.
  r = RunCtl({"change", "1", "--program", dir_ + "/missing"});
  EXPECT_EQ(r.rc, 1);
  EXPECT_TRUE(Contains(r.err, "wurde nicht gefunden, oder ist nicht ausführbar")) << r.err;
  EXPECT_EQ(RunCtl({"change", "1", "--program", dir_ + "/missing", "--force"}).rc, 0);
  // With --force the missing path is stored as given, and the refused attempt before it has left
  // no other trace in the row.
  EXPECT_TRUE(Contains(RunCtl({"list"}).out, "1\tx.sem\t" + dir_ + "/missing\t0\t00:00:00\tJa\t???\t"));
}

// Garbage, oversized, unknown and silent requests get an error reply (or nothing, for a
// client that never sends), and the instance serves the next request as ever.
TEST_P(CtlInstance, HostileRequestsGetAnErrorAndDoNoHarm) {
  WriteProfile({TestDefinition("job.sem")}, 3600);
  StartInstance(GetParam());
  // Each row is sent as raw bytes, past kelvrinctl and its own argument checks, and the whole
  // reply is compared. The last two rows go beyond the size limit, one with a single long key and
  // one with a mebibyte of empty lines.
  struct {
    // The unreadable ones differ from a good request in one point each: no final newline, command
    // not on the first line, an unknown escape \q, a raw control byte. The readable ones fail
    // later, on their values: 99999999999999999999 does not fit in 64 bits, and \x00 is an escape
    // that would put a zero byte inside a path.
    std::string request;
    std::string reply;
  } cases[] = {
      {"", "result=usage\nmessage=Die Anfrage ist nicht lesbar.\n"},
      {"garbage", "result=usage\nmessage=Die Anfrage ist nicht lesbar.\n"},
      {"command=status", "result=usage\nmessage=Die Anfrage ist nicht lesbar.\n"},  // no newline
      {"command=rm -rf\n", "result=usage\nmessage=Unbekannter Befehl.\n"},
      {"index=1\ncommand=remove\n", "result=usage\nmessage=Die Anfrage ist nicht lesbar.\n"},
      {"command=remove\nindex=\\q\n", "result=usage\nmessage=Die Anfrage ist nicht lesbar.\n"},
      {"command=remove\nindex=1\x01\n", "result=usage\nmessage=Die Anfrage ist nicht lesbar.\n"},
      {"command=remove\nindex=-1\n",
       "result=usage\nmessage=Die Nummer der Semaphoredefinition fehlt oder ist keine Zahl.\n"},
      {"command=idle\nseconds=99999999999999999999\n",
       "result=usage\nmessage=Die Leerlaufzeit muss eine Zahl von 0 bis 5999 Sekunden sein.\n"},
      {"command=add\nsem=a\nprogram=" KELVRIN_TEST_HELPER "\nwait=2\n",
       "result=usage\nmessage=Ungültiger Wert für wait.\n"},
      {"command=add\nsem=a\\x00b\nprogram=" KELVRIN_TEST_HELPER "\n",
       "result=usage\nmessage=Ein Text enthält ein Nullzeichen.\n"},
      {"command=list\n" + std::string(9000, 'x') + "=1\n", "result=usage\nmessage=Die Anfrage ist zu groß.\n"},
      {std::string(1 << 20, '\n'), "result=usage\nmessage=Die Anfrage ist zu groß.\n"},
  };
  // Only the first 60 bytes are shown on failure, because one request is a mebibyte long.
  for (const auto& c : cases) EXPECT_EQ(RawRequest(c.request), c.reply) << c.request.substr(0, 60);

  // A client that connects and says nothing holds the socket only for a short time.
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  // The relative name works because the test's working directory is the instance's folder; it also
  // fits sun_path however long the folder's own path is.
  strcpy(addr.sun_path, ".kelvrin.sock");
  int silent = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(connect(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Run while the silent connection is still open. If the instance waited for that client without
  // a limit, this request would get no answer.
  CtlRun r = RunCtl({"status"});
  close(silent);
  EXPECT_EQ(r.rc, 0) << r.err;
  EXPECT_TRUE(Contains(r.out, "Semaphoredefinitionen: 1"));
  EXPECT_EQ(RunCtl({"list"}).rc, 0);
  // With WNOHANG, waitpid returns 0 as long as the child is running. Had the instance ended, it
  // would return the pid.
  EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), 0) << "the instance ended";
}

// The socket is the owner's alone; and where its mode is opened up, the peer's uid is still
// checked: another user's request is turned away, root's and the owner's are served.
TEST_P(CtlInstance, OnlyTheOwnerAndRootMayConnect) {
  // Only root can switch to another uid, so without it the test is skipped rather than failed.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  struct passwd* nobody = getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  WriteProfile({}, 3600);
  StartInstance(GetParam());
  struct stat st;
  ASSERT_EQ(lstat(".kelvrin.sock", &st), 0);
  // Octal 07777 keeps the permission and special bits and drops the file type; 0600 leaves group
  // and others without access.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // Other users can now pass through the folder, so a refused connect below is due to the socket's
  // own mode and not to the folder's.
  chmod(dir_.c_str(), 0755);

  // Tries the request as the other user and appends to *reply what came of it, either the failing
  // step or the instance's answer. It works in a forked child, because a dropped uid cannot be
  // taken back and the test itself must stay root.
  auto tryAsNobody = [&](std::string* reply) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    pid_t child = fork();
    if (child == 0) {
      close(fds[0]);
      std::string result;
      // The group goes first: once the uid is dropped, the process may no longer change its group.
      if (setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0) {
        result = "setuid failed";
      } else {
        struct sockaddr_un addr = {};
        addr.sun_family = AF_UNIX;
        // An absolute path this time, formatted with a bound so that it cannot run past sun_path.
        snprintf(addr.sun_path, sizeof addr.sun_path, "%s/.kelvrin.sock", dir_.c_str());
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
          result = std::string("connect: ") + strerror(errno);
        } else {
          // The refusal may come before the request is written.
          const char req[] = "command=remove\nindex=1\n";
          (void)!send(fd, req, sizeof req - 1, MSG_NOSIGNAL);
          // Ends the request for the reader while leaving this side able to receive the reply.
          shutdown(fd, SHUT_WR);
          char buf[512];
          ssize_t n;
          while ((n = read(fd, buf, sizeof buf)) > 0) result.append(buf, static_cast<size_t>(n));
        }
      }
      // The result travels through the pipe, since the child's memory is its own. _exit leaves out
      // the exit handlers and stdio buffers copied from the test process by fork.
      if (write(fds[1], result.data(), result.size()) < 0) _exit(1);
      _exit(0);
    }
    // The parent must give up its copy of the write end, or the read loop below would not see the
    // end of the data when the child exits.
    close(fds[1]);
    char buf[512];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) reply->append(buf, static_cast<size_t>(n));
    close(fds[0]);
    waitpid(child, nullptr, 0);
  };

  std::string reply;
  tryAsNobody(&reply);
  // On Linux, connecting needs write permission on the socket file, so with mode 0600 the kernel
  // refuses and the instance does not hear of it.
  EXPECT_EQ(reply, std::string("connect: ") + strerror(EACCES));

  // kelvrinctl run by that user says whose Kelvrin it is, and touches nothing.
  int errPipe[2];
  ASSERT_EQ(pipe(errPipe), 0);
  pid_t ctl = fork();
  if (ctl == 0) {
    // kelvrinctl inherits this as its stderr, so the parent can read the message from the pipe.
    dup2(errPipe[1], 2);
    // 99 here and 98 after a failed exec are unlike the expected 1, so a broken setup cannot pass
    // for kelvrinctl's refusal.
    if (setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0) _exit(99);
    execl(KELVRINCTL_BINARY, "kelvrinctl", "-C", dir_.c_str(), "idle", "5", static_cast<char*>(nullptr));
    _exit(98);
  }
  close(errPipe[1]);
  std::string err;
  char chunk[512];
  ssize_t got;
  while ((got = read(errPipe[0], chunk, sizeof chunk)) > 0) err.append(chunk, static_cast<size_t>(got));
  close(errPipe[0]);
  int status = 0;
  waitpid(ctl, &status, 0);
  // A child ended by a signal counts as -1 and cannot be mistaken for exit code 1.
  EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 1);
  EXPECT_EQ(err, "kelvrinctl: Der Kelvrin in diesem Verzeichnis gehört einem anderen Benutzer.\n");

  // With the mode opened up connect succeeds, so the refusal must now come from the instance, as a
  // reply and not as a connect error.
  chmod(".kelvrin.sock", 0666);
  reply.clear();
  tryAsNobody(&reply);
  EXPECT_TRUE(Contains(reply, "result=refused\nmessage=Zugriff verweigert")) << reply;
  // The test process is root and also the owner, and is still served after the other user was
  // turned away.
  EXPECT_EQ(RunCtl({"status"}).rc, 0);
}

// A socket left by an instance that was killed is replaced by the next one; meanwhile
// kelvrinctl sees that none runs and works on the profile.
TEST_P(CtlInstance, AStaleSocketIsReplaced) {
  WriteProfile({TestDefinition("job.sem")}, 3600);
  StartInstance(GetParam());
  // SIGKILL cannot be caught, so the instance has no chance to remove its socket.
  kill(pid, SIGKILL);
  ASSERT_EQ(WaitForExit(20000), 128 + SIGKILL);
  struct stat st;
  // This makes sure of the starting point; with the socket file gone, the rest would test nothing
  // about replacing it.
  ASSERT_EQ(lstat(".kelvrin.sock", &st), 0) << "no stale socket to replace";
  CtlRun r = RunCtl({"pause"});
  // Code 3 means that no instance runs, as opposed to 1 for a refusal and 2 for wrong usage.
  EXPECT_EQ(r.rc, 3);
  EXPECT_EQ(r.err, "kelvrinctl: Kelvrin läuft in diesem Verzeichnis nicht.\n");
  // Unlike pause, idle can be done without an instance, by editing the profile. The next instance
  // has to start with this value.
  EXPECT_EQ(RunCtl({"idle", "77"}).rc, 0);

  StartInstance(GetParam());
  r = RunCtl({"status"});
  EXPECT_EQ(r.rc, 0) << r.err;
  // StartInstance has put the new child's pid into pid, so this cannot be satisfied by the killed
  // one.
  EXPECT_TRUE(Contains(r.out, "PID " + std::to_string(pid))) << r.out;
  // 77 seconds are 1 minute and 17 seconds, shown as 01:17. The value written while nothing ran
  // has been read by the new instance.
  EXPECT_TRUE(Contains(r.out, "Leerlaufzeit: 01:17 min.")) << r.out;
}

// A folder whose path is far longer than a socket address holds.
TEST_P(CtlInstance, AFolderWithALongPathIsReachable) {
  std::string deep = dir_;
  // Each round adds 33 bytes and creates that level, since mkdir makes one folder at a time. The
  // loop ends at 300 bytes or slightly more, while sun_path holds 108 on Linux.
  while (deep.size() < 300) {
    deep += "/ein-recht-langer-verzeichnisname";
    ASSERT_EQ(mkdir(deep.c_str(), 0700), 0);
  }
  // No instance runs yet, so this add writes the profile in the deep folder; the instance started
  // next finds the definition there.
  EXPECT_EQ(RunCtl({"add", "--sem", "a.sem", "--program", KELVRIN_TEST_HELPER}, deep).rc, 0);
  StartInstance(GetParam(), deep);
  CtlRun r = RunCtl({"list"}, deep);
  EXPECT_EQ(r.rc, 0) << r.err;
  EXPECT_TRUE(Contains(r.out, "1\ta.sem\t")) << r.out;
  EXPECT_EQ(RunCtl({"pause"}, deep).rc, 0);
}

// notify and claim switch the running instance; it stores them with the profile. A
// definition added while the instant wake is on is watched at once: with an hour between
// passes only the wake can fire it.
TEST_P(CtlInstance, NotifyAndClaimSwitchTheInstance) {
  SEMDEF kept = TestDefinition("kept.sem");
  // A definition that keeps its file is what claim on warns about below.
  kept.fAutoDelete = FALSE;
  WriteProfile({kept}, 3600);
  StartInstance(GetParam());
  WriteFile("release", "");
  // A folder of its own for the new semaphore: the existing definition lies outside it, so the
  // instance has to take up this folder when the definition is added.
  ASSERT_EQ(mkdir("q", 0755), 0);

  CtlRun r = RunCtl({"notify", "on"});
  EXPECT_EQ(r.rc, 0) << r.err;
  r = RunCtl({"claim", "on"});
  EXPECT_EQ(r.rc, 0) << r.err;
  // The warning goes to stderr and does not turn the command into a failure; claim is on all the
  // same, as the next status shows.
  EXPECT_TRUE(Contains(r.err, "kelvrinctl: Semaphore #1: Die Semaphore-Datei wird nicht gelöscht")) << r.err;
  r = RunCtl({"status", "--json"});
  EXPECT_TRUE(Contains(r.out, "\"notify\": true, \"claim\": true")) << r.out;

  r = RunCtl({"add", "--sem", dir_ + "/q/new.sem", "--program", KELVRIN_TEST_HELPER});
  ASSERT_EQ(r.rc, 0) << r.err;
  WriteFile("q/new.sem", "");
  // The watch is armed just after the reply: the file is closed after writing again until
  // it is, as a writer that finishes later would.
  EXPECT_TRUE(WaitFor(
      [&] {
        // There is no O_CREAT, so a file already taken is not made anew. The open then fails, and
        // that failure is what ends the wait.
        int fd = open("q/new.sem", O_WRONLY | O_CLOEXEC);
        if (fd < 0) return true;
        close(fd);
        return false;
      },
      20000))
      << "the new folder was not watched";

  // Only claim is switched back, to show that the two settings do not affect each other.
  EXPECT_EQ(RunCtl({"claim", "off"}).rc, 0);
  r = RunCtl({"status", "--json"});
  EXPECT_TRUE(Contains(r.out, "\"notify\": true, \"claim\": false")) << r.out;
  r = RunCtl({"status"});
  EXPECT_TRUE(Contains(r.out, "Sofort prüfen (Notify): Ja\nDateien beanspruchen (Claim): Nein\n")) << r.out;
  ASSERT_EQ(StopKelvrin(SIGTERM), SavedExit());
  std::string ini = ReadFile("kelvrin.ini");
  EXPECT_TRUE(Contains(ini, "Notify=1\n")) << ini;
  // The two are stored differently: notify on leaves its line with 1, while a claim that is off
  // leaves no line at all.
  EXPECT_FALSE(Contains(ini, "Claim=")) << ini;
}

// The parameter is the path of the program that StartInstance runs. The same tests are thus made
// for both programs, and a failure names the one concerned by its prefix.
INSTANTIATE_TEST_SUITE_P(Window, CtlInstance, ::testing::Values(std::string(KELVRIN_BINARY)));
INSTANTIATE_TEST_SUITE_P(Daemon, CtlInstance, ::testing::Values(std::string(KELVRIND_BINARY)));

// ---- Without an instance -------------------------------------------------------------

TEST_F(Ctl, WithoutAnInstanceTheProfileIsEditedAndTheRestSaysSo) {
  WriteProfile({TestDefinition("job.sem")}, 30);
  // A section that Kelvrin does not know, added by hand. The edits below rewrite the profile and
  // must carry it along.
  WriteFile("kelvrin.ini", ReadFile("kelvrin.ini") + "[Fremd]\nSchluessel=Wert\n");

  CtlRun r = RunCtl({"add", "--sem", "b.sem", "--program", KELVRIN_TEST_HELPER, "--window", "window"});
  EXPECT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(r.out, "2\n");
  // --keep is the opposite of the default and ends up as fAutoDelete 0; the workdir is changed in
  // the same call.
  EXPECT_EQ(RunCtl({"change", "1", "--keep", "--workdir", "/tmp"}).rc, 0);
  EXPECT_EQ(RunCtl({"idle", "0"}).rc, 0);
  EXPECT_EQ(RunCtl({"add", "--sem", "c.sem", "--program", KELVRIN_TEST_HELPER}).rc, 0);
  // Takes away the definition added just before as number 3, so two remain and numbers 1 and 2
  // keep their places.
  EXPECT_EQ(RunCtl({"remove", "3"}).rc, 0);

  std::vector<SEMDEF> defs = ReadProfile();
  ASSERT_EQ(defs.size(), 2u);
  EXPECT_STREQ(defs[0].szWorkDir, "/tmp");
  EXPECT_EQ(defs[0].fAutoDelete, 0u);
  EXPECT_STREQ(defs[1].szSemFile, "b.sem");
  // This and the next two lines check the defaults of add, since b.sem was added without any of
  // the options for them: delete the file, wait for the program, not minimized.
  EXPECT_EQ(defs[1].fAutoDelete, 1u);
  EXPECT_EQ(defs[1].fWaitForEnd, 1u);
  EXPECT_EQ(defs[1].fMinimized, 0u);
  std::string ini = ReadFile("kelvrin.ini");
  EXPECT_TRUE(Contains(ini, "IDLE=0\n"));
  EXPECT_TRUE(Contains(ini, "[Fremd]\nSchluessel=Wert\n")) << "a foreign line was lost";

  r = RunCtl({"list", "--json"});
  EXPECT_EQ(r.rc, 0);
  EXPECT_TRUE(Contains(r.out, "\"index\": 2, \"semaphore\": \"b.sem\"")) << r.out;
  // How a run ended is known to a running instance. Without one, these fields are still present,
  // as null, false or 0, so a reader of the JSON need not test for missing keys.
  EXPECT_TRUE(Contains(r.out, "\"last_exit\": null, \"last_signal\": null, \"last_start_error\": false, "
                              "\"last_start\": null, \"last_duration_ms\": null, \"running_programs\": 0}"))
      << r.out;

  // These three act on a running instance alone and have nothing to edit in the profile.
  for (const char* cmd : {"pause", "resume", "test"}) {
    r = RunCtl({cmd});
    EXPECT_EQ(r.rc, 3) << cmd;
    EXPECT_EQ(r.err, "kelvrinctl: Kelvrin läuft in diesem Verzeichnis nicht.\n") << cmd;
  }
  r = RunCtl({"activate", "2"});
  // The code is 3 although the file was created, as no instance was there to be woken.
  EXPECT_EQ(r.rc, 3);
  EXPECT_EQ(access("b.sem", F_OK), 0) << "activate creates the file all the same";
  r = RunCtl({"status", "--json"});
  // The answer is still printed on stdout along with code 3, in a shorter form without the pid.
  EXPECT_EQ(r.rc, 3);
  EXPECT_EQ(r.out, "{\"running\": false, \"idle\": 0, \"definitions\": 2}\n");
  // kelvrinctl has worked on the profile without opening a socket of its own.
  EXPECT_NE(access(".kelvrin.sock", F_OK), 0);
}

// While another process holds the instance claim (an instance starting, or one without a
// socket), kelvrinctl edits nothing.
TEST_F(Ctl, NothingIsEditedWhileAnotherProcessHoldsTheClaim) {
  WriteProfile({TestDefinition("job.sem")}, 30);
  std::string before = ReadFile("kelvrin.ini");
  // The test process itself takes the claim. kelvrinctl runs as a separate process and finds it
  // held, with no socket to send the command to.
  ASSERT_TRUE(PrfClaimProfile(0, "kelvrin.ini"));
  CtlRun r = RunCtl({"idle", "5"});
  // Given back before the results are looked at, so the claim is held just for the one call.
  PrfReleaseProfile(0, "kelvrin.ini");
  EXPECT_EQ(r.rc, 1);
  EXPECT_EQ(r.err, "kelvrinctl: Kelvrin läuft in diesem Verzeichnis, nimmt aber keine Befehle an.\n");
  // Compared byte for byte, so even a rewrite with the same settings but another layout would
  // show.
  EXPECT_EQ(ReadFile("kelvrin.ini"), before);
}

// Every way add refuses a definition, with the settings dialog's texts; the limits hold to
// the byte, and nothing is stored.
TEST_F(Ctl, EveryRefusalOfAdd) {
  WriteProfile({}, 30);
  // This file exists but is not executable, which is refused with the same text as a missing one.
  WriteFile("plain.txt", "kein Programm\n");
  std::string prog = KELVRIN_TEST_HELPER;
  // The value is 250 bytes. Put into "%LANG_GENUG%/a.sem" it gives 250 + 6 = 256 bytes, one more
  // than the 255 allowed, though the text as typed is short. For the parameters, 250 is far beyond
  // 127.
  std::string longEnv = "LANG_GENUG=" + std::string(250, 'v');
  struct {
    std::vector<std::string> args;
    // 2 where the command line itself is wrong (missing, unknown or repeated options, a bad window
    // mode), 1 where the options are in order but the definition is refused. An empty --sem is
    // given and so counts as the second kind.
    int rc;
    std::string err;  // the start of stderr
  } cases[] = {
      {{"--program", prog}, 2, "kelvrinctl: add braucht --sem und --program."},
      {{"--sem", "a.sem"}, 2, "kelvrinctl: add braucht --sem und --program."},
      {{"--sem", "", "--program", prog}, 1, "kelvrinctl: keine Semaphore-Datei angegeben\n"},
      {{"--sem", "a.sem", "--program", ""}, 1, "kelvrinctl: keine Programmdatei angegeben\n"},
      {{"--sem", std::string(256, 's'), "--program", prog}, 1,
       "kelvrinctl: Der Pfad der Semaphore-Datei ist zu lang; höchstens 255 Bytes sind möglich.\n"},
      {{"--sem", "a.sem", "--program", "/" + std::string(255, 'p')}, 1,
       "kelvrinctl: Der Pfad der Programmdatei ist zu lang; höchstens 255 Bytes sind möglich.\n"},
      {{"--sem", "a.sem", "--program", prog, "--workdir", std::string(256, 'w')}, 1,
       "kelvrinctl: Das Arbeitsverzeichnis ist zu lang; höchstens 255 Bytes sind möglich.\n"},
      {{"--sem", "a.sem", "--program", prog, "--params", std::string(128, 'x')}, 1,
       "kelvrinctl: Die Parameterliste ist zu lang; höchstens 127 Bytes sind möglich.\n"},
      // 64 two-byte characters: 128 bytes, one beyond, and never cut to 127.
      {{"--sem", "a.sem", "--program", prog, "--params", [] {
          std::string s;
          for (int i = 0; i < 64; i++) s += "ä";
          return s;
        }()},
       1, "kelvrinctl: Die Parameterliste ist zu lang; höchstens 127 Bytes sind möglich.\n"},
      {{"--sem", "a.sem", "--program", dir_ + "/fehlt"}, 1,
       "kelvrinctl: Programmdatei \"" + dir_ + "/fehlt\" wurde nicht gefunden, oder ist nicht ausführbar. (--force"},
      {{"--sem", "a.sem", "--program", dir_ + "/plain.txt"}, 1,
       "kelvrinctl: Programmdatei \"" + dir_ + "/plain.txt\" wurde nicht gefunden"},
      {{"--sem", "%LANG_GENUG%/a.sem", "--program", prog}, 1,
       "kelvrinctl: Der Text \"%LANG_GENUG%/a.sem\" ist nach dem Einsetzen der Umgebungsvariablen zu lang"},
      {{"--sem", "a.sem", "--program", prog, "--params", "%LANG_GENUG%"}, 1,
       "kelvrinctl: Der Text \"%LANG_GENUG%\" ist nach dem Einsetzen"},
      {{"--sem", "a.sem", "--program", prog, "--window", "gross"}, 2,
       "kelvrinctl: Fenstermodus muss auto, window oder fullscreen sein.\n"},
      {{"--sem", "a.sem", "--program", prog, "--bunt"}, 2, "kelvrinctl: Unbekannte Option \"--bunt\"."},
      {{"--sem", "a.sem", "--program", prog, "--wait"}, 2, "kelvrinctl: Unbekannte Option \"--wait\"."},
      {{"--sem", "a.sem", "--sem", "b.sem", "--program", prog}, 2, "kelvrinctl: Die Option --sem ist doppelt"},
      {{"--sem", "a.sem", "--program", prog, "--keep=ja"}, 2, "kelvrinctl: Die Option --keep nimmt keinen Wert."},
  };
  for (auto& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), "add");
    // The variable is set for kelvrinctl alone, through the environment passed here; the empty
    // string stands in the place of the folder argument.
    CtlRun r = RunCtl(args, "", {"PATH=/usr/bin:/bin", longEnv});
    EXPECT_EQ(r.rc, c.rc) << args[1] << " " << args[2] << ": " << r.err;
    // Only as many bytes as the row gives are compared, because some rows leave out the rest of a
    // longer message.
    EXPECT_EQ(r.err.substr(0, c.err.size()), c.err) << args[1] << " " << args[2];
  }
  EXPECT_EQ(ReadProfile().size(), 0u) << "a refused definition was stored";

  // At the limits exactly it is taken; a missing program with --force is kept as the
  // dialog's "Ja" keeps it; then the 256th and no more.
  CtlRun r = RunCtl({"add", "--sem", std::string(255, 's'), "--program", prog, "--params", std::string(127, 'x'),
                     "--workdir", std::string(255, 'w')});
  EXPECT_EQ(r.rc, 0) << r.err;
  r = RunCtl({"add", "--sem", "b.sem", "--program", dir_ + "/fehlt", "--force", "--window", "fullscreen"});
  EXPECT_EQ(r.rc, 0) << r.err;
  std::vector<SEMDEF> defs = ReadProfile();
  ASSERT_EQ(defs.size(), 2u);
  // The full lengths come back from the profile, so nothing was cut on the way in or out.
  EXPECT_EQ(strlen(defs[0].szSemFile), 255u);
  EXPECT_EQ(strlen(defs[0].szParams), 127u);
  EXPECT_EQ(defs[1].flAppType, 0u);
  EXPECT_EQ(defs[1].progType, static_cast<ULONG>(PROG_DEFAULT));
  EXPECT_EQ(defs[1].ulWindowMode, 0u) << "the session type is derived as the dialog derives it";

  // One below the limit, so the first add fills the table and prints 256, and the second is
  // refused.
  std::vector<SEMDEF> full(MAX_SEMDEFS - 1, TestDefinition("x.sem"));
  WriteProfile(full, 30);
  EXPECT_EQ(RunCtl({"add", "--sem", "y.sem", "--program", prog}).out, "256\n");
  r = RunCtl({"add", "--sem", "z.sem", "--program", prog});
  EXPECT_EQ(r.rc, 1);
  EXPECT_EQ(r.err, "kelvrinctl: Es können höchstens 256 Semaphores definiert werden.\n");
  // The refused one has not pushed out or replaced an entry.
  EXPECT_EQ(ReadProfile().size(), static_cast<size_t>(MAX_SEMDEFS));
}

// Without an instance notify and claim are stored in the profile at once; claim on names
// the definitions it cannot reach.
TEST_F(Ctl, NotifyAndClaimEditTheProfile) {
  // The definition that keeps its file is second in the list, so the warning must name #2 and not
  // simply the first.
  SEMDEF kept = TestDefinition("kept.sem");
  kept.fAutoDelete = FALSE;
  WriteProfile({TestDefinition("job.sem"), kept}, 30);

  CtlRun r = RunCtl({"notify", "on"});
  EXPECT_EQ(r.rc, 0) << r.err;
  EXPECT_TRUE(Contains(ReadFile("kelvrin.ini"), "Notify=1\n"));
  r = RunCtl({"claim", "on", "--json"});
  EXPECT_EQ(r.rc, 0) << r.err;
  // The warning stays out of stdout, so what a script reads there is the JSON object and nothing
  // else.
  EXPECT_EQ(r.out, "{\"result\": \"ok\"}\n");
  // rfind with position 0 finds the text only at the very start, so nothing may be printed before
  // it.
  EXPECT_EQ(r.err.rfind("kelvrinctl: Semaphore #2: Die Semaphore-Datei wird nicht gelöscht", 0), 0u) << r.err;
  // Definition 1 deletes its file and is therefore not named.
  EXPECT_FALSE(Contains(r.err, "#1")) << r.err;
  EXPECT_TRUE(Contains(ReadFile("kelvrin.ini"), "Claim=1\n"));

  r = RunCtl({"notify", "off"});
  EXPECT_EQ(r.rc, 0) << r.err;
  r = RunCtl({"claim", "off"});
  EXPECT_EQ(r.rc, 0) << r.err;
  // Switching claim off has nothing to warn about, even with the same definition still there.
  EXPECT_EQ(r.err, "");
  std::string ini = ReadFile("kelvrin.ini");
  // After off, notify keeps a line with 0, while the claim line is dropped altogether.
  EXPECT_TRUE(Contains(ini, "Notify=0\n")) << ini;
  EXPECT_FALSE(Contains(ini, "Claim=")) << ini;
  EXPECT_EQ(ReadProfile().size(), 2u);
}

// log -n reads on into the rotated log when the current one holds fewer lines.
TEST_F(Ctl, LogShowsTheLastLinesAcrossTheRotatedLog) {
  WriteFile("kelvrin.log.1", "alt 1\nalt 2\nalt 3\n");
  WriteFile("kelvrin.log", "neu 1\nneu \"2\"\n");
  // The current log has two lines, so one is missing from the three asked for. It is the last line
  // of the older log, and the output runs from old to new.
  CtlRun r = RunCtl({"log", "-n", "3"});
  EXPECT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(r.out, "alt 3\nneu 1\nneu \"2\"\n");
  // Without -n, all five lines of both logs are shown here.
  r = RunCtl({"log"});
  EXPECT_EQ(r.out, "alt 1\nalt 2\nalt 3\nneu 1\nneu \"2\"\n");
  // The number may be joined to the option. The line contains quotes, which the JSON form must
  // escape.
  r = RunCtl({"--json", "log", "-n1"});
  EXPECT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(r.out, "[\n  \"neu \\\"2\\\"\"\n]\n");
  // A missing number, one that is not a number and a surplus argument are all usage errors.
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{{"log", "-n"}, {"log", "-n", "x"}, {"log", "extra"}})
    EXPECT_EQ(RunCtl(args).rc, 2) << args.back();
  unlink("kelvrin.log");
  unlink("kelvrin.log.1");
  // No log at all is not an error: the list is empty and the code 0.
  r = RunCtl({"log", "--json"});
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.out, "[]\n");
}

// log -f prints what is appended, goes on in the new log after a rotation, and ends with 0
// on SIGTERM.
TEST_F(Ctl, LogFollowsAcrossARotation) {
  WriteFile("kelvrin.log", "vorher\n");
  std::string outFile = dir_ + "/follow.out";
  // While following, each line is printed as a JSON string of its own rather than in an array,
  // which could not be closed before the end.
  ASSERT_TRUE(StartFollowing({"--json", "log", "-n", "1", "-f"}, outFile));
  // The first line must be out before anything is appended, or the order of the later output would
  // not be settled.
  ASSERT_TRUE(WaitFor([&] { return ReadFile(outFile) == "\"vorher\"\n"; }, 10000)) << ReadFile(outFile);

  // Appended in two pieces: only whole lines are shown.
  int fd = open("kelvrin.log", O_WRONLY | O_APPEND);
  ASSERT_GE(fd, 0);
  // No newline yet, so this piece must be held back; the next write completes the line, and it has
  // to come out once and whole.
  ASSERT_EQ(write(fd, "eins ", 5), 5);
  ASSERT_EQ(write(fd, "halb\n", 5), 5);
  EXPECT_TRUE(WaitFor([&] { return ReadFile(outFile) == "\"vorher\"\n\"eins halb\"\n"; }, 10000)) << ReadFile(outFile);
  // Rotated: the old file's last line and the new file both come.
  ASSERT_EQ(rename("kelvrin.log", "kelvrin.log.1"), 0);
  // The descriptor stays with the file and not with its name, so this line lands in what is now
  // kelvrin.log.1, as from a writer that has not noticed the rotation.
  ASSERT_EQ(write(fd, "zuletzt alt\n", 12), 12);
  close(fd);
  WriteFile("kelvrin.log", "neu\n");
  // The whole output is compared: the late line of the old file must come before the first of the
  // new one, with nothing repeated or lost.
  EXPECT_TRUE(WaitFor([&] { return ReadFile(outFile) == "\"vorher\"\n\"eins halb\"\n\"zuletzt alt\"\n\"neu\"\n"; }, 10000))
      << ReadFile(outFile);
  // Cut down in place (same file, smaller): read again from its start.
  WriteFile("kelvrin.log", "n\n");
  // The file shrinks from the 4 bytes of "neu\n" to the 2 of "n\n", which lies before the position
  // already read. Reading on from there would miss the new line.
  EXPECT_TRUE(WaitFor([&] { return Contains(ReadFile(outFile), "\"neu\"\n\"n\"\n"); }, 10000)) << ReadFile(outFile);
  // pid2 is the follower started above. A caught SIGTERM ends it with 0; death by the signal would
  // give another value.
  EXPECT_EQ(StopKelvrin(SIGTERM, &pid2), 0);
}

// claims lists the claim files in the definitions' folders; --release gives those of a host
// back and says how many; a claim that cannot be renamed makes it end with 1. The profile
// is only read.
TEST_F(Ctl, ClaimsListsAndReleasesTheClaimsOfAHost) {
  WriteProfile({TestDefinition("job.sem")}, 30);
  std::string before = ReadFile("kelvrin.ini");
  char claim[1024], blocked[1024];
  // Claimed 100 seconds ago. The comparison below stops after the first digit of the age, so 100
  // fits and so do the following seconds on a slow machine.
  ASSERT_TRUE(FormatClaimName("job.sem", "fremdrechner", "0123abcd", 4242, time(nullptr) - 100, 1, claim, sizeof claim));
  // Only the name is formed here; the file is created further down, so the first part of the test
  // sees a single claim.
  ASSERT_TRUE(FormatClaimName("busy.sem", "fremdrechner", "0123abcd", 4242, time(nullptr), 2, blocked, sizeof blocked));
  WriteFile(claim, "");

  CtlRun r = RunCtl({"claims", "--json"});
  EXPECT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(r.out.rfind(std::string("[\n  {\"claim\": \"") + claim +
                            "\", \"semaphore\": \"job.sem\", \"host\": \"fremdrechner\", \"pid\": 4242, \"age_seconds\": 1",
                        0),
            0u)
      << r.out;
  // The claim comes from another host, so whether its owner still runs is given as null and not as
  // false.
  EXPECT_TRUE(Contains(r.out, "\"own_host\": false, \"owner_running\": null}\n]\n")) << r.out;
  r = RunCtl({"claims"});
  EXPECT_EQ(r.rc, 0) << r.err;
  EXPECT_TRUE(Contains(r.out, std::string(claim) + "\tjob.sem\tfremdrechner\t4242\t")) << r.out;

  // No claim of that host exists; the answer is a count of 0, and the claim of the other host
  // stays for the next call.
  EXPECT_EQ(RunCtl({"claims", "--release", "anderer"}).out, "0 Claims von anderer zurückgegeben.\n");
  r = RunCtl({"claims", "--release", "fremdrechner"});
  EXPECT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(r.out, "1 Claim von fremdrechner zurückgegeben.\n");
  // Releasing is a rename: the semaphore file is back under its own name and the claim file is
  // gone.
  EXPECT_EQ(access("job.sem", F_OK), 0);
  EXPECT_NE(access(claim, F_OK), 0);
  EXPECT_EQ(RunCtl({"claims"}).out, "Keine Claim-Dateien.\n");

  // A directory where the semaphore file would go back: the rename fails.
  WriteFile(blocked, "");
  ASSERT_EQ(mkdir("busy.sem", 0755), 0);
  WriteFile("busy.sem/inhalt", "");
  r = RunCtl({"claims", "--json", "--release", "fremdrechner"});
  EXPECT_EQ(r.rc, 1);
  // Failures are counted apart from releases, and the JSON is printed even though the code is 1.
  EXPECT_EQ(r.out, "{\"released\": 0, \"failed\": 1}\n");
  EXPECT_EQ(r.err, "kelvrinctl: 1 Claim konnte nicht umbenannt werden.\n");
  EXPECT_EQ(ReadFile("kelvrin.ini"), before);
  EXPECT_EQ(RunCtl({"claims", "--release"}).rc, 2);
}

TEST_F(Ctl, UsageErrorsEndWithTwo) {
  // Among the rows are no command at all, an unknown one, missing, wrong and surplus arguments,
  // and an idle time of 6000, one beyond the highest value of 5999.
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {}, {"frobnicate"}, {"remove"}, {"remove", "x"}, {"idle", "6000"}, {"list", "extra"}, {"change"},
           {"notify"}, {"notify", "ja"}, {"claim", "on", "off"}}) {
    CtlRun r = RunCtl(args);
    // The first row is empty, so its args[0] must not be touched for the message.
    EXPECT_EQ(r.rc, 2) << (args.empty() ? "" : args[0]);
    // 12 is the length of "kelvrinctl: ", so each of these messages starts with the program's
    // name.
    EXPECT_EQ(r.err.compare(0, 12, "kelvrinctl: "), 0) << r.err;
  }
  CtlRun r = RunCtl({"--help"});
  EXPECT_EQ(r.rc, 0);
  EXPECT_TRUE(Contains(r.out, "Aufruf: kelvrinctl"));
  // A folder that does not exist gives 1: the command line is well formed, it just cannot be
  // carried out.
  EXPECT_EQ(RunCtl({"list"}, dir_ + "/gibt-es-nicht").rc, 1);
}

// ---- JSON that scripts can trust ---------------------------------------------------------

// Runs jq -e expr on text; its exit code (0: the expression held) and output in *pOut.
static int Jq(const std::string& dir, const std::string& text, const std::string& expr, std::string* pOut) {
  // Both files lie one level above the instance's folder, so they do not turn up among the files
  // it works with.
  std::string in = dir + "/../jq.in", out = dir + "/../jq.out";
  std::ofstream(in, std::ios::binary) << text;
  // -e makes the exit code follow the result: 0 if the last value is neither false nor null. -c
  // puts each value on one line, which callers rely on when they compare *pOut. No shell is
  // involved, so expr needs no quoting for one.
  const char* argv[] = {"jq", "-e", "-c", expr.c_str(), nullptr};
  char* envp[] = {const_cast<char*>("PATH=/usr/bin:/bin"), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t child;
  // posix_spawnp returns the error number itself, so any value but 0 means that jq did not start;
  // the caller then sees -1 and *pOut is unchanged.
  int rc = posix_spawnp(&child, "jq", &fa, nullptr, const_cast<char**>(argv), envp);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  // Polled so that a hanging jq costs at most 30 seconds; it is then killed and reaped, leaving no
  // zombie behind.
  if (!WaitFor([&] { return waitpid(child, &status, WNOHANG) == child; }, 30000)) {
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    return -1;
  }
  std::ifstream o(out, std::ios::binary);
  std::ostringstream ss;
  ss << o.rdbuf();
  *pOut = ss.str();
  unlink(in.c_str());
  unlink(out.c_str());
  // A jq ended by a signal gives -1, which no exit code can be.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(Ctl, EveryJsonReplyHasTheTypesScriptsExpect) {
  for (const char* script : {"ok.sh", "three.sh"}) {
    // The first letter decides: ok.sh exits with 0, three.sh with 3, so one run succeeds and one
    // fails in a known way.
    WriteFile(script, std::string("#!/bin/sh\nexit ") + (script[0] == 'o' ? "0" : "3") + "\n");
    chmod(script, 0755);
  }
  SEMDEF ok = TestDefinition(dir_ + "/a.sem"), three = TestDefinition(dir_ + "/b.sem");
  snprintf(ok.szProgram, sizeof ok.szProgram, "%s/ok.sh", dir_.c_str());
  snprintf(three.szProgram, sizeof three.szProgram, "%s/three.sh", dir_.c_str());
  // One second between passes, so the two files created below are soon found. The third file is
  // not created, which leaves one definition without any run.
  WriteProfile({ok, three, TestDefinition(dir_ + "/never.sem")}, 1);
  StartInstance(KELVRIND_BINARY);
  WriteFile("a.sem", "");
  WriteFile("b.sem", "");
  std::string out;
  ASSERT_TRUE(WaitFor([&] {
    // Both runs must have ended before the list matches; until then last_exit is still null for
    // one or both, and the loop asks again.
    return Jq(dir_, RunCtl({"list", "--json"}).out, "[.[] | .last_exit] == [0, 3, null]", &out) == 0;
  }, 20000)) << RunCtl({"list", "--json"}).out;
  // The selection of the failed ones: the one that failed, and the one that never ran.
  ASSERT_EQ(Jq(dir_, RunCtl({"list", "--json"}).out, ".[] | select(.last_exit != 0) | .index", &out), 0);
  // In jq, null != 0 is true, so the definition without a run is selected along with the failed
  // one, each index on its own line.
  EXPECT_EQ(out, "2\n3\n");

  // Pieces of jq code that test the type of their input; the table below joins them into one
  // expression for each command.
  const std::string num = "(type == \"number\")", flag = "(type == \"boolean\")", str = "(type == \"string\")";
  // Widens a type test to accept null, for fields that are empty until there is something to
  // report.
  auto orNull = [](const std::string& t) { return "((. == null) or " + t + ")"; };
  // Four backslashes here become two in the jq program and one in the pattern, so \\\\d ends up as
  // \d.
  const std::string iso = "test(\"^\\\\d{4}-\\\\d\\\\d-\\\\d\\\\dT\\\\d\\\\d:\\\\d\\\\d:\\\\d\\\\d[+-]\\\\d\\\\d:\\\\d\\\\d$\")";
  // The rows run in this order against one instance and build on each other: add makes number 4,
  // change and remove then use it, and 9 does not exist. onfailure is set and then cleared again.
  struct Case {
    std::vector<std::string> args;
    // all() is true for an empty array, so list and log -n also check the length; otherwise an
    // empty reply would pass.
    std::string expr;
  } cases[] = {
      {{"status"}, "(.running | " + flag + ") and (.pid | " + num + ") and (.idle | " + num + ") and (.definitions | " +
                       num + ") and (.paused | " + flag + ") and (.notify | " + flag + ") and (.claim | " + flag +
                       ") and (.next_pass | " + orNull(num) + ") and (.status | " + str + ")"},
      {{"list"}, "length == 3 and all(.[]; (.index | " + num + ") and (.count | " + num + ") and (.autodelete | " + flag +
                     ") and (.wait | " + flag + ") and (.minimized | " + flag + ") and (.last_exit | " + orNull(num) +
                     ") and (.last_signal | " + orNull(str) + ") and (.last_start_error | " + flag +
                     ") and (.last_start | " + orNull(iso) + ") and (.last_duration_ms | " + orNull(num) +
                     ") and (.running_programs | " + num + "))"},
      {{"add", "--sem", "d.sem", "--program", KELVRIN_TEST_HELPER}, ".index == 4"},
      {{"change", "4", "--params", "x"}, ".result == \"ok\""},
      {{"remove", "4"}, ".result == \"ok\""},
      {{"remove", "9"}, ".result == \"refused\" and (.error | " + str + ")"},
      {{"pause"}, ".result == \"ok\""},
      {{"resume"}, ".result == \"ok\""},
      {{"test"}, ".result == \"ok\""},
      {{"idle", "1"}, ".result == \"ok\""},
      {{"notify", "off"}, ".result == \"ok\""},
      {{"claim", "off"}, ".result == \"ok\""},
      {{"claims"}, "type == \"array\""},
      {{"onfailure"}, ".onfailure == null"},
      {{"onfailure", "/bin/echo", "zwei Worte"}, ".onfailure == \"/bin/echo \\\"zwei Worte\\\"\""},
      {{"onfailure", "--off"}, ".onfailure == null"},
      {{"log", "-n", "2"}, "length == 2 and all(.[]; " + str + ")"},
      {{"log", "--summary"}, "all(.[]; (.index | " + num + ") and (.runs | " + num + ") and (.failures | " + num +
                                 ") and (.median_ms | " + orNull(num) + ") and (.longest_ms | " + orNull(num) +
                                 ") and (.runs_per_hour | length == 24 and all(.[]; " + num + ")))"},
      {{"metrics"}, "any(.[]; .name == \"kelvrin_up\" and .value == 1) and all(.[]; (.name | " + str +
                        ") and (.labels | type == \"object\") and (.value | " + num + "))"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), "--json");
    CtlRun r = RunCtl(args);
    std::string shown = c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : "");
    // The exit code of kelvrinctl is not compared, since the row for remove 9 is a refusal; what
    // counts is that its reply is JSON too. The full reply and stderr are shown on failure.
    EXPECT_EQ(Jq(dir_, r.out, c.expr, &out), 0) << shown << ": " << c.expr << "\n" << r.out << r.err;
  }
  EXPECT_EQ(StopKelvrin(SIGTERM), 0);
}

}  // namespace
