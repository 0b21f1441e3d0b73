// Benchmarks of the watcher and the launcher, each beside the floor it is judged against:
// a check pass against bare open calls, the CPU a pass costs the whole process against a
// bare poll loop, a wake-up until the firing message reaches the main dialog, a wake-up
// until the started program runs against a bare posix_spawn of the same program, and a
// created semaphore file until the program runs (instant wake on, idle time 30 s) against
// an inotifywait script and a bare C program on inotify and posix_spawn. The
// benchmarks run on their own thread while the main thread runs the message loop, as the
// program does; at the end the ratios are printed against their targets.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_drop.h"
#include "bench/bench_instance.h"
#include "defs/semdef.h"
#include "platform/os2.h"
#include "res/kelvrin.h"
#include "res/resources.h"
#include "sys/dossem.h"
#include "sys/globals.h"
#include "ui/maindlg.h"
#include "watch/notify.h"
#include "watch/watcher.h"

extern char** environ;

namespace {

constexpr int kWaitMs = 10000;   // the longest any benchmark waits for the program's answer
constexpr int kSettleMs = 40;    // lets the main thread finish its work after a pass
constexpr ULONG UM_BENCH_MAINWINDOW = WM_USER + 100;

std::string benchDir;
std::string stampFifo;
int stampReadFd = -1;
int stampKeepFd = -1;  // a writer of our own, so that the FIFO never reports a hang-up
HWND hwndBench;        // object window: counts firings and builds windows on the main thread
PFNWP pfnMainDlgProc;

// What the main thread saw, for the benchmark thread to wait on.
std::mutex seenMutex;
std::condition_variable seenChanged;
long cIdle = 0, cFired = 0;
long long nsFired = 0;

long long NowNs(clockid_t clock = CLOCK_MONOTONIC) {
  struct timespec ts;
  clock_gettime(clock, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

void Note(ULONG msg) {
  if (msg != UM_IDLE && msg != UM_SEMFIRED) return;
  long long now = NowNs();
  {
    std::lock_guard<std::mutex> lock(seenMutex);
    if (msg == UM_IDLE) {
      ++cIdle;
    } else {
      ++cFired;
      nsFired = now;
    }
  }
  seenChanged.notify_all();
}

long Seen(long* counter) {
  std::lock_guard<std::mutex> lock(seenMutex);
  return *counter;
}

// Waits at most kWaitMs until *counter passed before.
bool WaitSeen(long* counter, long before) {
  std::unique_lock<std::mutex> lock(seenMutex);
  return seenChanged.wait_for(lock, std::chrono::milliseconds(kWaitMs), [&] { return *counter > before; });
}

std::string SemPath(int i) { return benchDir + "/sem" + std::to_string(i) + ".sem"; }

// cDefs definitions that neither delete their files nor wait; the first cPresent files
// exist. Their program is the test helper, which stamps the time it started.
void DefineAll(int cDefs, int cPresent) {
  // The list of a main dialog shows the records: it goes before they do.
  WinSendMsg(hwndBench, UM_BENCH_MAINWINDOW, MPFROMLONG(FALSE), 0);
  while (cSemDefs > 0) RemoveSemDef(cSemDefs - 1);
  for (int i = 0; i < cDefs; ++i) {
    int k = AppendSemDef();
    snprintf(apSemDef[k]->szSemFile, sizeof apSemDef[k]->szSemFile, "%s", SemPath(i).c_str());
    snprintf(apSemDef[k]->szProgram, sizeof apSemDef[k]->szProgram, "%s", KELVRIN_BENCH_HELPER);
    apSemDef[k]->progType = PROG_DEFAULT;
    apSemDef[k]->fAutoDelete = FALSE;
    apSemDef[k]->fWaitForEnd = FALSE;
    apSemDef[k]->fMinimized = TRUE;
    ExpandSemDef(k);
    if (i < cPresent) std::ofstream(SemPath(i)) << "x";
    else unlink(SemPath(i).c_str());
  }
}

// Notes a message as it arrives, before the dialog handles it.
MRESULT CountingMainDlgProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) {
  Note(msg);
  return pfnMainDlgProc(hwnd, msg, mp1, mp2);
}

// On the main thread: the main frame goes, and the watcher reports to the counting window.
void DropMainWindow() {
  hwndMainDlg = hwndBench;
  if (hwndFrame) WinDestroyWindow(hwndFrame);
  hwndFrame = NULLHANDLE;
}

// On the main thread: the main frame with the main dialog, built from the tables as they
// are now, in place of the one before.
void ShowMainWindow() {
  DropMainWindow();
  ULONG flFrame = FCF_TITLEBAR | FCF_SYSMENU | FCF_MENU | FCF_SIZEBORDER | FCF_MINBUTTON | FCF_TASKLIST | FCF_ICON;
  hwndFrame = WinCreateStdWindow(HWND_DESKTOP, 0, &flFrame, NULL, "Kelvrin", 0, NULLHANDLE, ID_MAINWND, NULL);
  HWND hwndDlg = WinLoadDlg(hwndFrame, hwndFrame, MainDlgProc, NULLHANDLE, IDD_MAIN, NULL);
  SWP swp = {};
  WinQueryWindowPos(hwndDlg, &swp);
  RECTL rcl = {0, 0, swp.cx, swp.cy};
  WinCalcFrameRect(hwndFrame, &rcl, FALSE);
  WinSetWindowPos(hwndFrame, HWND_TOP, 16, 100, rcl.xRight - rcl.xLeft, rcl.yTop - rcl.yBottom,
                  SWP_SIZE | SWP_MOVE | SWP_SHOW);
  WinSetWindowPos(hwndDlg, HWND_TOP, -rcl.xLeft, -rcl.yBottom, 0, 0, SWP_MOVE | SWP_SHOW);
  pfnMainDlgProc = WinSubclassWindow(hwndDlg, CountingMainDlgProc);
  hwndMainDlg = pfnMainDlgProc ? hwndDlg : NULLHANDLE;
}

MRESULT BenchDlgProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) {
  switch (msg) {
    case UM_IDLE:
    case UM_SEMFIRED:
      Note(msg);
      return 0;
    case UM_CHECKING:
      return 0;
    case UM_BENCH_MAINWINDOW:
      if (!mp1) {
        DropMainWindow();
        return 0;
      }
      ShowMainWindow();
      return (MRESULT)(uintptr_t)(hwndMainDlg != NULLHANDLE);
  }
  return WinDefWindowProc(hwnd, msg, mp1, mp2);
}

// The next start stamp that the helper program wrote, at most timeoutMs from now; 0 when none.
long long ReadStamp(int timeoutMs = kWaitMs) {
  static std::string pending;
  long long deadline = NowNs() + timeoutMs * 1000000LL;
  for (;;) {
    size_t eol = pending.find('\n');
    if (eol != std::string::npos) {
      long long ns = atoll(pending.substr(0, eol).c_str());
      pending.erase(0, eol + 1);
      return ns;
    }
    long long left = (deadline - NowNs()) / 1000000LL;
    if (left <= 0) return 0;
    struct pollfd pfd = {stampReadFd, POLLIN, 0};
    if (poll(&pfd, 1, static_cast<int>(left)) <= 0) continue;
    char buf[256];
    ssize_t n = read(stampReadFd, buf, sizeof buf);
    if (n > 0) pending.append(buf, static_cast<size_t>(n));
  }
}

// The watcher reports to the real main dialog from now on, until the next DefineAll.
bool UseMainWindow(benchmark::State& state, bool fStartsProgram) {
  if (!WinSendMsg(hwndBench, UM_BENCH_MAINWINDOW, MPFROMLONG(TRUE), 0)) {
    state.SkipWithError("the main dialog could not be created");
    return false;
  }
  // One pass that is not measured, and time for the window's first painting.
  long idle = Seen(&cIdle);
  DosPostEventSem(hevWakeup);
  if ((fStartsProgram && !ReadStamp()) || !WaitSeen(&cIdle, idle)) {
    state.SkipWithError("the watcher did not finish its pass");
    return false;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  return true;
}

// The times of a benchmark's rounds, and of its floor measured in the same rounds, turn by
// turn, so that both meet the same load of the machine. The medians go out as counters: on
// a busy machine they say more than the mean, which a few late wake-ups can double.
class Rounds {
 public:
  explicit Rounds(benchmark::State& state) : state_(state) {}
  ~Rounds() {
    if (!seconds_.empty()) state_.counters["median_us"] = Median(&seconds_) * 1e6;
    if (!floor_.empty()) state_.counters["floor_median_us"] = Median(&floor_) * 1e6;
    if (!script_.empty()) state_.counters["script_median_us"] = Median(&script_) * 1e6;
  }
  void Add(double seconds) {
    state_.SetIterationTime(seconds);
    seconds_.push_back(seconds);
  }
  void AddFloor(double seconds) { floor_.push_back(seconds); }
  // A second floor, measured in the same rounds.
  void AddScript(double seconds) { script_.push_back(seconds); }

 private:
  static double Median(std::vector<double>* v) {
    std::nth_element(v->begin(), v->begin() + v->size() / 2, v->end());
    return (*v)[v->size() / 2];
  }
  benchmark::State& state_;
  std::vector<double> seconds_;
  std::vector<double> floor_;
  std::vector<double> script_;
};

// ---- A check pass against bare open calls ------------------------------------------

void BM_BareOpen256(benchmark::State& state) {
  std::vector<std::string> paths;
  for (int i = 0; i < MAX_SEMDEFS; ++i) paths.push_back(SemPath(i) + ".absent");
  for (auto _ : state) {
    for (const std::string& p : paths) {
      int fd = open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) close(fd);
      benchmark::DoNotOptimize(fd);
    }
  }
}
BENCHMARK(BM_BareOpen256);

void BM_CheckPass256Absent(benchmark::State& state) {
  DefineAll(MAX_SEMDEFS, 0);
  for (auto _ : state) RunCheckPass();
}
BENCHMARK(BM_CheckPass256Absent);

// Without a program to start: the firing message goes to a procedure that only counts.
void BM_CheckPass256Present(benchmark::State& state) {
  DefineAll(MAX_SEMDEFS, MAX_SEMDEFS);
  long before = Seen(&cFired);
  for (auto _ : state) RunCheckPass();
  state.counters["fired"] = static_cast<double>(Seen(&cFired) - before);
}
BENCHMARK(BM_CheckPass256Present);

// ---- The CPU of a pass, against a bare poll loop -----------------------------------

// The whole process's CPU time for one pass of the real watcher over 256 absent files,
// reporting to the real main dialog, with the main thread's work after it. The floor: the
// same 256 files opened by a bare loop, paced the same way.
void BM_PassCpu256Absent(benchmark::State& state) {
  DefineAll(MAX_SEMDEFS, 0);
  if (!UseMainWindow(state, false)) return;
  Rounds rounds(state);
  for (auto _ : state) {
    long before = Seen(&cIdle);
    long long cpu0 = NowNs(CLOCK_PROCESS_CPUTIME_ID);
    DosPostEventSem(hevWakeup);
    if (!WaitSeen(&cIdle, before)) {
      state.SkipWithError("the watcher did not finish its pass");
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(kSettleMs));
    rounds.Add((NowNs(CLOCK_PROCESS_CPUTIME_ID) - cpu0) / 1e9);

    cpu0 = NowNs(CLOCK_PROCESS_CPUTIME_ID);
    for (int i = 0; i < MAX_SEMDEFS; ++i) {
      int fd = open(SemPath(i).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) close(fd);
      benchmark::DoNotOptimize(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(kSettleMs));
    rounds.AddFloor((NowNs(CLOCK_PROCESS_CPUTIME_ID) - cpu0) / 1e9);
  }
}
BENCHMARK(BM_PassCpu256Absent)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(100);

// ---- Wake-ups ---------------------------------------------------------------------

// A post of the wake-up semaphore until the firing message reaches the main dialog's
// procedure; the dialog then starts the program, which is waited for before the next round.
void BM_WakeToSemFired(benchmark::State& state) {
  DefineAll(1, 1);
  if (!UseMainWindow(state, true)) return;
  Rounds rounds(state);
  for (auto _ : state) {
    long fired = Seen(&cFired), idle = Seen(&cIdle);
    long long posted = NowNs();
    DosPostEventSem(hevWakeup);
    if (!WaitSeen(&cFired, fired) || !ReadStamp() || !WaitSeen(&cIdle, idle)) {
      state.SkipWithError("no firing, or the program did not start");
      break;
    }
    std::lock_guard<std::mutex> lock(seenMutex);
    rounds.Add((nsFired - posted) / 1e9);
  }
}
BENCHMARK(BM_WakeToSemFired)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(100);

// A bare posix_spawn of the helper program until it runs, by its own clock, then waitpid;
// 0 when it did not start.
double BareSpawnSeconds() {
  char* argv[] = {const_cast<char*>(KELVRIN_BENCH_HELPER), nullptr};
  pid_t pid;
  long long spawned = NowNs();
  if (posix_spawn(&pid, KELVRIN_BENCH_HELPER, nullptr, nullptr, argv, environ) != 0) return 0;
  long long started = ReadStamp();
  // A reaper of the layer that waits for any child may have taken it already.
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  return started ? (started - spawned) / 1e9 : 0;
}

// A post of the wake-up semaphore until the started program runs, by its own clock. The
// floor: a bare posix_spawn of the same program until it runs.
void BM_WakeToProgramRunning(benchmark::State& state) {
  DefineAll(1, 1);
  if (!UseMainWindow(state, true)) return;
  Rounds rounds(state);
  for (auto _ : state) {
    long idle = Seen(&cIdle);
    long long posted = NowNs();
    DosPostEventSem(hevWakeup);
    long long started = ReadStamp();
    if (!started || !WaitSeen(&cIdle, idle)) {
      state.SkipWithError("the program did not start");
      break;
    }
    rounds.Add((started - posted) / 1e9);

    double bare = BareSpawnSeconds();
    if (bare <= 0) {
      state.SkipWithError("the program did not start from a bare posix_spawn");
      break;
    }
    rounds.AddFloor(bare);
  }
}
BENCHMARK(BM_WakeToProgramRunning)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(100);

// ---- Instant wake: a created file until the program runs ---------------------------

// Starts argv as a process group of its own; its pid (= the group), or 0.
pid_t StartGroup(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  pid_t pid = 0;
  int error = posix_spawn(&pid, argv[0], nullptr, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  return error ? 0 : pid;
}

void StopGroup(pid_t pid) {
  if (pid <= 0) return;
  kill(-pid, SIGTERM);
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

void CreateFile(const std::string& path) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0) close(fd);
}

// Creates path until a program stamps its start, since the watcher behind it may still be
// setting up its watch; then lets stray stamps pass. False when nothing started.
bool WarmUp(const std::string& path) {
  for (int k = 0; k < 50; ++k) {
    CreateFile(path);
    if (ReadStamp(200)) {
      while (ReadStamp(100)) {
      }
      return true;
    }
  }
  return false;
}

// One time from creating path until the program runs, by its own clock; 0 when it did not.
double CreatedToRunning(const std::string& path) {
  long long created = NowNs();
  CreateFile(path);
  long long started = ReadStamp();
  return started ? (started - created) / 1e9 : 0;
}

bool HasInotifywait() {
  return system("command -v inotifywait >/dev/null 2>&1") == 0;
}

// The watcher waits its idle time of 30 s; only the instant wake can start the program in
// time. Beside it, turn by turn: `inotifywait -m` feeding a shell loop, and the bare C
// program, each on a folder of its own and starting the same program.
void BM_CreatedToProgramRunning(benchmark::State& state) {
  DefineAll(1, 0);
  DosEnterCritSec();
  apSemDef[0]->fAutoDelete = TRUE;
  DosExitCritSec();
  ulIdleSeconds = 30;
  if (!UseMainWindow(state, false)) return;
  NotifyEnable(TRUE);
  std::string scriptDir = benchDir + "/script", bareDir = benchDir + "/bare";
  mkdir(scriptDir.c_str(), 0700);
  mkdir(bareDir.c_str(), 0700);
  pid_t script = 0;
  if (HasInotifywait()) {
    script = StartGroup({"/bin/sh", "-c",
                         "inotifywait -m -q -e create,moved_to,close_write --format %f \"$0\" | "
                         "while read -r f; do if [ \"$f\" = x.sem ] && rm \"$0/x.sem\" 2>/dev/null; then \"$1\" & fi; done",
                         scriptDir, KELVRIN_BENCH_HELPER});
  }
  pid_t bare = StartGroup({KELVRIN_BENCH_INOTIFYSPAWN, bareDir, "x.sem", KELVRIN_BENCH_HELPER});
  if (!WarmUp(SemPath(0)) || !WarmUp(bareDir + "/x.sem") || (script && !WarmUp(scriptDir + "/x.sem"))) {
    state.SkipWithError("a watcher did not start the program");
  } else {
    if (!script) state.SetLabel("inotifywait missing (scripts/install-deps.sh installs inotify-tools)");
    Rounds rounds(state);
    for (auto _ : state) {
      long idle = Seen(&cIdle);
      double ours = CreatedToRunning(SemPath(0));
      if (ours <= 0 || !WaitSeen(&cIdle, idle)) {
        state.SkipWithError("the program did not start");
        break;
      }
      rounds.Add(ours);
      std::this_thread::sleep_for(std::chrono::milliseconds(kSettleMs));
      double floor = CreatedToRunning(bareDir + "/x.sem");
      double viaScript = script ? CreatedToRunning(scriptDir + "/x.sem") : 1;
      if (floor <= 0 || viaScript <= 0) {
        state.SkipWithError("the bare C program or the script did not start the program");
        break;
      }
      rounds.AddFloor(floor);
      if (script) rounds.AddScript(viaScript);
      std::this_thread::sleep_for(std::chrono::milliseconds(kSettleMs));
    }
  }
  NotifyEnable(FALSE);
  ulIdleSeconds = 3600;
  StopGroup(script);
  StopGroup(bare);
  // The wait of 30 s the watcher is in ends at the next wake-up.
  DosPostEventSem(hevWakeup);
}
BENCHMARK(BM_CreatedToProgramRunning)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(50);

// ---- The ratios --------------------------------------------------------------------

// Keeps each benchmark's time and floor for the ratios: the medians of their rounds where
// it has them, else its thread's CPU time (the median of those over repetitions).
// Keeps the times the ratios need and hands every run on to the reporter of the chosen
// output format (--benchmark_format: console or json).
class RatioReporter : public benchmark::BenchmarkReporter {
 public:
  explicit RatioReporter(benchmark::BenchmarkReporter* shown) : shown_(shown) {}
  std::map<std::string, double> ns, floorNs, scriptNs;

  bool ReportContext(const Context& context) override { return shown_->ReportContext(context); }
  void Finalize() override { shown_->Finalize(); }

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
      // Repetitions: the first run stands until the median of them all comes.
      std::string name = run.run_name.function_name;
      if (run.run_type != Run::RT_Aggregate && ns.count(name)) continue;
      auto median = run.counters.find("median_us");
      ns[name] = median != run.counters.end()
                     ? median->second.value * 1e3
                     : run.GetAdjustedCPUTime() * 1e9 / benchmark::GetTimeUnitMultiplier(run.time_unit);
      auto floor = run.counters.find("floor_median_us");
      if (floor != run.counters.end()) floorNs[name] = floor->second.value * 1e3;
      auto script = run.counters.find("script_median_us");
      if (script != run.counters.end()) scriptNs[name] = script->second.value * 1e3;
    }
    shown_->ReportRuns(runs);
  }

