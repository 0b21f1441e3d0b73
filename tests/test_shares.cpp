// Folders that stop answering: the bounded calls into a folder on a FUSE file system of the
// test's own that holds its requests, or fails them with ESTALE or EIO, on demand.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e.h"
#include "hangfs.h"
#include "platform/pmtest.h"
#include "sys/globals.h"
#include "tempdir.h"
#include "watchfixture.h"
#include "watch/runlog.h"
#include "watch/shares.h"
#include "watch/watcher.h"

namespace {

long long ElapsedMs(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count();
}

bool NotAnswering(const std::string& folder) {
  for (const SHAREFAULT& f : SharesNotAnswering())
    if (f.strFolder == folder) return true;
  return false;
}

// Calls until the folder answers again (the held call has returned), at most 10 s.
bool AwaitAnswer(const std::string& path) {
  auto start = std::chrono::steady_clock::now();
  struct stat st;
  int err;
  while (ShareStat(path.c_str(), &st, &err) != SHARE_OK) {
    if (ElapsedMs(start) > 10000) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

class Shares : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    SharesReset();
    ulShareTimeout = 1;
    ulLogSize = RUNLOG_DEFAULT_SIZE;
    RunLogOpen(dir_.c_str());
  }
  void TearDown() override {
    fs.Unmount();
    EXPECT_TRUE(RunLogFlush(5000));
    ulLogSize = 0;
    ulShareTimeout = 5;
    SharesReset();
    TempDirTest::TearDown();
  }
  std::string Log() {
    EXPECT_TRUE(RunLogFlush(5000));
    return ReadFile(dir_ + "/" RUNLOG_NAME);
  }
  HangFs fs;
};

TEST_F(Shares, ALocalFolderIsCalledDirectlyAndAShareOnItsWorker) {
  MOUNT_HANGFS_OR_SKIP(fs);
  std::ofstream(dir_ + "/here") << "x";
  std::ofstream(fs.Backing() + "/there") << "x";
  struct stat st;
  int err = -1;
  ASSERT_EQ(ShareStat((dir_ + "/here").c_str(), &st, &err), SHARE_OK);  // classifies the folder
  ULONG before = SharesWorkerCalls();
  for (int k = 0; k < 3; k++) ASSERT_EQ(ShareStat((dir_ + "/here").c_str(), &st, &err), SHARE_OK);
  EXPECT_EQ(err, 0);
  EXPECT_EQ(SharesWorkerCalls(), before) << "a local folder must cost no thread hop";
  EXPECT_FALSE(ShareIsRemote((dir_ + "/here").c_str()));

  std::string there = fs.MountPoint() + "/there";
  ASSERT_EQ(ShareStat(there.c_str(), &st, &err), SHARE_OK);
  EXPECT_EQ(err, 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_TRUE(ShareIsRemote(there.c_str()));
  EXPECT_GT(SharesWorkerCalls(), before);
  ASSERT_EQ(ShareStat((fs.MountPoint() + "/none").c_str(), &st, &err), SHARE_OK);
  EXPECT_EQ(err, ENOENT) << "an absent file on an answering share is absent";
  std::vector<std::string> names;
  ASSERT_EQ(ShareListFolder(fs.MountPoint().c_str(), &names, &err), SHARE_OK);
  EXPECT_EQ(names, std::vector<std::string>{"there"});
  EXPECT_TRUE(SharesNotAnswering().empty());
}

// A held request: the call gives up after the bound, the folder does not answer, no further
// request goes in while the first is held, and it answers again once released.
TEST_F(Shares, AHungFolderIsGivenUpOnceAndTriedAgainAfterItsCallReturned) {
  MOUNT_HANGFS_OR_SKIP(fs);
  std::ofstream(fs.Backing() + "/s") << "x";
  std::string path = fs.MountPoint() + "/s";
  struct stat st;
  int err;
  ASSERT_EQ(ShareStat(path.c_str(), &st, &err), SHARE_OK);

  fs.Set("hang");
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ShareStat(path.c_str(), &st, &err), SHARE_NOANSWER);
  long long ms = ElapsedMs(start);
  EXPECT_GE(ms, 900);
  EXPECT_LT(ms, 3000) << "the wait is bounded by ShareTimeout";
  EXPECT_TRUE(NotAnswering(fs.MountPoint()));
  EXPECT_NE(ShareFaultNote().find("Ordner " + fs.MountPoint() + " antwortet nicht seit "), std::string::npos)
      << ShareFaultNote();

  int held = fs.Requests("getattr", "/s");
  start = std::chrono::steady_clock::now();
  std::vector<std::string> names;
  EXPECT_EQ(ShareStat(path.c_str(), &st, &err), SHARE_NOTSENT);
  EXPECT_EQ(ShareListFolder(fs.MountPoint().c_str(), &names, &err), SHARE_NOTSENT);
  EXPECT_EQ(ShareUnlink(path.c_str(), &err), SHARE_NOTSENT);
  EXPECT_LT(ElapsedMs(start), 500) << "a folder whose call hangs is skipped at once";
  EXPECT_EQ(fs.Requests("getattr", "/s"), held) << "a second request went into the hung folder";
  EXPECT_EQ(fs.Requests("readdir") + fs.Requests("unlink"), 0);

  fs.Set("answer");
  ASSERT_TRUE(AwaitAnswer(path));
  EXPECT_FALSE(NotAnswering(fs.MountPoint()));
  EXPECT_EQ(ShareFaultNote(), "");
  std::string log = Log();
  EXPECT_NE(log.find("- antwortet nicht ordner=\"" + fs.MountPoint() + "\" seit="), std::string::npos) << log;
  EXPECT_NE(log.find("grund=\"keine Antwort in 1 s\""), std::string::npos) << log;
  EXPECT_NE(log.find("- antwortet wieder ordner=\"" + fs.MountPoint() + "\" nach="), std::string::npos) << log;
  size_t first = log.find("antwortet nicht");
  EXPECT_EQ(log.find("antwortet nicht", first + 1), std::string::npos) << "one line per spell:\n" << log;
}

TEST_F(Shares, EstaleAndEioMeanNotAnsweringNeverAbsent) {
  MOUNT_HANGFS_OR_SKIP(fs);
  std::ofstream(fs.Backing() + "/s") << "x";
  std::string path = fs.MountPoint() + "/s";
  struct stat st;
  int err;
  ASSERT_EQ(ShareStat(path.c_str(), &st, &err), SHARE_OK);
  const struct {
    const char* mode;
    const char* reason;
  } cases[] = {{"estale", "ESTALE"}, {"eio", "EIO"}};
  for (const auto& c : cases) {
    fs.Set(c.mode);
    err = 0;
    EXPECT_EQ(ShareStat(path.c_str(), &st, &err), SHARE_NOANSWER) << c.mode;
    EXPECT_TRUE(NotAnswering(fs.MountPoint())) << c.mode;
    std::vector<std::string> names;
    EXPECT_EQ(ShareListFolder(fs.MountPoint().c_str(), &names, &err), SHARE_NOANSWER) << c.mode;
    fs.Set("answer");
    ASSERT_TRUE(AwaitAnswer(path)) << c.mode;
    EXPECT_FALSE(NotAnswering(fs.MountPoint())) << c.mode;
    EXPECT_NE(Log().find(std::string("grund=\"") + c.reason), std::string::npos) << c.mode;
  }
}

// A rename that returns after the caller gave up is undone: nothing stays under a name
// that nobody will look after.
TEST_F(Shares, ALateRenameIsUndone) {
  MOUNT_HANGFS_OR_SKIP(fs);
  std::ofstream(fs.Backing() + "/s") << "x";
  std::string from = fs.MountPoint() + "/s", to = fs.MountPoint() + "/.s~mine";
  struct stat st;
  int err;
  ASSERT_EQ(ShareStat(from.c_str(), &st, &err), SHARE_OK);
  fs.Set("hang rename");
  EXPECT_EQ(ShareRename(from.c_str(), to.c_str(), TRUE, &err), SHARE_NOANSWER);
  fs.Set("answer");
  ASSERT_TRUE(AwaitAnswer(from));
  EXPECT_TRUE(std::filesystem::exists(fs.Backing() + "/s"));
  EXPECT_FALSE(std::filesystem::exists(fs.Backing() + "/.s~mine"));
  EXPECT_EQ(ShareRename(from.c_str(), to.c_str(), TRUE, &err), SHARE_OK);
  EXPECT_EQ(err, 0);
  EXPECT_TRUE(std::filesystem::exists(fs.Backing() + "/.s~mine"));
}

// A job whose helper process dies in the middle of it, as one killed from outside would.
int DieInHelper(void*) {
  if (ShareOnWorker()) raise(SIGKILL);
  return 0;
}

// A helper that dies before it answers: that call gets no answer, at once, and the next one
// goes to a new helper.
TEST_F(Shares, AHelperThatDiesIsNotAnAnswerAndIsReplaced) {
  MOUNT_HANGFS_OR_SKIP(fs);
  std::ofstream(fs.Backing() + "/s") << "x";
  std::string path = fs.MountPoint() + "/s";
  struct stat st;
  int err;
  ASSERT_EQ(ShareStat(path.c_str(), &st, &err), SHARE_OK);
  int job = 0;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ShareCall(path.c_str(), DieInHelper, &job, sizeof job, NULL), SHARE_NOANSWER);
  EXPECT_LT(ElapsedMs(start), 900) << "a dead helper is known at once, not after the bound";
  EXPECT_TRUE(NotAnswering(fs.MountPoint()));
  ASSERT_EQ(ShareStat(path.c_str(), &st, &err), SHARE_OK);
  EXPECT_EQ(err, 0);
  EXPECT_FALSE(NotAnswering(fs.MountPoint()));
  EXPECT_NE(Log().find("grund=\"Hilfsprozess beendet\""), std::string::npos) << Log();
}

}  // namespace

