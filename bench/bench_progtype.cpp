// Benchmarks of the start-up's work for many definitions: the program file check for each of
// 256 definitions (a real terminal program when installed, else this benchmark), and the
// whole profile load of 256 such definitions.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "defs/profile.h"
#include "defs/semdef.h"
#include "platform/doscalls.h"
#include "platform/os2.h"
#include "sys/globals.h"

namespace {

std::string ProgramToClassify() {
  if (access("/usr/bin/xterm", X_OK) == 0) return "/usr/bin/xterm";
  char self[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  return n > 0 ? std::string(self, n) : std::string("/bin/sh");
}

void BM_ClassifyProgram256(benchmark::State& state) {
  const std::string program = ProgramToClassify();
  state.SetLabel(program);
  for (auto _ : state) {
    for (int i = 0; i < MAX_SEMDEFS; ++i) {
      ULONG flags = 0;
      benchmark::DoNotOptimize(QueryProgramAppType(program.c_str(), &flags));
      benchmark::DoNotOptimize(flags);
    }
  }
}
BENCHMARK(BM_ClassifyProgram256)->Unit(benchmark::kMillisecond);

}  // namespace

namespace {

// The whole profile load with 256 definitions naming that program: reading and decoding the
// records, expanding and classifying them.
void BM_LoadProfile256(benchmark::State& state) {
  char tmpl[] = "/tmp/kelvrin-bench-profile-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  char oldCwd[PATH_MAX];
  if (!getcwd(oldCwd, sizeof oldCwd) || chdir(dir.c_str()) != 0) return;
  SEMDEF def;
  memset(&def, 0, sizeof def);
  InitSemDef(&def);
  snprintf(def.szSemFile, sizeof def.szSemFile, "%s/none.sem", dir.c_str());
  snprintf(def.szProgram, sizeof def.szProgram, "%s", ProgramToClassify().c_str());
  HINI hini = PrfOpenProfile(0, "kelvrin.ini");
  PrfWriteProfileString(hini, "Kelvrin", "SemCount", "256");
  PrfWriteProfileString(hini, "Kelvrin", "Version", "149");
  for (int i = 0; i < MAX_SEMDEFS; ++i) {
    char key[16];
    snprintf(key, sizeof key, "SEM%03d", i);
    PrfWriteProfileData(hini, "Kelvrin", key, &def, sizeof def);
  }
  PrfCloseProfile(hini);
  const ULONG ulIdleBefore = ulIdleSeconds;  // the other benchmarks keep their idle time
  for (auto _ : state) {
    LoadProfile();
    state.PauseTiming();
    while (cSemDefs > 0) RemoveSemDef(cSemDefs - 1);
    state.ResumeTiming();
  }
  ulIdleSeconds = ulIdleBefore;
  unlink("kelvrin.ini");
  if (chdir(oldCwd) != 0) return;
  rmdir(dir.c_str());
}
BENCHMARK(BM_LoadProfile256)->Unit(benchmark::kMillisecond);

}  // namespace
