// The about dialog: its five bitmap resources byte by byte, the animation on a stepped
// clock (first frames, their times, the same series from an unseeded generator), and
// closing and reopening without a timer left running or a bitmap loaded twice.
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <cstdlib>
#include <functional>
#include <vector>

#include "platform/os2.h"
#include "platform/pmtest.h"
#include "res/kelvrin.h"
#include "res/resources.h"
#include "sys/globals.h"
#include "ui/aboutdlg.h"

namespace {

// Where the keyboard goes: the control with the focus, else the dialog.
QWidget* FocusOf(HWND dlg) {
  QWidget* focus = QApplication::focusWidget();
  return focus ? focus : PmTestWidget(dlg);
}

const RESOURCE* Frame(int i) { return WinFindResource(NULLHANDLE, RT_BITMAP, ID_BMP_FIRST + i); }

QImage FrameImage(int i) {
  const RESOURCE* res = Frame(i);
  return QImage::fromData(static_cast<const uchar*>(res->data), static_cast<int>(res->cb), "BMP")
      .convertToFormat(QImage::Format_RGB32);
}

ULONG U16(const BYTE* pb, int off) { return pb[off] | (pb[off + 1] << 8); }
ULONG U32(const BYTE* pb, int off) { return U16(pb, off) | (U16(pb, off + 2) << 16); }

TEST(AboutBitmaps, AreOs2BitmapFilesOf586BytesInBlackPaleGreyAndWhite) {
  RegisterResources();
  const ULONG colors[16] = {0x000000, 0x000080, 0x008000, 0x008080, 0x800000, 0x800080, 0x808000, 0x808080,
                            0xCCCCCC, 0x0000FF, 0x00FF00, 0x00FFFF, 0xFF0000, 0xFF00FF, 0xFFFF00, 0xFFFFFF};
  std::vector<std::vector<BYTE>> pictures;
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(ID_BMP_FIRST + i);
    const RESOURCE* res = Frame(i);
    ASSERT_NE(res, nullptr);
    ASSERT_EQ(res->cb, 586u);
    const BYTE* pb = static_cast<const BYTE*>(res->data);
    EXPECT_EQ(pb[0], 'B');
    EXPECT_EQ(pb[1], 'M');
    EXPECT_EQ(U32(pb, 2), 26u) << "header size";
    EXPECT_EQ(U16(pb, 6), 16u) << "hot spot x";
    EXPECT_EQ(U16(pb, 8), 16u) << "hot spot y";
    EXPECT_EQ(U32(pb, 10), 74u) << "offset of the bits";
    EXPECT_EQ(U32(pb, 14), 12u) << "information header size";
    EXPECT_EQ(U16(pb, 18), 32u);
    EXPECT_EQ(U16(pb, 20), 32u);
    EXPECT_EQ(U16(pb, 22), 1u) << "planes";
    EXPECT_EQ(U16(pb, 24), 4u) << "bits a pixel";
    for (int c = 0; c < 16; ++c) {
      const BYTE* entry = pb + 26 + 3 * c;  // blue, green, red
      EXPECT_EQ(std::vector<ULONG>({entry[0], entry[1], entry[2]}),
                std::vector<ULONG>({colors[c] & 0xFF, (colors[c] >> 8) & 0xFF, colors[c] >> 16}))
          << "colour " << c;
    }
    // Pixel by pixel: only black, pale grey and white; rows from the bottom up, the left
    // pixel in the high four bits; what the layer decodes agrees.
    QImage image = FrameImage(i);
    ASSERT_EQ(image.size(), QSize(32, 32));
    std::vector<BYTE> picture;
    for (int y = 0; y < 32; ++y) {
      for (int x = 0; x < 32; ++x) {
        BYTE b = pb[74 + y * 16 + x / 2];
        BYTE index = (x % 2) ? (b & 0x0F) : (b >> 4);
        EXPECT_TRUE(index == 0 || index == 8 || index == 15) << x << "," << y << ": " << int(index);
        EXPECT_EQ(image.pixel(x, 31 - y) & 0xFFFFFF, colors[index]) << x << "," << y;
        picture.push_back(index);
      }
    }
    EXPECT_EQ(picture[0], 8) << "the background is pale grey";
    pictures.push_back(picture);
  }
  for (int i = 0; i < 5; ++i) {
    for (int j = i + 1; j < 5; ++j) EXPECT_NE(pictures[i], pictures[j]) << i << " and " << j << " differ";
  }
}