namespace {

// The watcher with definitions on the test's share and in a local folder.
class SharedFolderWatch : public WatchedDirTest {
 protected:
  void SetUp() override {
    WatchedDirTest::SetUp();
    SharesReset();
    ulShareTimeout = 1;
    fClaimSemFiles = FALSE;
  }
  void TearDown() override {
    fs.Unmount();
    fClaimSemFiles = FALSE;
    WatchedDirTest::TearDown();
    ulShareTimeout = 5;
    SharesReset();
  }
  std::string IdleStatus() {
    char sz[1024];
    FormatIdleStatus("Leerlauf", sz, sizeof sz);
    return sz;
  }
  int Fired(LONG i) { return (int)std::count(watched.fired.begin(), watched.fired.end(), i); }
  // Passes until definition i has fired n times in all, at most 10 s.
  bool PassUntilFired(LONG i, int n) {
    auto start = std::chrono::steady_clock::now();
    while (Fired(i) < n) {
      if (ElapsedMs(start) > 10000) return false;
      Pass();
    }
    return true;
  }
  std::vector<std::string> Backed() {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(fs.Backing())) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  HangFs fs;
};

// The pass skips the folder that does not answer and goes on with the next definitions in
// order; no further request reaches the folder while one is held; once released it is
// checked again, and its file fires once.
TEST_F(SharedFolderWatch, AHungFolderStallsOnlyItselfAndRecovers) {
  MOUNT_HANGFS_OR_SKIP(fs);
  Define(fs.MountPoint() + "/a", TRUE, FALSE);
  Define(dir_ + "/b", TRUE, FALSE);
  Define(fs.MountPoint() + "/c", TRUE, FALSE);
  Define(dir_ + "/d", TRUE, FALSE);
  StartWatcher();
  Touch(fs.Backing() + "/a");
  Touch(dir_ + "/b");
  Pass();
  ASSERT_EQ(watched.fired, (std::vector<LONG>{0, 1}));

  fs.Set("hang");
  Touch(fs.Backing() + "/a");
  Touch(fs.Backing() + "/c");
  Touch(dir_ + "/b");
  Touch(dir_ + "/d");
  Pass();
  EXPECT_EQ(watched.fired, (std::vector<LONG>{0, 1, 1, 3})) << "the local definitions fire, in order";
  EXPECT_NE(IdleStatus().find("Leerlauf (Ordner " + fs.MountPoint() + " antwortet nicht seit "), std::string::npos)
      << IdleStatus();
  int held = fs.Requests("getattr", "/a") + fs.Requests("getattr", "/c");
  Touch(dir_ + "/b");
  auto start = std::chrono::steady_clock::now();
  Pass();
  EXPECT_LT(ElapsedMs(start), 800) << "a folder whose call still hangs costs no wait";
  EXPECT_EQ(Fired(1), 3);
  EXPECT_EQ(fs.Requests("getattr", "/a") + fs.Requests("getattr", "/c"), held) << "a second request went in";
  EXPECT_EQ(Backed(), (std::vector<std::string>{"a", "c"})) << "skipped, never deleted";

  fs.Set("answer");
  ASSERT_TRUE(PassUntilFired(2, 1));
  EXPECT_EQ(Fired(0), 2);
  EXPECT_EQ(Fired(2), 1);
  EXPECT_EQ(apSemDef[0]->cActivations, 2u);
  EXPECT_EQ(apSemDef[2]->cActivations, 1u);
  EXPECT_TRUE(Backed().empty());
  EXPECT_EQ(IdleStatus(), "Leerlauf");
  std::vector<std::string> lines = LogLines();
  int stopped = 0, again = 0;
  for (const std::string& line : lines) {
    stopped += line.find(" - antwortet nicht ordner=\"" + fs.MountPoint() + "\"") != std::string::npos;
    again += line.find(" - antwortet wieder ordner=\"" + fs.MountPoint() + "\"") != std::string::npos;
  }
  EXPECT_EQ(stopped, 1);
  EXPECT_EQ(again, 1);
}

TEST_F(SharedFolderWatch, EstaleAndEioSkipTheFolderAndNeverTakeTheFileForAbsent) {
  MOUNT_HANGFS_OR_SKIP(fs);
  Define(fs.MountPoint() + "/a", TRUE, FALSE);
  Define(dir_ + "/b", TRUE, FALSE);
  StartWatcher();
  int fired = 0;
  for (const char* mode : {"estale", "eio"}) {
    fs.Set(mode);
    Touch(fs.Backing() + "/a");
    Touch(dir_ + "/b");
    Pass();
    EXPECT_EQ(Fired(0), fired) << mode;
    EXPECT_EQ(Fired(1), fired + 1) << mode;
    EXPECT_NE(IdleStatus().find("antwortet nicht seit"), std::string::npos) << mode << ": " << IdleStatus();
    fs.Set("answer");
    ASSERT_TRUE(PassUntilFired(0, ++fired)) << mode;
    EXPECT_EQ(IdleStatus(), "Leerlauf") << mode;
  }
}

// With claims on, a claim's rename or its removal that hangs neither loses the event nor
// fires it twice, and leaves no claim behind once the folder answers.
TEST_F(SharedFolderWatch, ClaimsAcrossAHangFireOnceAndLeaveNothing) {
  MOUNT_HANGFS_OR_SKIP(fs);
  fClaimSemFiles = TRUE;
  Define(fs.MountPoint() + "/a", TRUE, FALSE);
  StartWatcher();
  int fired = 0;
  for (const char* mode : {"hang rename", "hang unlink"}) {
    fs.Set(mode);
    Touch(fs.Backing() + "/a");
    Pass();
    Pass();
    fs.Set("answer");
    ASSERT_TRUE(PassUntilFired(0, ++fired)) << mode;
    auto start = std::chrono::steady_clock::now();
    while (!Backed().empty() && ElapsedMs(start) < 10000) Pass();
    EXPECT_TRUE(Backed().empty()) << mode << ": " << (Backed().empty() ? "" : Backed()[0]);
    Pass();
    EXPECT_EQ(Fired(0), fired) << mode;
  }
  EXPECT_EQ(apSemDef[0]->cActivations, 2u);
}

}  // namespace

