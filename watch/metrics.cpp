// The metrics: what the tables, the last runs and the watcher know, formatted as the
// Prometheus text format wants it, and the file that keeps them for a collector, replaced
// by rename so that a reader never sees half of it.
#include "watch/metrics.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "defs/lastrun.h"
#include "defs/semdef.h"
#include "platform/os2.h"
#include "sys/dossem.h"
#include "sys/globals.h"
#include "watch/shares.h"
#include "watch/watcher.h"

#ifndef KELVRIN_VERSION
#define KELVRIN_VERSION "1.49"
#endif

// The writer's state; never destroyed, since its thread may still wait while the process exits.
static std::mutex& mtxFile = *new std::mutex;
static std::condition_variable& cvFile = *new std::condition_variable;
static std::string& strFilePath = *new std::string;
static std::string& strProgram = *new std::string;
// The first four flags are read and written only under mtxFile. fFileStopped starts TRUE, so
// MetricsChanged and StopMetricsFile return at once until StartMetricsFile has taken a path.
static BOOL fFileDirty = FALSE, fFileWriting = FALSE, fFileStopped = TRUE, fFileThread = FALSE, fFileWarned = FALSE;

// Works byte by byte on the UTF-8: ASCII is copied or escaped, a complete valid sequence is copied
// whole, and any other byte becomes one U+FFFD. NULL gives an empty value. The escaped newline
// matters to MetricsJson too, which splits the text at raw newlines.
std::string MetricsLabelValue(const char* psz) {
  std::string out;
  const unsigned char* p = (const unsigned char*)(psz ? psz : "");
  size_t n = strlen((const char*)p);
  for (size_t i = 0; i < n;) {
    unsigned char c = p[i];
    if (c < 0x80) {
      if (c == '\\') out += "\\\\";
      else if (c == '"') out += "\\\"";
      else if (c == '\n') out += "\\n";
      else out += (char)c;
      i++;
      continue;
    }
    // The lead byte gives the length, and 0 marks a byte that cannot start a sequence. C0 and C1
    // are left out because they could only begin overlong forms. The test of i + len against n
    // keeps a sequence cut off at the end from being read past it.
    size_t len = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xC2 && c <= 0xDF ? 2 : 0;
    BOOL fValid = len > 0 && i + len <= n;
    for (size_t k = 1; fValid && k < len; k++) fValid = (p[i + k] & 0xC0) == 0x80;
    if (fValid && len == 3) {
      // The last six bits are left at zero, as the first two bytes already decide the range. E0 9F
      // gives 0x7C0 and is refused as overlong; ED A0 gives 0xD800 and is refused as a surrogate.
      unsigned cp = ((c & 0x0F) << 12) | ((p[i + 1] & 0x3F) << 6);
      fValid = cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF);
    } else if (fValid && len == 4) {
      // Same idea for four bytes: F0 80 gives 0 and is refused as overlong, F4 90 gives 0x110000
      // and is refused as beyond the last code point.
      unsigned cp = ((c & 0x07) << 18) | ((p[i + 1] & 0x3F) << 12);
      fValid = cp >= 0x10000 && cp <= 0x10FFFF;
    }
    if (fValid) {
      out.append((const char*)p + i, len);
      i += len;
    } else {
      // Only the one bad byte is consumed, so the bytes after it are judged afresh and a valid
      // character right behind it survives.
      out += "\xEF\xBF\xBD";
      i++;
    }
  }
  return out;
}

// One family: its help, its type and its samples, in the order they were added.
typedef struct _FAMILY {
  const char* pszName;
  const char* pszType;
  const char* pszHelp;
  std::string strSamples;
} FAMILY;

// Milliseconds as decimal seconds by integer arithmetic, so that no digit of a timestamp is lost
// to rounding: 1700000000123 becomes 1700000000.123, and 5 becomes 0.005 thanks to the zero
// padding.
static std::string Seconds(long long llMs) {
  char sz[48];
  snprintf(sz, sizeof sz, "%lld.%03lld", llMs / 1000, llMs % 1000);
  return sz;
}

