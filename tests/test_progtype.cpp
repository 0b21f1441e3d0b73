// Classification of program files (batch and command files by name, Linux programs by
// contents), session types from the class and the window choice, their names, and the
// path and date services underneath.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "defs/semdef.h"
#include "platform/doscalls.h"
#include "platform/pmshl.h"

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<unsigned char>;

// A test gets a fresh directory of its own, so a name such as "missing" really is absent and a
// test may overwrite its files freely.
class ProgFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the unique name over the six X in place, so the template has to be a writable
    // string, and dir_ is set only once the directory exists.
    std::string tmpl = (fs::temp_directory_path() / "kelvrin-progtype-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  // Files written with mode 0444 need no chmod first: removing a file takes write permission on
  // its directory, not on the file.
  void TearDown() override { fs::remove_all(dir_); }

  // Returns the full path, so a call can stand directly in a case table. Missing parent
  // directories are created, which lets a name such as "dir.bat/PROG" contain a slash.
  std::string Write(const std::string& name, const Bytes& bytes, mode_t mode) {
    std::string path = (dir_ / name).string();
    fs::create_directories(fs::path(path).parent_path());
    // The stream is a temporary that is closed at the end of this statement, so the contents are
    // on file before the mode changes and before the caller classifies it. Truncation matters
    // where a loop rewrites one name with shorter contents.
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    // chmod sets the exact mode; a mode given at creation would be reduced by the umask.
    chmod(path.c_str(), mode);
    return path;
  }
  std::string Write(const std::string& name, const std::string& text, mode_t mode) {
    return Write(name, Bytes(text.begin(), text.end()), mode);
  }
  std::string Path(const std::string& name) { return (dir_ / name).string(); }

  fs::path dir_;
};

// ---- A small ELF writer ---------------------------------------------------------------

struct ElfSpec {
  // Selects the word width and with it the header sizes and field offsets in MakeElf.
  bool is64;
  bool bigEndian;
  unsigned type;  // 2 executable, 3 shared object (PIE), 1 relocatable
  // Library names in the order of their DT_NEEDED entries; when empty, the dynamic segment still
  // holds the string table entries and the end mark.
  std::vector<std::string> needed;
};

// Stores the low width bytes of v at offset at, growing the buffer with zero bytes if it is too
// short.
void Put(Bytes& b, size_t at, uint64_t v, size_t width, bool bigEndian) {
  if (b.size() < at + width) b.resize(at + width);
  // For v = 0x3E and width 2, big-endian shifts by 8 and then 0 and gives 00 3E; little-endian
  // shifts by 0 and then 8 and gives 3E 00.
  for (size_t i = 0; i < width; ++i) b[at + i] = static_cast<unsigned char>(v >> (8 * (bigEndian ? width - 1 - i : i)));
}

