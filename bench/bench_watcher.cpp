// Benchmarks of the watcher: one check pass over 256 definitions (files absent, files
// present), the same number of bare open calls for comparison, and the time from a wake-up
// to the arrival of the firing message in the main thread.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "defs/semdef.h"
#include "platform/os2.h"
#include "platform/pmtest.h"
#include "sys/dossem.h"
#include "sys/globals.h"
#include "watch/watcher.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string benchDir;
std::atomic<int> fired{0};
Clock::time_point firedAt;

MRESULT BenchDlgProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) {
  if (msg == UM_SEMFIRED) {
    firedAt = Clock::now();
    ++fired;
    return 0;
  }
  if (msg == UM_CHECKING || msg == UM_IDLE) return 0;
  return WinDefWindowProc(hwnd, msg, mp1, mp2);
}

void SetUpWindowSystem() {
  static bool done = false;
  if (done) return;
  done = true;
  char tmpl[] = "/tmp/kelvrin-bench-XXXXXX";
  benchDir = mkdtemp(tmpl);
  hab = WinInitialize(0);
  WinCreateMsgQueue(hab, 0);
  WinRegisterClass(hab, "BenchDlg", BenchDlgProc, 0, 0);
  hwndMainDlg = WinCreateWindow(HWND_OBJECT, "BenchDlg", "", 0, 0, 0, 0, 0, 0, HWND_TOP, 11, nullptr, nullptr);
  DosCreateEventSem(NULL, &hevWakeup, 0, FALSE);
  DosCreateEventSem(NULL, &hevProgramEnded, 0, FALSE);
}

std::string SemPath(int i) { return benchDir + "/sem" + std::to_string(i) + ".sem"; }

// 256 definitions that neither delete their files nor start anything that waits.
void DefineAll(bool createFiles) {
  while (cSemDefs > 0) RemoveSemDef(cSemDefs - 1);
  for (int i = 0; i < MAX_SEMDEFS; ++i) {
    int k = AppendSemDef();
    snprintf(apSemDef[k]->szSemFile, sizeof apSemDef[k]->szSemFile, "%s", SemPath(i).c_str());
    apSemDef[k]->fAutoDelete = FALSE;
    apSemDef[k]->fWaitForEnd = FALSE;
    ExpandSemDef(k);
    if (createFiles) std::ofstream(SemPath(i)) << "x";
    else unlink(SemPath(i).c_str());
  }
}

void BM_BareOpen256(benchmark::State& state) {
  SetUpWindowSystem();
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
  SetUpWindowSystem();
  DefineAll(false);
  for (auto _ : state) RunCheckPass();
}
BENCHMARK(BM_CheckPass256Absent);

// Without a program to start: the firing message goes to a procedure that only counts.
void BM_CheckPass256Present(benchmark::State& state) {
  SetUpWindowSystem();
  DefineAll(true);
  for (auto _ : state) RunCheckPass();
  state.counters["fired"] = fired.load();
}
BENCHMARK(BM_CheckPass256Present);

// A post of the wake-up semaphore until the firing message is handled in the main thread.
void BM_WakeToSemFired(benchmark::State& state) {
  SetUpWindowSystem();
  DefineAll(false);
  while (cSemDefs > 1) RemoveSemDef(cSemDefs - 1);
  std::ofstream(SemPath(0)) << "x";
  ulIdleSeconds = 3600;
  static bool started = false;
  if (!started) {
    started = true;
    TID tid;
    DosCreateThread(&tid, WatcherThread, 0, 0, 8192);
  }
  for (auto _ : state) {
    int before = fired;
    Clock::time_point posted = Clock::now();
    DosPostEventSem(hevWakeup);
    PmTestRunUntil([&] { return fired > before; }, 10000);
    state.SetIterationTime(std::chrono::duration<double>(firedAt - posted).count());
  }
}
BENCHMARK(BM_WakeToSemFired)->UseManualTime()->Unit(benchmark::kMicrosecond)->Repetitions(3)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (!benchDir.empty()) {
    for (int i = 0; i < MAX_SEMDEFS; ++i) unlink(SemPath(i).c_str());
    rmdir(benchDir.c_str());
  }
  // The watcher thread of the wake-up benchmark still runs: end without destructors.
  fflush(nullptr);
  _exit(0);
}
