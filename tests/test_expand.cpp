// Expansion of %NAME% references against the real process environment, results that do
// not fit their field, the expansion of a definition's four strings, and the warnings the
// profile load gives for refused fields.
#include <gtest/gtest.h>

#include <cstdlib>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <functional>
#include <map>
#include <string>

#include "defs/profile.h"
#include "defs/semdef.h"
#include "platform/doscalls.h"
#include "platform/os2.h"
#include "platform/pmtest.h"
#include "sys/dossem.h"
#include "sys/globals.h"
#include "tempdir.h"

namespace {

// Checks the expansion of %NAME% references on bare strings, then on the four text fields of a
// record, and last through loading and saving the profile. This fixture gives the environment
// known values and restores the previous ones afterwards, and its Run helper fills the buffer with
// a marker byte so that a write beyond the given size shows. The later tests work on the global
// tables of configured and expanded records, which share an index, and they empty them first so
// that records of an earlier test do not interfere.
class Expand : public ::testing::Test {
 protected:
  void SetUp() override {
    Set("TEMP", "C:\\TMP");
    Set("USER", "anna");
    // Removed on purpose, so that the cases for an unset variable do not depend on the environment
    // the tests are started from.
    Set("XYZ", nullptr);
    // The name contains a blank and the value looks like a reference itself; if values were
    // scanned again, "anna" would turn up in the result.
    Set("KELVRIN PCT", "a%USER%b");
    // The environment entry reads KELVRIN_EQ=B=x. A lookup that merely compared the start of
    // entries would take "KELVRIN_EQ=B" for a name and return x, so such a reference has to give
    // nothing.
    Set("KELVRIN_EQ", "B=x");
    Set("KELVRIN_UML", "\xC3\xA4\xC3\xA4\xC3\xA4");           // äää
    Set("KELVRIN_EURO", "\xE2\x82\xAC\xE2\x82\xAC");          // €€
    // The name holds the bytes of a capital Ö. A reference with ö differs in its second byte and
    // must not match, while the ASCII letters around it may differ in case.
    Set("KELVRIN_GR\xC3\x96SSE", "1");                        // GRÖSSE
    Set("KELVRIN_LONG", std::string(1000, 'x').c_str());
  }
  void TearDown() override {
    // A variable that did not exist before is removed, not set to an empty string, as those two
    // states differ for later lookups.
    for (auto& [name, old] : saved_) {
      if (old.first) setenv(name.c_str(), old.second.c_str(), 1);
      else unsetenv(name.c_str());
    }
  }
  void Set(const char* name, const char* value) {
    // Only the first call for a name records the old value, so setting a variable twice in one
    // test still restores what was there before the test.
    if (!saved_.count(name)) {
      const char* old = getenv(name);
      // The old value is copied into a string before setenv runs, because the pointer from getenv
      // may become invalid with that call.
      saved_[name] = {old != nullptr, old ? old : ""};
    }
    if (value) setenv(name, value, 1);
    else unsetenv(name);
  }
  // Expands src into a field of cbDst bytes, terminator included, and returns what the field
  // holds. cbDst must not exceed the 1100 bytes of the local buffer.
  std::string Run(const char* src, size_t cbDst = 256, BOOL* pfFits = nullptr) {
    char buf[1100];
    memset(buf, 'Z', sizeof buf);
    BOOL fFits = ExpandEnvVars(buf, cbDst, src);
    if (pfFits) *pfFits = fFits;
    for (size_t k = cbDst; k < sizeof buf; ++k)
      if (buf[k] != 'Z') ADD_FAILURE() << "wrote past the field at byte " << k;
    // The length is bounded by the field, so a result without terminator comes back with cbDst
    // bytes and fails the comparison instead of being read past its end.
    return std::string(buf, strnlen(buf, cbDst));
  }

