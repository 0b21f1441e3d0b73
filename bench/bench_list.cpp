// Benchmarks of the definition list on the offscreen platform: the columns and first fill
// of 256 definitions, a refill, and the refresh of one row after a firing.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <unistd.h>

#include "defs/semdef.h"
#include "platform/os2.h"
#include "platform/pmtest.h"
#include "res/kelvrin.h"
#include "res/resources.h"
#include "ui/semlist.h"

namespace {

MRESULT ListBenchDlgProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) {
  if (msg == WM_COMMAND) return 0;
  return WinDefDlgProc(hwnd, msg, mp1, mp2);
}

// Windows belong to the main thread, which serves the window system while the benchmarks
// run on a thread of their own: each step runs there, and a step that never runs ends the
// benchmark program with a message instead of a wait without end.
void OnUi(const std::function<void()>& step) {
  if (!PmTestRunOnUiThread(step, 10000)) {
    fprintf(stderr, "kelvrin_bench: the main thread did not run the list benchmark's step\n");
    fflush(nullptr);
    _exit(1);
  }
}

// Runs measured on the main thread and reports its time as the iteration's time.
void Timed(benchmark::State& state, const std::function<void()>& measured) {
  double seconds = 0;
  OnUi([&] {
    auto t0 = std::chrono::steady_clock::now();
    measured();
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  });
  state.SetIterationTime(seconds);
}

// 256 definitions with paths of full length, as the list shows them at most.
void Define256() {
  while (cSemDefs > 0) RemoveSemDef(cSemDefs - 1);
  for (int i = 0; i < MAX_SEMDEFS; ++i) {
    int k = AppendSemDef();
    snprintf(apSemDef[k]->szSemFile, sizeof apSemDef[k]->szSemFile, "/var/spool/kelvrin/%0200d.sem", i);
    snprintf(apSemDef[k]->szProgram, sizeof apSemDef[k]->szProgram, "/usr/local/bin/auftrag-%03d", i);
    apSemDef[k]->cActivations = static_cast<ULONG>(i * 1000);
    apSemDef[k]->timeLast = CTIME{static_cast<UCHAR>(i % 24), static_cast<UCHAR>(i % 60), 7, 0};
    apSemDef[k]->fAutoDelete = i & 1;
    apSemDef[k]->fWaitForEnd = i & 2;
    apSemDef[k]->progType = static_cast<ULONG>(i % 8);
    ExpandSemDef(k);
  }
}

// The main dialog's template with its empty list, shown.
HWND LoadListDialog() { return WinLoadDlg(HWND_DESKTOP, 0, ListBenchDlgProc, NULLHANDLE, IDD_MAIN, nullptr); }

// Lets the window system catch up (layout, paint) after a step.
void Settle() {
  int turns = 0;
  PmTestRunUntil([&] { return turns++ > 0; }, 100);
}

// The other benchmarks' definitions come back when the list benchmarks are done.
void EndListBench(HWND hwndDlg) {
  OnUi([&] {
    WinDestroyWindow(hwndDlg);
    Settle();
    while (cSemDefs > 0) RemoveSemDef(cSemDefs - 1);
  });
}

// Columns and the first fill, as the main dialog makes them at its start.
void BM_InitContainer256(benchmark::State& state) {
  OnUi(Define256);
  for (auto _ : state) {
    HWND hwndDlg = 0;
    OnUi([&] { hwndDlg = LoadListDialog(); });
    Timed(state, [&] { InitContainer(hwndDlg); });
    OnUi([&] {
      WinDestroyWindow(hwndDlg);
      Settle();
    });
  }
  OnUi([] { while (cSemDefs > 0) RemoveSemDef(cSemDefs - 1); });
}
BENCHMARK(BM_InitContainer256)->Unit(benchmark::kMillisecond)->UseManualTime();

// All rows rebuilt, as after adding or deleting a definition.
void BM_FillContainer256(benchmark::State& state) {
  HWND hwndDlg = 0;
  OnUi([&] {
    Define256();
    hwndDlg = LoadListDialog();
    InitContainer(hwndDlg);
  });
  for (auto _ : state) Timed(state, [&] { FillContainer(hwndDlg); });
  EndListBench(hwndDlg);
}
BENCHMARK(BM_FillContainer256)->Unit(benchmark::kMillisecond)->UseManualTime();

// One row refreshed after a firing, in a full list.
void BM_UpdateOneRowOf256(benchmark::State& state) {
  HWND hwndDlg = 0;
  OnUi([&] {
    Define256();
    hwndDlg = LoadListDialog();
    InitContainer(hwndDlg);
  });
  for (auto _ : state) {
    Timed(state, [&] {
      apSemDef[128]->cActivations++;
      UpdateContainerRecord(hwndDlg, 128);
    });
  }
  EndListBench(hwndDlg);
}
BENCHMARK(BM_UpdateOneRowOf256)->Unit(benchmark::kMicrosecond)->UseManualTime();

}  // namespace
