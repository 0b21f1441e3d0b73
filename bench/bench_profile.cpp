// Benchmarks of the profile file: what the start reads (three numbers and 256 records) and
// what the end writes, in a profile that also holds many lines of other programs, and a save
// over a key that stands in the file many times. The time should grow in proportion to the
// size of the file.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/os2.h"

namespace {

const int kRecords = 256;
const int kRecordSize = 1312;

// A profile with 256 records and the given number of foreign lines, half of them unknown
// keys in Kelvrin's own section, half in a section of their own.
std::string MakeProfile(const std::string& dir, long foreignLines) {
  std::string path = dir + "/kelvrin.ini";
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << "[Kelvrin]\nSemCount=256\nIDLE=30\nVersion=149\n";
  std::string record = "hex:" + std::string(2 * kRecordSize, 'a');
  for (int i = 0; i < kRecords; ++i) {
    char key[16];
    snprintf(key, sizeof key, "SEM%03d", i);
    out << key << '=' << record << '\n';
  }
  for (long i = 0; i < foreignLines / 2; ++i) out << "Fremd" << i << "=etwas anderes\n";
  out << "[Andere]\n";
  for (long i = foreignLines / 2; i < foreignLines; ++i) out << "Schluessel" << i << "=Wert " << i << '\n';
  return path;
}

void BM_ProfileLoadAndSave(benchmark::State& state) {
  char tmpl[] = "/tmp/kelvrin-bench-profile-XXXXXX";
  if (!mkdtemp(tmpl)) {
    state.SkipWithError("no temporary directory");
    return;
  }
  std::string dir = tmpl;
  std::string path = MakeProfile(dir, state.range(0));
  char buf[kRecordSize];
  char key[16];
  long idle = 30;
  for (auto _ : state) {
    HINI hini = PrfOpenProfile(0, path.c_str());
    if (!hini) {
      state.SkipWithError("the profile cannot be opened");
      break;
    }
    LONG count = PrfQueryProfileInt(hini, "Kelvrin", "SemCount", 0);
    PrfQueryProfileInt(hini, "Kelvrin", "IDLE", 30);
    PrfQueryProfileInt(hini, "Kelvrin", "Version", -1);
    for (LONG i = 0; i < count; ++i) {
      snprintf(key, sizeof key, "SEM%03d", static_cast<int>(i));
      ULONG cb = sizeof buf;
      PrfQueryProfileData(hini, "Kelvrin", key, buf, &cb);
    }
    PrfCloseProfile(hini);

    // The end of a run: the numbers (the idle time changed, so the file is written) and
    // every record.
    hini = PrfOpenProfile(0, path.c_str());
    PrfWriteProfileString(hini, "Kelvrin", "SemCount", "256");
    PrfWriteProfileString(hini, "Kelvrin", "IDLE", std::to_string(++idle).c_str());
    PrfWriteProfileString(hini, "Kelvrin", "Version", "149");
    for (int i = 0; i < kRecords; ++i) {
      snprintf(key, sizeof key, "SEM%03d", i);
      PrfWriteProfileData(hini, "Kelvrin", key, buf, sizeof buf);
    }
    if (!PrfCloseProfile(hini)) {
      state.SkipWithError("the profile cannot be written");
      break;
    }
  }
  state.SetComplexityN(state.range(0));
  unlink(path.c_str());
  rmdir(dir.c_str());
}
BENCHMARK(BM_ProfileLoadAndSave)
    ->RangeMultiplier(8)
    ->Range(1 << 11, 1 << 20)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

// A key written many times by some other tool: the save keeps its first line and drops the
// rest, in one pass.
void BM_ProfileSaveOverDuplicates(benchmark::State& state) {
  char tmpl[] = "/tmp/kelvrin-bench-profile-XXXXXX";
  if (!mkdtemp(tmpl)) {
    state.SkipWithError("no temporary directory");
    return;
  }
  std::string dir = tmpl;
  std::string path = dir + "/kelvrin.ini";
  std::string content = "[Kelvrin]\n";
  for (long i = 0; i < state.range(0); ++i) content += "IDLE=" + std::to_string(i) + "\n";
  long idle = 0;
  for (auto _ : state) {
    state.PauseTiming();
    {
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out << content;
    }
    state.ResumeTiming();
    HINI hini = PrfOpenProfile(0, path.c_str());
    PrfWriteProfileString(hini, "Kelvrin", "IDLE", std::to_string(++idle).c_str());
    if (!PrfCloseProfile(hini)) {
      state.SkipWithError("the profile cannot be written");
      break;
    }
  }
  state.SetComplexityN(state.range(0));
  unlink(path.c_str());
  rmdir(dir.c_str());
}
BENCHMARK(BM_ProfileSaveOverDuplicates)
    ->RangeMultiplier(4)
    ->Range(1 << 12, 1 << 18)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

}  // namespace