 private:
  std::map<std::string, std::pair<bool, std::string>> saved_;
};

// A single % opens a name that runs to the next %. In "50% und 20%" the name is " und 20", which
// is not set, so only "50" remains. In "%%%USER%" the first two give one % and the third opens the
// reference.
TEST_F(Expand, References) {
  struct Case {
    const char* src;
    const char* expected;
    const char* why;
  } cases[] = {
      {"%TEMP%\\job.sem", "C:\\TMP\\job.sem", "a set variable"},
      {"%temp%\\job.sem", "C:\\TMP\\job.sem", "names match regardless of case"},
      {"%XYZ%\\job.sem", "\\job.sem", "a variable that is not set gives nothing"},
      {"100%% fertig", "100% fertig", "a doubled % gives one %"},
      {"%%TEMP%%", "%TEMP%", "nothing is looked up between doubled %"},
      {"50%", "50%", "a % without a partner is copied"},
      {"%TEMP", "%TEMP", "an unclosed reference is copied"},
      {"%TEMP%%USER%", "C:\\TMPanna", "two references back to back"},
      {"50% und 20%", "50", "the text between two % is a name"},
      {"", "", "an empty string"},
      {"%kelvrin pct%", "a%USER%b", "blanks belong to the name; a value is not scanned again"},
      {"%KELVRIN_EQ=B%", "", "no name holds '='"},
      {"%kelvrin_gr\xC3\xB6sse%", "", "only ASCII letters match in either case"},
      {"%kelvrin_gr\xC3\x96sse%", "1", "other bytes must be equal"},
      {"%%%USER%", "%anna", "a doubled % then a reference"},
      {"%", "%", "a lone %"},
  };
  for (const Case& c : cases) EXPECT_EQ(Run(c.src), c.expected) << c.why << ": " << c.src;
}

// One byte of the field belongs to the terminator. "annaanna" has eight bytes, so a field of 8
// holds seven of them. In a field of 6 there is room for five: two ä take four and the third would
// be split, so it is dropped whole. The 0x80 bytes contain no start of a character to go back to,
// so they are cut at the plain limit.
TEST_F(Expand, LongResultsAreCutAtTheFieldAndACharacterBoundaryAndReported) {
  struct Case {
    const char* src;
    size_t cbDst;
    std::string expected;
    BOOL fits;
  } cases[] = {
      {"%KELVRIN_LONG%", 256, std::string(255, 'x'), FALSE},
      {"%USER%%USER%", 8, "annaann", FALSE},
      {"%USER%", 5, "anna", TRUE},                                  // fits exactly
      {"%USER%%XYZ%", 5, "anna", TRUE},                             // nothing more to add
      {"%KELVRIN_UML%", 6, "\xC3\xA4\xC3\xA4", FALSE},            // the third ä would be split
      {"%KELVRIN_UML%", 5, "\xC3\xA4\xC3\xA4", FALSE},
      {"%KELVRIN_EURO%", 6, "\xE2\x82\xAC", FALSE},                // € split after two of three bytes
      {"%KELVRIN_EURO%", 5, "\xE2\x82\xAC", FALSE},
      {"x%KELVRIN_EURO%", 4, "x", FALSE},
      {"\x80\x80\x80\x80\x80", 3, "\x80\x80", FALSE},            // not UTF-8: cut where it is full
      {"%USER%", 1, "", FALSE},
      {"", 1, "", TRUE},
  };
  for (const Case& c : cases) {
    // Neither TRUE nor FALSE, so the comparison below fails if the result is never stored.
    BOOL fits = 2;
    EXPECT_EQ(Run(c.src, c.cbDst, &fits), c.expected) << c.src << " in " << c.cbDst;
    EXPECT_EQ(fits, c.fits) << c.src << " in " << c.cbDst;
  }

  char small[4];
  EXPECT_FALSE(ExpandEnvVars(small, "%USER%"));  // the field's size comes from its type
  EXPECT_STREQ(small, "ann");
}

TEST_F(Expand, SemDefExpandsAllFourStringsAndNothingElse) {
  while (cSemDefs > 0) RemoveSemDef(cSemDefs - 1);
  int i = AppendSemDef();
  ASSERT_GE(i, 0);
  // The same index leads to both records: apSemDef holds the text as configured, apSemDefExp the
  // copy with the variables filled in.
  PSEMDEF pConf = apSemDef[i];
  PSEMDEF pExp = apSemDefExp[i];
  strcpy(pConf->szSemFile, "%TEMP%\\job.sem");
  strcpy(pConf->szProgram, "/bin/prog");
  pConf->szWorkDir[0] = '\0';
  strcpy(pConf->szParams, "-u %user%");
  strcpy(pExp->szWorkDir, "old");  // an empty configured string empties its copy
  // The count stands only in the expanded record. It must survive, which shows that expansion
  // writes the strings and does not copy the whole record.
  pExp->cActivations = 7;
  ExpandSemDef(i);
  EXPECT_STREQ(pExp->szSemFile, "C:\\TMP\\job.sem");
  EXPECT_STREQ(pExp->szProgram, "/bin/prog");
  EXPECT_STREQ(pExp->szWorkDir, "");
  EXPECT_STREQ(pExp->szParams, "-u anna");
  EXPECT_EQ(pExp->cActivations, 7u);
  // The configured text must keep its reference, because every later expansion starts from it
  // again.
  EXPECT_STREQ(pConf->szSemFile, "%TEMP%\\job.sem");

  // The result is a set of EXPF_ bits for refused fields; 0 means that all four were accepted.
  // Expanding the same record again is allowed.
  EXPECT_EQ(ExpandSemDef(i), 0u);

  // A value longer than its field, and a stored field without its terminator, are refused:
  // left empty, never cut, and named in the result. The other fields are expanded as usual.
  struct Case {
    const char* why;
    std::function<void(PSEMDEF)> configure;
    // The bits expected back; fields not named here must still hold their normal expansion.
    ULONG refused;
  } cases[] = {
      {"semaphore too long", [](PSEMDEF p) { strcpy(p->szSemFile, "%KELVRIN_LONG%/trigger.sem"); }, EXPF_SEMFILE},
      {"program too long", [](PSEMDEF p) { strcpy(p->szProgram, "/x/%KELVRIN_LONG%"); }, EXPF_PROGRAM},
      {"directory too long", [](PSEMDEF p) { strcpy(p->szWorkDir, "%KELVRIN_LONG%"); }, EXPF_WORKDIR},
      {"parameters too long", [](PSEMDEF p) { strcpy(p->szParams, "%KELVRIN_LONG%"); }, EXPF_PARAMS},
      {"stored parameters without terminator", [](PSEMDEF p) { memset(p->szParams, 'p', sizeof p->szParams); },
       EXPF_PARAMS},
      {"stored path without terminator", [](PSEMDEF p) { memset(p->szSemFile, 's', sizeof p->szSemFile); },
       EXPF_SEMFILE},
      {"two at once", [](PSEMDEF p) {
         strcpy(p->szSemFile, "%KELVRIN_LONG%");
         strcpy(p->szWorkDir, "%KELVRIN_LONG%");
       }, EXPF_SEMFILE | EXPF_WORKDIR},
  };
  for (const Case& c : cases) {
    // All four fields get valid values first, so that each case breaks only what its configure
    // function changes and nothing carries over from the case before.
    strcpy(pConf->szSemFile, "%TEMP%\\job.sem");
    strcpy(pConf->szProgram, "/bin/prog");
    strcpy(pConf->szWorkDir, "/tmp");
    strcpy(pConf->szParams, "-u %user%");
    c.configure(pConf);
    // Puts old text into the expanded path, so a refusal that merely skipped the field would leave
    // visible remains.
    memset(pExp->szSemFile, 'o', 10);
    EXPECT_EQ(ExpandSemDef(i), c.refused) << c.why;
    EXPECT_EQ(std::string(pExp->szSemFile), c.refused & EXPF_SEMFILE ? "" : "C:\\TMP\\job.sem") << c.why;
    EXPECT_EQ(std::string(pExp->szProgram), c.refused & EXPF_PROGRAM ? "" : "/bin/prog") << c.why;
    EXPECT_EQ(std::string(pExp->szWorkDir), c.refused & EXPF_WORKDIR ? "" : "/tmp") << c.why;
    EXPECT_EQ(std::string(pExp->szParams), c.refused & EXPF_PARAMS ? "" : "-u anna") << c.why;
  }

  RemoveSemDef(i);
  // The index now lies behind the last record. Like the negative index after it, it is accepted
  // and reports nothing refused.
  EXPECT_EQ(ExpandSemDef(i), 0u);  // no record there any more: nothing happens
  EXPECT_EQ(ExpandSemDef(-1), 0u);
}

// The records on their way through the profile: the load refuses what does not fit and says
// so, once per field, with the text as configured (a refused program is not warned about a
// second time as missing); the save takes each record under the table lock.
class ProfileRecords : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    hab = WinInitialize(0);
    hmq_ = WinCreateMsgQueue(hab, 0);
    setenv("KELVRIN_LONG", std::string(300, 'y').c_str(), 1);
    // The answer has to be in place before a load, since a warning box is modal and would
    // otherwise wait for somebody to press OK.
    PmTestAnswerMessageBoxes({"OK"});
    // Discards boxes recorded earlier, so that a test counts only its own.
    PmTestTakeMessageBoxes();
    while (cSemDefs > 0) RemoveSemDef(cSemDefs - 1);
  }
  void TearDown() override {
    while (cSemDefs > 0) RemoveSemDef(cSemDefs - 1);
    unsetenv("KELVRIN_LONG");
    PmTestAnswerMessageBoxes({});
    WinDestroyMsgQueue(hmq_);
    WinTerminate(hab);
    TempDirTest::TearDown();
  }
  HMQ hmq_ = 0;
};

