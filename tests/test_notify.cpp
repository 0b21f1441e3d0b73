// The instant wake: a semaphore file created, moved in or closed after writing wakes the
// watcher; bursts, a file during a pass, a folder that appears later, changed definitions,
// pausing, and the file systems where polling alone serves.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>

#include <filesystem>

#include "watchfixture.h"

namespace {

class Notify : public WatchedDirTest {
 protected:
  // Switches the instant wake on and waits until the folders are watched.
  void Enable() {
    NotifyEnable(TRUE);
    Armed();
  }
  // Waits until the watches follow the definitions as they are now.
  void Armed() { ASSERT_TRUE(PmTestRunUntil([] { return NotifyArmedForDefs(); }, 5000)) << "not armed"; }
  void Rearmed(ULONG before) {
    ASSERT_TRUE(PmTestRunUntil([&] { return NotifyArmings() > before && NotifyArmedForDefs(); }, 5000))
        << "not armed anew";
  }
  bool AwaitFired(size_t count) {
    return PmTestRunUntil([&] { return watched.fired.size() >= count && fWatcherIdle; }, 10000);
  }
};

TEST_F(Notify, CreateMoveInAndCloseWriteWakeTheWatcher) {
  std::string other = dir_ + "/anderswo";
  mkdir(other.c_str(), 0755);
  // Every file goes when found, so that a second pass from the same file finds nothing.
  Define(dir_ + "/neu.sem", TRUE, FALSE);
  Define(dir_ + "/verschoben.sem", TRUE, FALSE);
  Define(dir_ + "/geschrieben.sem", TRUE, FALSE);
  Touch(dir_ + "/geschrieben.sem");  // before the watch: only the close after writing counts
  setenv("KELVRIN_TESTPROG_EXIT", "0", 1);
  StartWatcher();
  Enable();
  EXPECT_EQ(NotifyWatchedFolders(), 1u) << "one folder, watched once";

  int fd = open((dir_ + "/geschrieben.sem").c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "y", 1), 1);
  close(fd);
  ASSERT_TRUE(AwaitFired(1)) << "closed after writing";
  EXPECT_EQ(watched.fired, (std::vector<LONG>{2}));

  watched.fired.clear();
  Touch(dir_ + "/neu.sem");
  ASSERT_TRUE(AwaitFired(1)) << "created";
  EXPECT_EQ(watched.fired, (std::vector<LONG>{0}));

  watched.fired.clear();
  Touch(other + "/x");
  ASSERT_EQ(rename((other + "/x").c_str(), (dir_ + "/verschoben.sem").c_str()), 0);
  ASSERT_TRUE(AwaitFired(1)) << "moved in";
  EXPECT_EQ(watched.fired, (std::vector<LONG>{1}));
}

// The test's thread creates the burst while it serves no messages, so the pass the first
// event starts cannot begin before the burst is over: the rest of the burst makes at most
// one more pass, never one each.
TEST_F(Notify, ABurstMakesOnePassAndAFileDuringAPassOneMore) {
  Define(dir_ + "/waehrend.sem", TRUE, FALSE);
  for (int k = 0; k < 20; ++k) Define(dir_ + "/b" + std::to_string(k) + ".sem", TRUE, FALSE);
  setenv("KELVRIN_TESTPROG_EXIT", "0", 1);
  StartWatcher();
  Enable();
  int passes = watched.cPasses;
  for (int k = 0; k < 20; ++k) Touch(dir_ + "/b" + std::to_string(k) + ".sem");
  ASSERT_TRUE(AwaitFired(20));
  ASSERT_TRUE(PmTestRunUntil([&] { return NotifyEventBatches() > 0 && fWatcherIdle; }, 5000));
  EXPECT_LE(watched.cPasses - passes, 2);
  EXPECT_EQ(watched.fired.size(), 20u) << "each file once";

  // Created while a pass runs, for a definition the pass has checked already: the pass
  // after it finds the file.
  watched.fired.clear();
  static std::string during;
  during = dir_ + "/waehrend.sem";
  watched.pfnOnFired = [](LONG i) {
    if (i == 20) Touch(during);
  };
  Touch(dir_ + "/b19.sem");
  ASSERT_TRUE(AwaitFired(2));
  EXPECT_EQ(watched.fired, (std::vector<LONG>{20, 0}));
}

TEST_F(Notify, AFolderThatAppearsLaterIsTakenOn) {
  std::string deep = dir_ + "/spaeter/tiefer";
  Define(deep + "/x.sem", TRUE, FALSE);
  setenv("KELVRIN_TESTPROG_EXIT", "0", 1);
  StartWatcher();
  Enable();
  ASSERT_EQ(NotifyWatchedFolders(), 1u) << "the nearest existing parent";
  std::filesystem::create_directories(deep);
  Touch(deep + "/x.sem");
  ASSERT_TRUE(AwaitFired(1));

  // Gone and back again.
  watched.fired.clear();
  std::filesystem::remove_all(dir_ + "/spaeter");
  std::filesystem::create_directories(deep);
  Touch(deep + "/x.sem");
  ASSERT_TRUE(AwaitFired(1));
}