// Header, a load segment over the whole file, the dynamic segment with one DT_NEEDED per
// library, and the string table, in that order.
Bytes MakeElf(const ElfSpec& s) {
  const size_t w = s.is64 ? 8 : 4;
  const size_t ehsize = s.is64 ? 64 : 52, phentsize = s.is64 ? 56 : 32;
  const uint64_t base = 0x400000;
  // The table begins with a zero byte, so offset 0 is the empty name and the first library sits at
  // offset 1.
  std::string strtab(1, '\0');
  std::vector<uint64_t> nameOffsets;
  for (const std::string& n : s.needed) {
    nameOffsets.push_back(strtab.size());
    // The added zero byte ends the name: after "libc.so.6" with its nine characters the next name
    // starts at 1 + 10 = 11.
    strtab += n + '\0';
  }
  // With 64 bits and only "libX11.so.6" needed, dynoff is 64 + 2 * 56 = 176, dynsize 4 * 16 = 64,
  // stroff 240 and total 240 + 13 = 253.
  const size_t dynoff = ehsize + 2 * phentsize;
  // The three extra entries are DT_STRTAB, DT_STRSZ and the closing DT_NULL; an entry is a tag and
  // a value, both w bytes wide.
  const size_t dynsize = (s.needed.size() + 3) * 2 * w;
  const size_t stroff = dynoff + dynsize;
  const size_t total = stroff + strtab.size();

  // Zero filling supplies the fields that are not set below, among them the final DT_NULL entry.
  Bytes b(total, 0);
  auto put = [&](size_t at, uint64_t v, size_t width) { Put(b, at, v, width, s.bigEndian); };
  memcpy(b.data(), "\x7f" "ELF", 4);
  b[4] = s.is64 ? 2 : 1;
  b[5] = s.bigEndian ? 2 : 1;
  b[6] = 1;
  put(16, s.type, 2);
  // The machine is x86-64 or i386 in both byte orders, so a big-endian file names a machine that
  // does not match its order; the tests still expect it to be classified.
  put(18, s.is64 ? 62 : 3, 2);
  put(20, 1, 4);
  // The offsets differ by class because the entry address before this field is 4 or 8 bytes wide:
  // 24 + 4 = 28 or 24 + 8 = 32.
  put(s.is64 ? 32 : 28, ehsize, w);              // e_phoff
  put(s.is64 ? 52 : 40, ehsize, 2);              // e_ehsize
  put(s.is64 ? 54 : 42, phentsize, 2);
  put(s.is64 ? 56 : 44, 2, 2);                   // e_phnum
  // The 64-bit layout has the segment flags right after the type, so the file offset starts at 8;
  // the 32-bit layout has them behind the sizes, so it starts at 4. The flags stay zero in both.
  auto phdr = [&](size_t at, uint32_t type, uint64_t off, uint64_t size) {
    put(at, type, 4);
    if (s.is64) {
      put(at + 8, off, 8);
      put(at + 16, base + off, 8);
      put(at + 24, base + off, 8);
      put(at + 32, size, 8);
      put(at + 40, size, 8);
    } else {
      put(at + 4, off, 4);
      put(at + 8, base + off, 4);
      put(at + 12, base + off, 4);
      put(at + 16, size, 4);
      put(at + 20, size, 4);
    }
  };
  // Mapping the whole file at base lets a reader turn the address in DT_STRTAB back into a file
  // offset.
  phdr(ehsize, 1, 0, total);
  phdr(ehsize + phentsize, 2, dynoff, dynsize);
  size_t at = dynoff;
  for (uint64_t off : nameOffsets) {
    put(at, 1, w), put(at + w, off, w);
    at += 2 * w;
  }
  // This entry holds an address, not a file offset: in the 253-byte example it is 0x4000F0, which
  // the load segment maps back to offset 240.
  put(at, 5, w), put(at + w, base + stroff, w);  // DT_STRTAB
  at += 2 * w;
  put(at, 10, w), put(at + w, strtab.size(), w);  // DT_STRSZ; DT_NULL follows
  memcpy(b.data() + stroff, strtab.data(), strtab.size());
  return b;
}

// Builds a 128-byte MZ file. The word at 0x3C points to the newer header, here at 0x40 with just
// its two signature letters; without a signature it points far beyond the end.
Bytes MakeMz(const char* newSignature) {
  Bytes b(0x80, 0);
  b[0] = 'M', b[1] = 'Z';
  if (newSignature) {
    Put(b, 0x3C, 0x40, 4, false);
    memcpy(b.data() + 0x40, newSignature, 2);
  } else {
    Put(b, 0x3C, 0x7FFFFFF0, 4, false);  // points nowhere, as in many DOS programs
  }
  return b;
}

std::string SelfExe() {
  char buf[PATH_MAX];
  // readlink adds no terminating zero, so the string is built from the returned length; a failure
  // gives an empty path.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, n) : std::string();
}

// Preset in the flags variable before a call; finding it again shows that the call stored nothing
// there.
const APIRET kUntouched = 0xDEAD;

// ---- DosQueryAppType --------------------------------------------------------------------