// Appends one line such as "kelvrin_up 1". Without labels the braces are left out. strLabels goes
// in as it is, so its values must have been through MetricsLabelValue before.
static void Sample(FAMILY* pf, const std::string& strLabels, const std::string& strValue) {
  pf->strSamples += pf->pszName;
  if (!strLabels.empty()) pf->strSamples += "{" + strLabels + "}";
  pf->strSamples += " " + strValue + "\n";
}

// A copy of what one definition contributes, taken under the critical section so that the
// formatting can run after it is left. strLabels is already escaped and is used for every sample
// of that definition.
typedef struct _DEFSNAP {
  std::string strLabels;
  ULONG cActivations;
  LASTRUN lr;
} DEFSNAP;

std::string FormatMetrics(BOOL fRunning, const char* pszProgram) {
  std::vector<DEFSNAP> defs;
  DosEnterCritSec();
  for (LONG i = 0; i < cSemDefs && i < MAX_SEMDEFS; i++) {
    PSEMDEF p = apSemDef[i];
    if (!p) continue;
    DEFSNAP d;
    // The length is bounded by the array, so a name that fills it without a terminating zero is
    // not read past its end.
    std::string sem(p->szSemFile, strnlen(p->szSemFile, sizeof p->szSemFile));
    std::string prog(p->szProgram, strnlen(p->szProgram, sizeof p->szProgram));
    // The index is the table slot plus one, and empty slots are not closed up: definitions in
    // slots 0 and 2 are labelled 1 and 3, while kelvrin_definitions says 2.
    d.strLabels = "index=\"" + std::to_string(i + 1) + "\",semaphore=\"" + MetricsLabelValue(sem.c_str()) +
                  "\",program=\"" + MetricsLabelValue(prog.c_str()) + "\"";
    d.cActivations = p->cActivations;
    PLASTRUN plr = LastRunSlot(i);
    if (plr) d.lr = *plr;
    else memset(&d.lr, 0, sizeof d.lr);
    defs.push_back(std::move(d));
  }
  DosExitCritSec();

  FAMILY up = {"kelvrin_up", "gauge", "Whether Kelvrin runs in this folder (1) or not (0).", ""};
  FAMILY info = {"kelvrin_info", "gauge", "Version of Kelvrin and the program that tells.", ""};
  FAMILY defcount = {"kelvrin_definitions", "gauge", "Semaphore definitions.", ""};
  FAMILY firings = {"kelvrin_firings_total", "counter", "Semaphore files found and fired (kept in the profile).", ""};
  Sample(&up, "", fRunning ? "1" : "0");
  Sample(&info, "version=\"" KELVRIN_VERSION "\",program=\"" + MetricsLabelValue(pszProgram) + "\"", "1");
  Sample(&defcount, "", std::to_string(defs.size()));
  for (const DEFSNAP& d : defs) Sample(&firings, d.strLabels, std::to_string((unsigned long)d.cActivations));
  // The order here is the order of the output. The vector holds pointers to the local families, so
  // samples added later still show, and the families must outlive the loop that writes them.
  std::vector<const FAMILY*> families = {&up, &info, &defcount, &firings};

  FAMILY errors = {"kelvrin_start_errors_total", "counter", "Programs that could not be started, since the instance started.", ""};
  FAMILY failures = {"kelvrin_failures_total", "counter",
                     "Programs that ended with a code other than 0 or by a signal, since the instance started.", ""};
  FAMILY lastStart = {"kelvrin_last_start_timestamp_seconds", "gauge", "Time of the last start (0: none yet).", ""};
  FAMILY lastSuccess = {"kelvrin_last_success_timestamp_seconds", "gauge",
                        "Time of the last end with code 0 (0: none yet).", ""};
  FAMILY lastExit = {"kelvrin_last_exit_code", "gauge",
                     "Exit code of the last end; 128 plus the signal for an end by a signal.", ""};
  FAMILY lastSignal = {"kelvrin_last_signal", "gauge", "Signal that ended the last run (0: it exited).", ""};
  FAMILY lastDuration = {"kelvrin_last_duration_seconds", "gauge", "Run time of the last end.", ""};
  FAMILY running = {"kelvrin_running", "gauge", "Programs of the definition running now.", ""};
  FAMILY passes = {"kelvrin_passes_total", "counter", "Check passes since the instance started.", ""};
  FAMILY passDuration = {"kelvrin_pass_duration_seconds", "gauge", "Duration of the last check pass.", ""};
  FAMILY paused = {"kelvrin_paused", "gauge", "Whether the timed checks are paused.", ""};
  FAMILY unchecked = {"kelvrin_semaphores_unchecked", "gauge",
                      "Semaphore files the last pass could not look at (out of file descriptors).", ""};
  FAMILY notAnswering = {"kelvrin_folders_not_answering", "gauge",
                         "Folders on network file systems that do not answer now (their definitions are skipped).", ""};
  FAMILY notAnsweringSince = {"kelvrin_folder_not_answering_since_timestamp_seconds", "gauge",
                              "Since when a folder does not answer.", ""};
  if (fRunning) {
    // One pass over the definitions feeds several families. Each collects its own text, so the
    // samples of a family stay together under its header, as the format requires.
    for (const DEFSNAP& d : defs) {
      const LASTRUN& lr = d.lr;
      Sample(&errors, d.strLabels, std::to_string((unsigned long)lr.cStartErrors));
      Sample(&failures, d.strLabels, std::to_string((unsigned long)lr.cFailures));
      Sample(&lastStart, d.strLabels, Seconds(lr.llStartMs));
      Sample(&lastSuccess, d.strLabels, Seconds(lr.llSuccessMs));
      // No sample until a run has ended: an exit code of 0 here would look like a success that
      // never happened.
      if (lr.fEnded) {
        // A run ended by signal 9 shows as 137, the shell's convention, so that one number tells
        // both kinds of failure; kelvrin_last_signal keeps them apart.
        Sample(&lastExit, d.strLabels, std::to_string(lr.lSignal ? 128 + (long)lr.lSignal : (long)lr.lExitCode));
        Sample(&lastSignal, d.strLabels, std::to_string((long)lr.lSignal));
        Sample(&lastDuration, d.strLabels, Seconds(lr.ulDurationMs));
      }
      Sample(&running, d.strLabels, std::to_string((unsigned long)lr.cRunning));
    }
    Sample(&passes, "", std::to_string(cPasses.load()));
    char szPass[48];
    // Microseconds to seconds with all six places: 1500 becomes 0.001500.
    snprintf(szPass, sizeof szPass, "%.6f", llLastPassUs.load() / 1e6);
    Sample(&passDuration, "", szPass);
    Sample(&paused, "", fPaused ? "1" : "0");
    Sample(&unchecked, "", std::to_string((unsigned long)cSemsUnchecked.load()));
    std::vector<SHAREFAULT> faults = SharesNotAnswering();
    Sample(&notAnswering, "", std::to_string((unsigned long)faults.size()));
    for (const SHAREFAULT& fault : faults)
      Sample(&notAnsweringSince, "folder=\"" + MetricsLabelValue(fault.strFolder.c_str()) + "\"",
             std::to_string((long long)fault.tSince));
    families.insert(families.end(), {&errors, &failures, &lastStart, &lastSuccess, &lastExit, &lastSignal,
                                     &lastDuration, &running, &passes, &passDuration, &paused, &unchecked,
                                     &notAnswering, &notAnsweringSince});
  }

  std::string out;
  for (const FAMILY* pf : families) {
    // A family without samples gets no header either, for example kelvrin_firings_total when there
    // are no definitions.
    if (pf->strSamples.empty()) continue;
    out += std::string("# HELP ") + pf->pszName + " " + pf->pszHelp + "\n";
    out += std::string("# TYPE ") + pf->pszName + " " + pf->pszType + "\n";
    out += pf->strSamples;
  }
  return out;
}

