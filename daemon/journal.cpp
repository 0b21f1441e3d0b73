// Run events to the journal through sd_journal_sendv, so that journalctl can select them by
// field (journalctl -u kelvrind@jobs KELVRIN_EXIT=3). Only when the service manager connected
// our standard error to the journal: anywhere else the lines of kelvrin.log are enough.
#include "daemon/journal.h"

#include <sys/stat.h>
#include <sys/uio.h>
// The source line of this file would mean nothing to whoever reads the journal.
#define SD_JOURNAL_SUPPRESS_LOCATION
#include <systemd/sd-journal.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "watch/runlog.h"

static void JournalEvent(const RUNEVENT* pev) {
  std::vector<std::string> fields = {
      std::string("MESSAGE=") + pev->pszMessage,
      "PRIORITY=" + std::to_string(pev->iPriority),
      "SYSLOG_IDENTIFIER=kelvrind",
      "KELVRIN_SEM=" + (pev->iDef >= 0 ? std::to_string(pev->iDef + 1) : std::string("-")),
      std::string("KELVRIN_SEMAPHORE=") + pev->pszSemFile,
      std::string("KELVRIN_PROGRAM=") + pev->pszProgram,
  };
  if (pev->fExit) fields.push_back("KELVRIN_EXIT=" + std::to_string(pev->lExitCode));
  if (pev->lSignal) fields.push_back("KELVRIN_SIGNAL=" + SignalName(pev->lSignal));
  if (pev->ulPid) fields.push_back("KELVRIN_PID=" + std::to_string(pev->ulPid));
  std::vector<struct iovec> iov;
  for (std::string& f : fields) iov.push_back({&f[0], f.size()});
  sd_journal_sendv(iov.data(), (int)iov.size());
}

// JOURNAL_STREAM is "device:inode" of the stream the service manager gave us.
void JournalOpen(void) {
  const char* psz = getenv("JOURNAL_STREAM");
  unsigned long long ullDev = 0, ullIno = 0;
  struct stat st;
  if (!psz || sscanf(psz, "%llu:%llu", &ullDev, &ullIno) != 2 || fstat(2, &st) != 0) return;
  if ((unsigned long long)st.st_dev == ullDev && (unsigned long long)st.st_ino == ullIno) pfnRunEvent = JournalEvent;
}