TEST_F(ProgFiles, LinuxProgramFiles) {
  mkdir(Path("adir").c_str(), 0755);
  mkfifo(Path("fifo").c_str(), 0755);
  fs::copy_file("/bin/true", Path("true"));
  chmod(Path("true").c_str(), 0755);
  fs::copy_file("/bin/true", Path("true-nox"));
  // Without an execute bit for anyone, not even root may run this copy.
  chmod(Path("true-nox").c_str(), 0644);

  // The Write calls in the table run while it is initialised, so the files exist before the first
  // query. DOS programs are expected to pass with mode 0644, while the "NE" file with that mode is
  // refused for access and not for its format. "tiny.exe" ends long before offset 0x3C and still
  // counts as DOS.
  struct Case {
    std::string path;
    APIRET rc;
    ULONG flags;
  } cases[] = {
      {Path("missing"), ERROR_FILE_NOT_FOUND, kUntouched},
      {Path("missing/sub"), ERROR_FILE_NOT_FOUND, kUntouched},
      {Path("adir"), ERROR_ACCESS_DENIED, kUntouched},
      {Path("fifo"), ERROR_ACCESS_DENIED, kUntouched},  // and never blocks
      {Path("true"), NO_ERROR, FAPPTYP_WINDOWCOMPAT},
      {Path("true-nox"), ERROR_ACCESS_DENIED, kUntouched},
      {SelfExe(), NO_ERROR, FAPPTYP_WINDOWAPI},  // links Qt's GUI library
      {Write("job.sh", "#!/bin/sh\necho\n", 0755), NO_ERROR, FAPPTYP_WINDOWCOMPAT},
      {Write("job-nox.sh", "#!/bin/sh\necho\n", 0644), ERROR_ACCESS_DENIED, kUntouched},
      {Write("text", "echo hallo\n", 0755), ERROR_BAD_EXE_FORMAT, kUntouched},
      {Write("empty", "", 0755), ERROR_BAD_EXE_FORMAT, kUntouched},
      {Write("DOSPROG.EXE", MakeMz(nullptr), 0644), NO_ERROR, FAPPTYP_DOS},
      {Write("tiny.exe", "MZ", 0644), NO_ERROR, FAPPTYP_DOS},
      {Write("WIN.EXE", MakeMz("PE"), 0755), ERROR_BAD_EXE_FORMAT, kUntouched},
      {Write("OS2.EXE", MakeMz("LX"), 0755), ERROR_BAD_EXE_FORMAT, kUntouched},
      {Write("WIN16.EXE", MakeMz("NE"), 0644), ERROR_ACCESS_DENIED, kUntouched},
      {Write("EDIT.COM", "\xB4\x09\xCD\x21", 0644), NO_ERROR, FAPPTYP_DOS},
      {Write("obj.o", MakeElf({true, false, 1, {}}), 0755), ERROR_BAD_EXE_FORMAT, kUntouched},
  };
  for (const Case& c : cases) {
    ULONG flags = kUntouched;
    EXPECT_EQ(DosQueryAppType(c.path.c_str(), &flags), c.rc) << c.path;
    EXPECT_EQ(flags, c.flags) << c.path;
  }
}

TEST_F(ProgFiles, ElfDynamicSectionInEveryLayout) {
  // Ten lists in four layouts give 40 files. In the third list the window library stands between
  // two others, so the search may stop neither at the first nor look only at the last entry. The
  // last list shows that Qt's core and gdk_pixbuf alone do not make a window program.
  struct Case {
    std::vector<std::string> needed;
    ULONG flags;
  } cases[] = {
      {{"libc.so.6"}, FAPPTYP_WINDOWCOMPAT},
      {{}, FAPPTYP_WINDOWCOMPAT},
      {{"libm.so.6", "libX11.so.6", "libc.so.6"}, FAPPTYP_WINDOWAPI},
      {{"libxcb.so.1"}, FAPPTYP_WINDOWAPI},
      {{"libwayland-client.so.0"}, FAPPTYP_WINDOWAPI},
      {{"libQt5Gui.so.5"}, FAPPTYP_WINDOWAPI},
      {{"libQt6Widgets.so.6"}, FAPPTYP_WINDOWAPI},
      {{"libgtk-3.so.0"}, FAPPTYP_WINDOWAPI},
      {{"libSDL2-2.0.so.0"}, FAPPTYP_WINDOWAPI},
      {{"libQt6Core.so.6", "libgdk_pixbuf-2.0.so.0"}, FAPPTYP_WINDOWCOMPAT},
  };
  for (bool is64 : {true, false}) {
    for (bool bigEndian : {false, true}) {
      for (const Case& c : cases) {
        std::string path = Write("prog", MakeElf({is64, bigEndian, 3, c.needed}), 0755);
        ULONG flags = 0;
        EXPECT_EQ(DosQueryAppType(path.c_str(), &flags), (APIRET)NO_ERROR);
        EXPECT_EQ(flags, c.flags) << (is64 ? "64" : "32") << (bigEndian ? " BE " : " LE ")
                                  << (c.needed.empty() ? "" : c.needed.back());
      }
    }
  }
}