// The frame the bitmap static of the dialog shows, or -1.
int ShownFrame(HWND dlg) {
  auto* label = qobject_cast<QLabel*>(PmTestWidget(WinWindowFromID(dlg, IDC_ABOUTANIM)));
  if (!label) return -1;
  QImage shown = label->pixmap().toImage().convertToFormat(QImage::Format_RGB32);
  for (int i = 0; i < 5; ++i) {
    if (shown == FrameImage(i)) return i;
  }
  return -1;
}

void PressOk(HWND dlg) {
  QTest::mouseClick(qobject_cast<QPushButton*>(PmTestWidget(WinWindowFromID(dlg, DID_OK))), Qt::LeftButton);
}

// What the user sees on the clock that the timer's periods make: the frame shown at each
// time, or -1 when a row ends (the picture stays, the pause begins).
struct Change {
  ULONG ms;
  int frame;
  bool operator==(const Change& o) const { return ms == o.ms && frame == o.frame; }
};

std::ostream& operator<<(std::ostream& os, const Change& c) { return os << c.ms << "ms:" << c.frame; }

// Lets the timer run out steps times; the pauses drawn at the ends of rows go to pauses.
std::vector<Change> Play(HWND dlg, int steps, std::vector<ULONG>* pauses) {
  std::vector<Change> changes;
  std::vector<PmTestTimerStart> starts = PmTestTakeTimerStarts();
  EXPECT_EQ(starts.size(), 1u) << "one start when the dialog opens";
  if (starts.empty()) return changes;
  EXPECT_EQ(starts[0].hwnd, dlg);
  EXPECT_EQ(starts[0].id, 999u);
  ULONG period = starts[0].period, now = 0;
  changes.push_back(Change{0, ShownFrame(dlg)});
  for (int i = 0; i < steps; ++i) {
    now += period;
    int before = ShownFrame(dlg);
    EXPECT_TRUE(PmTestFireTimer(dlg, 999));
    int after = ShownFrame(dlg);
    starts = PmTestTakeTimerStarts();
    for (const PmTestTimerStart& s : starts) period = s.period;
    bool rowEnded = !starts.empty() && after == before;
    if (rowEnded) pauses->push_back(period);
    changes.push_back(Change{now, rowEnded ? -1 : after});
    EXPECT_EQ(PmTestTimerPeriod(dlg, 999), period) << "the timer runs with the period last asked for";
  }
  return changes;
}

class AboutDlg : public ::testing::Test {
 protected:
  void SetUp() override {
    hab = WinInitialize(0);
    RegisterResources();
    WinRegisterClass(hab, "AboutTestOwner", WinDefWindowProc, 0, 0);
    owner = WinCreateWindow(HWND_DESKTOP, "AboutTestOwner", "", WS_VISIBLE, 20, 200, 400, 200, 0, HWND_TOP, 1, nullptr,
                            nullptr);
    PmTestHoldTimers(true);
  }
  void TearDown() override {
    PmTestHoldTimers(false);
    WinDestroyWindow(owner);
  }

  // Opens the dialog with ShowAboutDlg and hands it to user, which ends it. Returns the
  // dialog's handle.
  HWND RunDialog(const std::function<void(HWND)>& user) {
    HWND dlg = 0;
    QTimer::singleShot(0, [&] {
      ASSERT_TRUE(PmTestRunUntil([] { return QApplication::activeModalWidget() != nullptr; }, 2000));
      dlg = PmTestWindowOf(QApplication::activeModalWidget());
      user(dlg);
      // A user that stopped early (a failed assertion) leaves the dialog open.
      if (!PmTestRunUntil([&] { return !WinIsWindowVisible(dlg); }, 2000)) {
        ADD_FAILURE() << "the dialog is still open";
        WinDismissDlg(dlg, DID_ERROR);
      }
    });
    ShowAboutDlg(owner);
    return dlg;
  }

  HAB hab = 0;
  HWND owner = 0;
};