TEST_F(Notify, ChangedDefinitionsAreArmedAnew) {
  std::string a = dir_ + "/a", b = dir_ + "/b";
  mkdir(a.c_str(), 0755);
  mkdir(b.c_str(), 0755);
  Define(a + "/x.sem", TRUE, FALSE);
  Define(a + "/y.sem", TRUE, FALSE);
  setenv("KELVRIN_TESTPROG_EXIT", "0", 1);
  StartWatcher();
  Enable();
  EXPECT_EQ(NotifyWatchedFolders(), 1u);

  ULONG before = NotifyArmings();
  DosEnterCritSec();
  snprintf(apSemDef[1]->szSemFile, sizeof apSemDef[1]->szSemFile, "%s", (b + "/y.sem").c_str());
  ExpandSemDef(1);
  DosExitCritSec();
  NotifyDefsChanged();
  Rearmed(before);
  EXPECT_EQ(NotifyWatchedFolders(), 2u);
  Touch(b + "/y.sem");
  ASSERT_TRUE(AwaitFired(1));
  EXPECT_EQ(watched.fired, (std::vector<LONG>{1}));

  // Switched off at run time: nothing is watched, polling goes on.
  NotifyEnable(FALSE);
  ASSERT_TRUE(PmTestRunUntil([] { return NotifyWatchedFolders() == 0; }, 5000));
}

TEST_F(Notify, NoPassWhilePaused) {
  Define(dir_ + "/x.sem", FALSE, FALSE);
  StartWatcher();
  Enable();
  fPaused = TRUE;
  ULONG batches = NotifyEventBatches(), wakeups = NotifyWakeups();
  Touch(dir_ + "/x.sem");
  ASSERT_TRUE(PmTestRunUntil([&] { return NotifyEventBatches() > batches; }, 5000));
  EXPECT_EQ(NotifyWakeups(), wakeups);
  EXPECT_TRUE(watched.fired.empty());
  // "Sem. Test" still works while paused.
  Pass();
  EXPECT_EQ(watched.fired, (std::vector<LONG>{0}));
}

TEST_F(Notify, NetworkAndFuseFileSystemsAreLeftToPolling) {
  struct Case {
    unsigned long type;
    bool eventless;
    const char* name;
  } cases[] = {
      {0x6969, true, "nfs"},          {0xFF534D42, true, "cifs"},  {0xFE534D42, true, "smb2"},
      {0x65735546, true, "fuse"},     {0x01021997, true, "9p"},    {0x00C36400, true, "ceph"},
      {0xEF53, false, "ext4"},        {0x01021994, false, "tmpfs"}, {0x58465342, false, "xfs"},
      {0x9123683E, false, "btrfs"},   {0x794C7630, false, "overlayfs"},
  };
  for (const Case& c : cases) {
    const char* name = nullptr;
    EXPECT_EQ(IsEventlessFsType(c.type, &name) != FALSE, c.eventless) << c.name;
    if (c.eventless) {
      EXPECT_STREQ(name, c.name);
    }
  }

  // A tmpfs folder is watched.
  struct statfs sfs;
  char shm[] = "/dev/shm/kelvrin-test-XXXXXX";
  bool tmpfs = statfs("/dev/shm", &sfs) == 0 && sfs.f_type == 0x01021994 && mkdtemp(shm);
  if (tmpfs) Define(std::string(shm) + "/x.sem", TRUE, FALSE);
  // A real FUSE mount (sshfs over a local SFTP server, no network) is not.
  std::string src = dir_ + "/quelle", mnt = dir_ + "/fuse";
  mkdir(src.c_str(), 0755);
  mkdir(mnt.c_str(), 0755);
  WriteFile(dir_ + "/sftp", "#!/bin/sh\nexec /usr/lib/openssh/sftp-server\n");
  chmod((dir_ + "/sftp").c_str(), 0755);
  bool fuse = access("/usr/lib/openssh/sftp-server", X_OK) == 0 &&
              system(("sshfs -o ssh_command=" + dir_ + "/sftp localhost:" + src + " " + mnt + " 2>/dev/null").c_str()) == 0 &&
              statfs(mnt.c_str(), &sfs) == 0 && sfs.f_type == 0x65735546;
  if (fuse) Define(mnt + "/x.sem", TRUE, FALSE);
  setenv("KELVRIN_TESTPROG_EXIT", "0", 1);
  StartWatcher();
  Enable();
  EXPECT_EQ(NotifyWatchedFolders(), cSemDefs - (fuse ? 1u : 0u));
  if (tmpfs) {
    Touch(std::string(shm) + "/x.sem");
    EXPECT_TRUE(AwaitFired(1)) << "tmpfs delivers events";
  }
  if (fuse) {
    // Polling still finds it; the log names the folder once, whatever the armings.
    watched.fired.clear();
    Touch(src + "/x.sem");
    Pass();
    EXPECT_EQ(watched.fired, (std::vector<LONG>{cSemDefs - 1}));
    ULONG before = NotifyArmings();
    NotifyEnable(FALSE);
    NotifyEnable(TRUE);
    Rearmed(before);
    int said = 0;
    for (const std::string& line : LogLines())
      said += line.find("nur Abfrage ordner=\"" + mnt + "\"") != std::string::npos && line.find("fuse") != std::string::npos;
    EXPECT_EQ(said, 1);
    EXPECT_EQ(system(("fusermount -u " + mnt).c_str()), 0);
  }
  if (tmpfs) std::filesystem::remove_all(shm);
  if (!fuse) GTEST_SKIP() << "no FUSE mount possible here (sshfs, sftp-server, /dev/fuse): only the table and tmpfs ran";
}

}  // namespace