 private:
  benchmark::BenchmarkReporter* shown_;
};

// The ratios against their targets: after the table in the console form, on the standard
// error beside a machine-read format, so that its output stays valid.
void PrintRatios(const RatioReporter& r, FILE* out) {
  auto has = [&](const std::map<std::string, double>& m, const char* name) { return m.count(name) > 0; };
  auto line = [out](const char* label, double x, double target) {
    fprintf(out, "%s: %.2f (target < %.1f)%s\n", label, x, target, x < target ? "" : "  MISSED");
  };
  fprintf(out, "\n");
  if (has(r.ns, "BM_CheckPass256Absent") && has(r.ns, "BM_BareOpen256"))
    line("pass/open ratio", r.ns.at("BM_CheckPass256Absent") / r.ns.at("BM_BareOpen256"), 1.2);
  if (has(r.ns, "BM_PassCpu256Absent") && has(r.floorNs, "BM_PassCpu256Absent")) {
    double pass = r.ns.at("BM_PassCpu256Absent"), bare = r.floorNs.at("BM_PassCpu256Absent");
    line("pass CPU/bare loop CPU ratio", pass / bare, 1.5);
    fprintf(out, "  CPU per pass: %.3f ms, bare loop: %.3f ms\n", pass / 1e6, bare / 1e6);
  }
  if (has(r.ns, "BM_WakeToSemFired")) {
    double ms = r.ns.at("BM_WakeToSemFired") / 1e6;
    fprintf(out, "wake to UM_SEMFIRED: %.3f ms (target < 1 ms)%s\n", ms, ms < 1.0 ? "" : "  MISSED");
  }
  if (has(r.ns, "BM_WakeToProgramRunning") && has(r.floorNs, "BM_WakeToProgramRunning")) {
    double start = r.ns.at("BM_WakeToProgramRunning"), bare = r.floorNs.at("BM_WakeToProgramRunning");
    line("program start/spawn ratio", start / bare, 1.1);
    fprintf(out, "  wake to program running: %.3f ms, bare spawn: %.3f ms\n", start / 1e6, bare / 1e6);
  }
  if (has(r.ns, "BM_CreatedToProgramRunning") && has(r.floorNs, "BM_CreatedToProgramRunning")) {
    double ours = r.ns.at("BM_CreatedToProgramRunning"), bare = r.floorNs.at("BM_CreatedToProgramRunning");
    if (has(r.scriptNs, "BM_CreatedToProgramRunning")) {
      double script = r.scriptNs.at("BM_CreatedToProgramRunning");
      fprintf(out, "notify start/inotifywait script ratio: %.2f (target <= 1.0)%s\n", ours / script,
             ours <= script ? "" : "  MISSED");
      fprintf(out, "  inotifywait script: %.3f ms\n", script / 1e6);
    } else {
      fprintf(out, "notify start/inotifywait script ratio: not measured (inotifywait missing)\n");
    }
    line("notify start/bare inotify C ratio", ours / bare, 1.2);
    fprintf(out, "  created to program running: %.3f ms, bare C: %.3f ms\n", ours / 1e6, bare / 1e6);
  }
  if (has(r.ns, "BM_ClaimPass256") && has(r.floorNs, "BM_ClaimPass256")) {
    double claimed = r.ns.at("BM_ClaimPass256"), plain = r.floorNs.at("BM_ClaimPass256");
    line("claimed pass/plain pass ratio", claimed / plain, 2.0);
    fprintf(out, "  256 files fired: with claims %.3f ms, without %.3f ms (%.1f us more a file)\n", claimed / 1e6,
            plain / 1e6, (claimed - plain) / 1e3 / MAX_SEMDEFS);
  }
  PrintInstanceRatios(out);
  PrintDropRatios(out);
  fflush(out);
}