// Said once per instance, on the standard error.
static void WarnFile(const std::string& strPath, int iErrno) {
  if (fFileWarned) return;
  fFileWarned = TRUE;
  fprintf(stderr, "%s: Warnung: Die Metrikdatei %s kann nicht geschrieben werden (%s).\n",
          program_invocation_short_name, strPath.c_str(), strerror(iErrno));
}

// Beside the file under a name the collector skips (it reads only *.prom), then renamed
// over it; readable by the collector's user.
static void WriteFile(const std::string& strPath, const std::string& strText) {
  // StartMetricsFile has made the path absolute, so a slash is found. /var/k.prom gives
  // /var/.k.prom.XXXXXX; staying in the same folder keeps the rename within one file system, where
  // it replaces the target in one step.
  size_t slash = strPath.rfind('/');
  std::string strTemp = strPath.substr(0, slash + 1) + "." + strPath.substr(slash + 1) + ".XXXXXX";
  int fd = mkostemp(&strTemp[0], O_CLOEXEC);
  if (fd < 0) {
    WarnFile(strPath, errno);
    return;
  }
  // mkostemp creates the file with mode 0600, and fchmod is not subject to the umask.
  fchmod(fd, 0644);
  size_t off = 0;
  // write may take only part of the text, so the loop goes on from off; an interrupted call is
  // repeated.
  while (off < strText.size()) {
    ssize_t n = write(fd, strText.data() + off, strText.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    off += (size_t)n;
  }
  int iErr = off < strText.size() ? (errno ? errno : ENOSPC) : 0;
  // Some file systems report a failed write only at close, so its result counts before the rename.
  // An earlier error is kept, as it names the cause.
  if (close(fd) != 0 && !iErr) iErr = errno;
  if (!iErr && rename(strTemp.c_str(), strPath.c_str()) != 0) iErr = errno;
  if (iErr) {
    // Whatever failed, the target still holds its previous content; only the temporary file is
    // removed, so that failures do not pile up files.
    unlink(strTemp.c_str());
    WarnFile(strPath, iErr);
  }
}

static void FileThread(void) {
  std::unique_lock<std::mutex> lock(mtxFile);
  for (;;) {
    cvFile.wait(lock, [] { return fFileDirty && !fFileStopped; });
    // Cleared before the numbers are gathered: a change during the write sets it again and causes
    // another round, while a burst of changes before this point costs only one write.
    fFileDirty = FALSE;
    fFileWriting = TRUE;
    std::string strPath = strFilePath, strProg = strProgram;
    // The lock is not held while formatting and writing, so MetricsChanged never waits for the
    // disk. The path and program were copied for this reason.
    lock.unlock();
    WriteFile(strPath, FormatMetrics(TRUE, strProg.c_str()));
    lock.lock();
    fFileWriting = FALSE;
    // Wakes StopMetricsFile, which may be waiting for fFileWriting to fall.
    cvFile.notify_all();
  }
}

void StartMetricsFile(const char* pszProgram) {
  if (!szMetricsFile[0]) return;
  // Fixed to the current directory as it is now, so a later change of directory does not move the
  // file.
  std::string strPath = szMetricsFile;
  if (strPath[0] != '/') {
    char szCwd[PATH_MAX];
    if (!getcwd(szCwd, sizeof szCwd)) return;
    strPath = std::string(szCwd) + "/" + strPath;
  }
  std::lock_guard<std::mutex> lock(mtxFile);
  strFilePath = strPath;
  strProgram = pszProgram ? pszProgram : "";
  fFileStopped = FALSE;
  fFileDirty = TRUE;
  // The thread is made once and never ends; a start after a stop finds it waiting and only hands
  // it the new path. It is created with the lock held, so it cannot look at the state before this
  // function is done.
  if (!fFileThread) {
    try {
      std::thread(FileThread).detach();
    } catch (const std::exception&) {
      // Without a thread the state goes back to stopped, so the other calls do nothing;
      // fFileThread stays FALSE and a later start tries again.
      fFileStopped = TRUE;
      return;
    }
    fFileThread = TRUE;
  }
  cvFile.notify_all();
}

void MetricsChanged(void) {
  std::lock_guard<std::mutex> lock(mtxFile);
  if (fFileStopped) return;
  fFileDirty = TRUE;
  cvFile.notify_all();
}

void StopMetricsFile(void) {
  std::string strPath, strProg;
  {
    std::unique_lock<std::mutex> lock(mtxFile);
    if (fFileStopped) return;
    // Set before the wait, so the thread begins no further write, even if a change is still
    // pending.
    fFileStopped = TRUE;
    // A write under way ends first, so that it cannot replace the last one; a disk that
    // hangs does not hold the exit.
    cvFile.wait_for(lock, std::chrono::seconds(2), [] { return !fFileWriting; });
    strPath = strFilePath;
    strProg = strProgram;
  }
  // Runs on the caller's thread and outside the lock. FALSE leaves kelvrin_up 0 and the kept
  // counts, so a collector does not go on reading the numbers of a live instance.
  WriteFile(strPath, FormatMetrics(FALSE, strProg.c_str()));
}

static std::string JsonText(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += (char)c;
    } else if (c < 0x20) {
      char sz[8];
      snprintf(sz, sizeof sz, "\\u%04x", c);
      out += sz;
    } else {
      out += (char)c;
    }
  }
  return out + "\"";
}

