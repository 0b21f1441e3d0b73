// Claims: a found semaphore file is renamed to a name of this instance's own in its folder
// before it fires. rename(2) is decided by the file server, so of several instances on one
// shared folder exactly one wins; the others find the file gone and skip it.
#include "watch/claim.h"

#include <dirent.h>
#include <errno.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "sys/dossem.h"
#include "sys/globals.h"
#include "sys/steady.h"
#include "watch/shares.h"

// ".<name>~kclaim~<host>~<boot id, 8 hex>~<pid>~<time, hex>~<sequence, hex>": the leading dot
// hides it from listings and file dialogs, the host name tells machines of one boot id (and
// one pid space, as containers are) apart, and the sequence makes every claim name of a
// process new, so a rename never lands on a claim that exists: on SFTP that would silently
// replace it and lose its event.
#define CLAIM_MARK "~kclaim"
#define CLAIM_FIELDS 5

typedef struct _CLAIMID {
  char szHost[256];
  char szBootId[16];
  long lPid;  // 0 in OwnId: read anew, a forked child is another claimer
} CLAIMID;

static std::atomic<unsigned long> ulClaimSeq{0};

static void ReadFirstLine(const char* pszPath, char* pszLine, size_t cb) {
  pszLine[0] = 0;
  FILE* f = fopen(pszPath, "re");
  if (!f) return;
  if (!fgets(pszLine, (int)cb, f)) pszLine[0] = 0;
  fclose(f);
  pszLine[strcspn(pszLine, "\r\n")] = 0;
}

// The first eight hex digits of the boot id (a pid means something only within one boot),
// or of the machine id where there is no boot id.
static void QueryBootId(char* pszId, size_t cb) {
  char szLine[128];
  size_t n = 0;
  ReadFirstLine("/proc/sys/kernel/random/boot_id", szLine, sizeof szLine);
  if (!szLine[0]) ReadFirstLine("/etc/machine-id", szLine, sizeof szLine);
  for (const char* p = szLine; *p && n < 8 && n + 1 < cb; p++) {
    if ((*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'f')) pszId[n++] = *p;
  }
  while (n < 8 && n + 1 < cb) pszId[n++] = '0';
  pszId[n] = 0;
}

// Read once: a process keeps its host name, boot and pid for its life.
static const CLAIMID* OwnId(void) {
  static const CLAIMID* pId = [] {
    static CLAIMID id;
    if (gethostname(id.szHost, sizeof id.szHost - 1) != 0 || !id.szHost[0]) strcpy(id.szHost, "localhost");
    id.szHost[sizeof id.szHost - 1] = 0;
    // A '~' or '/' in a host name would break the name apart.
    for (char* p = id.szHost; *p; p++) {
      if (*p == '~' || *p == '/') *p = '_';
    }
    QueryBootId(id.szBootId, sizeof id.szBootId);
    id.lPid = 0;
    return &id;
  }();
  return pId;
}

const char* ClaimHostName(void) { return OwnId()->szHost; }
const char* ClaimBootId(void) { return OwnId()->szBootId; }

// Splits a path into its folder (with the slash, or empty for the current one) and name.
static void SplitPath(const char* pszPath, std::string* pDir, std::string* pName) {
  const char* pSlash = strrchr(pszPath, '/');
  if (pSlash) {
    pDir->assign(pszPath, (size_t)(pSlash - pszPath + 1));
    pName->assign(pSlash + 1);
  } else {
    pDir->clear();
    pName->assign(pszPath);
  }
}

BOOL FormatClaimName(const char* pszSemFile, const char* pszHost, const char* pszBootId, long lPid, time_t t,
                     unsigned long ulSeq, char* pszClaim, size_t cb) {
  std::string dir, name;
  SplitPath(pszSemFile, &dir, &name);
  if (name.empty() || name == "." || name == ".." || !pszHost[0] || strpbrk(pszHost, "~/")) return FALSE;
  char szTail[512];
  snprintf(szTail, sizeof szTail, "%s~%s~%s~%ld~%lx~%lx", CLAIM_MARK, pszHost, pszBootId, lPid,
           (unsigned long)t, ulSeq);
  if (1 + name.size() + strlen(szTail) > NAME_MAX) return FALSE;
  int n = snprintf(pszClaim, cb, "%s.%s%s", dir.c_str(), name.c_str(), szTail);
  return n > 0 && (size_t)n < cb;
}

// The process id, read once: a look at every definition each pass must not cost a system
// call for it.
static pid_t OwnPid(void) {
  static const pid_t pid = getpid();
  return pid;
}

