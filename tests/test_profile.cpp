// LoadProfile and SaveProfile on real kelvrin.ini files: version rules, warnings, record
// layout round trips, keys left in the file, and profiles that are damaged or unopenable.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "defs/profile.h"
#include "defs/semdef.h"
#include "platform/os2.h"
#include "platform/pmtest.h"
#include "sys/globals.h"
#include "tempdir.h"

namespace {

// Writes profile files into a temporary directory, loads them and compares what arrives in the
// global definition table, the idle time, the first-run flag and the recorded message boxes.
// Records are built in memory and turned into hex lines, so a test knows the bytes it expects back
// after a save. Because the table and the settings are global, a test that loads twice first
// removes the definitions from the end and often resets the idle time. Taking the message boxes
// also empties their list, so a later take sees only newer ones.
const char kMissingProgram[] = "/nonexistent/kelvrin-prog";

// A record with something distinctive in every field, including the bytes behind the
// string terminators, byte 3 of the time and the reserved block.
SEMDEF MakeDef(int n, const char* program) {
  // The whole record, padding included, is filled before the fields are set. snprintf then writes
  // only text and terminator, so the filler stays behind each string, and whole records can be
  // compared with memcmp.
  SEMDEF d;
  memset(&d, 0xA0 + n, sizeof d);
  snprintf(d.szSemFile, sizeof d.szSemFile, "sem%d.sem", n);
  snprintf(d.szProgram, sizeof d.szProgram, "%s", program);
  snprintf(d.szWorkDir, sizeof d.szWorkDir, "/tmp/w%d", n);
  snprintf(d.szParams, sizeof d.szParams, "-n %d \"a b\"", n);
  d.cActivations = 1000u * n + 7;
  // The cast wraps for high numbers: record 299 gives 309, stored as 53. The load tests with 300
  // records do not look at this field.
  d.timeLast = CTIME{static_cast<UCHAR>(10 + n), 20, 30, 0x7E};
  d.fAutoDelete = n & 1;
  d.fWaitForEnd = 1;
  d.ulWindowMode = n % 3;
  // Left at 0 although the load fills in the type it finds for the program, so the round trip can
  // tell a refreshed value from a stored one.
  d.flAppType = 0;
  d.progType = PROG_WINDOWABLEVIO;
  d.fMinimized = 0;
  for (size_t i = 0; i < sizeof d.abReserved; ++i) d.abReserved[i] = static_cast<BYTE>(i * 7 + n);
  return d;
}

std::string Hex(const void* p, size_t cb) {
  std::string out = "hex:";
  char two[3];
  for (size_t i = 0; i < cb; ++i) {
    // The cast to unsigned char keeps a byte such as 0xA0 from being sign-extended. As a negative
    // int it would print as ffffffa0 and be cut to "ff" in the three-byte buffer.
    snprintf(two, sizeof two, "%02x", static_cast<const unsigned char*>(p)[i]);
    out += two;
  }
  return out;
}

// One "SEM%03d" line holding the whole record.
std::string RecordLine(int n, const char* program) {
  SEMDEF d = MakeDef(n, program);
  char key[16];
  snprintf(key, sizeof key, "SEM%03d", n);
  return std::string(key) + "=" + Hex(&d, sizeof d) + "\n";
}

std::string ObsoleteText() {
  return "Die Konfigurationsdatei kelvrin.ini ist veraltet und kann nicht ausgelesen werden. "
         "Bitte konfigurieren Sie die Semaphores erneut.";
}

// The number is the one shown to the user and counts from 1, while the record keys count from 0: a
// missing program in SEM002 is reported as Semaphore #3.
std::string MissingProgramText(int number, const std::string& program) {
  return "Semaphore #" + std::to_string(number) + ":\nProgrammdatei \"" + program +
         "\" wurde nicht gefunden, oder ist nicht ausführbar.";
}

// Gives each test an empty definition table, idle time 30, no first run and an empty list of
// message boxes. The queue needs the anchor block from WinInitialize, so teardown destroys the
// queue first and the anchor block after it.
class Profile : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    hab = WinInitialize(0);
    hmq_ = WinCreateMsgQueue(hab, 0);
    PmTestAnswerMessageBoxes({"OK"});  // the obsolete notice has only "Abbruch", its escape
    // Throws away boxes that an earlier test left untaken, so that counts of shown boxes start at
    // zero.
    PmTestTakeMessageBoxes();
    cSemDefs = 0;
    ulIdleSeconds = 30;
    fFirstRun = FALSE;
  }
  void TearDown() override {
    while (cSemDefs > 0) RemoveSemDef(cSemDefs - 1);
    PmTestAnswerMessageBoxes({});
    WinDestroyMsgQueue(hmq_);
    WinTerminate(hab);
    TempDirTest::TearDown();
  }
  HMQ hmq_ = 0;
};

