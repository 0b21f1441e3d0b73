// Telling the service manager how kelvrind stands (sd_notify); nothing when not started
// by it.
#pragma once

void NotifyReady(void);
void NotifyStatus(const char* pszStatus);
void NotifyStopping(void);
// The interval at which the watchdog wants to hear from us, in ms; 0 when it does not.
unsigned long WatchdogIntervalMs(void);
void NotifyWatchdog(void);
