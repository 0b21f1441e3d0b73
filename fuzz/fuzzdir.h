// The working directory of a fuzz target: a fresh temporary directory, in memory where the
// system has one (saves sync their files, which costs nothing there), entered at the first
// input and removed when the run ends.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

inline std::string& FuzzDirectory() {
  static std::string dir;
  return dir;
}

inline void EnterFuzzDirectory() {
  if (!FuzzDirectory().empty()) return;
  char shm[] = "/dev/shm/kelvrin-fuzz-XXXXXX";
  char tmp[] = "/tmp/kelvrin-fuzz-XXXXXX";
  const char* dir = mkdtemp(shm);
  if (!dir) dir = mkdtemp(tmp);
  if (!dir || chdir(dir) != 0) {
    perror("kelvrin fuzz: no working directory");
    abort();
  }
  FuzzDirectory() = dir;
  atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(FuzzDirectory(), ec);
  });
}

inline void WriteWholeFile(const char* name, const std::string& content) {
  std::ofstream out(name, std::ios::binary | std::ios::trunc);
  out << content;
}

inline std::string ReadWholeFile(const char* name) {
  std::ifstream in(name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Stops the run with a message naming the check that failed; libFuzzer keeps the input.
#define FUZZ_CHECK(cond)                                                        \
  do {                                                                          \
    if (!(cond)) {                                                              \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      abort();                                                                  \
    }                                                                           \
  } while (0)