// Builds the expected warning. n counts from 1, while the profile keys count from 0: the record
// stored as SEM001 is reported as #2.
std::string TooLong(int n, const std::string& text) {
  return "Semaphore #" + std::to_string(n) + ":\nDer Pfad \"" + text +
         "\" ist nach dem Einsetzen der Umgebungsvariablen zu lang und wird nicht verwendet.";
}

TEST_F(ProfileRecords, RefusedFieldsAreWarnedAndIntactRecordsStayAsStored) {
  SEMDEF defs[3];
  for (SEMDEF& d : defs) {
    memset(&d, 0x5C, sizeof d);  // bytes behind the terminators are kept
    InitSemDef(&d);
    strcpy(d.szSemFile, "ok.sem");
    strcpy(d.szProgram, KELVRIN_TEST_HELPER);
    strcpy(d.szWorkDir, "");
    strcpy(d.szParams, "");
    d.flAppType = FAPPTYP_WINDOWCOMPAT;  // what the load finds for the helper
  }
  strcpy(defs[1].szSemFile, "%KELVRIN_LONG%/trigger.sem");
  strcpy(defs[1].szProgram, "/opt/%KELVRIN_LONG%");
  // A damaged record: its semaphore path has no terminator; an umlaut sits across the cut.
  memset(defs[2].szSemFile, 'a', sizeof defs[2].szSemFile);
  // The ä takes the last two bytes of the 256-byte field. A terminator at 255 would leave half of
  // it, so the text has to end at 254, with 254 letters a.
  defs[2].szSemFile[254] = '\xC3';
  defs[2].szSemFile[255] = '\xA4';
  HINI hini = PrfOpenProfile(hab, "kelvrin.ini");
  ASSERT_NE(hini, 0u);
  PrfWriteProfileString(hini, "Kelvrin", "SemCount", "3");
  PrfWriteProfileString(hini, "Kelvrin", "Version", "149");
  for (int n = 0; n < 3; ++n) {
    char key[8];
    // "SEM000" to "SEM002" take six characters and the terminator, which fits the eight bytes.
    snprintf(key, sizeof key, "SEM%03d", n);
    // The record is stored as raw bytes of the structure, including what stands behind the
    // terminators; the memcmp checks below rely on that.
    PrfWriteProfileData(hini, "Kelvrin", key, &defs[n], sizeof defs[n]);
  }
  ASSERT_TRUE(PrfCloseProfile(hini));

  ASSERT_EQ(LoadProfile(), 1);
  std::vector<PmTestMessageBox> boxes = PmTestTakeMessageBoxes();
  // Two boxes belong to the second record and one to the third. A fourth would mean that the
  // refused program had also been reported as missing.
  ASSERT_EQ(boxes.size(), 3u);
  EXPECT_EQ(boxes[0].text, TooLong(2, "%KELVRIN_LONG%/trigger.sem"));
  EXPECT_EQ(boxes[1].text, TooLong(2, "/opt/%KELVRIN_LONG%"));
  EXPECT_EQ(boxes[2].text, TooLong(3, std::string(254, 'a'))) << "shown without the split umlaut";
  for (const PmTestMessageBox& b : boxes) {
    EXPECT_EQ(b.caption, "Warnung");
    EXPECT_EQ(b.style, (ULONG)(MB_MOVEABLE | MB_ICONEXCLAMATION | MB_OK));
  }
  ASSERT_EQ(cSemDefs, 3);
  // Compares every byte, so the load may neither tidy up the bytes behind the terminators nor
  // change the application type set above.
  EXPECT_EQ(memcmp(apSemDef[0], &defs[0], sizeof defs[0]), 0);
  EXPECT_EQ(memcmp(apSemDef[1], &defs[1], sizeof defs[1]), 0) << "the configured text stays as entered";
  EXPECT_STREQ(apSemDefExp[1]->szSemFile, "");
  EXPECT_STREQ(apSemDefExp[1]->szProgram, "");
  EXPECT_STREQ(apSemDefExp[2]->szSemFile, "");
  // Only the damaged path is refused; the program in the same record is still expanded and usable.
  EXPECT_STREQ(apSemDefExp[2]->szProgram, KELVRIN_TEST_HELPER);
  EXPECT_EQ(strnlen(apSemDef[2]->szSemFile, 256), 254u) << "terminated for whoever shows it";
}

}  // namespace

