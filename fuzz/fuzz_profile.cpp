// Fuzz target: LoadProfile, SaveProfile, LoadProfile on a kelvrin.ini made from the input.
// The tables stay within their limits, every string field is terminated, and what was
// loaded comes back byte for byte from the profile the save wrote. No window system is
// installed, so the load's message boxes are lines on stderr and return at once.
#include <cstring>
#include <string>
#include <vector>

#include "defs/profile.h"
#include "defs/semdef.h"
#include "fuzz/fuzzdir.h"
#include "sys/globals.h"

namespace {

void CheckTerminated(const SEMDEF* p) {
  FUZZ_CHECK(memchr(p->szSemFile, 0, sizeof p->szSemFile));
  FUZZ_CHECK(memchr(p->szProgram, 0, sizeof p->szProgram));
  FUZZ_CHECK(memchr(p->szWorkDir, 0, sizeof p->szWorkDir));
  FUZZ_CHECK(memchr(p->szParams, 0, sizeof p->szParams));
}

// Checks the tables after a load and returns a copy of the configured records.
std::vector<SEMDEF> CheckTables() {
  FUZZ_CHECK(cSemDefs >= 0 && cSemDefs <= MAX_SEMDEFS);
  std::vector<SEMDEF> defs;
  for (LONG i = 0; i < cSemDefs; ++i) {
    FUZZ_CHECK(apSemDef[i] && apSemDefExp[i]);
    CheckTerminated(apSemDef[i]);
    CheckTerminated(apSemDefExp[i]);
    defs.push_back(*apSemDef[i]);
  }
  return defs;
}

void ClearTables() {
  while (cSemDefs > 0) RemoveSemDef(cSemDefs - 1);
  ulIdleSeconds = 30;
  fFirstRun = FALSE;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  EnterFuzzDirectory();
  ClearTables();
  WriteWholeFile("kelvrin.ini", std::string(reinterpret_cast<const char*>(data), size));

  FUZZ_CHECK(LoadProfile() == 1);
  std::vector<SEMDEF> loaded = CheckTables();
  ULONG idle = ulIdleSeconds;
  FUZZ_CHECK(SaveProfile() == 1);

  ClearTables();
  FUZZ_CHECK(LoadProfile() == 1);
  std::vector<SEMDEF> again = CheckTables();
  FUZZ_CHECK(fFirstRun == FALSE);  // the save wrote the current version
  FUZZ_CHECK(ulIdleSeconds == idle);
  FUZZ_CHECK(again.size() == loaded.size());
  for (size_t i = 0; i < loaded.size(); ++i) FUZZ_CHECK(memcmp(&again[i], &loaded[i], sizeof(SEMDEF)) == 0);
  ClearTables();
  return 0;
}