// A truncated or corrupt program file is classified somehow, never read out of bounds.
TEST_F(ProgFiles, TruncatedOrHostileElfIsHandled) {
  for (bool is64 : {true, false}) {
    // The needed library makes the intact file a window program, so that class on a damaged copy
    // reveals how far the name was read.
    const Bytes good = MakeElf({is64, false, 2, {"libX11.so.6"}});
    // Accepts either a Linux class with NO_ERROR or a format error that leaves the flags alone;
    // returns the flags so that the cut loop can demand more.
    auto check = [&](const Bytes& bytes, const std::string& what) {
      std::string path = Write("hostile", bytes, 0755);
      ULONG flags = kUntouched;
      APIRET rc = DosQueryAppType(path.c_str(), &flags);
      EXPECT_TRUE((rc == NO_ERROR && (flags == FAPPTYP_WINDOWCOMPAT || flags == FAPPTYP_WINDOWAPI)) ||
                  (rc == ERROR_BAD_EXE_FORMAT && flags == kUntouched))
          << what << ": rc " << rc << " flags " << flags;
      return flags;
    };
    // The last byte of the file is the zero that ends the library name, so even the longest cut,
    // 252 of 253 bytes in the 64-bit file, leaves the name unterminated and must not count as a
    // match.
    for (size_t len = 0; len < good.size(); ++len) {
      ULONG flags = check(Bytes(good.begin(), good.begin() + len), "cut at " + std::to_string(len));
      EXPECT_NE(flags, (ULONG)FAPPTYP_WINDOWAPI) << "name read beyond the end, cut at " << len;
    }
    // Every field at its largest value, which overflows any unchecked offset + size.
    for (size_t at = 16; at + 4 <= good.size(); at += 4) {
      Bytes bad = good;
      // Starting at 16 keeps the identification bytes intact, so the damage reaches the code
      // behind the signature check.
      Put(bad, at, 0xFFFFFFFFu, 4, false);
      check(bad, "0xFFFFFFFF at " + std::to_string(at));
    }
    for (size_t at = 16; is64 && at + 8 <= good.size(); at += 8) {
      Bytes bad = good;
      // Still positive as a signed 64-bit number, but adding 16 or more exceeds the signed
      // maximum; this catches sums that a value of all one bits, being -1 when signed, would not.
      Put(bad, at, 0x7FFFFFFFFFFFFFF0ull, 8, false);
      check(bad, "huge value at " + std::to_string(at));
    }
  }
}

// ---- QueryProgramAppType ----------------------------------------------------------------