namespace {

// kelvrind as a real process with a definition on a share that stops answering.
class ShareDaemon : public EndToEnd {
 protected:
  void TearDown() override {
    fs.Set("answer");
    EndToEnd::TearDown();
    fs.Unmount();
  }
  void StartDaemon() {
    std::vector<std::string> env = {"KELVRIN_TESTPROG_OUT=" + dir_ + "/out.txt", "PATH=/usr/bin:/bin", "HOME=" + dir_};
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string d = dir_;
    char* argv[] = {const_cast<char*>(KELVRIND_BINARY), const_cast<char*>("-C"), d.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, (dir_ + "/kelvrind.err").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_EQ(posix_spawn(&pid, KELVRIND_BINARY, &actions, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
  }
  // kelvrinctl status [--json]: its output, and how long it took.
  std::string Status(bool json, long long* pMs) {
    return Ctl(json ? std::vector<std::string>{"status", "--json"} : std::vector<std::string>{"status"}, pMs);
  }
  // kelvrinctl with the command words: its output, and how long it took.
  std::string Ctl(const std::vector<std::string>& words, long long* pMs) {
    auto start = std::chrono::steady_clock::now();
    std::string out = dir_ + "/../" + dir_.substr(dir_.rfind('/') + 1) + ".status";
    std::vector<std::string> args = {KELVRINCTL_BINARY, "-C", dir_};
    args.insert(args.end(), words.begin(), words.end());
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    char* envp[] = {const_cast<char*>("PATH=/usr/bin:/bin"), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t child;
    EXPECT_EQ(posix_spawn(&child, KELVRINCTL_BINARY, &fa, nullptr, argv.data(), envp), 0);
    posix_spawn_file_actions_destroy(&fa);
    int status;
    if (!WaitFor([&] { return waitpid(child, &status, WNOHANG) == child; }, 10000)) {
      kill(child, SIGKILL);
      waitpid(child, nullptr, 0);
    }
    *pMs = ElapsedMs(start);
    std::string text = ReadFile(out);
    unlink(out.c_str());
    return text;
  }
  int Runs() {
    std::string out = ReadFile(dir_ + "/out.txt");
    int n = 0;
    for (size_t at = out.find("cwd="); at != std::string::npos; at = out.find("cwd=", at + 1)) ++n;
    return n;
  }
  HangFs fs;
};

// While the share hangs: the local definition fires, and kelvrinctl status answers at once
// and names the folder.
TEST_F(ShareDaemon, AHungShareLeavesTheRestAndTheEndAlone) {
  MOUNT_HANGFS_OR_SKIP(fs);
  SEMDEF onShare = Definition(fs.MountPoint() + "/a", "", TRUE), local = Definition(dir_ + "/b", "", TRUE);
  onShare.fWaitForEnd = local.fWaitForEnd = FALSE;
  WriteProfile({onShare, local}, 1);
  HINI hini = PrfOpenProfile(0, "kelvrin.ini");
  PrfWriteProfileString(hini, "Kelvrin", "ShareTimeout", "1");
  ASSERT_TRUE(PrfCloseProfile(hini));
  StartDaemon();
  ASSERT_TRUE(WaitFor([&] { return SignalBlocked(SIGTERM); }, 20000));
  fs.Set("hang");
  WriteFile(fs.Backing() + "/a", "");
  WriteFile(dir_ + "/b", "");
  ASSERT_TRUE(WaitFor([&] { return Runs() == 1 && access((dir_ + "/b").c_str(), F_OK) != 0; }, 20000))
      << ReadFile(dir_ + "/kelvrind.err");
  long long ms = 0;
  std::string said;
  ASSERT_TRUE(WaitFor(
      [&] {
        said = Status(false, &ms);
        EXPECT_LT(ms, 2000) << said;
        return said.find("Antwortet nicht: " + fs.MountPoint() + " seit ") != std::string::npos &&
               said.find("(Ordner " + fs.MountPoint() + " antwortet nicht seit ") != std::string::npos;
      },
      15000))
      << said;
  said = Status(true, &ms);
  EXPECT_LT(ms, 2000);
  EXPECT_NE(said.find("\"unreachable\": [{\"folder\": \"" + fs.MountPoint() + "\", \"since\": \""), std::string::npos)
      << said;
  // And in the metrics, for an alert.
  std::string metrics = Ctl({"metrics"}, &ms);
  EXPECT_NE(metrics.find("\nkelvrin_folders_not_answering 1\n"), std::string::npos) << metrics;
  EXPECT_NE(metrics.find("\nkelvrin_folder_not_answering_since_timestamp_seconds{folder=\"" + fs.MountPoint() + "\"} "),
            std::string::npos)
      << metrics;
  WriteFile(dir_ + "/b", "");
  ASSERT_TRUE(WaitFor([&] { return Runs() == 2; }, 10000)) << "the local definition stalls";
  EXPECT_TRUE(std::filesystem::exists(fs.Backing() + "/a")) << "skipped, never deleted";
}

}  // namespace

namespace {

// SIGTERM while a call into the share hangs in the kernel, from the watcher (a semaphore
// file there) or from a start (the program there): kelvrind ends within a few seconds with
// its counts saved, and leaves nothing that keeps the next one from starting.
TEST_F(ShareDaemon, SigtermEndsKelvrindWhileAShareHangs) {
  MOUNT_HANGFS_OR_SKIP(fs);
  std::filesystem::copy_file(KELVRIN_TEST_HELPER, fs.Backing() + "/prog");
  const struct {
    const char* what;
    bool programOnShare;
    const char* held;  // the request that hangs
  } cases[] = {{"semaphore file on the share", false, "/a"}, {"program on the share", true, "/prog"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs.Set("answer");
    unlink((dir_ + "/out.txt").c_str());
    SEMDEF onShare = Definition(fs.MountPoint() + "/a", "", TRUE), local = Definition(dir_ + "/b", "", TRUE);
    onShare.fWaitForEnd = local.fWaitForEnd = FALSE;
    std::vector<SEMDEF> defs = {local};
    if (c.programOnShare) {
      SEMDEF remoteProgram = Definition(dir_ + "/c", "", TRUE);
      remoteProgram.fWaitForEnd = FALSE;
      snprintf(remoteProgram.szProgram, sizeof remoteProgram.szProgram, "%s", (fs.MountPoint() + "/prog").c_str());
      defs.push_back(remoteProgram);
    } else {
      defs.push_back(onShare);
    }
    WriteProfile(defs, 1);
    HINI hini = PrfOpenProfile(0, "kelvrin.ini");
    PrfWriteProfileString(hini, "Kelvrin", "ShareTimeout", "1");
    ASSERT_TRUE(PrfCloseProfile(hini));
    StartDaemon();
    ASSERT_TRUE(WaitFor([&] { return SignalBlocked(SIGTERM); }, 20000));
    WriteFile(dir_ + "/b", "");
    ASSERT_TRUE(WaitFor([&] { return Runs() == 1; }, 20000)) << ReadFile(dir_ + "/kelvrind.err");
    int before = fs.Requests("getattr", c.held);
    fs.Set("hang");
    if (c.programOnShare) WriteFile(dir_ + "/c", "");
    ASSERT_TRUE(WaitFor([&] { return fs.Requests("getattr", c.held) > before; }, 10000))
        << "no request reached the share";

    auto start = std::chrono::steady_clock::now();
    kill(pid, SIGTERM);
    int rc = WaitForExit(5000);
    ASSERT_EQ(rc, 0) << "kelvrind did not end in 5 s (-1) or failed; " << ReadFile(dir_ + "/kelvrind.err");
    EXPECT_LT(ElapsedMs(start), 5000);
    std::vector<SEMDEF> saved = ReadProfile();
    ASSERT_EQ(saved.size(), 2u);
    EXPECT_EQ(saved[0].cActivations, 1u) << "the counts were not saved";

    // The share still hangs: the next kelvrind gets the folder's claim and serves, and ends
    // as quickly.
    StartDaemon();
    long long ms = 0;
    std::string said;
    ASSERT_TRUE(WaitFor(
        [&] {
          said = Status(false, &ms);
          return said.find("Kelvrin läuft (kelvrind, PID " + std::to_string(pid) + ")") != std::string::npos;
        },
        15000))
        << said << ReadFile(dir_ + "/kelvrind.err");
    kill(pid, SIGTERM);
    EXPECT_EQ(WaitForExit(5000), 0) << ReadFile(dir_ + "/kelvrind.err");
  }
}

}  // namespace
