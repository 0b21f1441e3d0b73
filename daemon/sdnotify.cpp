// Telling the service manager how kelvrind stands: one datagram per notice to the socket
// $NOTIFY_SOCKET names; nothing when it names none.
#include "daemon/sdnotify.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>

#include "daemon/sdsocket.h"

static std::atomic<bool> fReadySent{false};

static void Notify(const std::string& msg) {
  // A service manager that does not listen changes nothing for the watching.
  SendDatagram(getenv("NOTIFY_SOCKET"), msg.data(), msg.size());
}

void NotifyReady(void) {
  if (!fReadySent.exchange(true)) Notify("READY=1");
}

void NotifyStatus(const char* pszStatus) { Notify(std::string("STATUS=") + pszStatus); }

void NotifyStopping(void) { Notify("STOPPING=1"); }

// Half the watchdog's time, so that one late slice does not count as a hang. The watchdog
// is ours only when WATCHDOG_PID, if set, names this process.
unsigned long WatchdogIntervalMs(void) {
  const char* pszUsec = getenv("WATCHDOG_USEC");
  if (!pszUsec || !*pszUsec) return 0;
  const char* pszPid = getenv("WATCHDOG_PID");
  if (pszPid && *pszPid && strtoll(pszPid, NULL, 10) != (long long)getpid()) return 0;
  char* pszEnd = NULL;
  unsigned long long usec = strtoull(pszUsec, &pszEnd, 10);
  if (*pszEnd || usec == 0) return 0;
  unsigned long ms = (unsigned long)(usec / 2000);
  return ms ? ms : 1;
}

void NotifyWatchdog(void) { Notify("WATCHDOG=1"); }
