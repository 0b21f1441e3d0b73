// Fuzz target: the classification of program files. The input becomes a program file
// (its first byte picks the name's ending and whether it may be executed); the answer is
// an error or one of the known types, and the same when asked again.
#include <sys/stat.h>

#include <string>

#include "fuzz/fuzzdir.h"
#include "platform/doscalls.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  EnterFuzzDirectory();
  if (size == 0) return 0;
  static const char* names[] = {"prog", "prog.exe", "PROG.COM", "prog.cmd", "prog.bat", "prog.sh"};
  const char* name = names[(data[0] & 0x7F) % 6];
  WriteWholeFile(name, std::string(reinterpret_cast<const char*>(data + 1), size - 1));
  chmod(name, (data[0] & 0x80) ? 0644 : 0755);

  ULONG flags = 0xDEADBEEF, again = 0xDEADBEEF;
  APIRET rc = DosQueryAppType(name, &flags);
  FUZZ_CHECK(DosQueryAppType(name, &again) == rc);
  if (rc == NO_ERROR) {
    FUZZ_CHECK(flags == again);
    const ULONG known = FAPPTYP_EXETYPE | FAPPTYP_BOUND | FAPPTYP_DLL | FAPPTYP_DOS | FAPPTYP_PHYSDRV |
                        FAPPTYP_VIRTDRV | FAPPTYP_PROTDLL | FAPPTYP_WINDOWSREAL | FAPPTYP_WINDOWSPROT | FAPPTYP_32BIT;
    FUZZ_CHECK((flags & ~known) == 0);
  }
  unlink(name);
  return 0;
}