TEST_F(AboutDlg, BlinksFirstThenPlaysRowsAndPausesThatRepeatFromRunToRun) {
  // The generator is never seeded: every run starts from the state of seed 1.
  srand(1);
  int firstDraw = rand(), secondDraw = rand();
  std::vector<Change> runs[2];
  std::vector<ULONG> pauses[2];
  std::string version;
  for (int run = 0; run < 2; ++run) {
    srand(1);
    RunDialog([&](HWND dlg) {
      char sz[64];
      WinQueryDlgItemText(dlg, IDC_ABOUTVERSION, sizeof sz, sz);
      version = sz;
      int pictures = 0;
      for (QLabel* label : PmTestWidget(dlg)->findChildren<QLabel*>()) pictures += !label->pixmap().isNull();
      EXPECT_EQ(pictures, 2) << "the icon and the eyes";
      runs[run] = Play(dlg, 40, &pauses[run]);
      PressOk(dlg);
    });
  }
  EXPECT_EQ(version, "Kelvrin V1.03");
  const std::vector<Change> blink = {{0, 1},    {1000, 2}, {1060, 3}, {1120, 4},
                                     {1180, 3}, {1240, 2}, {1300, 1}, {1360, -1}};
  ASSERT_GE(runs[0].size(), blink.size() + 1);
  EXPECT_EQ(std::vector<Change>(runs[0].begin(), runs[0].begin() + blink.size()), blink)
      << "frame 1 at first, the blink after 1000 ms at 60 ms steps, then the row ends";
  // The row is drawn before the pause: a glance one time in four.
  bool glance = (firstDraw & 3) == 0;
  ULONG pause = (secondDraw % 4) * 700 + 200;
  ASSERT_FALSE(pauses[0].empty());
  EXPECT_EQ(pauses[0][0], pause);
  EXPECT_EQ(runs[0][blink.size()], (Change{1360 + pause, glance ? 0 : 2})) << "the next row after the pause";
  for (ULONG p : pauses[0]) EXPECT_TRUE(p == 200 || p == 900 || p == 1600 || p == 2300) << p;
  EXPECT_GE(pauses[0].size(), 3u);
  // A glance shows frame 0, then frame 1 700 ms later; every row ends on frame 1.
  for (size_t i = 1; i < runs[0].size(); ++i) {
    if (runs[0][i].frame == -1) {
      EXPECT_EQ(runs[0][i - 1].frame, 1) << "a row ends on frame 1 at " << runs[0][i].ms;
    }
    if (runs[0][i - 1].frame == 0 && i + 1 < runs[0].size()) {
      EXPECT_EQ(runs[0][i], (Change{runs[0][i - 1].ms + 700, 1}));
    }
  }
  EXPECT_EQ(runs[0], runs[1]) << "the same series in the next run";
  EXPECT_EQ(pauses[0], pauses[1]);
}

TEST_F(AboutDlg, ClosingStopsTheTimerAndReopeningStartsAfreshWithoutLoadingBitmaps) {
  // Closed in the middle of the blink, with OK, Esc or the window manager's close button.
  const std::function<void(HWND)> closes[] = {
      PressOk,
      [](HWND d) { QTest::keyClick(FocusOf(d), Qt::Key_Escape); },
      [](HWND d) { PmTestWidget(d)->close(); },
  };
  ULONG loaded = 0;
  for (const auto& close : closes) {
    std::vector<Change> changes;
    std::vector<ULONG> pauses;
    HWND dlg = RunDialog([&](HWND d) {
      changes = Play(d, 3, &pauses);
      close(d);
    });
    if (!loaded) loaded = PmTestBitmapsLoaded();
    EXPECT_EQ(changes, (std::vector<Change>{{0, 1}, {1000, 2}, {1060, 3}, {1120, 4}})) << "each opening starts afresh";
    EXPECT_FALSE(WinIsWindow(hab, dlg));
    EXPECT_EQ(PmTestTimerPeriod(dlg, 999), 0u) << "no timer left running";
    EXPECT_EQ(PmTestBitmapsLoaded(), loaded) << "the frames are loaded once";
  }
  // Opened and closed quickly many times.
  for (int i = 0; i < 20; ++i) {
    HWND dlg = RunDialog([](HWND d) { QTest::keyClick(FocusOf(d), Qt::Key_Escape); });
    EXPECT_EQ(PmTestTimerPeriod(dlg, 999), 0u);
  }
  EXPECT_EQ(PmTestBitmapsLoaded(), loaded);
}

}  // namespace

namespace {

// On the real clock the eyes start to blink a second after the dialog opens.
TEST_F(AboutDlg, EyesBlinkOnTheRealClock) {
  PmTestHoldTimers(false);
  std::vector<int> seen;
  RunDialog([&](HWND d) {
    seen.push_back(ShownFrame(d));
    for (int frame : {2, 3, 4}) {
      if (PmTestRunUntil([&] { return ShownFrame(d) == frame; }, 5000)) seen.push_back(frame);
    }
    PressOk(d);
  });
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 3, 4}));
}

}  // namespace
