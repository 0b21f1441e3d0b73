// The container in details view on Qt's offscreen platform: columns read by type and
// offset, rows it owns and chains in item order, removal, one-row refresh, selection with
// mouse and keys, and the notifications to its owner.
#include <gtest/gtest.h>

#include <QAbstractItemModel>
#include <QHeaderView>
#include <QScrollBar>
#include <QTest>
#include <QTreeView>

#include <cstddef>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "platform/os2.h"
#include "platform/pmtest.h"

namespace {

// A row as a program lays it out behind the container's header.
struct ROW {
  // Must stay the first member: the container hands out RECORDCORE pointers, and the tests cast
  // them straight to ROW and back.
  RECORDCORE core;
  ULONG ulIndex;
  // The row holds just the pointer, so the text has to live as long as the row is shown; the tests
  // pass literals or strings local to the test body.
  PSZ pszName;
  ULONG ulCount;
  CTIME ctime;
};

// Global because the window procedure has no way to reach the fixture; SetUp empties it so that no
// test sees the notices of the one before.
std::vector<std::pair<USHORT, PVOID>> notices;  // (CN_*, mp2) the owner received

MRESULT OwnerProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) {
  // 5 is the window id SetUp gives the container; messages from other ids take the default path.
  if (msg == WM_CONTROL && SHORT1FROMMP(mp1) == 5) {
    PVOID rec = mp2;
    // For CN_EMPHASIS mp2 points to a notification structure, not to the row. The row is taken out
    // here, while the message is being handled, so that tests can compare it with their own
    // pointers.
    if (SHORT2FROMMP(mp1) == CN_EMPHASIS) rec = static_cast<PNOTIFYRECORDEMPHASIS>(mp2)->pRecord;
    notices.emplace_back(SHORT2FROMMP(mp1), rec);
    return 0;
  }
  return WinDefWindowProc(hwnd, msg, mp1, mp2);
}

class Container : public ::testing::Test {
 protected:
  void SetUp() override {
    hab = WinInitialize(0);
    WinRegisterClass(hab, "CnrOwner", OwnerProc, 0, 0);
    owner = WinCreateWindow(HWND_DESKTOP, "CnrOwner", "", WS_VISIBLE, 50, 50, 300, 200, 0, HWND_TOP, 1, nullptr, nullptr);
    cnr = WinCreateWindow(owner, WC_CONTAINER, "", WS_VISIBLE | WS_TABSTOP | CCS_SINGLESEL | CCS_READONLY, 0, 0, 300, 200,
                          owner, HWND_TOP, 5, nullptr, nullptr);
    ASSERT_NE(cnr, 0u);
    view = qobject_cast<QTreeView*>(PmTestWidget(cnr));
    ASSERT_NE(view, nullptr);
    model = view->model();
    notices.clear();

    CNRINFO ci{};
    ci.cb = sizeof ci;
    ci.flWindowAttr = CV_DETAIL | CA_DETAILSVIEWTITLES;
    // CMA_FLWINDOWATTR names the one field to apply; the other members of ci are zero and are not
    // meant as settings.
    WinSendMsg(cnr, CM_SETCNRINFO, &ci, MPFROMLONG(CMA_FLWINDOWATTR));
    struct {
      const char* title;
      ULONG type;
      ULONG off;
    } cols[] = {{"Name", CFA_STRING, offsetof(ROW, pszName)},
                {"#aktiv", CFA_ULONG, offsetof(ROW, ulCount)},
                {"zuletzt", CFA_TIME, offsetof(ROW, ctime)}};
    // Returns a chain of three column descriptions linked by pNextFieldInfo; the loop fills it in
    // the order of cols, which becomes the column order 0, 1, 2 used by Cell.
    auto* fi = static_cast<PFIELDINFO>(WinSendMsg(cnr, CM_ALLOCDETAILFIELDINFO, MPFROMLONG(3), nullptr));
    PFIELDINFO f = fi;
    for (auto& c : cols) {
      ASSERT_NE(f, nullptr);
      f->flData = c.type | CFA_LEFT | CFA_FIREADONLY;
      f->flTitle = CFA_STRING | CFA_LEFT | CFA_FITITLEREADONLY;
      f->pTitleData = const_cast<char*>(c.title);
      // Counted from the start of ROW, header included. ulIndex gets no column, so ulCount is
      // column 1.
      f->offStruct = c.off;
      f = f->pNextFieldInfo;
    }
    // CMA_FIRST is a position code passed in a pointer field, not an address. The answer to the
    // insert is the number of columns now present, hence 3.
    FIELDINFOINSERT fii{sizeof fii, reinterpret_cast<PFIELDINFO>(CMA_FIRST), TRUE, 3};
    ASSERT_EQ(LONGFROMMR(WinSendMsg(cnr, CM_INSERTDETAILFIELDINFO, fi, &fii)), 3u);
  }
  // The container is a child of the owner and goes with it, so cnr, view and model are dead after
  // this.
  void TearDown() override { WinDestroyWindow(owner); }