static BOOL BuildClaimName(const char* pszSemFile, unsigned long ulSeq, char* pszClaim, size_t cb) {
  const CLAIMID* pId = OwnId();
  return FormatClaimName(pszSemFile, pId->szHost, pId->szBootId, (long)OwnPid(), time(NULL), ulSeq, pszClaim, cb);
}

static BOOL AllOf(const std::string& s, const char* pszSet) {
  return !s.empty() && s.find_first_not_of(pszSet) == std::string::npos;
}

// The parts of a claim name (no folder): the semaphore name it came from and the claimer.
static BOOL ParseClaimName(const char* pszName, std::string* pSemName, CLAIMID* pId, time_t* pt) {
  // Every definition's name is asked each pass: most are told apart without a copy.
  if (pszName[0] != '.' || !strchr(pszName, '~')) return FALSE;
  std::string s(pszName);
  if (s.size() < 2 || s[0] != '.') return FALSE;
  std::string aField[CLAIM_FIELDS];
  for (int k = CLAIM_FIELDS - 1; k >= 0; k--) {
    size_t pos = s.rfind('~');
    if (pos == std::string::npos) return FALSE;
    aField[k] = s.substr(pos + 1);
    s.resize(pos);
  }
  size_t cchMark = strlen(CLAIM_MARK);
  if (s.size() < 1 + 1 + cchMark || s.compare(s.size() - cchMark, cchMark, CLAIM_MARK) != 0) return FALSE;
  if (aField[0].empty() || aField[0].size() >= sizeof pId->szHost || aField[1].size() != 8 ||
      !AllOf(aField[1], "0123456789abcdef") || !AllOf(aField[2], "0123456789") || aField[2].size() > 9 ||
      !AllOf(aField[3], "0123456789abcdef") || aField[3].size() > 16 || !AllOf(aField[4], "0123456789abcdef") ||
      aField[4].size() > 16)
    return FALSE;
  if (pSemName) pSemName->assign(s, 1, s.size() - 1 - cchMark);
  if (pId) {
    strcpy(pId->szHost, aField[0].c_str());
    strcpy(pId->szBootId, aField[1].c_str());
    pId->lPid = strtol(aField[2].c_str(), NULL, 10);
  }
  if (pt) *pt = (time_t)strtoull(aField[3].c_str(), NULL, 16);
  return TRUE;
}

BOOL IsClaimFileName(const char* pszPath) {
  if (!pszPath) return FALSE;
  const char* pSlash = strrchr(pszPath, '/');
  return ParseClaimName(pSlash ? pSlash + 1 : pszPath, NULL, NULL, NULL);
}

// The claim's steps in the semaphore file's folder, as one job for that folder (watch/
// shares.h), so that on a share that stops answering nothing else goes in between.
#define CLAIM_ABSENT 0   // nothing to fire
#define CLAIM_TAKEN 1    // held under the claim name
#define CLAIM_CANNOT 2   // there, but the rename failed otherwise (a folder we may not write in)
#define CLAIM_TOOLONG 3  // there, but the claim name would be too long; nothing was done
typedef struct _CLAIMJOB {
  char szSemFile[CCHCLAIMPATH];
  char szClaimFile[CCHCLAIMPATH];  // made by the job once a file is there: most looks find none
  const CLAIMID* pId;              // who claims (read once, before any worker began), when,
  long lPid;                       // with which sequence number
  unsigned long ulSeq;
  time_t t;
  int iResult;
} CLAIMJOB;

static BOOL IsUnknownOutcome(int err) { return err == ESTALE || err == EIO; }

static int ClaimJob(void* pv) {
  CLAIMJOB* p = static_cast<CLAIMJOB*>(pv);
  struct stat st;
  p->iResult = CLAIM_ABSENT;
  // Directories, FIFOs, sockets and devices never count.
  if (stat(p->szSemFile, &st) != 0) return errno;
  if (!S_ISREG(st.st_mode)) return 0;
  if (!FormatClaimName(p->szSemFile, p->pId->szHost, p->pId->szBootId, p->lPid, p->t, p->ulSeq, p->szClaimFile,
                       sizeof p->szClaimFile)) {
    p->iResult = CLAIM_TOOLONG;
    return 0;
  }
  if (rename(p->szSemFile, p->szClaimFile) != 0) {
    int errRename = errno;
    // A network file system may lose the answer to a rename it did (a retried request then
    // finds the source gone): the claim name, which nobody else uses, tells.
    if (lstat(p->szClaimFile, &st) != 0) {
      if (IsUnknownOutcome(errno)) return errno;
      if (IsUnknownOutcome(errRename)) return errRename;
      if (errRename != ENOENT) p->iResult = CLAIM_CANNOT;
      return 0;
    }
  }
  // Something other than a file took the name between the look and the rename: it is no
  // semaphore and goes back as it was.
  if (stat(p->szClaimFile, &st) != 0 || !S_ISREG(st.st_mode)) {
    rename(p->szClaimFile, p->szSemFile);
    return 0;
  }
  p->iResult = CLAIM_TAKEN;
  return 0;
}

