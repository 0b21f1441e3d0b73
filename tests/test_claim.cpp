// Claims on found semaphore files: their names, a race of several processes for the same
// files, a check pass with claims on, and giving back the claims of instances that died.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "defs/semdef.h"
#include "platform/os2.h"
#include "sys/dossem.h"
#include "sys/globals.h"
#include "tempdir.h"
#include "watch/claim.h"
#include "watch/watcher.h"

namespace {

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::string ClaimName(const std::string& semFile, const char* host, long pid, time_t t = time(NULL),
                      unsigned long seq = 1, const char* bootId = ClaimBootId()) {
  char sz[CCHCLAIMPATH];
  EXPECT_TRUE(FormatClaimName(semFile.c_str(), host, bootId, pid, t, seq, sz, sizeof sz));
  return sz;
}

// A pid that ran on this boot and has ended.
long DeadPid() {
  pid_t pid = fork();
  if (pid == 0) _exit(0);
  waitpid(pid, nullptr, 0);
  return pid;
}

// What the main dialog sees of a firing: whether the claim was held while it started.
struct Firing {
  LONG index;
  bool semFileThere;
  std::vector<std::string> folder;
};
std::vector<Firing> firings;
std::string firingDir;

MRESULT StandInDlgProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) {
  if (msg == UM_SEMFIRED) {
    LONG i = static_cast<LONG>(LONGFROMMP(mp1));
    firings.push_back({i, Exists(apSemDefExp[i]->szSemFile), Names(firingDir)});
    return 0;
  }
  if (msg == UM_CHECKING || msg == UM_IDLE) return 0;
  return WinDefWindowProc(hwnd, msg, mp1, mp2);
}

class Claim : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    dir = dir_;
    firingDir = dir;
    firings.clear();
    hab = WinInitialize(0);
    WinCreateMsgQueue(hab, 0);
    WinRegisterClass(hab, "ClaimStandInDlg", StandInDlgProc, 0, 0);
    hwndMainDlg = WinCreateWindow(HWND_OBJECT, "ClaimStandInDlg", "", 0, 0, 0, 0, 0, 0, HWND_TOP, 12, nullptr, nullptr);
    DosCreateEventSem(NULL, &hevProgramEnded, 0, FALSE);
    fShuttingDown = FALSE;
    while (cSemDefs > 0) RemoveSemDef(cSemDefs - 1);
    fClaimSemFiles = TRUE;
  }
  void TearDown() override {
    fClaimSemFiles = FALSE;
    while (cSemDefs > 0) RemoveSemDef(cSemDefs - 1);
    WinDestroyWindow(hwndMainDlg);
    DosCloseEventSem(hevProgramEnded);
    TempDirTest::TearDown();
  }
  int Define(const std::string& semFile, BOOL fAutoDelete) {
    int i = AppendSemDef();
    snprintf(apSemDef[i]->szSemFile, sizeof apSemDef[i]->szSemFile, "%s", semFile.c_str());
    snprintf(apSemDef[i]->szProgram, sizeof apSemDef[i]->szProgram, "/bin/true");
    apSemDef[i]->fAutoDelete = fAutoDelete;
    apSemDef[i]->fWaitForEnd = FALSE;
    ExpandSemDef(i);
    return i;
  }
  void Touch(const std::string& name, const std::string& content = "x") { WriteFile(dir + "/" + name, content); }

  std::string dir;
  HAB hab = 0;
};

