// The cost of claiming: a check pass that fires 256 semaphore files which are deleted when
// found, with claims on against the same pass without them, turn by turn in the same rounds
// on a local folder. The firing message goes to the benchmark's counting window.
#include <benchmark/benchmark.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "defs/semdef.h"
#include "platform/os2.h"
#include "sys/globals.h"
#include "watch/claim.h"
#include "watch/watcher.h"

namespace {

double NowSeconds() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

double Median(std::vector<double> v) {
  std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
  return v[v.size() / 2];
}

void BM_ClaimPass256(benchmark::State& state) {
  // The benchmarks that show the main window leave it up; its list would see the tables change.
  if (hwndFrame) {
    state.SkipWithError("runs before the benchmarks with the main window only");
    return;
  }
  char tmpl[] = "/tmp/kelvrin-bench-claim-XXXXXX";
  if (!mkdtemp(tmpl)) {
    state.SkipWithError("no temporary directory");
    return;
  }
  std::string dir = tmpl;
  std::vector<std::string> paths;
  while (cSemDefs > 0) RemoveSemDef(cSemDefs - 1);
  for (int i = 0; i < MAX_SEMDEFS; ++i) {
    paths.push_back(dir + "/s" + std::to_string(i));
    int k = AppendSemDef();
    snprintf(apSemDef[k]->szSemFile, sizeof apSemDef[k]->szSemFile, "%s", paths.back().c_str());
    snprintf(apSemDef[k]->szProgram, sizeof apSemDef[k]->szProgram, "/bin/true");
    apSemDef[k]->progType = PROG_DEFAULT;
    apSemDef[k]->fAutoDelete = TRUE;
    apSemDef[k]->fWaitForEnd = FALSE;
    ExpandSemDef(k);
  }
  auto makeAll = [&] {
    for (const std::string& p : paths) std::ofstream(p) << "x";
  };
  auto timedPass = [](BOOL fClaim) {
    fClaimSemFiles = fClaim;
    double t0 = NowSeconds();
    RunCheckPass();
    return NowSeconds() - t0;
  };
  std::vector<double> claimed, plain;
  for (auto _ : state) {
    makeAll();
    plain.push_back(timedPass(FALSE));
    makeAll();
    double s = timedPass(TRUE);
    claimed.push_back(s);
    state.SetIterationTime(s);
  }
  fClaimSemFiles = FALSE;
  while (cSemDefs > 0) RemoveSemDef(cSemDefs - 1);
  for (const std::string& p : paths) unlink(p.c_str());
  rmdir(dir.c_str());
  if (claimed.empty()) return;
  // The names the ratio printer reads: this benchmark's median beside its floor.
  state.counters["median_us"] = Median(claimed) * 1e6;
  state.counters["floor_median_us"] = Median(plain) * 1e6;
}
BENCHMARK(BM_ClaimPass256)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(50);

}  // namespace