  // Inserts n rows at the end, named names[i]; returns them in order.
  std::vector<ROW*> Insert(const std::vector<const char*>& names) {
    std::vector<ROW*> rows;
    // The message takes the bytes wanted beyond the header, not the full row size; passing
    // sizeof(ROW) would count RECORDCORE twice.
    auto* first = static_cast<ROW*>(WinSendMsg(cnr, CM_ALLOCRECORD, MPFROMLONG(sizeof(ROW) - sizeof(RECORDCORE)),
                                               MPFROMLONG(names.size())));
    ROW* r = first;
    for (size_t i = 0; i < names.size(); ++i, r = reinterpret_cast<ROW*>(r->core.preccNextRecord)) {
      EXPECT_NE(r, nullptr);
      if (!r) return rows;
      EXPECT_EQ(r->ulIndex, 0u) << "rows come zeroed";
      r->ulIndex = static_cast<ULONG>(i);
      r->pszName = const_cast<char*>(names[i]);
      // Values follow from the position: row 2 gets count 20 and time 16:12:42, which the cell
      // checks rely on.
      r->ulCount = static_cast<ULONG>(i * 10);
      r->ctime = CTIME{16, 12, static_cast<UCHAR>(40 + i), 0};
      rows.push_back(r);
    }
    // The null parent puts the rows at the top level, and TRUE asks for a repaint with the insert,
    // so the model can be read right after it.
    RECORDINSERT ri{sizeof ri, reinterpret_cast<PRECORDCORE>(CMA_END), nullptr, TRUE, CMA_TOP,
                    static_cast<ULONG>(names.size())};
    WinSendMsg(cnr, CM_INSERTRECORD, first, &ri);
    return rows;
  }

  std::string Cell(int row, int col) { return model->index(row, col).data().toString().toStdString(); }
  std::vector<std::string> Names() {
    std::vector<std::string> out;
    for (int r = 0; r < model->rowCount(); ++r) out.push_back(Cell(r, 0));
    return out;
  }
  // The rows as CM_QUERYRECORD and the chain give them.
  std::vector<ROW*> Chain() {
    std::vector<ROW*> out;
    auto* r = static_cast<ROW*>(WinSendMsg(cnr, CM_QUERYRECORD, nullptr, MPFROM2SHORT(CMA_FIRST, CMA_ITEMORDER)));
    // The cap ends the walk if the chain ever runs in a circle; it lies well above the 256 rows of
    // the largest test.
    for (; r && out.size() < 1000; r = reinterpret_cast<ROW*>(r->core.preccNextRecord)) out.push_back(r);
    return out;
  }
  ROW* Selected() {
    return static_cast<ROW*>(WinSendMsg(cnr, CM_QUERYRECORDEMPHASIS, MPFROMLONG(CMA_FIRST), MPFROMSHORT(CRA_SELECTED)));
  }
  void Show() {
    WinSetWindowPos(owner, HWND_TOP, 50, 50, 300, 200, SWP_SHOW | SWP_ACTIVATE);
    // Showing takes effect through the event loop. Clicks and scroll bars depend on a laid-out
    // view, so tests that use them call this after Insert.
    PmTestRunUntil([&] { return view->isVisible(); }, 2000);
  }

  HAB hab = 0;
  HWND owner = 0, cnr = 0;
  QTreeView* view = nullptr;
  QAbstractItemModel* model = nullptr;
};