// The claim returned after the watcher had gone on: nobody fires it, so it goes back.
static int ClaimLateJob(void* pv) {
  CLAIMJOB* p = static_cast<CLAIMJOB*>(pv);
  if (p->iResult == CLAIM_TAKEN) rename(p->szClaimFile, p->szSemFile);
  return 0;
}

// Claims whose last step's outcome is unknown because their folder stopped answering; the
// watcher alone uses them, at the start of every pass.
#define STRAY_MAYBE_CLAIMED 0  // the claim rename may still take place on the server
#define STRAY_UNLINK 1         // the claim file is to go
#define STRAY_GIVE_BACK 2      // the claim file is to get its semaphore name back
#define STRAY_GRACE_MS 60000   // how long a claim rename may still turn up after the folder answers
namespace {
struct StrayClaim {
  std::string strClaimFile, strSemFile;
  int iKind;
  long long llUntilMs;  // STRAY_MAYBE_CLAIMED: 0 until the folder first answers
};
}  // namespace
static std::vector<StrayClaim>& vecStray = *new std::vector<StrayClaim>;

static void AddStray(const char* pszClaimFile, const char* pszSemFile, int iKind) {
  vecStray.push_back({pszClaimFile, pszSemFile, iKind, 0});
}

void ServeStrayClaims(void) {
  for (size_t k = 0; k < vecStray.size();) {
    StrayClaim& stray = vecStray[k];
    int err = 0;
    int iResult = stray.iKind == STRAY_UNLINK ? ShareUnlink(stray.strClaimFile.c_str(), &err)
                                              : ShareRename(stray.strClaimFile.c_str(), stray.strSemFile.c_str(), FALSE, &err);
    BOOL fDone = FALSE;
    if (iResult == SHARE_OK && (err == 0 || !IsUnknownOutcome(err))) {
      if (stray.iKind != STRAY_MAYBE_CLAIMED || err == 0) fDone = TRUE;
      else if (!stray.llUntilMs) stray.llUntilMs = SteadyMs() + STRAY_GRACE_MS;
      else if (SteadyMs() >= stray.llUntilMs) fDone = TRUE;
    }
    if (fDone) vecStray.erase(vecStray.begin() + (long)k);
    else k++;
  }
}

int TakeSemFile(const char* pszSemFile, PSEMCLAIM pClaim) {
  pClaim->fClaimed = FALSE;
  pClaim->szClaimFile[0] = 0;
  if (strlen(pszSemFile) >= sizeof pClaim->szSemFile) return TAKE_TOOLONG;
  CLAIMJOB job;
  strcpy(job.szSemFile, pszSemFile);
  job.szClaimFile[0] = 0;
  job.pId = OwnId();
  job.lPid = (long)OwnPid();
  job.t = time(NULL);
  job.ulSeq = ++ulClaimSeq;
  job.iResult = CLAIM_ABSENT;
  int iResult = ShareCall(pszSemFile, ClaimJob, &job, sizeof job, ClaimLateJob);
  // Sent but not answered: the rename may have been done, or be done by the server later.
  if (iResult == SHARE_NOANSWER) {
    FormatClaimName(job.szSemFile, job.pId->szHost, job.pId->szBootId, job.lPid, job.t, job.ulSeq, job.szClaimFile,
                    sizeof job.szClaimFile);
    AddStray(job.szClaimFile, job.szSemFile, STRAY_MAYBE_CLAIMED);
  }
  if (iResult != SHARE_OK) return TAKE_NOANSWER;
  if (job.iResult == CLAIM_TOOLONG) return TAKE_TOOLONG;
  if (job.iResult == CLAIM_CANNOT) return TAKE_CANNOT;
  if (job.iResult != CLAIM_TAKEN) return TAKE_GONE;
  strcpy(pClaim->szSemFile, job.szSemFile);
  strcpy(pClaim->szClaimFile, job.szClaimFile);
  pClaim->fClaimed = TRUE;
  return TAKE_DONE;
}

