// The definition record's defaults and the configured and expanded tables: allocating,
// appending up to the last slot, and removing with the slots moving down.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "defs/semdef.h"

namespace {

class SemDefTables : public ::testing::Test {
 protected:
  void SetUp() override {
    while (cSemDefs > 0) RemoveSemDef(cSemDefs - 1);
  }
  void TearDown() override { SetUp(); }

  // Appends n definitions whose semaphore files are named "0", "1", ...
  void AppendNamed(int n) {
    for (int k = 0; k < n; ++k) {
      int i = AppendSemDef();
      ASSERT_EQ(i, cSemDefs - 1);
      snprintf(apSemDef[i]->szSemFile, sizeof apSemDef[i]->szSemFile, "%d", i);
      snprintf(apSemDefExp[i]->szSemFile, sizeof apSemDefExp[i]->szSemFile, "exp%d", i);
    }
  }
  std::vector<std::string> Names() {
    std::vector<std::string> names;
    for (int i = 0; i < cSemDefs; ++i) {
      EXPECT_EQ(std::string("exp") + apSemDef[i]->szSemFile, apSemDefExp[i]->szSemFile) << "slot " << i;
      names.push_back(apSemDef[i]->szSemFile);
    }
    return names;
  }
};

void ExpectDefaults(const SEMDEF& rec) {
  EXPECT_EQ(rec.szSemFile[0], '\0');
  EXPECT_EQ(rec.szProgram[0], '\0');
  EXPECT_EQ(rec.szWorkDir[0], '\0');
  EXPECT_EQ(rec.cActivations, 0u);
  EXPECT_EQ(rec.timeLast.hours | rec.timeLast.minutes | rec.timeLast.seconds | rec.timeLast.ucReserved, 0);
  EXPECT_EQ(rec.fAutoDelete, 1u);
  EXPECT_EQ(rec.fWaitForEnd, 1u);
  EXPECT_EQ(rec.ulWindowMode, 0u);
  EXPECT_EQ(rec.flAppType, 0u);
  EXPECT_EQ(rec.progType, 0u);
  EXPECT_EQ(rec.fMinimized, 1u);
  for (BYTE b : rec.abReserved) ASSERT_EQ(b, 0);
}

TEST(SemDef, InitSetsTheDefaultsAndLeavesParamsAlone) {
  SEMDEF rec;
  memset(&rec, 0xAB, sizeof rec);
  EXPECT_EQ(InitSemDef(&rec), &rec);
  ExpectDefaults(rec);
  for (char c : rec.szParams) ASSERT_EQ(static_cast<unsigned char>(c), 0xAB);
  // Only the first byte of a string is reset; the bytes behind it are kept.
  EXPECT_EQ(static_cast<unsigned char>(rec.szSemFile[1]), 0xAB);
}

TEST_F(SemDefTables, AllocatedRecordsHoldDefaultsAndEmptyParams) {
  ASSERT_EQ(AllocSemDefPair(5), 1);
  EXPECT_EQ(cSemDefs, 0);
  for (PSEMDEF rec : {apSemDef[5], apSemDefExp[5]}) {
    ASSERT_NE(rec, nullptr);
    ExpectDefaults(*rec);
    for (char c : rec->szParams) ASSERT_EQ(c, '\0');
  }
  EXPECT_NE(apSemDef[5], apSemDefExp[5]);
  for (int bad : {-1, MAX_SEMDEFS, 100000}) EXPECT_EQ(AllocSemDefPair(bad), 0) << bad;
}

TEST_F(SemDefTables, AppendFillsEverySlotThenRefuses) {
  for (int i = 0; i < MAX_SEMDEFS; ++i) ASSERT_EQ(AppendSemDef(), i);
  EXPECT_EQ(AppendSemDef(), -1);
  EXPECT_EQ(cSemDefs, MAX_SEMDEFS);
  cSemDefs = -3;  // as a careless load might leave it
  EXPECT_EQ(AppendSemDef(), -1);
  cSemDefs = MAX_SEMDEFS;
}

TEST_F(SemDefTables, RemoveMovesTheFollowingSlotsDown) {
  struct Case {
    int remove;
    std::vector<std::string> left;
  } cases[] = {
      {2, {"0", "1"}},       // the last: nothing moves
      {0, {"1", "2"}},       // the first: the others move down in order
      {1, {"0", "2"}},
      {3, {"0", "1", "2"}},  // out of range: nothing happens
      {-1, {"0", "1", "2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.remove);
    SetUp();
    AppendNamed(3);
    PSEMDEF pLast = apSemDef[2];
    RemoveSemDef(c.remove);
    EXPECT_EQ(Names(), c.left);
    EXPECT_EQ(cSemDefs, static_cast<LONG>(c.left.size()));
    if (c.left.size() == 2) {
      // The vacated slot keeps no second pointer to a live record.
      EXPECT_EQ(apSemDef[2], nullptr);
      EXPECT_EQ(apSemDefExp[2], nullptr);
      if (c.remove != 2) {
        EXPECT_EQ(apSemDef[1], pLast);
      }
    }
  }
}

TEST_F(SemDefTables, AppendAfterRemoveLeavesTheMovedRecordsAlive) {
  AppendNamed(3);
  RemoveSemDef(0);
  int i = AppendSemDef();
  ASSERT_EQ(i, 2);
  EXPECT_NE(apSemDef[2], apSemDef[1]);
  EXPECT_NE(apSemDefExp[2], apSemDefExp[1]);
  EXPECT_STREQ(apSemDef[1]->szSemFile, "2");
  EXPECT_STREQ(apSemDefExp[1]->szSemFile, "exp2");
  ExpectDefaults(*apSemDef[2]);
}

}  // namespace
