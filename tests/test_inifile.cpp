// The profile functions of the layer on real INI files: value encodings, integers, opening
// failures, preserved content of damaged files, and concurrent writers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "platform/pmshl.h"
#include "tempdir.h"

namespace {

// A relative name, resolved in the current directory; some tests also list that directory or
// change its permissions as ".".
const char kIni[] = "test.ini";

// Fixture with shortcuts for one complete save and for one text query. Tests that need several
// changes in one save, or want to see values before the close, use the handles directly.
class IniFile : public TempDirTest {
 protected:
  // Writes one text key through a handle and closes it.
  static void Store(const char* app, const char* key, const char* text) {
    HINI hini = PrfOpenProfile(0, kIni);
    ASSERT_NE(hini, 0u);
    ASSERT_TRUE(PrfWriteProfileString(hini, app, key, text));
    // The change reaches the file at the close, so its result matters as much as that of the
    // write.
    ASSERT_TRUE(PrfCloseProfile(hini));
  }
  static std::string QueryString(HINI hini, const char* app, const char* key) {
    char buf[512];
    // The default text tells a missing key from one stored as empty, which would both read as ""
    // otherwise. Longer values than the buffer holds don't occur in these tests.
    PrfQueryProfileString(hini, app, key, "<missing>", buf, sizeof buf);
    return buf;
  }
};

TEST_F(IniFile, TextValuesRoundTripEveryByte) {
  // The UTF-8 text is split into two literals because a hex escape takes every hex digit that
  // follows, and the "e" would become part of it.
  struct Case {
    const char* text;
    const char* why;
  } cases[] = {
      {"", "empty"},
      {"C:\\sem\\a.sem", "backslashes stay literal"},
      {"a=b=c", "equals signs after the first"},
      {"  leading", "leading blanks"},
      {"trailing\t", "trailing tab"},
      {"line\nbreak\r\n", "line ends"},
      {"\"quoted\"", "starts with a quote"},
      {"hex:0102", "looks like binary"},
      {"\x01\x1f\x7f esc\\x41", "control bytes and an escape-like text"},
      {"Gr\xc3\xb6\xc3\x9f" "e", "UTF-8"},
      {"[Kelvrin]", "looks like a section"},
  };
  int n = 0;
  // Every value is written by a save of its own, so each later save also has to carry the earlier
  // keys along unchanged. The keys are numbered by position, and the loop below must count in the
  // same way.
  for (const Case& c : cases) Store("App", ("K" + std::to_string(n++)).c_str(), c.text);

  std::string file = ReadFile(kIni);
  HINI hini = PrfOpenProfile(0, kIni);
  ASSERT_NE(hini, 0u);
  n = 0;
  for (const Case& c : cases) {
    std::string key = "K" + std::to_string(n++);
    EXPECT_EQ(QueryString(hini, "App", key.c_str()), c.text) << c.why << "\nfile:\n" << file;
    ULONG size = 0;
    EXPECT_TRUE(PrfQueryProfileSize(hini, "App", key.c_str(), &size));
    // The text "a=b=c" therefore has size 6 and an empty text size 1, while empty binary data has
    // size 0.
    EXPECT_EQ(size, strlen(c.text) + 1) << c.why << ": a text is stored with its NUL";
  }
  PrfCloseProfile(hini);
  // Texts that need no encoding stand in the file as they are, in the order they were written,
  // including backslashes and further equals signs.
  EXPECT_NE(file.find("[App]\nK0=\nK1=C:\\sem\\a.sem\nK2=a=b=c\n"), std::string::npos) << file;
}

TEST_F(IniFile, BinaryValuesRoundTripEveryByte) {
  std::string bytes;
  // Since 37 is odd, 256 steps in a row run through every byte value once. The term i / 256 shifts
  // each following run by one, so byte 0 is 0 and byte 256 is 1, and a block copied from the wrong
  // place would differ.
  for (int i = 0; i < 1312; ++i) bytes += static_cast<char>((i * 37 + i / 256) & 0xFF);
  HINI hini = PrfOpenProfile(0, kIni);
  ASSERT_NE(hini, 0u);
  EXPECT_TRUE(PrfWriteProfileData(hini, "App", "Rec", bytes.data(), bytes.size()));
  EXPECT_TRUE(PrfWriteProfileData(hini, "App", "Empty", (PVOID) "", 0));
  EXPECT_TRUE(PrfWriteProfileString(hini, "App", "SemCount", "2"));
  ASSERT_TRUE(PrfCloseProfile(hini));
  EXPECT_NE(ReadFile(kIni).find("\nSemCount=2\n"), std::string::npos) << "numbers stay readable text";

  hini = PrfOpenProfile(0, kIni);
  ASSERT_NE(hini, 0u);
  std::string back(2000, 'x');
  // Goes in as the size of the buffer and comes back as the number of bytes copied.
  ULONG cb = back.size();
  EXPECT_TRUE(PrfQueryProfileData(hini, "App", "Rec", back.data(), &cb));
  ASSERT_EQ(cb, 1312u);
  EXPECT_EQ(back.substr(0, cb), bytes);
  cb = 10;
  EXPECT_TRUE(PrfQueryProfileData(hini, "App", "Rec", back.data(), &cb));
  EXPECT_EQ(cb, 10u) << "never more than the buffer holds";
  // Index 10 still holds 10 * 37 = 370, which is 114 as a byte, from the full read above. A
  // terminating NUL written behind the ten bytes would show here.
  EXPECT_EQ(back[10], bytes[10]) << "the byte behind the buffer was left alone";
  // Preset to a value other than 0, so the size must really have been written.
  cb = 99;
  EXPECT_TRUE(PrfQueryProfileSize(hini, "App", "Empty", &cb));
  EXPECT_EQ(cb, 0u);
  cb = 1312;
  back.assign(2000, 'x');
  EXPECT_FALSE(PrfQueryProfileData(hini, "App", "Missing", back.data(), &cb));
  EXPECT_EQ(back, std::string(2000, 'x')) << "a missing key leaves the buffer untouched";
  PrfCloseProfile(hini);
}

// Reading skips leading blanks, takes a sign and stops at the first character that is no digit:
// "0x10" ends at the x and gives 0. Numbers too large stop at the limits of the type instead of
// wrapping. The default is for a missing key alone; a text without digits gives 0.
TEST_F(IniFile, IntegersReadLikeAtol) {
  struct Case {
    const char* stored;  // nullptr: key missing
    LONG expected;
  } cases[] = {
      {"2", 2},
      {"-7", -7},
      {"  +12 Sekunden", 12},
      {"abc", 0},
      {"", 0},
      {"0x10", 0},
      {"2147483647", INT32_MAX},
      {"99999999999999999999", INT32_MAX},
      {"-99999999999999999999", INT32_MIN},
      {nullptr, 4711},
  };
  HINI hini = PrfOpenProfile(0, kIni);
  ASSERT_NE(hini, 0u);
  for (const Case& c : cases) {
    // A null text deletes the key, so the last case starts from an existing value and must find
    // none. The query runs before the close, which shows that a handle sees its own unsaved
    // changes.
    PrfWriteProfileString(hini, "App", "N", c.stored);
    EXPECT_EQ(PrfQueryProfileInt(hini, "App", "N", 4711), c.expected) << (c.stored ? c.stored : "(missing)");
  }
  PrfCloseProfile(hini);
}

TEST_F(IniFile, MissingFileIsCreatedEmptyAndUnchangedProfileIsNotRewritten) {
  HINI hini = PrfOpenProfile(0, kIni);
  ASSERT_NE(hini, 0u);
  // The default comes back because opening a missing file gives an empty profile, not an error.
  EXPECT_EQ(PrfQueryProfileInt(hini, "App", "Version", -1), -1);
  EXPECT_TRUE(PrfCloseProfile(hini));
  EXPECT_EQ(ReadFile(kIni), "");

  // The blanks around the equals sign are not how the writer puts a key down, so a rewritten line
  // would show in the text as well.
  const std::string odd = "[App]\nN = 5\n";
  WriteFile(kIni, odd);
  struct stat before;
  ASSERT_EQ(stat(kIni, &before), 0);
  hini = PrfOpenProfile(0, kIni);
  EXPECT_EQ(PrfQueryProfileInt(hini, "App", "N", 0), 5);
  EXPECT_TRUE(PrfCloseProfile(hini));
  struct stat after;
  ASSERT_EQ(stat(kIni, &after), 0);
  // A save puts a new file in place of the old one, which changes the inode; the same number means
  // that none took place.
  EXPECT_EQ(after.st_ino, before.st_ino) << "only reading must not replace the file";
  EXPECT_EQ(ReadFile(kIni), odd);
  EXPECT_FALSE(PrfCloseProfile(hini)) << "a closed handle is stale";
  // A query through a closed handle gives the default, even though the key exists in the file.
  EXPECT_EQ(PrfQueryProfileInt(hini, "App", "N", 9), 9);
}

TEST_F(IniFile, ASymlinkedProfileStaysALink) {
  mkdir("real", 0755);
  WriteFile("real/target.ini", "[App]\nKeep=1\n");
  ASSERT_EQ(symlink("real/target.ini", kIni), 0);
  Store("App", "New", "2");
  struct stat st;
  // lstat looks at the link itself; stat would follow it and could not tell a link from a regular
  // file that has replaced it.
  ASSERT_EQ(lstat(kIni, &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(ReadFile("real/target.ini"), "[App]\nKeep=1\nNew=2\n");
}

TEST_F(IniFile, UnopenableProfilesFailAndStayAsTheyWere) {
  struct Case {
    const char* why;
    // A plain function pointer is enough because the lambdas below capture nothing.
    void (*prepare)();
    bool needsNonRoot;
  } cases[] = {
      {"a directory", [] { mkdir(kIni, 0755); }, false},
      {"a symbolic link loop", [] { symlink(kIni, kIni); }, false},
      {"a dangling symbolic link", [] { symlink("nowhere/x.ini", kIni); }, false},
      {"a file without write permission",
       [] {
         WriteFile(kIni, "[App]\nN=1\n");
         chmod(kIni, 0444);
       },
       true},
      {"a directory without write permission",
       [] {
         WriteFile(kIni, "[App]\nN=1\n");
         chmod(".", 0555);
       },
       true},
  };
  for (const Case& c : cases) {
    if (c.needsNonRoot && geteuid() == 0) continue;  // root may write anyway
    // Clears away what the previous case left under the name, be it a directory, a link or a file.
    std::filesystem::remove_all(std::string(kIni));
    c.prepare();
    struct stat before, after;
    // lstat works for a looping or dangling link too, where stat would fail.
    ASSERT_EQ(lstat(kIni, &before), 0) << c.why;
    std::string content = S_ISREG(before.st_mode) ? ReadFile(kIni) : "";
    // The refusal must come at the open, not at the close when changes would already be lost. It
    // covers a directory without write permission as well: a save creates its temporary file
    // beside the profile, so write access to the file alone does not suffice.
    EXPECT_EQ(PrfOpenProfile(0, kIni), 0u) << c.why;
    ASSERT_EQ(lstat(kIni, &after), 0) << c.why;
    EXPECT_EQ(after.st_ino, before.st_ino) << c.why;
    EXPECT_EQ(after.st_mode, before.st_mode) << c.why;
    EXPECT_EQ(after.st_mtime, before.st_mtime) << c.why;
    if (S_ISREG(before.st_mode)) {
      EXPECT_EQ(ReadFile(kIni), content) << c.why;
    }
    // Write permission is given back before anything is deleted, or the next case could not remove
    // its file.
    chmod(".", 0755);
  }
  EXPECT_EQ(PrfOpenProfile(0, ""), 0u);
  EXPECT_EQ(PrfOpenProfile(0, nullptr), 0u);
}

// A damaged, hand-edited file: every line that is not rewritten survives a save unchanged.
TEST_F(IniFile, DamagedFileLoadsWhatItCanAndKeepsTheRest) {
  const char kJunk[] = "\x00\xff\xfe binary\x01";
  // The junk begins with a NUL, so its length is given explicitly; a string built from the pointer
  // alone would be empty. The literal's own terminator is left out.
  std::string junk(kJunk, sizeof kJunk - 1);
  std::string original = std::string("; a comment\r\n") +
                         "stray=before any section\r\n"
                         "[Other]\r\n"
                         "Name=kept\r\n"
                         "[Kelvrin]\r\n"
                         "garbage line without equals\r\n" +
                         junk + "\r\n" +
                         "SemCount = 3 \r\n"
                         "SemCount=9\r\n"
                         "Short=hex:0102zz03\r\n"
                         "Odd=hex:0a0b0\r\n"
                         "Open=\"unterminated \\x4\r\n"
                         "=no key\r\n"
                         "[Kelvrin]\r\n"
                         "Later=second section\r\n"
                         "[Third\r\n"
                         "Last=no final newline";
  WriteFile(kIni, original);
  chmod(kIni, 0640);

  HINI hini = PrfOpenProfile(0, kIni);
  ASSERT_NE(hini, 0u);
  EXPECT_EQ(PrfQueryProfileInt(hini, "Kelvrin", "SemCount", 0), 3) << "the first of duplicate keys counts";
  char bytes[8] = {};
  ULONG cb = sizeof bytes;
  EXPECT_TRUE(PrfQueryProfileData(hini, "Kelvrin", "Short", bytes, &cb));
  // Of "0102zz03" the bytes 01 and 02 are read. Reading ends at the first z, and the 03 behind it
  // is not picked up again.
  EXPECT_EQ(std::string(bytes, cb), "\x01\x02") << "hex up to the first bad digit";
  cb = sizeof bytes;
  EXPECT_TRUE(PrfQueryProfileData(hini, "Kelvrin", "Odd", bytes, &cb));
  // Five digits make two whole bytes; the single digit left over is dropped.
  EXPECT_EQ(std::string(bytes, cb), "\x0a\x0b");
  // The opening quote is removed although no closing one follows, and an escape with one hex digit
  // instead of two stays as literal text.
  EXPECT_EQ(QueryString(hini, "Kelvrin", "Open"), "unterminated \\x4");
  // Both sections of the same name are searched as one.
  EXPECT_EQ(QueryString(hini, "Kelvrin", "Later"), "second section");
  // A key in front of the first header belongs to no section.
  EXPECT_EQ(QueryString(hini, "Kelvrin", "stray"), "<missing>");
  EXPECT_EQ(QueryString(hini, "Kelvrin", "Last"), "no final newline") << "an unclosed header opens nothing";
  EXPECT_EQ(QueryString(hini, "Other", "Name"), "kept");
  PrfWriteProfileString(hini, "Kelvrin", "SemCount", "2");
  PrfWriteProfileString(hini, "Kelvrin", "IDLE", "45");
  PrfWriteProfileString(hini, "Neu", "Key", "x");
  ASSERT_TRUE(PrfCloseProfile(hini));

  // The new SemCount takes the place of the first duplicate and the second one goes, while the
  // damaged lines stay. IDLE is inserted behind the last usable key of the first matching section,
  // in front of the line without a key. The last line gets an end before the new section follows
  // behind a blank line, and added lines use CR LF like the rest of the file.
  std::string expected = std::string("; a comment\r\n") +
                         "stray=before any section\r\n"
                         "[Other]\r\n"
                         "Name=kept\r\n"
                         "[Kelvrin]\r\n"
                         "garbage line without equals\r\n" +
                         junk + "\r\n" +
                         "SemCount=2\r\n"
                         "Short=hex:0102zz03\r\n"
                         "Odd=hex:0a0b0\r\n"
                         "Open=\"unterminated \\x4\r\n"
                         "IDLE=45\r\n"
                         "=no key\r\n"
                         "[Kelvrin]\r\n"
                         "Later=second section\r\n"
                         "[Third\r\n"
                         "Last=no final newline\r\n"
                         "\r\n"
                         "[Neu]\r\n"
                         "Key=x\r\n";
  EXPECT_EQ(ReadFile(kIni), expected);
  struct stat st;
  ASSERT_EQ(stat(kIni, &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u) << "the file keeps its permissions";
  // The iterator leaves out "." and "..", so the profile itself is the one entry.
  auto entries = std::distance(std::filesystem::directory_iterator("."), std::filesystem::directory_iterator());
  EXPECT_EQ(entries, 1) << "no temporary file is left";
}

// Each handle applies only its own changes to the file as it is at close.
TEST_F(IniFile, ConcurrentWritersKeepEachOthersKeys) {
  // Both handles are opened before either writes, so neither has seen the other's keys. The close
  // of b comes second and must still find and keep A=1.
  HINI a = PrfOpenProfile(0, kIni);
  HINI b = PrfOpenProfile(0, kIni);
  ASSERT_NE(a, 0u);
  ASSERT_NE(b, 0u);
  PrfWriteProfileString(a, "App", "A", "1");
  PrfWriteProfileString(b, "App", "B", "2");
  PrfWriteProfileString(b, "App", "Shared", "from b");
  ASSERT_TRUE(PrfCloseProfile(a));
  ASSERT_TRUE(PrfCloseProfile(b));
  EXPECT_EQ(ReadFile(kIni), "[App]\nA=1\nB=2\nShared=from b\n");

  // Several processes saving at the same moment, again and again.
  const int kProcs = 4, kRounds = 25;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcs; ++p) {
    // Each child saves under a key of its own, 25 times, so 100 saves compete for the file. A save
    // built on an outdated copy could drop a key that another process had just written.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      std::string key = "P" + std::to_string(p);
      for (int r = 1; r <= kRounds; ++r) {
        HINI h = PrfOpenProfile(0, kIni);
        std::string value = std::to_string(r);
        // _exit ends the child at once, without running the test framework's clean-up or flushing
        // output buffers copied from the parent.
        if (!h || !PrfWriteProfileString(h, "App", key.c_str(), value.c_str()) || !PrfCloseProfile(h)) _exit(1);
      }
      _exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // The exit status means something only after a normal end, hence the order of the two checks;
    // a child killed by a signal fails at the first.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  HINI h = PrfOpenProfile(0, kIni);
  for (int p = 0; p < kProcs; ++p) {
    // The last round wrote 25, so each key has to end at that number.
    EXPECT_EQ(PrfQueryProfileInt(h, "App", ("P" + std::to_string(p)).c_str(), 0), kRounds) << "process " << p;
  }
  EXPECT_EQ(QueryString(h, "App", "Shared"), "from b");
  PrfCloseProfile(h);
}

TEST_F(IniFile, DeletedKeysLeaveTheFileAndBadNamesAreRefused) {
  WriteFile(kIni, "[App]\nGone=1\nKeep=2\nGone=3\n");
  HINI hini = PrfOpenProfile(0, kIni);
  ASSERT_NE(hini, 0u);
  // Deleting covers every line with that key. If just the first went, the value 3 of the second
  // would come to light.
  EXPECT_TRUE(PrfWriteProfileString(hini, "App", "Gone", nullptr));
  EXPECT_EQ(PrfQueryProfileInt(hini, "App", "Gone", -1), -1);
  // None of these names could be read back as written: "a=b" would be split at its equals sign, a
  // leading blank would be lost, "[x" and ";c" would turn into a header and a comment, and a line
  // end would break the line in two.
  for (const char* key : {"", "a=b", " lead", "[x", ";c", "new\nline"}) {
    EXPECT_FALSE(PrfWriteProfileString(hini, "App", key, "v")) << key;
  }
  // The bracket would end the section header too early.
  EXPECT_FALSE(PrfWriteProfileString(hini, "A]pp", "K", "v"));
  ASSERT_TRUE(PrfCloseProfile(hini));
  EXPECT_EQ(ReadFile(kIni), "[App]\nKeep=2\n");
}

// What the writer does not own comes back byte for byte: line ends of any kind, a CR
// before a CR LF, a last line without an end, and a byte order mark in front.
TEST_F(IniFile, LineEndsAndAByteOrderMarkAreKept) {
  // A new key goes behind the last key of its section, before foreign lines such as "zuletzt". In
  // the last case the file ends in "x" and a CR that belongs to the value. A plain LF added there
  // would make that CR part of the line end, so a full CR LF is added and the value stays intact.
  struct Case {
    const char* why;
    std::string before;
    const char* key;  // written as "2" under [App]
    std::string after;
  } cases[] = {
      {"a CR before the CR LF of a foreign line", "[App]\nA=1\nfremd\r\r\nB=1\r\nzuletzt\r", "C",
       "[App]\nA=1\nfremd\r\r\nB=1\r\nC=2\nzuletzt\r"},
      {"a replaced line keeps its end", "[App]\r\nA=1\r\r\nB=1\n", "A", "[App]\r\nA=2\r\nB=1\n"},
      {"a byte order mark", "\xEF\xBB\xBF[App]\r\nA=1\r\n", "A", "\xEF\xBB\xBF[App]\r\nA=2\r\n"},
      {"only a byte order mark", "\xEF\xBB\xBF", "A", "\xEF\xBB\xBF[App]\nA=2\n"},
      {"a last line ending in a CR gets a line behind it", "[App]\nB=x\r", "C", "[App]\nB=x\r\r\nC=2\n"},
  };
  for (const Case& c : cases) {
    WriteFile(kIni, c.before);
    HINI hini = PrfOpenProfile(0, kIni);
    ASSERT_NE(hini, 0u) << c.why;
    // Two of the cases have no such key. With a CR left at the end of the value, the number still
    // reads as 1, since reading stops at the CR.
    if (c.before.find("A=1") != std::string::npos) {
      EXPECT_EQ(PrfQueryProfileInt(hini, "App", "A", 0), 1) << c.why;
    }
    PrfWriteProfileString(hini, "App", c.key, "2");
    ASSERT_TRUE(PrfCloseProfile(hini)) << c.why;
    EXPECT_EQ(ReadFile(kIni), c.after) << c.why;
    hini = PrfOpenProfile(0, kIni);
    if (c.before.find("B=x\r") != std::string::npos) {
      EXPECT_EQ(QueryString(hini, "App", "B"), "x\r") << c.why << ": the value kept its CR";
    }
    PrfCloseProfile(hini);
  }
}

// Files that saves killed before their rename left behind go at the next save; a save that
// is still writing its file, and anything else beside the profile, stays.
TEST_F(IniFile, ASaveRemovesAbandonedTemporaryFiles) {
  WriteFile(kIni, "[App]\nA=1\n");
  // The pattern is a dot, the profile's name, another dot and exactly six letters or digits. The
  // names to keep each miss it in one way, by length, by character or by another profile's name,
  // except the last, which fits but is locked.
  const char* abandoned[] = {".test.ini.AbC123", ".test.ini.000000"};
  const char* kept[] = {".test.ini.lock", ".test.ini.AbC12", ".test.ini.AbC1234", ".other.ini.AbC123",
                        ".test.ini.Ab-123", ".test.ini.Busy01"};
  for (const char* name : abandoned) WriteFile(name, "[App]\nA=halb");
  for (const char* name : kept) WriteFile(name, "x");
  // flock locks belong to the opened file, not to the process. A second open of the same file by
  // the save meets this lock, so no other process is needed to play the busy writer.
  int busy = open(".test.ini.Busy01", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(busy, 0);
  ASSERT_EQ(flock(busy, LOCK_EX), 0);  // like a save in progress
  Store("App", "A", "2");
  // Closing gives up the lock, so it has to wait until the save is done.
  close(busy);
  for (const char* name : abandoned) EXPECT_NE(access(name, F_OK), 0) << name;
  for (const char* name : kept) EXPECT_EQ(access(name, F_OK), 0) << name;
  EXPECT_EQ(ReadFile(kIni), "[App]\nA=2\n");
}

// A lock that another process keeps does not hold up the save for good: it waits a while,
// then replaces the file all the same, whole.
TEST_F(IniFile, ASaveDoesNotWaitForeverForAnotherProcesssLock) {
  WriteFile(kIni, "[App]\nA=1\n");
  // The child inherits this descriptor, but its save opens the file anew and therefore runs into
  // the lock like any stranger.
  int held = open(kIni, O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    HINI h = PrfOpenProfile(0, kIni);
    // The chain stops at the first step that fails, so exit code 0 means that open, write and
    // close all succeeded.
    _exit(h && PrfWriteProfileString(h, "App", "A", "2") && PrfCloseProfile(h) ? 0 : 1);
  }
  int status = 0;
  bool ended = false;
  struct timespec tick = {0, 10 * 1000 * 1000};
  // Polls in steps of 10 ms up to 30000 ms, about 3000 rounds. A blocking wait would hang the test
  // itself if the save never gave up.
  for (int waited = 0; waited < 30000 && !ended; waited += 10) {
    ended = waitpid(pid, &status, WNOHANG) == pid;
    if (!ended) nanosleep(&tick, nullptr);
  }
  if (!ended) {
    // A child that is still waiting is killed and collected, so it can't write to the directory
    // later on.
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  // The lock is held until the child has ended; released earlier, the save could succeed without
  // ever giving up its wait. The assertion comes afterwards because it leaves the test at once.
  close(held);
  ASSERT_TRUE(ended) << "the save still waits for the lock";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(ReadFile(kIni), "[App]\nA=2\n");
  auto entries = std::distance(std::filesystem::directory_iterator("."), std::filesystem::directory_iterator());
  EXPECT_EQ(entries, 1) << "no temporary file is left";
}

}  // namespace