TEST_F(Container, CellsAreReadByTypeFromTheRowsOffsetAndTitlesShow) {
  // 5 + 244 + 2 + 4 bytes make 255, but just 254 characters, so a mix-up of bytes and characters
  // would show in the cell.
  std::string longPath = "/tmp/" + std::string(244, 'a') + "ä.sem";  // 255 bytes with a two-byte character
  ASSERT_EQ(longPath.size(), 255u);
  Insert({"Übung", longPath.c_str(), ""});
  ASSERT_EQ(model->rowCount(), 3);
  ASSERT_EQ(model->columnCount(), 3);
  EXPECT_FALSE(view->header()->isHidden());
  EXPECT_EQ(model->headerData(1, Qt::Horizontal).toString().toStdString(), "#aktiv");
  struct {
    int row, col;
    std::string text;
  } cases[] = {
      {0, 0, "Übung"},    {1, 0, longPath}, {2, 0, ""},  // UTF-8, in full, empty
      {1, 1, "10"},       {2, 1, "20"},                   // numbers
      {0, 2, "16:12:40"}, {2, 2, "16:12:42"},             // time of day, 24 hours with seconds
  };
  for (auto& c : cases) EXPECT_EQ(Cell(c.row, c.col), c.text) << c.row << "," << c.col;
  for (int c = 0; c < 3; ++c) EXPECT_FALSE(model->index(0, c).flags() & Qt::ItemIsEditable);
  EXPECT_EQ(view->editTriggers(), QAbstractItemView::NoEditTriggers);
  EXPECT_FALSE(view->header()->sectionsClickable());
}

TEST_F(Container, RowsAreChainedInItemOrderThroughRemovalAndRemoveAll) {
  std::vector<ROW*> rows = Insert({"a", "b", "c", "d"});
  EXPECT_EQ(Chain(), rows);
  ROW* c = rows[2];
  auto* next = static_cast<ROW*>(WinSendMsg(cnr, CM_QUERYRECORD, rows[1], MPFROM2SHORT(CMA_NEXT, CMA_ITEMORDER)));
  EXPECT_EQ(next, c);

  // One row out of the middle, freed: the rows behind it keep what they show.
  ROW* b = rows[1];
  // mp1 is the address of an array of row pointers, here of length one, and the answer is the
  // number of rows left. Afterwards b and rows[1] point to freed memory and may serve as plain
  // values, not be read.
  EXPECT_EQ(LONGFROMMR(WinSendMsg(cnr, CM_REMOVERECORD, &b, MPFROM2SHORT(1, CMA_FREE | CMA_INVALIDATE))), 3u);
  EXPECT_EQ(Names(), (std::vector<std::string>{"a", "c", "d"}));
  EXPECT_EQ(Chain(), (std::vector<ROW*>{rows[0], rows[2], rows[3]})) << "the chain skips the freed row";
  // A row that is no longer in the list is refused, not touched.
  EXPECT_EQ(LONGFROMMR(WinSendMsg(cnr, CM_REMOVERECORD, &b, MPFROM2SHORT(1, CMA_FREE))), static_cast<ULONG>(-1));
  EXPECT_FALSE(WinSendMsg(cnr, CM_INVALIDATERECORD, &b, MPFROM2SHORT(1, CMA_TEXTCHANGED)));

  // All rows, then new ones: titles only in between.
  WinSendMsg(cnr, CM_REMOVERECORD, nullptr, MPFROM2SHORT(0, CMA_FREE));
  EXPECT_EQ(model->rowCount(), 0);
  EXPECT_EQ(WinSendMsg(cnr, CM_QUERYRECORD, nullptr, MPFROM2SHORT(CMA_FIRST, CMA_ITEMORDER)), nullptr);
  // Removing rows leaves the column descriptions alone, so the next Insert needs no new column
  // setup.
  EXPECT_EQ(model->columnCount(), 3);
  Insert({"x"});
  EXPECT_EQ(Names(), (std::vector<std::string>{"x"}));
}

TEST_F(Container, InvalidatingOneRowReportsThatRowOnly) {
  std::vector<ROW*> rows = Insert({"a", "b", "c"});
  std::set<int> changed;
  // Every row of the reported range is collected, so a refresh of the whole list would give {0, 1,
  // 2} and fail the comparison with {1}.
  QObject::connect(model, &QAbstractItemModel::dataChanged, [&](const QModelIndex& tl, const QModelIndex& br) {
    for (int r = tl.row(); r <= br.row(); ++r) changed.insert(r);
  });
  // The test writes into the container's own row memory; the message that follows is what makes
  // the view take notice.
  rows[1]->ulCount = 1234567;
  rows[1]->ctime = CTIME{9, 5, 7, 0};
  PRECORDCORE one = &rows[1]->core;
  EXPECT_TRUE(WinSendMsg(cnr, CM_INVALIDATERECORD, &one, MPFROM2SHORT(1, CMA_TEXTCHANGED)));
  EXPECT_EQ(changed, std::set<int>{1});
  EXPECT_EQ(Cell(1, 1), "1234567");
  EXPECT_EQ(Cell(1, 2), "09:05:07");
  EXPECT_EQ(Cell(0, 1), "0");
  EXPECT_GE(view->header()->sectionSize(1), view->fontMetrics().horizontalAdvance("1234567"))
      << "a wider cell widens its column";
}

