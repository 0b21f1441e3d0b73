// Drop folders at scale: 10,000 files that land at once in one pattern folder, served by
// kelvrind (parallel, idle 0, a trivial program) beside a bare C loop that lists, renames and
// posix_spawns the same; and a pass over a pattern folder of 100,000 files that do not match,
// beside a bare readdir of that folder.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_drop.h"
#include "defs/profile.h"
#include "defs/semdef.h"
#include "defs/semlimits.h"
#include "platform/os2.h"
#include "sys/globals.h"
#include "watch/watcher.h"

// Each benchmark measures its subject and a bare C floor over the same work and leaves the figures
// in the shared result, which PrintDropRatios reads once the benchmarks have run. For the burst,
// each side has its own folder: the files are staged first, the server process is started, and
// only then does ServeBurst rename the stage into view and time until the folder is empty. The
// saved count is read after the instance has been stopped. The quiet pass instead runs in this
// process, on the global definition table.
extern char** environ;

namespace {

constexpr int kBurstFiles = 10000;
// Reaches the floor as its last argument and the instance through its profile, so neither side
// gains from running more programs at once.
constexpr int kCap = 64;  // programs at once for both sides (MaxRunning)
constexpr int kQuietFiles = 100000;

// The two flags tell whether the figures below them hold: each is set only after its benchmark
// finished a measurement, and the printer leaves out a part whose flag is false.
struct DropResult {
  bool burstMeasured = false;
  double ourSeconds = 0, floorSeconds = 0;
  unsigned long ourCount = 0;
  bool quietMeasured = false;
  double passMs = 0, readdirMs = 0;
};
DropResult result;

double NowSeconds() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Takes a copy because nth_element reorders it. The vector must not be empty. With an even count
// the upper middle value is taken: of 20 passes, index 10, the eleventh smallest.
double Median(std::vector<double> v) {
  std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
  return v[v.size() / 2];
}

// Stops at the first real entry, so polling a full folder does not list all of it. A folder that
// cannot be opened counts as not empty, so a failure is never taken for a served burst.
bool Empty(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (!d) return false;
  bool empty = true;
  while (struct dirent* e = readdir(d)) {
    if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) {
      empty = false;
      break;
    }
  }
  closedir(d);
  return empty;
}

// kBurstFiles files in dir/stage, then the stage becomes dir/in in one rename: they land at once.
bool MakeBurst(const std::string& dir) {
  std::string stage = dir + "/stage";
  if (mkdir(stage.c_str(), 0755) != 0) return false;
  for (int k = 0; k < kBurstFiles; ++k) {
    int fd = open((stage + "/f" + std::to_string(k) + ".job").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd < 0) return false;
    close(fd);
  }
  return true;
}

// Drops the burst and waits (at most five minutes) until the folder is empty again: every
// file taken and its program ended. The seconds it took, or -1.
double ServeBurst(const std::string& dir) {
  // The clock starts before the rename, so the time a server needs to notice the folder is part of
  // the result. Polling every millisecond can add about that much to the end.
  double t0 = NowSeconds();
  if (rename((dir + "/stage").c_str(), (dir + "/in").c_str()) != 0) return -1;
  struct timespec tick = {0, 1000 * 1000};
  while (!Empty(dir + "/in")) {
    if (NowSeconds() - t0 > 300) return -1;
    nanosleep(&tick, nullptr);
  }
  return NowSeconds() - t0;
}