TEST_F(ProfileRecords, SaveTakesEachRecordUnderTheTableLock) {
  int i = AppendSemDef();
  ASSERT_EQ(i, 0);
  apSemDef[0]->cActivations = 1;
  apSemDef[0]->timeLast = CTIME{1, 2, 3, 0};
  // The test thread stands where the watcher stamps: the save must wait for it.
  DosEnterCritSec();
  // Atomic because the saving thread sets it while the test thread polls it.
  std::atomic<bool> fSaved{false};
  std::thread saver([&] {
    SaveProfile();
    fSaved = true;
  });
  // Gives the other thread about 300 ms to get through by mistake and stops early if it does. When
  // the lock holds, the loop runs its full time.
  for (int ms = 0; ms < 300 && !fSaved; ++ms) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_FALSE(fSaved) << "saved while a stamp was half done";
  // Time and count change together while the lock is held. The file must contain both new values,
  // never a mixture with the earlier 1:02:03 and count 1.
  apSemDef[0]->timeLast = CTIME{4, 5, 6, 0};
  apSemDef[0]->cActivations = 2;
  DosExitCritSec();
  // The save can finish only after DosExitCritSec, so the join comes after it; joining while still
  // holding the lock would wait forever.
  saver.join();

  HINI hini = PrfOpenProfile(hab, "kelvrin.ini");
  SEMDEF stored{};
  // On entry cb tells the query how much room the buffer has, so it must be set before the call.
  ULONG cb = sizeof stored;
  ASSERT_TRUE(PrfQueryProfileData(hini, "Kelvrin", "SEM000", &stored, &cb));
  PrfCloseProfile(hini);
  EXPECT_EQ(stored.cActivations, 2u);
  EXPECT_EQ(stored.timeLast.hours, 4);
  EXPECT_EQ(stored.timeLast.seconds, 6);
}