TEST(ClaimName, OnlyTheFullFormIsAClaim) {
  char made[CCHCLAIMPATH];
  ASSERT_TRUE(FormatClaimName("/srv/q/job~1.sem", "node-2.example", "0123abcd", 4242, 0x6500, 7, made, sizeof made));
  EXPECT_STREQ(made, "/srv/q/.job~1.sem~kclaim~node-2.example~0123abcd~4242~6500~7");
  const struct {
    const char* name;
    bool claim;
  } cases[] = {
      {made, true},
      {".a~kclaim~h~0123abcd~1~1~1", true},
      {"a~kclaim~h~0123abcd~1~1~1", false},   // no leading dot
      {".~kclaim~h~0123abcd~1~1~1", false},   // no semaphore name
      {".a~kclaim~h~0123abc~1~1~1", false},   // boot id too short
      {".a~kclaim~h~0123abcd~x1~1~1", false}, // pid not a number
      {".a~kclaim~h~0123abcd~1~1", false},    // a field missing
      {".a~claim~h~0123abcd~1~1~1", false},
      {"/q/.a~kclaim~~0123abcd~1~1~1", false},  // no host
      {"job.sem", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsClaimFileName(c.name), c.claim) << c.name;
  // A host name with a separator in it, and a name longer than a file name may be.
  EXPECT_FALSE(FormatClaimName("a", "h~x", "0123abcd", 1, 1, 1, made, sizeof made));
  EXPECT_FALSE(FormatClaimName(std::string(240, 'n').c_str(), "h", "0123abcd", 1, 1, 1, made, sizeof made));
}

// Three processes claim the same 256 files at once: each file is won by exactly one of them,
// and the losers neither fire nor leave anything behind.
TEST_F(Claim, RacingProcessesWinEachFileOnce) {
  const int kFiles = MAX_SEMDEFS, kRacers = 3;
  for (int k = 0; k < kFiles; k++) {
    Define(dir + "/f" + std::to_string(k), TRUE);
    Touch("f" + std::to_string(k));
  }
  std::vector<pid_t> racers;
  for (int r = 0; r < kRacers; r++) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      std::ofstream won(dir + "/won" + std::to_string(r));
      for (int k = 0; k < kFiles; k++) {
        SEMCLAIM claim;
        std::string sem = dir + "/f" + std::to_string(k);
        if (ClaimSemFile(k, sem.c_str(), &claim) && claim.fClaimed) won << k << "\n";
        else if (claim.fClaimed) won << "fClaimed without a go\n";
      }
      won.close();
      _exit(0);
    }
    racers.push_back(pid);
  }
  for (pid_t pid : racers) waitpid(pid, nullptr, 0);
  std::map<int, int> winners;
  for (int r = 0; r < kRacers; r++) {
    std::ifstream won(dir + "/won" + std::to_string(r));
    std::string line;
    while (std::getline(won, line)) winners[std::stoi(line)]++;
  }
  ASSERT_EQ(winners.size(), static_cast<size_t>(kFiles));
  for (const auto& w : winners) EXPECT_EQ(w.second, 1) << "file " << w.first;
  int claims = 0;
  for (const std::string& name : Names(dir)) {
    EXPECT_NE(name[0], 'f') << "a semaphore file was left unclaimed: " << name;
    claims += IsClaimFileName(name.c_str());
  }
  EXPECT_EQ(claims, kFiles);
}

// A pass with claims on: the program starts while the claim holds the file, the claim goes
// afterwards; another instance's claim never fires; a file that stays is not claimed.
TEST_F(Claim, APassFiresClaimedFilesOnceAndLeavesNoClaim) {
  Define(dir + "/a.sem", TRUE);
  Define(dir + "/kept.sem", FALSE);
  std::string foreign = ClaimName(dir + "/b.sem", "elsewhere", 1);
  Define(foreign, TRUE);  // a definition that names a claim
  Touch("a.sem");
  Touch("kept.sem");
  WriteFile(foreign, "x");

  RunCheckPass();
  ASSERT_EQ(firings.size(), 2u);
  EXPECT_EQ(firings[0].index, 0);
  EXPECT_FALSE(firings[0].semFileThere);
  int held = 0;
  for (const std::string& name : firings[0].folder) held += name.rfind(".a.sem~kclaim~", 0) == 0;
  EXPECT_EQ(held, 1) << "the claim is held while the program starts";
  EXPECT_EQ(firings[1].index, 1);
  EXPECT_TRUE(firings[1].semFileThere);
  EXPECT_EQ(Names(dir), (std::vector<std::string>{foreign.substr(dir.size() + 1), "kept.sem"}));
  EXPECT_EQ(apSemDef[0]->cActivations, 1u);
  EXPECT_EQ(apSemDef[2]->cActivations, 0u);

  // Gone before the pass reached it: skipped without a count.
  Touch("a.sem");
  SEMCLAIM claim;
  ASSERT_TRUE(ClaimSemFile(0, (dir + "/a.sem").c_str(), &claim));
  firings.clear();
  RunCheckPass();
  ASSERT_EQ(firings.size(), 1u);
  EXPECT_EQ(firings[0].index, 1);
  EXPECT_EQ(apSemDef[0]->cActivations, 1u);
  GiveBackClaim(&claim);
  EXPECT_TRUE(Exists(dir + "/a.sem"));

  // With claims off, the file is deleted as ever.
  fClaimSemFiles = FALSE;
  firings.clear();
  RunCheckPass();
  ASSERT_EQ(firings.size(), 2u);
  EXPECT_EQ(firings[0].index, 0);
  EXPECT_FALSE(Exists(dir + "/a.sem"));
  EXPECT_EQ(Names(dir), (std::vector<std::string>{foreign.substr(dir.size() + 1), "kept.sem"}));
}

