// Pattern definitions: which names a pattern matches, and the one listing of its folder that
// finds the matching regular files, oldest first.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tempdir.h"
#include "watch/pattern.h"

namespace {

// Checks name matching and folder listing against fixed expectations. The matcher runs over a
// table of pattern and name pairs without touching the disk, and the reason stored in a row is
// printed when that row fails. The listing runs on a real folder in the fixture's temporary
// directory, where regular files with chosen times sit beside links, a directory and a fifo, so
// selection and order are compared as one list of names.
struct MatchCase {
  const char* pattern;
  const char* name;
  bool match;
  const char* why;
};

// The two star rows differ only in the tail. In xaxxbxxcxx the stars can reach a, b and c, but xx
// is left over and there is no later c to try, so the match fails; xaxxbxxc ends right at its c.
const MatchCase kMatchCases[] = {
    {"*.csv", "a.csv", true, "plain"},
    {"*.csv", "a b \"c\" 'd'.csv", true, "blanks and quotes are just bytes"},
    {"*.csv", "line\nbreak.csv", true, "a line break is just a byte"},
    {"*.csv", "-rf.csv", true, "a leading dash is a name like any other"},
    {"*.csv", "caf\xe9.csv", true, "not UTF-8"},
    {"?.csv", "\xc3\xa9.csv", true, "'?' takes a whole UTF-8 character"},
    {"?.csv", "\xe9.csv", true, "'?' takes one byte of a name that is not UTF-8"},
    {"??.csv", "\xc3\xa9.csv", false, "one character is not two"},
    {"*.csv", "a.CSV", false, "case counts"},
    {"*.csv", "a.csv.bak", false, "the whole name must match"},
    {"job??.sem", "job12.sem", true, "'?' is one character"},
    {"job??.sem", "job1.sem", false, "'?' is not optional"},
    {"*", ".hidden", false, "dot files never match"},
    {".*", ".hidden", false, "not even a pattern that asks for them"},
    {"*", ".x~kclaim~h~00000000~1~1~1", false, "claim and work names are dot files"},
    {"*", "data.csv~", false, "editor backup ending"},
    {"*", "data.tmp", false, "temporary ending"},
    {"*", "data.TMP", false, "temporary ending in capitals"},
    {"*", "data.part", false, "partial download ending"},
    {"*.part", "x.part", false, "excluded even when the pattern names the ending"},
    {"*a*b*c", "xaxxbxxcxx", false, "the end must match after backtracking"},
    {"*a*b*c", "xaxxbxxc", true, "several stars"},
    {"[ab].csv", "a.csv", false, "brackets are plain characters"},
    {"[ab].csv", "[ab].csv", true, "brackets match themselves"},
    {"a\\*", "a\\x", true, "a backslash escapes nothing"},
};

TEST(PatternTest, MatchTable) {
  for (const MatchCase& c : kMatchCases)
    EXPECT_EQ(MatchSemName(c.pattern, c.name), c.match ? TRUE : FALSE)
        << "pattern \"" << c.pattern << "\" name \"" << c.name << "\": " << c.why;
}

TEST(PatternTest, OnlyTheNamePartMakesAPattern) {
  EXPECT_TRUE(IsSemPattern("/srv/in/*.csv"));
  EXPECT_TRUE(IsSemPattern("job??.sem"));
  EXPECT_FALSE(IsSemPattern("/srv/in*/a.csv")) << "the folder part is always exact";
  EXPECT_FALSE(IsSemPattern("/srv/in/a.csv"));
  EXPECT_FALSE(IsSemPattern(""));
}

class PatternListTest : public TempDirTest {
 protected:
  // The microseconds are zero for both access and modification time, so files given the same
  // second tie exactly. A failing ASSERT leaves only this helper, and the calling test runs on.
  static void Touch(const std::string& name, time_t mtime) {
    WriteFile(name, "x");
    struct timeval tv[2] = {{mtime, 0}, {mtime, 0}};
    ASSERT_EQ(utimes(name.c_str(), tv), 0) << name;
  }
};

// Only regular files (or links to them) are events; what else matches is passed over, and
// the order is the order of arrival, names deciding between equal times.
TEST_F(PatternListTest, RegularFilesOldestFirst) {
  ASSERT_EQ(mkdir("in", 0755), 0);
  Touch("in/c.csv", 1000);
  Touch("in/b.csv", 3000);
  Touch("in/a.csv", 2000);
  Touch("in/d.csv", 2000);
  // Time 1 would put this file and the next at the front of the list, so accepting either by
  // mistake shows at once.
  Touch("in/skip.txt", 1);
  Touch("in/.hidden.csv", 1);
  // The link made below is expected first because its target's time, 500, counts. The link's own
  // time is the moment of its creation, which would sort it last.
  Touch("target", 500);
  ASSERT_EQ(symlink("../target", "in/link.csv"), 0);
  ASSERT_EQ(symlink("../missing", "in/dangling.csv"), 0);
  ASSERT_EQ(mkdir("in/dir.csv", 0755), 0);
  ASSERT_EQ(mkfifo("in/fifo.csv", 0644), 0);

  std::vector<PATTERNFILE> files;
  ASSERT_TRUE(ListPatternFiles("in/*.csv", &files));
  std::vector<std::string> names;
  for (const PATTERNFILE& f : files) names.push_back(f.strName);
  EXPECT_EQ(names, (std::vector<std::string>{"link.csv", "c.csv", "a.csv", "d.csv", "b.csv"}));
  EXPECT_EQ(CountPatternMatches("in/*.csv"), 5);
  EXPECT_EQ(CountPatternMatches("missing/*.csv"), -1);
}

}  // namespace