BOOL TakenFileFires(int iTake) {
  switch (iTake) {
    case TAKE_DONE:
      return TRUE;
    case TAKE_TOOLONG:  // served unclaimed, as a definition Claim cannot cover
      return TRUE;
    case TAKE_CANNOT:  // a folder we may not rename in: with claims, another instance might own it
      return !fClaimSemFiles;
  }
  return FALSE;  // gone, or its folder does not answer
}

BOOL ClaimSemFile(LONG i, const char* pszSemFile, PSEMCLAIM pClaim) {
  DosEnterCritSec();
  BOOL fAutoDelete = i < cSemDefs && apSemDef[i] ? apSemDef[i]->fAutoDelete : FALSE;
  DosExitCritSec();
  return ClaimSemFileOf(fAutoDelete, pszSemFile, pClaim);
}

BOOL ClaimSemFileOf(BOOL fAutoDelete, const char* pszSemFile, PSEMCLAIM pClaim) {
  pClaim->fClaimed = FALSE;
  pClaim->szClaimFile[0] = 0;
  // A claim never counts as a semaphore, whatever a definition names.
  if (IsClaimFileName(pszSemFile)) return FALSE;
  if (!fClaimSemFiles && !fTakeBeforeStart) return TRUE;
  // A file that stays is seen by every instance at every pass; it cannot be claimed.
  if (!fAutoDelete) return TRUE;
  return TakenFileFires(TakeSemFile(pszSemFile, pClaim));
}

void EndClaim(PSEMCLAIM pClaim) {
  if (!pClaim->fClaimed) return;
  int err = 0;
  if (ShareUnlink(pClaim->szClaimFile, &err) != SHARE_OK) AddStray(pClaim->szClaimFile, pClaim->szSemFile, STRAY_UNLINK);
  pClaim->fClaimed = FALSE;
}

void GiveBackClaim(PSEMCLAIM pClaim) {
  if (!pClaim->fClaimed) return;
  // A semaphore file of that name made meanwhile is replaced: both are one event.
  int err = 0;
  if (ShareRename(pClaim->szClaimFile, pClaim->szSemFile, FALSE, &err) != SHARE_OK)
    AddStray(pClaim->szClaimFile, pClaim->szSemFile, STRAY_GIVE_BACK);
  pClaim->fClaimed = FALSE;
}

const char* ClaimRefusal(const SEMDEF* p) {
  if (!p) return NULL;
  if (!p->fAutoDelete)
    return "Die Semaphore-Datei wird nicht gelöscht und kann daher nicht beansprucht werden: "
           "jede Kelvrin-Instanz an diesem Ordner startet das Programm bei jeder Prüfung.";
  char szSemFile[sizeof p->szSemFile];
  char szClaim[CCHCLAIMPATH];
  if (ExpandEnvVars(szSemFile, p->szSemFile) && szSemFile[0] &&
      !BuildClaimName(szSemFile, 0, szClaim, sizeof szClaim))
    return "Der Name der Semaphore-Datei ist zu lang, um beansprucht zu werden: "
           "jede Kelvrin-Instanz an diesem Ordner kann das Programm für dieselbe Datei starten.";
  return NULL;
}

BOOL ClaimNote(LONG i, char* pszText, size_t cbText) {
  if (cbText) pszText[0] = 0;
  if (!fClaimSemFiles) return FALSE;
  SEMDEF semdef;
  DosEnterCritSec();
  BOOL fHave = i >= 0 && i < cSemDefs && apSemDef[i];
  if (fHave) memcpy(&semdef, apSemDef[i], sizeof semdef);
  DosExitCritSec();
  if (!fHave) return FALSE;
  semdef.szSemFile[sizeof semdef.szSemFile - 1] = 0;
  const char* pszReason = ClaimRefusal(&semdef);
  if (!pszReason) return FALSE;
  snprintf(pszText, cbText, "Semaphore #%d: %s", (int)i + 1, pszReason);
  return TRUE;
}

// The distinct folders of the definitions' semaphore files, as they name them ("" is the
// current directory).
static std::vector<std::string> SemFolders(void) {
  std::vector<std::string> folders;
  DosEnterCritSec();
  for (LONG i = 0; i < cSemDefs; i++) {
    if (!apSemDefExp[i] || !apSemDefExp[i]->szSemFile[0]) continue;
    std::string dir, name;
    SplitPath(std::string(apSemDefExp[i]->szSemFile, strnlen(apSemDefExp[i]->szSemFile, 256)).c_str(), &dir, &name);
    bool fKnown = false;
    for (const std::string& f : folders) fKnown = fKnown || f == dir;
    if (!fKnown) folders.push_back(dir);
  }
  DosExitCritSec();
  return folders;
}