TEST_F(Container, OneRowIsSelectedWithMouseKeysOrMessageAndTheOwnerHearsOfIt) {
  std::vector<ROW*> rows = Insert({"a", "b", "c"});
  Show();
  EXPECT_EQ(Selected(), nullptr);

  // The position is in viewport coordinates and comes from the laid-out row, which is why Show has
  // to run first.
  QTest::mouseClick(view->viewport(), Qt::LeftButton, Qt::NoModifier, view->visualRect(model->index(1, 0)).center());
  EXPECT_EQ(Selected(), rows[1]);
  EXPECT_TRUE(rows[1]->core.flRecordAttr & CRA_SELECTED);
  ASSERT_FALSE(notices.empty());
  // Looks at the last notice alone, since a change of selection may report more than one row.
  EXPECT_EQ(notices.back(), std::make_pair(USHORT(CN_EMPHASIS), static_cast<PVOID>(rows[1])));

  QTest::keyClick(view, Qt::Key_Down);
  EXPECT_EQ(Selected(), rows[2]);
  EXPECT_FALSE(rows[1]->core.flRecordAttr & CRA_SELECTED) << "one row at a time";
  // Given a row instead of CMA_FIRST, the search starts behind it. Null from the selected row on
  // means no second selection follows.
  EXPECT_EQ(WinSendMsg(cnr, CM_QUERYRECORDEMPHASIS, rows[2], MPFROMSHORT(CRA_SELECTED)), nullptr);

  // The low half of mp2 switches the emphasis on, the high half says which one.
  WinSendMsg(cnr, CM_SETRECORDEMPHASIS, rows[0], MPFROM2SHORT(TRUE, CRA_SELECTED));
  EXPECT_EQ(Selected(), rows[0]);
  EXPECT_EQ(view->selectionModel()->selectedRows().size(), 1);

  // Removing the selected row leaves no selection.
  PRECORDCORE r0 = &rows[0]->core;
  WinSendMsg(cnr, CM_REMOVERECORD, &r0, MPFROM2SHORT(1, CMA_FREE | CMA_INVALIDATE));
  EXPECT_EQ(Selected(), nullptr);

  // F1 goes to the owner as CN_HELP and no help window opens.
  notices.clear();
  WinSetFocus(HWND_DESKTOP, cnr);
  // Focus may arrive later through the event loop; without the wait the key could be pressed
  // before the container has it.
  ASSERT_TRUE(PmTestRunUntil([&] { return WinQueryFocus(HWND_DESKTOP) == cnr; }, 2000));
  QTest::keyClick(view, Qt::Key_F1);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].first, CN_HELP);
}

TEST_F(Container, ManyRowsScrollAndLongCellsScrollSideways) {
  std::string wide(200, 'w');
  std::vector<std::string> names(256, "zeile");
  names[200] = wide;
  std::vector<const char*> ptrs;
  // Pointers are taken after the last change to names; assigning wide later could move the text
  // and leave a stale pointer.
  for (auto& n : names) ptrs.push_back(n.c_str());
  Insert(ptrs);
  Show();
  EXPECT_EQ(model->rowCount(), 256);
  // A maximum above 0 means the content is larger than the viewport; it is polled because the
  // layout runs in the event loop.
  EXPECT_TRUE(PmTestRunUntil([&] { return view->verticalScrollBar()->maximum() > 0; }, 2000));
  EXPECT_GE(view->header()->sectionSize(0), view->fontMetrics().horizontalAdvance(QString::fromStdString(wide)))
      << "a column is as wide as its widest cell, also below the visible rows";
  EXPECT_TRUE(PmTestRunUntil([&] { return view->horizontalScrollBar()->maximum() > 0; }, 2000));
}

}  // namespace
