// Entry point of kelvrind: the command line, the folder, then the daemon.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "daemon/daemon.h"
#include "platform/os2.h"
#include "sys/globals.h"

// Options are only recorded while the arguments are read, so a wrong one ends the process before
// the folder is changed or any work starts. The profile is opened by its bare name, which is why
// chdir has to come before DaemonMain claims and loads it. The result of DaemonMain becomes the
// exit code.
static const char szUsage[] =
    "Aufruf: kelvrind [-C VERZEICHNIS] [--notify] [--claim]\n"
    "Überwacht die Semaphore-Dateien der kelvrin.ini im Verzeichnis (Vorgabe: das aktuelle)\n"
    "und startet die eingerichteten Programme, ohne Fenster.\n"
    "\n"
    "  -C VERZEICHNIS  in diesem Verzeichnis arbeiten\n"
    "  --notify        sofort prüfen, wenn eine Semaphore-Datei erscheint\n"
    "  --claim         gefundene Dateien vor dem Start übernehmen (geteilte Ordner)\n"
    "  --help          diese Hilfe\n"
    "  --version       die Version\n"
    "\n"
    "SIGTERM und SIGINT sichern das Profil und beenden kelvrind, SIGHUP sichert es nur.\n"
    "Exit-Codes: 0 beendet, 1 Verzeichnis oder Profil nicht nutzbar, 2 falscher Aufruf,\n"
    "3 in diesem Verzeichnis läuft bereits ein Kelvrin, 4 als root: Verzeichnis, Profil oder\n"
    "Sperre gehört einem anderen Benutzer oder ist für andere beschreibbar.\n";

int main(int argc, char** argv) {
  DosOpenStdHandles();
  const char* pszDir = NULL;
  for (int i = 1; i < argc; i++) {
    const char* arg = argv[i];
    if (strcmp(arg, "--help") == 0 || strcmp(arg, "-h") == 0) {
      fputs(szUsage, stdout);
      return KD_EXIT_OK;
    } else if (strcmp(arg, "--version") == 0) {
      puts("kelvrind " KELVRIN_VERSION);
      return KD_EXIT_OK;
    } else if (strcmp(arg, "-C") == 0 && i + 1 < argc) {
      pszDir = argv[++i];
    } else if (strncmp(arg, "-C", 2) == 0 && arg[2]) {
      // Takes the joined form: "-C/srv" gives "/srv". A bare "-C" as the last argument fits
      // neither branch and ends as a usage error.
      pszDir = arg + 2;
    } else if (strcmp(arg, "--claim") == 0) {
      fClaimSemFiles = TRUE;  // as [Kelvrin] Claim=1, and saved so
    } else if (strcmp(arg, "--notify") == 0) {
      // Kept apart from fNotify because LoadProfile overwrites that from the profile; DaemonMain
      // applies this one after the load.
      fDaemonNotify = TRUE;
    } else {
      fprintf(stderr, "kelvrind: unbekannte Angabe \"%s\"\n%s", arg, szUsage);
      return KD_EXIT_USAGE;
    }
  }
  if (pszDir && chdir(pszDir) != 0) {
    fprintf(stderr, "kelvrind: Kelvrin: Verzeichnis \"%s\" kann nicht benutzt werden: %s\n", pszDir,
            strerror(errno));
    return KD_EXIT_FAILED;
  }
  int rc = DaemonMain();
  // The watcher thread is never stopped: end here, before any global destructor could run
  // while it still uses what they destroy.
  fflush(NULL);
  // _exit does not write out stdio buffers, hence the flush before it.
  _exit(rc);
}
