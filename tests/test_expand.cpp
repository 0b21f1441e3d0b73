// Expansion of %NAME% references against the real process environment, cutting at the
// field's size, and the expansion of a definition's four strings.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "defs/semdef.h"

namespace {

class Expand : public ::testing::Test {
 protected:
  void SetUp() override {
    Set("TEMP", "C:\\TMP");
    Set("USER", "anna");
    Set("XYZ", nullptr);
    Set("KELVRIN PCT", "a%USER%b");
    Set("KELVRIN_EQ", "B=x");
    Set("KELVRIN_UML", "\xC3\xA4\xC3\xA4\xC3\xA4");           // äää
    Set("KELVRIN_EURO", "\xE2\x82\xAC\xE2\x82\xAC");          // €€
    Set("KELVRIN_GR\xC3\x96SSE", "1");                        // GRÖSSE
    Set("KELVRIN_LONG", std::string(1000, 'x').c_str());
  }
  void TearDown() override {
    for (auto& [name, old] : saved_) {
      if (old.first) setenv(name.c_str(), old.second.c_str(), 1);
      else unsetenv(name.c_str());
    }
  }
  void Set(const char* name, const char* value) {
    if (!saved_.count(name)) {
      const char* old = getenv(name);
      saved_[name] = {old != nullptr, old ? old : ""};
    }
    if (value) setenv(name, value, 1);
    else unsetenv(name);
  }
  std::string Run(const char* src, size_t cbDst = 256) {
    char buf[1100];
    memset(buf, 'Z', sizeof buf);
    ExpandEnvVars(buf, cbDst, src);
    for (size_t k = cbDst; k < sizeof buf; ++k)
      if (buf[k] != 'Z') ADD_FAILURE() << "wrote past the field at byte " << k;
    return std::string(buf, strnlen(buf, cbDst));
  }

 private:
  std::map<std::string, std::pair<bool, std::string>> saved_;
};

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

TEST_F(Expand, LongResultsAreCutAtTheFieldAndACharacterBoundary) {
  struct Case {
    const char* src;
    size_t cbDst;
    std::string expected;
  } cases[] = {
      {"%KELVRIN_LONG%", 256, std::string(255, 'x')},
      {"%USER%%USER%", 8, "annaann"},
      {"%USER%", 5, "anna"},                                    // fits exactly
      {"%KELVRIN_UML%", 6, "\xC3\xA4\xC3\xA4"},                 // the third ä would be split
      {"%KELVRIN_UML%", 5, "\xC3\xA4\xC3\xA4"},
      {"%KELVRIN_EURO%", 6, "\xE2\x82\xAC"},                    // € split after two of three bytes
      {"%KELVRIN_EURO%", 5, "\xE2\x82\xAC"},
      {"x%KELVRIN_EURO%", 4, "x"},
      {"\x80\x80\x80\x80\x80", 3, "\x80\x80"},                  // not UTF-8: cut where it is full
      {"%USER%", 1, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(Run(c.src, c.cbDst), c.expected) << c.src << " in " << c.cbDst;

  char small[4];
  ExpandEnvVars(small, "%USER%");  // the field's size comes from its type
  EXPECT_STREQ(small, "ann");
}

TEST_F(Expand, SemDefExpandsAllFourStringsAndNothingElse) {
  while (cSemDefs > 0) RemoveSemDef(cSemDefs - 1);
  int i = AppendSemDef();
  ASSERT_GE(i, 0);
  PSEMDEF pConf = apSemDef[i];
  PSEMDEF pExp = apSemDefExp[i];
  strcpy(pConf->szSemFile, "%TEMP%\\job.sem");
  strcpy(pConf->szProgram, "/bin/prog");
  pConf->szWorkDir[0] = '\0';
  strcpy(pConf->szParams, "-u %user%");
  strcpy(pExp->szWorkDir, "old");  // an empty configured string empties its copy
  pExp->cActivations = 7;
  ExpandSemDef(i);
  EXPECT_STREQ(pExp->szSemFile, "C:\\TMP\\job.sem");
  EXPECT_STREQ(pExp->szProgram, "/bin/prog");
  EXPECT_STREQ(pExp->szWorkDir, "");
  EXPECT_STREQ(pExp->szParams, "-u anna");
  EXPECT_EQ(pExp->cActivations, 7u);
  EXPECT_STREQ(pConf->szSemFile, "%TEMP%\\job.sem");

  // A value longer than the field, and a stored parameter field without its terminator.
  strcpy(pConf->szSemFile, "%KELVRIN_LONG%");
  memset(pConf->szParams, 'p', sizeof pConf->szParams);
  memset(pConf->abReserved, 'r', sizeof pConf->abReserved);
  ExpandSemDef(i);
  EXPECT_EQ(std::string(pExp->szSemFile), std::string(255, 'x'));
  EXPECT_EQ(std::string(pExp->szParams), std::string(127, 'p'));
  EXPECT_EQ(pExp->abReserved[0], 0);

  RemoveSemDef(i);
  ExpandSemDef(i);  // no record there any more: nothing happens
  ExpandSemDef(-1);
}

}  // namespace