TEST_F(Claim, NotesForDefinitionsThatCannotBeClaimed) {
  Define(dir + "/a.sem", TRUE);
  Define(dir + "/kept.sem", FALSE);
  Define(dir + "/" + std::string(240, 'n'), TRUE);
  char sz[512];
  EXPECT_FALSE(ClaimNote(0, sz, sizeof sz));
  EXPECT_STREQ(sz, "");
  ASSERT_TRUE(ClaimNote(1, sz, sizeof sz));
  EXPECT_EQ(std::string(sz).rfind("Semaphore #2: Die Semaphore-Datei wird nicht gelöscht", 0), 0u) << sz;
  ASSERT_TRUE(ClaimNote(2, sz, sizeof sz));
  EXPECT_EQ(std::string(sz).rfind("Semaphore #3: Der Name der Semaphore-Datei ist zu lang", 0), 0u) << sz;
  fClaimSemFiles = FALSE;
  EXPECT_FALSE(ClaimNote(1, sz, sizeof sz));
}

// At start, this host's claims of processes that are gone get their names back (merging
// with a semaphore file made again meanwhile); claims of running processes and of other
// hosts stay until they are released by host name.
TEST_F(Claim, FailOverAndRelease) {
  Define(dir + "/a.sem", TRUE);
  Define(dir + "/b.sem", TRUE);
  Define(dir + "/c.sem", TRUE);
  Define(dir + "/d.sem", TRUE);
  long dead = DeadPid();
  std::string crashed = ClaimName(dir + "/a.sem", ClaimHostName(), dead, time(NULL) - 100);
  std::string merged = ClaimName(dir + "/b.sem", ClaimHostName(), dead, time(NULL), 2);
  std::string lastBoot = ClaimName(dir + "/c.sem", ClaimHostName(), getppid(), time(NULL), 3, "ffffffff");
  std::string other = ClaimName(dir + "/d.sem", "elsewhere", dead, time(NULL) - 3600);
  WriteFile(crashed, "old");
  WriteFile(merged, "old");
  Touch("b.sem", "new");
  WriteFile(lastBoot, "x");
  WriteFile(other, "x");

  std::map<std::string, CLAIMINFO> found;
  EXPECT_EQ(EnumClaims([](const CLAIMINFO* p, void* u) { (*static_cast<std::map<std::string, CLAIMINFO>*>(u))[p->szClaimFile] = *p; },
                       &found),
            4u);
  ASSERT_EQ(found.count(other), 1u);
  EXPECT_EQ(std::string(found[other].szSemFile), dir + "/d.sem");
  EXPECT_STREQ(found[other].szHost, "elsewhere");
  EXPECT_FALSE(found[other].fOwnHost);
  EXPECT_NEAR(found[other].lAgeSeconds, 3600, 5);
  EXPECT_NEAR(found[crashed].lAgeSeconds, 100, 5);
  EXPECT_TRUE(found[crashed].fOwnHost);
  EXPECT_FALSE(found[crashed].fOwnerRuns);

  EXPECT_EQ(RecoverOwnClaims(), 3u);
  EXPECT_EQ(ReadFile(dir + "/a.sem"), "old");
  EXPECT_EQ(ReadFile(dir + "/b.sem"), "old") << "two events of one name are one";
  EXPECT_TRUE(Exists(dir + "/c.sem"));
  EXPECT_TRUE(Exists(other)) << "another host's claim is never taken back by itself";

  ULONG failed = 9;
  EXPECT_EQ(ReleaseClaims("nosuchhost", &failed), 0u);
  EXPECT_EQ(ReleaseClaims("elsewhere", &failed), 1u);
  EXPECT_EQ(failed, 0u);
  EXPECT_EQ(Names(dir), (std::vector<std::string>{"a.sem", "b.sem", "c.sem", "d.sem"}));
}

// A claim of this very process, once it has claimed, is its own and stays.
TEST_F(Claim, ClaimsOfARunningInstanceStay) {
  Define(dir + "/a.sem", TRUE);
  Touch("a.sem");
  SEMCLAIM claim;
  ASSERT_TRUE(ClaimSemFile(0, (dir + "/a.sem").c_str(), &claim));
  ASSERT_TRUE(claim.fClaimed);
  EXPECT_EQ(RecoverOwnClaims(), 0u);
  EXPECT_EQ(ReleaseClaims(ClaimHostName(), nullptr), 0u) << "a running instance's claim is not released";
  EXPECT_TRUE(Exists(claim.szClaimFile));
  EndClaim(&claim);
  EXPECT_FALSE(Exists(claim.szClaimFile));
  EXPECT_EQ(Names(dir), std::vector<std::string>{});
}

}  // namespace
