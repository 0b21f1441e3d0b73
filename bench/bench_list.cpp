// Benchmarks of the definition list on the offscreen platform: the columns and first fill
// of 256 definitions, a refill, and the refresh of one row after a firing.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>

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

void SetUpListBench() {
  static bool done = false;
  if (done) return;
  done = true;
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  HAB habList = WinInitialize(0);
  WinCreateMsgQueue(habList, 0);
  RegisterResources();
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

void Settle() {
  int turns = 0;
  PmTestRunUntil([&] { return turns++ > 0; }, 100);
}

// Columns and the first fill, as the main dialog makes them at its start.
void BM_InitContainer256(benchmark::State& state) {
  SetUpListBench();
  Define256();
  for (auto _ : state) {
    state.PauseTiming();
    HWND hwndDlg = LoadListDialog();
    state.ResumeTiming();
    InitContainer(hwndDlg);
    state.PauseTiming();
    WinDestroyWindow(hwndDlg);
    Settle();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_InitContainer256)->Unit(benchmark::kMillisecond);

// All rows rebuilt, as after adding or deleting a definition.
void BM_FillContainer256(benchmark::State& state) {
  SetUpListBench();
  Define256();
  HWND hwndDlg = LoadListDialog();
  InitContainer(hwndDlg);
  for (auto _ : state) FillContainer(hwndDlg);
  WinDestroyWindow(hwndDlg);
  Settle();
}
BENCHMARK(BM_FillContainer256)->Unit(benchmark::kMillisecond);

// One row refreshed after a firing, in a full list.
void BM_UpdateOneRowOf256(benchmark::State& state) {
  SetUpListBench();
  Define256();
  HWND hwndDlg = LoadListDialog();
  InitContainer(hwndDlg);
  for (auto _ : state) {
    apSemDef[128]->cActivations++;
    UpdateContainerRecord(hwndDlg, 128);
  }
  WinDestroyWindow(hwndDlg);
  Settle();
}
BENCHMARK(BM_UpdateOneRowOf256)->Unit(benchmark::kMicrosecond);

}  // namespace