// The output format asked for on the command line; read before Initialize takes the flag.
std::string OutputFormat(int argc, char** argv) {
  std::string format = "console";
  const std::string flag = "--benchmark_format=";
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.compare(0, flag.size(), flag) == 0) format = arg.substr(flag.size());
  }
  return format;
}

// ---- Set-up -----------------------------------------------------------------------

// The window system, the counting object window, the semaphores, the FIFO the helper
// program stamps into and the watcher thread; a text saying what failed otherwise.
const char* SetUp() {
  char tmpl[] = "/tmp/kelvrin-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return "no temporary directory";
  benchDir = tmpl;
  stampFifo = benchDir + "/stamp.fifo";
  if (mkfifo(stampFifo.c_str(), 0600) != 0) return "no FIFO for the start stamps";
  stampReadFd = open(stampFifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  stampKeepFd = open(stampFifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (stampReadFd < 0 || stampKeepFd < 0) return "the FIFO for the start stamps cannot be opened";
  setenv("KELVRIN_TESTPROG_STAMP", stampFifo.c_str(), 1);

  RegisterResources();
  hab = WinInitialize(0);
  if (!hab) return "the window system did not start";
  WinCreateMsgQueue(hab, 0);
  WinRegisterClass(hab, "BenchDlg", BenchDlgProc, 0, 0);
  hwndBench = WinCreateWindow(HWND_OBJECT, "BenchDlg", "", 0, 0, 0, 0, 0, 0, HWND_TOP, 11, nullptr, nullptr);
  if (!hwndBench) return "the benchmark's window could not be created";
  hwndMainDlg = hwndBench;
  if (DosCreateEventSem(NULL, &hevWakeup, 0, FALSE) || DosCreateEventSem(NULL, &hevProgramEnded, 0, FALSE))
    return "the event semaphores could not be created";
  ulIdleSeconds = 3600;  // passes only when a benchmark wakes the watcher
  TID tid;
  if (DosCreateThread(&tid, WatcherThread, 0, 0, 8192)) return "the watcher thread did not start";
  return nullptr;
}

void CleanUp() {
  for (int i = 0; i < MAX_SEMDEFS; ++i) unlink(SemPath(i).c_str());
  unlink(stampFifo.c_str());
  rmdir(benchDir.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  // Benchmarks need no screen: Qt's offscreen platform, unless the caller chose one.
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  PmUseWindowSystem();
  const std::string format = OutputFormat(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  const char* failure = SetUp();
  int rc = 0;
  if (!failure) {
    std::thread runner([&] {
      HAB habRunner = WinInitialize(0);
      WinCreateMsgQueue(habRunner, 0);
      // The watcher's first idle message shows that the main thread serves messages.
      if (!WaitSeen(&cIdle, 0)) {
        failure = "the watcher never reported to the main thread";
      } else {
        std::unique_ptr<benchmark::BenchmarkReporter> shown;
        if (format == "json") shown.reset(new benchmark::JSONReporter);
        else shown.reset(new benchmark::ConsoleReporter);
        RatioReporter reporter(shown.get());
        benchmark::RunSpecifiedBenchmarks(&reporter);
        PrintRatios(reporter, format == "console" ? stdout : stderr);
      }
      WinPostMsg(NULLHANDLE, WM_QUIT, 0, 0);
    });
    QMSG qmsg;
    while (WinGetMsg(hab, &qmsg, NULLHANDLE, 0, 0)) WinDispatchMsg(hab, &qmsg);
    runner.join();
  }
  if (failure) {
    fprintf(stderr, "kelvrin_bench: set-up failed: %s\n", failure);
    rc = 1;
  }
  benchmark::Shutdown();
  CleanUp();
  // The watcher thread still runs: end without destructors.
  fflush(nullptr);
  _exit(rc);
}