TEST_F(ProgFiles, BatchAndCommandFilesByName) {
  mkdir(Path("dir.cmd").c_str(), 0755);
  mkdir(Path("dir.bat").c_str(), 0755);
  // Result and flags are compared separately because a missing batch file yields FALSE and yet its
  // class. A backslash is an ordinary character in a Linux file name, so "X.BAT\PROG" is one file
  // whose program name is nevertheless PROG, without an extension.
  struct Case {
    std::string path;
    BOOL result;
    ULONG flags;
    const char* why;
  } cases[] = {
      {Write("JOB.BAT", "@echo off\r\n", 0444), TRUE, FAPPTYP_DOS, "upper case, read-only"},
      {Path("missing.bat"), FALSE, FAPPTYP_DOS, "flags are stored before the existence test"},
      {Write("job.Cmd", "echo\n", 0644), TRUE, FAPPTYP_WINDOWCOMPAT, "command file"},
      {Path("dir.cmd"), TRUE, FAPPTYP_WINDOWCOMPAT, "a directory passes the existence test"},
      {Path("missing.cmd"), FALSE, FAPPTYP_WINDOWCOMPAT, "missing command file"},
      {Write("job.bat.old", "x", 0644), FALSE, kUntouched, "not the last extension"},
      {Write("job.batch", "#!/bin/sh\n", 0755), TRUE, FAPPTYP_WINDOWCOMPAT, "longer extension"},
      {Write("dir.bat/PROG", "#!/bin/sh\n", 0755), TRUE, FAPPTYP_WINDOWCOMPAT, "a '.' in a directory"},
      {Write("X.BAT\\PROG", "#!/bin/sh\n", 0755), TRUE, FAPPTYP_WINDOWCOMPAT, "backslash separates too"},
      {Write("sub\\job.bat", "", 0644), TRUE, FAPPTYP_DOS, "name behind the backslash"},
      {Write("EDIT.COM", "\xCD\x20", 0644), TRUE, FAPPTYP_DOS, "classified by contents"},
  };
  for (const Case& c : cases) {
    ULONG flags = kUntouched;
    EXPECT_EQ(QueryProgramAppType(c.path.c_str(), &flags), c.result) << c.why;
    EXPECT_EQ(flags, c.flags) << c.why;
  }
}

// ---- ResolveProgType and the names -----------------------------------------------------

TEST(ProgType, ResolvedFromFlagsAndWindowChoice) {
  // Modes 0 and 1 ask for a window and 2 for the full screen; other values give PROG_DEFAULT where
  // the choice counts. Some classes overrule the choice and rewrite the mode: window programs set
  // 1, full-screen ones 2, and an unknown class 0.
  struct Case {
    ULONG flags, modeBefore, progType, modeAfter;
  } cases[] = {
      {FAPPTYP_DOS, 0, PROG_WINDOWEDVDM, 0},
      {FAPPTYP_DOS, 1, PROG_WINDOWEDVDM, 1},
      {FAPPTYP_DOS, 2, PROG_VDM, 2},
      {FAPPTYP_DOS, 3, PROG_DEFAULT, 3},
      {0, 2, PROG_DEFAULT, 0},  // kept after a failed classification
      {FAPPTYP_32BIT, 1, PROG_DEFAULT, 0},
      {FAPPTYP_NOTWINDOWCOMPAT, 0, PROG_FULLSCREEN, 2},
      {FAPPTYP_NOTWINDOWCOMPAT | FAPPTYP_DOS, 1, PROG_FULLSCREEN, 2},
      {FAPPTYP_WINDOWCOMPAT, 0, PROG_WINDOWABLEVIO, 0},
      {FAPPTYP_WINDOWCOMPAT, 1, PROG_WINDOWABLEVIO, 1},
      {FAPPTYP_WINDOWCOMPAT, 2, PROG_FULLSCREEN, 2},
      {FAPPTYP_WINDOWCOMPAT, 7, PROG_DEFAULT, 7},
      {FAPPTYP_WINDOWAPI, 2, PROG_PM, 1},
      {FAPPTYP_WINDOWAPI | FAPPTYP_32BIT, 0, PROG_PM, 1},
  };
  for (const Case& c : cases) {
    SEMDEF rec;
    InitSemDef(&rec);
    rec.ulWindowMode = c.modeBefore;
    // None of the cases expects 99, so a type that was never assigned fails the comparison, also
    // where PROG_DEFAULT is expected.
    rec.progType = 99;
    ResolveProgType(&rec, c.flags);
    SCOPED_TRACE(testing::Message() << "flags " << c.flags << " mode " << c.modeBefore);
    EXPECT_EQ(rec.flAppType, c.flags);
    EXPECT_EQ(rec.progType, c.progType);
    EXPECT_EQ(rec.ulWindowMode, c.modeAfter);
  }
}