pid_t SpawnIn(const std::string& dir, std::vector<std::string> args) {
  std::vector<char*> argv;
  // The pointers lead into the strings of args, this function's own copy, which must stay
  // unchanged until posix_spawn returns. The program is not searched for in PATH, so args[0] must
  // be a path.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, (dir + "/err.txt").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

bool WriteDropProfile(const std::string& dir) {
  HINI hini = PrfOpenProfile(0, (dir + "/kelvrin.ini").c_str());
  if (!hini) return false;
  PrfWriteProfileString(hini, "Kelvrin", "SemCount", "1");
  PrfWriteProfileString(hini, "Kelvrin", "IDLE", "0");
  PrfWriteProfileString(hini, "Kelvrin", "Version", "149");
  PrfWriteProfileString(hini, "Kelvrin", "Settle", "0");
  PrfWriteProfileString(hini, "Kelvrin", "LogSize", "0");
  SEMDEF def;
  // The whole structure is stored as raw bytes, so it is cleared before the defaults and fields
  // are set.
  memset(&def, 0, sizeof def);
  InitSemDef(&def);
  snprintf(def.szSemFile, sizeof def.szSemFile, "%s/in/*.job", dir.c_str());
  snprintf(def.szProgram, sizeof def.szProgram, "/bin/true");
  def.fAutoDelete = TRUE;
  def.fWaitForEnd = FALSE;
  PrfWriteProfileData(hini, "Kelvrin", "SEM000", &def, sizeof def);
  char szTimeoutKey[32], szMaxRunningKey[32];
  // Index 0 matches the record SEM000. Both key buffers have the same size, so one size serves for
  // both.
  SemLimitKeys(0, szTimeoutKey, szMaxRunningKey, sizeof szTimeoutKey);
  PrfWriteProfileString(hini, "Kelvrin", szMaxRunningKey, std::to_string(kCap).c_str());
  return PrfCloseProfile(hini);
}

unsigned long SavedCount(const std::string& dir) {
  HINI hini = PrfOpenProfile(0, (dir + "/kelvrin.ini").c_str());
  if (!hini) return 0;
  SEMDEF def;
  // Zeroed so that the count stays 0 if the query fills nothing in.
  memset(&def, 0, sizeof def);
  ULONG cb = sizeof def;
  PrfQueryProfileData(hini, "Kelvrin", "SEM000", &def, &cb);
  PrfCloseProfile(hini);
  return def.cActivations;
}

void StopChild(pid_t pid, int sig) {
  // A failed spawn gives -1, and kill with -1 would signal every process this user may signal.
  if (pid <= 0) return;
  kill(pid, sig);
  waitpid(pid, nullptr, 0);
}

void BM_DropBurst10000(benchmark::State& state) {
  char tmpl[] = "/tmp/kelvrin-bench-drop-XXXXXX";
  if (!mkdtemp(tmpl)) {
    state.SkipWithError("no temporary directory");
    return;
  }
  std::string dir = tmpl, ours = dir + "/ours", floor = dir + "/floor";
  for (auto _ : state) {
    std::filesystem::remove_all(ours);
    std::filesystem::remove_all(floor);
    mkdir(ours.c_str(), 0755);
    mkdir(floor.c_str(), 0755);
    if (!MakeBurst(ours) || !MakeBurst(floor) || !WriteDropProfile(ours)) {
      state.SkipWithError("the folders could not be prepared");
      break;
    }
    // The floor is served and stopped before the instance starts, so the two never compete for the
    // processor. Both bursts were staged beforehand, outside the timed span.
    pid_t floorPid = SpawnIn(floor, {KELVRIN_BENCH_DROPFLOOR, floor + "/in", "/bin/true", std::to_string(kCap)});
    double floorSeconds = ServeBurst(floor);
    StopChild(floorPid, SIGKILL);
    pid_t ourPid = SpawnIn(ours, {KELVRIN_BENCH_INSTANCE});
    double ourSeconds = ServeBurst(ours);
    // StopChild waits for the exit, so SavedCount below does not read the profile while the
    // instance is still running.
    StopChild(ourPid, SIGTERM);  // saves the count
    if (floorSeconds < 0 || ourSeconds < 0) {
      state.SkipWithError("a burst was not served within five minutes");
      break;
    }
    result.burstMeasured = true;
    result.ourSeconds = ourSeconds;
    result.floorSeconds = floorSeconds;
    result.ourCount = SavedCount(ours);
    state.SetIterationTime(ourSeconds);
  }
  std::filesystem::remove_all(dir);
  if (result.burstMeasured) {
    state.counters["files_per_s"] = kBurstFiles / result.ourSeconds;
    state.counters["floor_files_per_s"] = kBurstFiles / result.floorSeconds;
  }
}
BENCHMARK(BM_DropBurst10000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_PatternPass100000Quiet(benchmark::State& state) {
  // The benchmark empties and refills the global definition table, which must not happen under an
  // open main window.
  if (hwndFrame) {
    state.SkipWithError("runs before the benchmarks with the main window only");
    return;
  }
  char tmpl[] = "/tmp/kelvrin-bench-quiet-XXXXXX";
  if (!mkdtemp(tmpl)) {
    state.SkipWithError("no temporary directory");
    return;
  }
  std::string dir = tmpl;
  for (int k = 0; k < kQuietFiles; ++k) {
    int fd = open((dir + "/f" + std::to_string(k) + ".dat").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd >= 0) close(fd);
  }
  while (cSemDefs > 0) RemoveSemDef(cSemDefs - 1);
  int i = AppendSemDef();
  // The files end in .dat and the pattern asks for .csv, so no program starts and the pass costs
  // only the listing and matching.
  snprintf(apSemDef[i]->szSemFile, sizeof apSemDef[i]->szSemFile, "%s/*.csv", dir.c_str());
  snprintf(apSemDef[i]->szProgram, sizeof apSemDef[i]->szProgram, "/bin/true");
  apSemDef[i]->fAutoDelete = TRUE;
  ExpandSemDef(i);
  std::vector<double> passes, floors;
  for (auto _ : state) {
    double t0 = NowSeconds();
    DIR* d = opendir(dir.c_str());
    unsigned long n = 0;
    while (struct dirent* e = readdir(d)) n += e->d_name[0] != 0;
    closedir(d);
    floors.push_back(NowSeconds() - t0);
    // Keeps the compiler from dropping the counting loop as unused work.
    benchmark::DoNotOptimize(n);
    t0 = NowSeconds();
    RunCheckPass();
    double s = NowSeconds() - t0;
    passes.push_back(s);
    state.SetIterationTime(s);
  }
  while (cSemDefs > 0) RemoveSemDef(cSemDefs - 1);
  std::filesystem::remove_all(dir);
  // Median needs at least one value.
  if (passes.empty()) return;
  result.quietMeasured = true;
  result.passMs = Median(passes) * 1e3;
  result.readdirMs = Median(floors) * 1e3;
  // passMs is in milliseconds: a median of 0.02 s is stored as 20 and reported here as 20000
  // microseconds.
  state.counters["median_us"] = result.passMs * 1e3;
  state.counters["floor_median_us"] = result.readdirMs * 1e3;
}
BENCHMARK(BM_PatternPass100000Quiet)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

void PrintDropRatios(FILE* out) {
  auto line = [out](const char* label, double x, double target) {
    // The comparison is strict, so a ratio exactly at the target is marked MISSED.
    fprintf(out, "%s: %.2f (target < %.1f)%s\n", label, x, target, x < target ? "" : "  MISSED");
  };
  if (result.burstMeasured) {
    // Files per second of the floor over ours: how much slower we are.
    line("drop burst floor files/s / kelvrind files/s", result.ourSeconds / result.floorSeconds, 1.5);
    fprintf(out, "  %d files: kelvrind %.0f files/s (%.2f s, %lu counted%s), bare C %.0f files/s (%.2f s)\n",
            kBurstFiles, kBurstFiles / result.ourSeconds, result.ourSeconds, result.ourCount,
            result.ourCount == (unsigned long)kBurstFiles ? "" : "  WRONG", kBurstFiles / result.floorSeconds,
            result.floorSeconds);
    fprintf(out, "  programs at once: at most %d on either side (MaxRunning)\n", kCap);
  }
  if (result.quietMeasured) {
    // The number in the label is plain text and must be changed together with kQuietFiles.
    line("pattern pass over 100000 other files/bare readdir ratio", result.passMs / result.readdirMs, 1.5);
    fprintf(out, "  pass %.2f ms, readdir %.2f ms\n", result.passMs, result.readdirMs);
  }
}
