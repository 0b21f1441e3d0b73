// A running instance at rest over 256 definitions whose files are absent, beside a bare poll
// loop that stat()s the same 256 paths at the same pace: resident memory and CPU per pass of
// each, and which window-system libraries the instance has mapped. The instance is kelvrind
// unless KELVRIN_BENCH_INSTANCE names another program; without it the benchmark is skipped.
//
// The CPU of a pass a second is a few hundred microseconds, and on a small shared machine a
// single pass can cost half as much again when something else ran meanwhile, and one pair of
// processes can sit worse in the caches than the next. So five pairs are started afresh, one
// after the other; in each the CPU of both is sampled every 20 ms for eight seconds and a
// pass's CPU is the median over every one-second window of those samples (each holds one pass
// and whatever else the process did in that second). The pair with the median ratio counts;
// every pair's ratio and that pair's means are printed beside it. The two run half a second
// out of step: the second of two passes over the same paths at the same moment would find the
// kernel's caches warm.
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
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_instance.h"
#include "defs/semdef.h"
#include "platform/os2.h"

namespace {

constexpr int kIdleSeconds = 1;    // the pace of both: one pass, then a second's rest
constexpr int kSettleMs = 2500;    // start-up and first passes, not measured
constexpr int kOutOfStepMs = 500;  // the poll loop starts this much after the instance
constexpr int kMeasureMs = 8000;   // eight passes of each in a round
constexpr int kSampleMs = 20;
constexpr int kRounds = 5;         // pairs started afresh

struct InstanceResult {
  bool measured = false;
  std::string program;
  double rssKb = 0, floorRssKb = 0;
  double cpuNsPerPass = 0, floorCpuNsPerPass = 0;  // medians of the one-second windows
  double meanCpuNsPerPass = 0, meanFloorCpuNsPerPass = 0;
  std::vector<double> roundRatios;  // every round's, in order
  std::string maps;
  std::string memory, floorMemory;  // where the resident memory goes
};
InstanceResult result;

std::string InstanceProgram() {
  const char* env = getenv("KELVRIN_BENCH_INSTANCE");
  return env && *env ? env : KELVRIN_BENCH_INSTANCE;
}

std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The profile of 256 definitions of absent files, each starting a program that exists, and
// the help library beside it, so that the window program asks nothing at start.
bool WriteInstanceDir(const std::string& dir, std::vector<std::string>* paths) {
  std::string ini = dir + "/kelvrin.ini";
  HINI hini = PrfOpenProfile(0, ini.c_str());
  if (!hini) return false;
  PrfWriteProfileString(hini, "Kelvrin", "SemCount", std::to_string(MAX_SEMDEFS).c_str());
  PrfWriteProfileString(hini, "Kelvrin", "IDLE", std::to_string(kIdleSeconds).c_str());
  PrfWriteProfileString(hini, "Kelvrin", "Version", "149");
  for (int i = 0; i < MAX_SEMDEFS; ++i) {
    SEMDEF def;
    memset(&def, 0, sizeof def);
    InitSemDef(&def);
    paths->push_back(dir + "/sem" + std::to_string(i) + ".sem");
    snprintf(def.szSemFile, sizeof def.szSemFile, "%s", paths->back().c_str());
    snprintf(def.szProgram, sizeof def.szProgram, "%s", "/bin/true");
    def.fAutoDelete = TRUE;
    def.fWaitForEnd = FALSE;
    char key[16];
    snprintf(key, sizeof key, "SEM%03d", i);
    PrfWriteProfileData(hini, "Kelvrin", key, &def, sizeof def);
  }
  if (!PrfCloseProfile(hini)) return false;
  std::ofstream(dir + "/KELVRIN.HLP", std::ios::binary) << ReadWhole(KELVRIN_SOURCE_DIR "/res/KELVRIN.HLP");
  return true;
}

pid_t SpawnIn(const std::string& dir, std::vector<std::string> args, const std::string& errFile) {
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = {"QT_QPA_PLATFORM=offscreen", "HOME=" + dir, "PATH=/usr/bin:/bin"};
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// Runs and is no zombie. (A reaper of the layer may take the child's status first.)
bool Alive(pid_t pid) {
  std::string stat = ReadWhole("/proc/" + std::to_string(pid) + "/stat");
  size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z' && stat[paren + 2] != 'X';
}

void Stop(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// CPU time of all the process's threads, in nanoseconds.
long long CpuNs(pid_t pid) {
  std::string taskDir = "/proc/" + std::to_string(pid) + "/task";
  long long sum = 0;
  DIR* d = opendir(taskDir.c_str());
  if (!d) return -1;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    sum += atoll(ReadWhole(taskDir + "/" + e->d_name + "/schedstat").c_str());
  }
  closedir(d);
  return sum;
}

// The median over every window of one second in samples taken at times ts (seconds) of a
// growing count cs: the count's rise in a typical second.
double MedianPerSecond(const std::vector<double>& ts, const std::vector<long long>& cs) {
  std::vector<double> rises;
  size_t j = 0;
  for (size_t i = 0; i < ts.size(); ++i) {
    while (j < ts.size() && ts[j] - ts[i] < 1.0) ++j;
    if (j == ts.size()) break;
    rises.push_back(double(cs[j] - cs[i]) / (ts[j] - ts[i]));
  }
  if (rises.empty()) return 0;
  std::nth_element(rises.begin(), rises.begin() + rises.size() / 2, rises.end());
  return rises[rises.size() / 2];
}

double RssKb(pid_t pid) {
  std::string status = ReadWhole("/proc/" + std::to_string(pid) + "/status");
  size_t at = status.find("VmRSS:");
  return at == std::string::npos ? 0 : atof(status.c_str() + at + 6);
}

// Where the resident memory goes (/proc/PID/smaps_rollup): what is mapped from files (the
// program and its libraries) and what is the process's own (heap, stacks, data).
std::string MemoryParts(pid_t pid) {
  std::istringstream rollup(ReadWhole("/proc/" + std::to_string(pid) + "/smaps_rollup"));
  std::string out, line;
  while (std::getline(rollup, line)) {
    for (const char* key : {"Rss:", "Pss_Anon:", "Pss_File:", "Shared_Clean:", "Private_Clean:", "Private_Dirty:"}) {
      if (line.compare(0, strlen(key), key) != 0) continue;
      out += std::string(out.empty() ? "" : ", ") + std::string(key, strlen(key) - 1) + " " +
             std::to_string(atol(line.c_str() + strlen(key))) + " kB";
    }
  }
  return out.empty() ? "(no smaps_rollup)" : out;
}

// Which libraries of the window system the process has mapped, as ldd would name them.
std::string MappedGuiLibraries(pid_t pid) {
  std::string maps = ReadWhole("/proc/" + std::to_string(pid) + "/maps");
  std::string out;
  for (const char* lib : {"libQt6Core", "libQt6Gui", "libQt6Widgets", "libxcb", "libX11"}) {
    bool mapped = maps.find(std::string("/") + lib) != std::string::npos;
    out += std::string(out.empty() ? "" : ", ") + lib + (mapped ? " yes" : " no");
  }
  return out;
}

// One pair started afresh: the instance, the poll loop half a second later, both measured
// after they settled. The per-pass figures are medians over the one-second windows.
struct Round {
  double cpuNsPerPass = 0, floorCpuNsPerPass = 0, meanCpuNsPerPass = 0, meanFloorCpuNsPerPass = 0, seconds = 0;
  double rssKb = 0, floorRssKb = 0;
  std::string maps, memory, floorMemory;
  double Ratio() const { return cpuNsPerPass / floorCpuNsPerPass; }
};

std::string MeasureRound(const std::string& program, const std::string& dir, const std::vector<std::string>& paths,
                         Round* round) {
  std::string failure;
  pid_t instance = SpawnIn(dir, {program}, dir + "/instance.err");
  std::this_thread::sleep_for(std::chrono::milliseconds(kOutOfStepMs));
  std::vector<std::string> args = {KELVRIN_BENCH_POLLLOOP, std::to_string(kIdleSeconds * 1000)};
  args.insert(args.end(), paths.begin(), paths.end());
  pid_t floor = SpawnIn(dir, args, dir + "/pollloop.err");
  if (instance < 0 || floor < 0) failure = "the programs could not be started";
  if (failure.empty()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(kSettleMs));
    auto t0 = std::chrono::steady_clock::now();
    std::vector<double> ts;
    std::vector<long long> cpus, floorCpus;
    for (auto next = t0; next - t0 <= std::chrono::milliseconds(kMeasureMs);
         next += std::chrono::milliseconds(kSampleMs)) {
      std::this_thread::sleep_until(next);
      long long cpu = CpuNs(instance), floorCpu = CpuNs(floor);
      if (cpu < 0 || floorCpu < 0) break;
      ts.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
      cpus.push_back(cpu);
      floorCpus.push_back(floorCpu);
    }
    if (!Alive(instance) || !Alive(floor) || ts.size() < 2 || floorCpus.back() == floorCpus.front()) {
      failure = "the instance ended: " + ReadWhole(dir + "/instance.err");
    } else {
      // Both rest a second after each pass; a pass itself takes a millisecond or so.
      round->seconds = ts.back() - ts.front();
      round->cpuNsPerPass = MedianPerSecond(ts, cpus) * kIdleSeconds;
      round->floorCpuNsPerPass = MedianPerSecond(ts, floorCpus) * kIdleSeconds;
      round->meanCpuNsPerPass = (cpus.back() - cpus.front()) / (round->seconds / kIdleSeconds);
      round->meanFloorCpuNsPerPass = (floorCpus.back() - floorCpus.front()) / (round->seconds / kIdleSeconds);
      round->rssKb = RssKb(instance);
      round->floorRssKb = RssKb(floor);
      round->maps = MappedGuiLibraries(instance);
      round->memory = MemoryParts(instance);
      round->floorMemory = MemoryParts(floor);
    }
  }
  Stop(instance);
  Stop(floor);
  return failure;
}

void BM_InstanceIdle256(benchmark::State& state) {
  const std::string program = InstanceProgram();
  if (access(program.c_str(), X_OK) != 0) {
    std::string why = "no instance program " + program + " (build kelvrind, or name one in KELVRIN_BENCH_INSTANCE)";
    state.SkipWithError(why.c_str());
    return;
  }
  char tmpl[] = "/tmp/kelvrin-bench-instance-XXXXXX";
  if (!mkdtemp(tmpl)) {
    state.SkipWithError("no temporary directory");
    return;
  }
  const std::string dir = tmpl;
  std::vector<std::string> paths;
  std::string failure;
  if (!WriteInstanceDir(dir, &paths)) failure = "the instance's profile could not be written";
  for (auto _ : state) {
    std::vector<Round> rounds;
    for (int r = 0; r < kRounds && failure.empty(); ++r) {
      Round round;
      failure = MeasureRound(program, dir, paths, &round);
      if (failure.empty()) rounds.push_back(round);
    }
    if (!failure.empty()) break;
    double seconds = 0;
    for (const Round& r : rounds) seconds += r.seconds;
    state.SetIterationTime(seconds);
    std::vector<Round> byRatio = rounds;
    std::sort(byRatio.begin(), byRatio.end(), [](const Round& a, const Round& b) { return a.Ratio() < b.Ratio(); });
    const Round& median = byRatio[byRatio.size() / 2];
    result.measured = true;
    result.program = program;
    result.rssKb = median.rssKb;
    result.floorRssKb = median.floorRssKb;
    result.cpuNsPerPass = median.cpuNsPerPass;
    result.floorCpuNsPerPass = median.floorCpuNsPerPass;
    result.meanCpuNsPerPass = median.meanCpuNsPerPass;
    result.meanFloorCpuNsPerPass = median.meanFloorCpuNsPerPass;
    result.roundRatios.clear();
    for (const Round& r : rounds) result.roundRatios.push_back(r.Ratio());
    result.maps = median.maps;
    result.memory = median.memory;
    result.floorMemory = median.floorMemory;
    state.counters["rss_kB"] = result.rssKb;
    state.counters["floor_rss_kB"] = result.floorRssKb;
    state.counters["cpu_us_per_pass"] = result.cpuNsPerPass / 1e3;
    state.counters["floor_cpu_us_per_pass"] = result.floorCpuNsPerPass / 1e3;
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  if (!failure.empty()) state.SkipWithError(failure.c_str());
}
BENCHMARK(BM_InstanceIdle256)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

void PrintInstanceRatios(FILE* out) {
  if (!result.measured) {
    fprintf(out, "instance at rest: not measured (%s missing or ended)\n", InstanceProgram().c_str());
    return;
  }
  auto line = [out](const char* label, double x, double target) {
    fprintf(out, "%s: %.2f (target <= %.1f)%s\n", label, x, target, x <= target ? "" : "  MISSED");
  };
  const char* name = strrchr(result.program.c_str(), '/');
  name = name ? name + 1 : result.program.c_str();
  line("instance RSS/poll loop RSS ratio", result.rssKb / result.floorRssKb, 2.0);
  fprintf(out, "  %s idle RSS: %.0f kB, bare poll loop: %.0f kB\n", name, result.rssKb, result.floorRssKb);
  fprintf(out, "  %s smaps_rollup: %s\n", name, result.memory.c_str());
  fprintf(out, "  bare poll loop smaps_rollup: %s\n", result.floorMemory.c_str());
  line("instance CPU per pass/poll loop CPU per pass ratio", result.cpuNsPerPass / result.floorCpuNsPerPass, 1.1);
  fprintf(out, "  %s CPU per pass: %.1f us, bare poll loop: %.1f us (256 paths, a pass a second; medians)\n", name,
          result.cpuNsPerPass / 1e3, result.floorCpuNsPerPass / 1e3);
  fprintf(out, "  the median pair of %zu (ratios", result.roundRatios.size());
  for (size_t r = 0; r < result.roundRatios.size(); ++r) fprintf(out, "%s %.2f", r ? "," : "", result.roundRatios[r]);
  fprintf(out, "); its means over %d s: %.1f us and %.1f us, ratio %.2f\n", kMeasureMs / 1000,
          result.meanCpuNsPerPass / 1e3, result.meanFloorCpuNsPerPass / 1e3,
          result.meanCpuNsPerPass / result.meanFloorCpuNsPerPass);
  fprintf(out, "  %s maps (/proc/PID/maps): %s\n", name, result.maps.c_str());
}
