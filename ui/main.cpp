// Entry point of Kelvrin.
#include <cstdio>

#include <unistd.h>

#include "platform/os2.h"
#include "ui/startup.h"

int main() {
  DosOpenStdHandles();
  PmUseWindowSystem();
  int rc = KelvrinMain();
  // The watcher thread is never stopped: end the process here, before any global
  // destructor could run while it still uses what they destroy.
  fflush(NULL);
  _exit(rc);
}