struct Box {
  std::string caption;
  std::string text;
  ULONG style;
};

TEST_F(Profile, LoadFollowsTheVersionAndCountRules) {
  // A real executable, so records naming it load without a missing-program warning and the
  // expected boxes of a row stay limited to what the row is about.
  const std::string helper = KELVRIN_TEST_HELPER;
  const std::string rec0 = RecordLine(0, helper.c_str());
  std::string many;
  for (int n = 0; n < 300; ++n) many += RecordLine(n, helper.c_str());
  // A row gives the file text and the state expected after one load. In the row with three
  // definitions SEM001 is absent, so #2 is reported with an empty name, #3 with the missing path,
  // and the damage notice counts 2 stored records against a SemCount of 3.
  struct Case {
    const char* why;
    bool noFile;
    std::string ini;
    LONG count;
    BOOL firstRun;
    ULONG idle;
    std::vector<Box> boxes;
  } cases[] = {
      {"no file: first run", true, "", 0, TRUE, 30, {}},
      {"obsolete 143: notice, no definitions, IDLE kept",
       false,
       "[Kelvrin]\nSemCount=1\nIDLE=45\nVersion=143\n" + rec0,
       0,
       FALSE,
       45,
       {{"Kelvrin", ObsoleteText(), 0x4046}}},
      {"obsolete 1", false, "[Kelvrin]\nSemCount=1\nVersion=1\n" + rec0, 0, FALSE, 30, {{"Kelvrin", ObsoleteText(), 0x4046}}},
      {"144 is current", false, "[Kelvrin]\nSemCount=1\nIDLE=5\nVersion=144\n" + rec0, 1, FALSE, 5, {}},
      {"version 0 is a first run despite records", false, "[Kelvrin]\nSemCount=1\nVersion=0\n" + rec0, 0, TRUE, 30, {}},
      {"no version is a first run despite records", false, "[Kelvrin]\nSemCount=1\n" + rec0, 0, TRUE, 30, {}},
      {"warnings count from 1; a missing record has no program",
       false,
       "[Kelvrin]\nSemCount=3\nVersion=149\n" + rec0 + RecordLine(2, kMissingProgram),
       3,
       FALSE,
       30,
       {{"Warnung", MissingProgramText(2, ""), 0x4040},
        {"Warnung", MissingProgramText(3, kMissingProgram), 0x4040},
        {"Warnung",
         "Die Konfigurationsdatei kelvrin.ini ist beschädigt:\nSemCount nennt 3 Semaphores, gespeichert sind nur 2.\n"
         "Geladen wurde, was lesbar war, sonst gelten Standardwerte. Vor dem ersten Speichern wird die Datei, wie "
         "sie war, als kelvrin.ini.bak aufbewahrt.",
         0x4040}}},
      {"negative count loads nothing", false, "[Kelvrin]\nSemCount=-4\nVersion=149\n" + rec0, 0, FALSE, 30, {}},
      {"count above the table loads its first 256", false, "[Kelvrin]\nSemCount=300\nVersion=149\n" + many, 256, FALSE,
       30, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // The file of the previous row must go, or the row without a file would load that one.
    std::remove("kelvrin.ini");
    if (!c.noFile) WriteFile("kelvrin.ini", c.ini);
    // Both globals are set to known values again: a TRUE afterwards can only come from this load,
    // and rows without an IDLE key expect the 30 to be there still.
    fFirstRun = FALSE;
    ulIdleSeconds = 30;

    // The result is 1 in every row, even for an obsolete version or a missing file. It tells
    // whether the profile could be dealt with, not whether definitions were loaded.
    EXPECT_EQ(LoadProfile(), 1);
    EXPECT_EQ(cSemDefs, c.count);
    EXPECT_EQ(fFirstRun, c.firstRun);
    EXPECT_EQ(ulIdleSeconds.load(), c.idle);
    std::vector<PmTestMessageBox> shown = PmTestTakeMessageBoxes();
    // Has to stop the test on a mismatch, because the loop below indexes the expected boxes by the
    // number shown.
    ASSERT_EQ(shown.size(), c.boxes.size());
    for (size_t i = 0; i < shown.size(); ++i) {
      EXPECT_EQ(shown[i].caption, c.boxes[i].caption);
      EXPECT_EQ(shown[i].text, c.boxes[i].text);
      EXPECT_EQ(shown[i].style, c.boxes[i].style);
      EXPECT_EQ(shown[i].owner, HWND_DESKTOP);
    }
    while (cSemDefs > 0) RemoveSemDef(cSemDefs - 1);
  }
}

TEST_F(Profile, FirstRunSavesCountIdleAndVersion) {
  ASSERT_EQ(LoadProfile(), 1);
  ASSERT_EQ(SaveProfile(), 1);
  EXPECT_EQ(ReadFile("kelvrin.ini"), "[Kelvrin]\nSemCount=0\nIDLE=30\nVersion=149\n");
}

TEST_F(Profile, ThreeDefinitionsRoundTripByteForByte) {
  setenv("KELVRIN_PROFILE_TEST", "expanded", 1);
  SEMDEF defs[3];
  for (int n = 0; n < 3; ++n) {
    defs[n] = MakeDef(n, KELVRIN_TEST_HELPER);
    // The slot must exist before a record is copied into it. cSemDefs is raised only after all
    // three are in place.
    ASSERT_TRUE(AllocSemDefPair(n));
    *apSemDef[n] = defs[n];
  }
  strcpy(defs[1].szSemFile, "%KELVRIN_PROFILE_TEST%/s.sem");  // keeps the bytes behind it
  *apSemDef[1] = defs[1];
  cSemDefs = 3;
  ulIdleSeconds = 125;
  ASSERT_EQ(SaveProfile(), 1);
  std::string file = ReadFile("kelvrin.ini");
  // rfind with position 0 can match only at the start, so this is a prefix test that also fixes
  // the order of the keys.
  EXPECT_EQ(file.rfind("[Kelvrin]\nSemCount=3\nIDLE=125\nVersion=149\nSEM000=hex:", 0), 0u) << file.substr(0, 80);

  while (cSemDefs > 0) RemoveSemDef(cSemDefs - 1);
  // Moves the value away from 125, so the 125 checked below must come from the file.
  ulIdleSeconds = 30;
  ASSERT_EQ(LoadProfile(), 1);
  EXPECT_TRUE(PmTestTakeMessageBoxes().empty());
  ASSERT_EQ(cSemDefs, 3);
  EXPECT_EQ(ulIdleSeconds.load(), 125u);
  for (int n = 0; n < 3; ++n) {
    ULONG flags = 0;
    ASSERT_TRUE(QueryProgramAppType(KELVRIN_TEST_HELPER, &flags));
    EXPECT_EQ(apSemDef[n]->flAppType, flags) << "refreshed at load";
    // flAppType is the one field allowed to differ from what was saved. The other bytes must
    // match, filler behind the strings included.
    SEMDEF expected = defs[n];
    expected.flAppType = flags;
    EXPECT_EQ(memcmp(apSemDef[n], &expected, sizeof expected), 0) << "definition " << n;
  }
  // The expanded copy holds the variable's value, while the memcmp above showed that the stored
  // record still has the %KELVRIN_PROFILE_TEST% form. Expansion must not leak into what is saved.
  EXPECT_STREQ(apSemDefExp[1]->szSemFile, "expanded/s.sem");
  EXPECT_STREQ(apSemDefExp[2]->szProgram, KELVRIN_TEST_HELPER);
}

TEST_F(Profile, SaveKeepsRecordKeysBeyondTheCountAndForeignKeys) {
  std::string records;
  for (int n = 0; n < 5; ++n) records += RecordLine(n, KELVRIN_TEST_HELPER);
  // Five records stand behind a SemCount of 2, so SEM002 to SEM004 are beyond the count. There is
  // no IDLE key, and the save is expected to add one with the current 30.
  WriteFile("kelvrin.ini", "[Kelvrin]\nSemCount=2\nVersion=149\nForeign=bleibt\n" + records + "[Other]\nX=1\n");
  ASSERT_EQ(LoadProfile(), 1);
  ASSERT_EQ(cSemDefs, 2);
  // MakeDef gave this record 1007, so 99 makes its line differ from the one written above.
  apSemDef[1]->cActivations = 99;
  ASSERT_EQ(SaveProfile(), 1);

  std::string file = ReadFile("kelvrin.ini");
  for (int n = 2; n < 5; ++n) EXPECT_NE(file.find(RecordLine(n, KELVRIN_TEST_HELPER)), std::string::npos) << n;
  EXPECT_EQ(file.find(RecordLine(1, KELVRIN_TEST_HELPER)), std::string::npos) << "SEM001 was rewritten";
  EXPECT_NE(file.find("\nForeign=bleibt\n"), std::string::npos);
  EXPECT_NE(file.find("\n[Other]\nX=1\n"), std::string::npos);
  EXPECT_NE(file.find("\nIDLE=30\n"), std::string::npos);
}

TEST_F(Profile, UnopenableProfileIsLeftAlone) {
  // A directory under the profile's name cannot be read or written as a file, whatever rights the
  // user running the test has.
  ASSERT_EQ(mkdir("kelvrin.ini", 0755), 0);
  cSemDefs = 0;
  EXPECT_EQ(LoadProfile(), 0);
  EXPECT_EQ(fFirstRun, FALSE) << "nothing changes";
  EXPECT_EQ(SaveProfile(), 0);
  struct stat st;
  ASSERT_EQ(stat("kelvrin.ini", &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_TRUE(std::filesystem::is_empty("kelvrin.ini"));
  std::vector<PmTestMessageBox> shown = PmTestTakeMessageBoxes();
  // One box for both calls together: the refused save adds none of its own.
  ASSERT_EQ(shown.size(), 1u) << "the load says why";
  EXPECT_EQ(shown[0].caption, "Kelvrin");
}

// Damage that a crash, an editor or another tool may leave: the good parts load, nothing
// reads past a field, and the next save keeps what it does not own.
TEST_F(Profile, DamagedProfileLoadsWhatItCan) {
  SEMDEF d = MakeDef(0, KELVRIN_TEST_HELPER);
  // Not one zero byte in the whole record, so no string in it has an end. The loaded strings must
  // still stop one byte short of their fields, at 255 and 127 characters.
  std::string unterminated(sizeof(SEMDEF), 'A');
  const char kJunk[] = "\xff\xfe\x00junk";
  // The length is passed because the junk holds a zero byte; built from the pointer alone, the
  // string would end after two bytes. The -1 drops the literal's own terminator.
  std::string junk(kJunk, sizeof kJunk - 1);
  std::string ini = junk + "\r\n[Kelvrin]\r\nVersion=149\r\nSemCount=4\r\nIDLE=x\r\n" +
                    "SEM000=" + Hex(&d, 600) + "zz\r\n" +            // cut short: covers szProgram
                    "SEM001=" + Hex(unterminated.data(), unterminated.size()) + "\r\n" +
                    "SEM002=nur Text\r\n" +                            // text where a record belongs
                    "SEM003=hex:" + std::string(5000, '0');           // over-long, no final newline
  WriteFile("kelvrin.ini", ini);

  ASSERT_EQ(LoadProfile(), 1);
  ASSERT_EQ(cSemDefs, 4);
  EXPECT_EQ(ulIdleSeconds.load(), 0u) << "a text that is no number reads as 0";
  EXPECT_STREQ(apSemDef[0]->szProgram, KELVRIN_TEST_HELPER);
  // MakeDef(0) sets this field to 0, so a 1 cannot have come from the record and must be the
  // default.
  EXPECT_EQ(apSemDef[0]->fAutoDelete, 1u) << "the part not covered keeps its default";
  EXPECT_STREQ(apSemDef[0]->szParams, "");
  EXPECT_EQ(strlen(apSemDef[1]->szSemFile), 255u);
  EXPECT_EQ(strlen(apSemDef[1]->szParams), 127u);
  EXPECT_STREQ(apSemDef[2]->szSemFile, "nur Text");
  EXPECT_STREQ(apSemDef[3]->szProgram, "");
  std::vector<PmTestMessageBox> shown = PmTestTakeMessageBoxes();
  // The fields without a terminator are refused, each with its warning, never used cut.
  auto tooLong = [](const std::string& text) {
    return "Semaphore #2:\nDer Pfad \"" + text +
           "\" ist nach dem Einsetzen der Umgebungsvariablen zu lang und wird nicht verwendet.";
  };
  // Four refused strings of definition #2 come first, then the missing programs of #3 and #4, and
  // the damage notice last, after the definitions have been gone through.
  ASSERT_EQ(shown.size(), 7u);
  EXPECT_EQ(shown[6].caption, "Warnung");
  EXPECT_NE(shown[6].text.find("Semaphore #1: der gespeicherte Wert SEM000 ist beschädigt."), std::string::npos)
      << shown[6].text;
  EXPECT_EQ(shown[0].text, tooLong(std::string(255, 'A')));
  EXPECT_EQ(shown[1].text, tooLong(std::string(255, 'A')));
  EXPECT_EQ(shown[2].text, tooLong(std::string(255, 'A')));
  EXPECT_EQ(shown[3].text, tooLong(std::string(127, 'A')));
  EXPECT_EQ(shown[4].text, MissingProgramText(3, ""));
  EXPECT_EQ(shown[5].text, MissingProgramText(4, ""));
  // A refused path leaves the expanded copy empty, although the stored record keeps its 255
  // characters and is saved with them.
  EXPECT_STREQ(apSemDefExp[1]->szSemFile, "");
  EXPECT_STREQ(apSemDefExp[1]->szProgram, "");

  // Copied before the save, since the table is emptied and filled again from the file below.
  SEMDEF loaded[4];
  for (int n = 0; n < 4; ++n) loaded[n] = *apSemDef[n];
  ASSERT_EQ(SaveProfile(), 1);
  std::string file = ReadFile("kelvrin.ini");
  // The junk, the CRLF line ends and the key order of the file survive the save. IDLE=x becomes
  // IDLE=0, because the value that was loaded is what gets written.
  EXPECT_EQ(file.rfind(junk + "\r\n[Kelvrin]\r\nVersion=149\r\nSemCount=4\r\nIDLE=0\r\n", 0), 0u);

  while (cSemDefs > 0) RemoveSemDef(cSemDefs - 1);
  ASSERT_EQ(LoadProfile(), 1);
  ASSERT_EQ(cSemDefs, 4);
  for (int n = 0; n < 4; ++n) {
    EXPECT_EQ(memcmp(apSemDef[n], &loaded[n], sizeof(SEMDEF)), 0) << "definition " << n << " changed on its way through the file";
  }
}

// A record damaged in the middle loads what can be read, as before; but the user is told
// once, and the file as found is kept beside it before the first save replaces the record,
// and only once a run. A count beyond the records present is damage of the same kind.
TEST_F(Profile, DamagedRecordIsReportedAndTheFileKeptBeforeTheSaveReplacesIt) {
  SEMDEF d = MakeDef(1, KELVRIN_TEST_HELPER);
  d.cActivations = 778;
  std::string good = RecordLine(0, KELVRIN_TEST_HELPER);
  std::string hex = Hex(&d, sizeof d);
  // The 4 skips "hex:", and byte 700 takes two digits, so the damage sits at offset 1404. The line
  // keeps its length, so only the bad digits can give it away.
  hex.replace(4 + 2 * 700, 2, "g!");  // two characters that are no hex digits, behind szProgram
  const std::string original = "[Kelvrin]\nVersion=149\nSemCount=3\nIDLE=30\n" + good + "SEM001=" + hex + "\n";
  WriteFile("kelvrin.ini", original);

  ASSERT_EQ(LoadProfile(), 1);
  ASSERT_EQ(cSemDefs, 3);
  EXPECT_STREQ(apSemDef[1]->szProgram, KELVRIN_TEST_HELPER) << "what could be read is loaded";
  std::vector<PmTestMessageBox> shown = PmTestTakeMessageBoxes();
  // The two kinds of damage share one box; the other box is the missing program of the third
  // definition, which has no record.
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].text, MissingProgramText(3, ""));
  EXPECT_EQ(shown[1].caption, "Warnung");
  EXPECT_EQ(shown[1].text,
            "Die Konfigurationsdatei kelvrin.ini ist beschädigt:\n"
            "Semaphore #2: der gespeicherte Wert SEM001 ist beschädigt.\n"
            "SemCount nennt 3 Semaphores, gespeichert sind nur 2.\n"
            "Geladen wurde, was lesbar war, sonst gelten Standardwerte. Vor dem ersten Speichern wird die Datei, "
            "wie sie war, als kelvrin.ini.bak aufbewahrt.");
  EXPECT_FALSE(std::filesystem::exists("kelvrin.ini.bak")) << "nothing is written at load";

  ASSERT_EQ(SaveProfile(), 1);
  EXPECT_EQ(ReadFile("kelvrin.ini.bak"), original);
  EXPECT_NE(ReadFile("kelvrin.ini"), original);
  // A later save of the same run leaves the kept file alone.
  apSemDef[0]->cActivations++;
  ASSERT_EQ(SaveProfile(), 1);
  EXPECT_EQ(ReadFile("kelvrin.ini.bak"), original);

  // The next run finds a sound file: no warning, and its saves keep their hands off the
  // kept file.
  while (cSemDefs > 0) RemoveSemDef(cSemDefs - 1);
  // A marker text that no save would produce, so any new backup would show.
  WriteFile("kelvrin.ini.bak", "aufbewahrt");
  ASSERT_EQ(LoadProfile(), 1);
  // The third definition still has no program, so a warning about that may appear. Hence the texts
  // are searched for the damage notice instead of expecting no box.
  for (const PmTestMessageBox& box : PmTestTakeMessageBoxes())
    EXPECT_EQ(box.text.find("beschädigt"), std::string::npos) << box.text;
  ASSERT_EQ(SaveProfile(), 1);
  EXPECT_EQ(ReadFile("kelvrin.ini.bak"), "aufbewahrt");
}

// A profile that an editor saved with a byte order mark is read, and written back with it,
// in its one section.
TEST_F(Profile, AByteOrderMarkInFrontIsReadAndKept) {
  const std::string bom = "\xEF\xBB\xBF";
  WriteFile("kelvrin.ini", bom + "[Kelvrin]\r\nSemCount=1\r\nIDLE=12\r\nVersion=149\r\n" +
                               RecordLine(0, KELVRIN_TEST_HELPER));
  ASSERT_EQ(LoadProfile(), 1);
  // Shows that Version was found: if the mark were taken as part of the section line, the key
  // would be missing and the load would count as a first run.
  EXPECT_EQ(fFirstRun, FALSE);
  ASSERT_EQ(cSemDefs, 1);
  EXPECT_EQ(ulIdleSeconds.load(), 12u);
  EXPECT_STREQ(apSemDef[0]->szSemFile, "sem0.sem");
  ASSERT_EQ(SaveProfile(), 1);
  std::string file = ReadFile("kelvrin.ini");
  EXPECT_EQ(file.rfind(bom + "[Kelvrin]\r\nSemCount=1\r\nIDLE=12\r\nVersion=149\r\nSEM000=hex:", 0), 0u);
  // The mark takes bytes 0 to 2 and the first section starts at 3, so searching from 4 passes over
  // it and finds only a second one.
  EXPECT_EQ(file.find("[Kelvrin]", 4), std::string::npos) << "no second section";
}

// While another process holds kelvrin.ini (here: a lock of the test's own, which another
// open file conflicts with as another process's would), the claim is refused with the
// program's error box and the profile is left alone; once it is free, the claim succeeds.
TEST_F(Profile, AProfileInUseIsNotClaimedAndTheUserIsTold) {
  WriteFile("kelvrin.ini", "[Kelvrin]\nSemCount=0\nVersion=149\n");
  // The claim is a lock on this separate file, not on kelvrin.ini itself, so the profile's content
  // plays no part in it.
  int other = open(".kelvrin.ini.lock", O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(other, 0);
  ASSERT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(ClaimProfile(), 0);
  std::vector<PmTestMessageBox> shown = PmTestTakeMessageBoxes();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].caption, "Kelvrin");
  EXPECT_EQ(shown[0].text, "Kelvrin läuft in diesem Verzeichnis bereits.");
  EXPECT_EQ(shown[0].style, 0x4046u);
  EXPECT_EQ(shown[0].owner, HWND_DESKTOP);
  EXPECT_EQ(ReadFile("kelvrin.ini"), "[Kelvrin]\nSemCount=0\nVersion=149\n");

  // Closing the only descriptor of this open file drops its lock, which lets the next claim
  // through.
  close(other);
  EXPECT_EQ(ClaimProfile(), 1);
  EXPECT_EQ(ClaimProfile(), 1) << "a second claim of the same process is no conflict";
  other = open(".kelvrin.ini.lock", O_RDONLY | O_CLOEXEC);
  EXPECT_NE(flock(other, LOCK_EX | LOCK_NB), 0) << "held while the program runs";
  // One release is enough after two successful claims, so claims are not counted.
  ReleaseProfile();
  EXPECT_EQ(flock(other, LOCK_EX | LOCK_NB), 0) << "free once released";
  close(other);
  EXPECT_TRUE(PmTestTakeMessageBoxes().empty());
}

}  // namespace
