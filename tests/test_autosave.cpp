// Saving the counts while the program runs, on real kelvrin.ini files with the timer held:
// the first firing saves at once, later ones within the interval make one save at its end,
// a pass that changed nothing asks for nothing, and a failure is told once until a save works.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "defs/profile.h"
#include "defs/semdef.h"
#include "platform/os2.h"
#include "platform/pmtest.h"
#include "sys/dossem.h"
#include "sys/globals.h"
#include "tempdir.h"
#include "watch/autosave.h"

namespace {

const char kFailureText[] =
    "Die Konfigurationsdatei kelvrin.ini konnte nicht gespeichert werden. Zähler und Zeiten seit dem "
    "letzten Speichern gingen bei einem Absturz verloren. Kelvrin versucht es bei der nächsten "
    "Aktivierung erneut.";

class AutoSave : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    hab = WinInitialize(0);
    hmq_ = WinCreateMsgQueue(hab, 0);
    PmTestHoldTimers(true);
    PmTestAnswerMessageBoxes({"OK"});
    PmTestTakeMessageBoxes();
    cSemDefs = 0;
    ulIdleSeconds = 30;
    for (int n = 0; n < 2; ++n) {
      int k = AppendSemDef();
      ASSERT_EQ(k, n);
      snprintf(apSemDef[k]->szSemFile, sizeof apSemDef[k]->szSemFile, "s%d.sem", n);
      snprintf(apSemDef[k]->szProgram, sizeof apSemDef[k]->szProgram, "%s", KELVRIN_TEST_HELPER);
      ExpandSemDef(k);
    }
    WriteFile("kelvrin.ini", "; von Hand\n[Kelvrin]\nVersion=149\nFremd=bleibt\n[Anderes]\nX=1\n");
    ASSERT_TRUE(StartAutoSave());
    Dispatch();
  }
  void TearDown() override {
    StopAutoSave();
    while (cSemDefs > 0) RemoveSemDef(cSemDefs - 1);
    PmTestAnswerMessageBoxes({});
    PmTestHoldTimers(false);
    WinDestroyMsgQueue(hmq_);
    WinTerminate(hab);
    TempDirTest::TearDown();
  }

  // Handles every message that waits; true when there was one.
  bool Dispatch() {
    QMSG q;
    bool any = false;
    while (WinPeekMsg(hab, &q, NULLHANDLE, 0, 0, PM_REMOVE)) {
      WinDispatchMsg(hab, &q);
      any = true;
    }
    return any;
  }

  // A pass of the watcher that fired definition i (or none for -1), with its request handled.
  bool Pass(int i) {
    if (i >= 0) {
      DosEnterCritSec();
      apSemDef[i]->cActivations++;
      apSemDef[i]->timeLast = CTIME{12, 34, static_cast<UCHAR>(apSemDef[i]->cActivations % 60), 0};
      SemDefsChanged();
      DosExitCritSec();
    }
    AutoSaveAfterPass();
    return Dispatch();
  }

  // The counts kelvrin.ini holds now, -1 for a missing record.
  std::vector<long> SavedCounts() {
    std::vector<long> out;
    HINI hini = PrfOpenProfile(hab, "kelvrin.ini");
    for (int n = 0; n < 2; ++n) {
      SEMDEF d;
      ULONG cb = sizeof d;
      char key[16];
      snprintf(key, sizeof key, "SEM%03d", n);
      out.push_back(hini && PrfQueryProfileData(hini, "Kelvrin", key, &d, &cb) && cb == sizeof d ? (long)d.cActivations
                                                                                                  : -1);
    }
    if (hini) PrfCloseProfile(hini);
    return out;
  }

  // The one timer the last passes started; fails the test unless there was exactly one.
  PmTestTimerStart OneTimerStart() {
    std::vector<PmTestTimerStart> starts = PmTestTakeTimerStarts();
    EXPECT_EQ(starts.size(), 1u);
    return starts.empty() ? PmTestTimerStart{} : starts.back();
  }

  HMQ hmq_ = 0;
};

