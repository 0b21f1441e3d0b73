// Run events to the journal with their fields, so that journalctl can select them by field
// (journalctl -u kelvrind@jobs KELVRIN_EXIT=3). Only when the service manager connected our
// standard error to the journal: anywhere else the lines of kelvrin.log are enough.
#include "daemon/journal.h"

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "daemon/sdsocket.h"
#include "watch/runlog.h"

// One entry in the journal's native protocol: a line KEY=value for each field; a value with
// a line break goes as KEY, a line break, its length (64 bits, little endian), the value and
// a line break.
static void JournalSend(const std::vector<std::string>& fields) {
  std::string entry;
  for (const std::string& f : fields) {
    size_t eq = f.find('=');
    if (f.find('\n', eq) == std::string::npos) {
      entry += f;
    } else {
      uint64_t cb = f.size() - eq - 1;
      entry.append(f, 0, eq);
      entry += '\n';
      for (int i = 0; i < 8; i++) entry += (char)((cb >> (8 * i)) & 0xFF);
      entry.append(f, eq + 1, std::string::npos);
    }
    entry += '\n';
  }
  SendDatagram("/run/systemd/journal/socket", entry.data(), entry.size());
}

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
  JournalSend(fields);
}

// JOURNAL_STREAM is "device:inode" of the stream the service manager gave us.
void JournalOpen(void) {
  const char* psz = getenv("JOURNAL_STREAM");
  unsigned long long ullDev = 0, ullIno = 0;
  struct stat st;
  if (!psz || sscanf(psz, "%llu:%llu", &ullDev, &ullIno) != 2 || fstat(2, &st) != 0) return;
  if ((unsigned long long)st.st_dev == ullDev && (unsigned long long)st.st_ino == ullIno) pfnRunEvent = JournalEvent;
}