TEST(ProgType, Names) {
  const char* names[] = {"???", "OS/2-Vollbild", "OS/2-Fenster", "OS/2-PM", "DOS-Vollbild",
                         "???", "???", "DOS-Fenster", "???"};
  for (ULONG t = 0; t < sizeof names / sizeof names[0]; ++t) EXPECT_STREQ(ProgTypeName(t), names[t]) << t;
  EXPECT_STREQ(ProgTypeName(0xFFFFFFFF), "???");
}

// ---- Path information and the date ----------------------------------------------------

TEST_F(ProgFiles, PathInfo) {
  std::string file = Write("data.txt", std::string(1234, 'a'), 0444);
  struct tm when = {};
  when.tm_year = 2021 - 1900, when.tm_mon = 2, when.tm_mday = 14;
  // With -1 mktime itself works out whether summer time applies on that day.
  when.tm_hour = 15, when.tm_min = 9, when.tm_sec = 27, when.tm_isdst = -1;
  struct utimbuf times = {mktime(&when), mktime(&when)};
  ASSERT_EQ(utime(file.c_str(), &times), 0);

  FILESTATUS3 st;
  // Filled with ones so that a field the call leaves unset does not pass as zero.
  memset(&st, 0xFF, sizeof st);
  ASSERT_EQ(DosQueryPathInfo(file.c_str(), FIL_STANDARD, &st, sizeof st), (APIRET)NO_ERROR);
  EXPECT_EQ(st.cbFile, 1234u);
  EXPECT_EQ(st.attrFile, (ULONG)FILE_READONLY);
  // Day in bits 0 to 4, month from bit 5, years since 1980 from bit 9: 14 + 96 + 20992 = 21102.
  EXPECT_EQ(st.fdateLastWrite.value, 14 | 3 << 5 | (2021 - 1980) << 9);
  // Seconds are stored in steps of two, so 27 becomes 13 and would read back as 26.
  EXPECT_EQ(st.ftimeLastWrite.value, 27 / 2 | 9 << 5 | 15 << 11);

  ASSERT_EQ(DosQueryPathInfo(dir_.c_str(), FIL_STANDARD, &st, sizeof st), (APIRET)NO_ERROR);
  EXPECT_TRUE(st.attrFile & FILE_DIRECTORY);

  EXPECT_EQ(DosQueryPathInfo(Path("missing").c_str(), FIL_STANDARD, &st, sizeof st), (APIRET)ERROR_FILE_NOT_FOUND);
  EXPECT_NE(DosQueryPathInfo(file.c_str(), 2, &st, sizeof st), (APIRET)NO_ERROR);
  // A buffer one byte too short has to be refused; which error comes back is left open.
  EXPECT_NE(DosQueryPathInfo(file.c_str(), FIL_STANDARD, &st, sizeof st - 1), (APIRET)NO_ERROR);
}

TEST(DateTime, IsTheLocalTime) {
  // The two clock readings enclose the call, so the test holds even when the second changes in
  // between.
  time_t before = time(nullptr);
  DATETIME dt;
  ASSERT_EQ(DosGetDateTime(&dt), (APIRET)NO_ERROR);
  time_t after = time(nullptr);
  struct tm local = {};
  local.tm_year = dt.year - 1900, local.tm_mon = dt.month - 1, local.tm_mday = dt.day;
  local.tm_hour = dt.hours, local.tm_min = dt.minutes, local.tm_sec = dt.seconds, local.tm_isdst = -1;
  // mktime also fills in the weekday and the UTC offset, which the last two comparisons use.
  time_t t = mktime(&local);
  EXPECT_GE(t, before);
  EXPECT_LE(t, after);
  EXPECT_LT(dt.hundredths, 100);
  EXPECT_EQ(dt.weekday, local.tm_wday);
  // tm_gmtoff counts seconds east of UTC, timezone minutes west of it: 3600 becomes -60.
  EXPECT_EQ(dt.timezone, -local.tm_gmtoff / 60);
}

}  // namespace