TEST_F(AutoSave, FirstFiringSavesAtOnceABurstSavesOnceAtTheIntervalsEnd) {
  EXPECT_FALSE(Pass(-1)) << "nothing changed: no request";
  EXPECT_EQ(SavedCounts(), (std::vector<long>{-1, -1}));

  EXPECT_TRUE(Pass(0));
  EXPECT_EQ(SavedCounts(), (std::vector<long>{1, 0}));
  EXPECT_TRUE(PmTestTakeTimerStarts().empty());
  std::string file = ReadFile("kelvrin.ini");
  for (const char* kept : {"; von Hand\n", "\nFremd=bleibt\n", "\n[Anderes]\nX=1\n"})
    EXPECT_NE(file.find(kept), std::string::npos) << kept;

  // Within the interval: one save waits for its end, whatever fires meanwhile.
  EXPECT_TRUE(Pass(1));
  PmTestTimerStart timer = OneTimerStart();
  EXPECT_GT(timer.period, 0u);
  EXPECT_LE(timer.period, (ULONG)AUTOSAVE_INTERVAL_MS);
  EXPECT_TRUE(Pass(0));
  EXPECT_TRUE(Pass(1));
  EXPECT_FALSE(Pass(-1));
  EXPECT_TRUE(PmTestTakeTimerStarts().empty()) << "one save is waiting already";
  EXPECT_EQ(SavedCounts(), (std::vector<long>{1, 0}));

  ASSERT_TRUE(PmTestFireTimer(timer.hwnd, timer.id));
  EXPECT_EQ(SavedCounts(), (std::vector<long>{2, 2})) << "the last firing of the burst is saved";
  EXPECT_EQ(PmTestTimerPeriod(timer.hwnd, timer.id), 0u) << "the timer ran once";
  EXPECT_TRUE(PmTestTakeMessageBoxes().empty());

  // A definition removed between passes is saved with the next request, too.
  RemoveSemDef(1);
  EXPECT_TRUE(Pass(-1));
  timer = OneTimerStart();
  ASSERT_TRUE(PmTestFireTimer(timer.hwnd, timer.id));
  HINI hini = PrfOpenProfile(hab, "kelvrin.ini");
  ASSERT_NE(hini, 0u);
  EXPECT_EQ(PrfQueryProfileInt(hini, "Kelvrin", "SemCount", -1), 1);
  PrfCloseProfile(hini);
}

TEST_F(AutoSave, AFailureIsToldOnceUntilASaveWorksAgain) {
  ASSERT_TRUE(Pass(0));
  ASSERT_EQ(SavedCounts(), (std::vector<long>{1, 0}));
  const std::string good = ReadFile("kelvrin.ini");
  // A folder in the profile's place cannot be replaced, not even by root.
  auto breakProfile = [&] {
    ASSERT_EQ(rename("kelvrin.ini", "kelvrin.ini.gut"), 0);
    ASSERT_EQ(mkdir("kelvrin.ini", 0755), 0);
  };
  auto mendProfile = [&] {
    ASSERT_EQ(rmdir("kelvrin.ini"), 0);
    ASSERT_EQ(rename("kelvrin.ini.gut", "kelvrin.ini"), 0);
  };
  // Fires definition 0 and runs the save that waits for the interval's end.
  auto firingPass = [&] {
    EXPECT_TRUE(Pass(0));
    PmTestTimerStart timer = OneTimerStart();
    ASSERT_TRUE(PmTestFireTimer(timer.hwnd, timer.id));
  };

  breakProfile();
  for (int pass = 0; pass < 3; ++pass) firingPass();
  std::vector<PmTestMessageBox> boxes = PmTestTakeMessageBoxes();
  ASSERT_EQ(boxes.size(), 1u) << "told once, not once per pass";
  EXPECT_EQ(boxes[0].caption, "Warnung");
  EXPECT_EQ(boxes[0].text, kFailureText);
  EXPECT_EQ(boxes[0].style, (ULONG)(MB_MOVEABLE | MB_ICONEXCLAMATION | MB_OK));

  mendProfile();
  firingPass();
  EXPECT_TRUE(PmTestTakeMessageBoxes().empty());
  EXPECT_EQ(SavedCounts(), (std::vector<long>{5, 0})) << "the counts of the failed saves are not lost";

  breakProfile();
  firingPass();
  firingPass();
  EXPECT_EQ(PmTestTakeMessageBoxes().size(), 1u) << "a save that worked lets the next failure be told";
  mendProfile();
}

}  // namespace