// Parses the text as FormatMetrics writes it, not every variant the format allows: a sample is a
// name, optional labels and a value. The comment lines are dropped, so help and type do not
// appear.
std::string MetricsJson(const std::string& strText) {
  std::string out = "[";
  size_t start = 0;
  BOOL fFirst = TRUE;
  while (start < strText.size()) {
    size_t nl = strText.find('\n', start);
    std::string line = strText.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    start = nl == std::string::npos ? strText.size() : nl + 1;
    if (line.empty() || line[0] == '#') continue;
    size_t i = line.find_first_of("{ ");
    if (i == std::string::npos) continue;
    std::string labels;
    std::string name = line.substr(0, i);
    if (line[i] == '{') {
      i++;
      while (i < line.size() && line[i] != '}') {
        size_t eq = line.find("=\"", i);
        if (eq == std::string::npos) break;
        std::string key = line.substr(i, eq - i), value;
        for (i = eq + 2; i < line.size() && line[i] != '"'; i++) {
          // Undoes the escaping of MetricsLabelValue: \n becomes a newline, and after any other
          // backslash the next character stands for itself. An escaped quote therefore does not
          // end the value.
          if (line[i] == '\\' && i + 1 < line.size()) value += line[++i] == 'n' ? '\n' : line[i];
          else value += line[i];
        }
        labels += (labels.empty() ? "" : ", ") + JsonText(key) + ": " + JsonText(value);
        // Steps over the closing quote on which the inner loop stopped, then over the comma if
        // another label follows.
        i++;
        if (i < line.size() && line[i] == ',') i++;
      }
      i++;
    }
    // The value is copied without quotes, which makes it a JSON number because FormatMetrics
    // writes plain decimals. For a sample without labels, i still stands on the space after the
    // name.
    std::string value = line.substr(line.find_first_not_of(' ', i));
    out += std::string(fFirst ? "" : ",") + "\n  {\"name\": " + JsonText(name) + ", \"labels\": {" + labels +
           "}, \"value\": " + value + "}";
    fFirst = FALSE;
  }
  // Without any sample the result is an empty array on one line.
  return out + (fFirst ? "]\n" : "\n]\n");
}
