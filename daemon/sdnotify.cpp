// Telling the service manager how kelvrind stands, through libsystemd.
#include "daemon/sdnotify.h"

#include <systemd/sd-daemon.h>

#include <atomic>
#include <string>

static std::atomic<bool> fReadySent{false};

void NotifyReady(void) {
  if (!fReadySent.exchange(true)) sd_notify(0, "READY=1");
}

void NotifyStatus(const char* pszStatus) {
  std::string msg = "STATUS=";
  msg += pszStatus;
  sd_notify(0, msg.c_str());
}

void NotifyStopping(void) { sd_notify(0, "STOPPING=1"); }

// Half the watchdog's time, so that one late slice does not count as a hang.
unsigned long WatchdogIntervalMs(void) {
  uint64_t usec = 0;
  if (sd_watchdog_enabled(0, &usec) <= 0 || usec == 0) return 0;
  unsigned long ms = static_cast<unsigned long>(usec / 2000);
  return ms ? ms : 1;
}

void NotifyWatchdog(void) { sd_notify(0, "WATCHDOG=1"); }