// A claiming process of this host runs when its pid lives in this boot and is a Kelvrin; a
// pid reused by another program would otherwise hold the claim for ever.
static BOOL OwnerRuns(const CLAIMID* pId) {
  const CLAIMID* pOwn = OwnId();
  if (strcmp(pId->szBootId, pOwn->szBootId) != 0) return FALSE;
  if (pId->lPid == (long)getpid()) return ulClaimSeq > 0;  // before the first claim: a predecessor's
  if (pId->lPid <= 0 || (kill((pid_t)pId->lPid, 0) != 0 && errno != EPERM)) return FALSE;
  char szPath[64], szComm[64];
  snprintf(szPath, sizeof szPath, "/proc/%ld/comm", pId->lPid);
  ReadFirstLine(szPath, szComm, sizeof szComm);
  return !szComm[0] || strncmp(szComm, "kelvrin", 7) == 0;
}

ULONG EnumClaims(PFNCLAIMINFO pfn, void* pUser) {
  ULONG cClaims = 0;
  time_t tNow = time(NULL);
  const CLAIMID* pOwn = OwnId();
  for (const std::string& dir : SemFolders()) {
    // A folder that does not answer is left out; its claims stay as they are.
    std::vector<std::string> names;
    int err;
    if (ShareListFolder(dir.empty() ? "." : dir.c_str(), &names, &err) != SHARE_OK) continue;
    for (const std::string& name : names) {
      std::string semName;
      CLAIMID id;
      time_t t;
      if (!ParseClaimName(name.c_str(), &semName, &id, &t)) continue;
      CLAIMINFO info;
      memset(&info, 0, sizeof info);
      snprintf(info.szClaimFile, sizeof info.szClaimFile, "%s%s", dir.c_str(), name.c_str());
      snprintf(info.szSemFile, sizeof info.szSemFile, "%s%s", dir.c_str(), semName.c_str());
      strcpy(info.szHost, id.szHost);
      strcpy(info.szBootId, id.szBootId);
      info.lPid = id.lPid;
      info.lAgeSeconds = t <= tNow ? (long)(tNow - t) : -1;
      info.fOwnHost = strcmp(id.szHost, pOwn->szHost) == 0;
      info.fOwnerRuns = info.fOwnHost && OwnerRuns(&id);
      cClaims++;
      if (pfn) pfn(&info, pUser);
    }
  }
  return cClaims;
}

namespace {
struct GiveBack {
  const char* pszHost;  // NULL: this host's claims whose process is gone
  ULONG cDone;
  ULONG cFailed;
};
}  // namespace

static void GiveBackOne(const CLAIMINFO* pInfo, void* pUser) {
  GiveBack* pGive = static_cast<GiveBack*>(pUser);
  if (pGive->pszHost ? strcmp(pInfo->szHost, pGive->pszHost) != 0 : !pInfo->fOwnHost) return;
  // A claim of a process that still runs here is still being served.
  if (pInfo->fOwnerRuns) return;
  int err = 0;
  if (ShareRename(pInfo->szClaimFile, pInfo->szSemFile, FALSE, &err) != SHARE_OK) pGive->cFailed++;
  else if (err == 0) pGive->cDone++;
  else if (err != ENOENT) pGive->cFailed++;
}

ULONG ReleaseClaims(const char* pszHost, ULONG* pcFailed) {
  GiveBack give = {pszHost ? pszHost : "", 0, 0};
  EnumClaims(GiveBackOne, &give);
  if (pcFailed) *pcFailed = give.cFailed;
  return give.cDone;
}

ULONG RecoverOwnClaims(void) {
  GiveBack give = {NULL, 0, 0};
  EnumClaims(GiveBackOne, &give);
  return give.cDone;
}

static void CollectOrphan(const CLAIMINFO* pInfo, void* pUser) {
  if (pInfo->fOwnHost && !pInfo->fOwnerRuns) static_cast<std::vector<CLAIMINFO>*>(pUser)->push_back(*pInfo);
}

std::vector<CLAIMINFO> OwnOrphanClaims(void) {
  std::vector<CLAIMINFO> orphans;
  EnumClaims(CollectOrphan, &orphans);
  return orphans;
}

BOOL GiveBackClaimFile(const CLAIMINFO* pInfo) { return rename(pInfo->szClaimFile, pInfo->szSemFile) == 0; }
