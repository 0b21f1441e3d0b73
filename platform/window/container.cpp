// The container (WC_CONTAINER) in details view: a table model over the rows the program
// allocated, shown in a tree view without a tree. Each column reads its cell from the row
// at its FIELDINFO's byte offset, by the column's data type.
#include <QAbstractTableModel>
#include <QFontMetrics>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QTreeView>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "platform/pmcnr.h"
#include "platform/pmwnd.h"

namespace pm {
namespace {

// The rows and columns of one container. It owns every row and column it allocated, inserted
// or not, until the program frees them or the container is destroyed.
class CnrModel : public QAbstractTableModel {
 public:
  // Rows and columns come from calloc, so they go back through free. This covers rows that were
  // never inserted, because allocated_ and fieldsAllocated_ list everything handed out and still
  // held.
  ~CnrModel() override {
    for (auto& r : allocated_) free(r.first);
    for (PFIELDINFO f : fieldsAllocated_) free(f);
  }

  // A valid parent means a question about the children of a cell. Answering 0 here and in
  // columnCount keeps the model flat, which the tree view relies on to show a plain table.
  int rowCount(const QModelIndex& parent = QModelIndex()) const override {
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
  }
  int columnCount(const QModelIndex& parent = QModelIndex()) const override {
    return parent.isValid() ? 0 : static_cast<int>(fields_.size());
  }
  Qt::ItemFlags flags(const QModelIndex& index) const override {
    return index.isValid() ? Qt::ItemIsEnabled | Qt::ItemIsSelectable : Qt::NoItemFlags;
  }

  // Nothing is cached: each call reads the row's memory as it is now. A program that writes into a
  // row therefore has to send CM_INVALIDATERECORD for the new value to be repainted and its column
  // widened.
  QVariant data(const QModelIndex& index, int role) const override {
    if (!index.isValid() || index.row() >= rowCount() || index.column() >= columnCount()) return QVariant();
    const FIELDINFO* field = fields_[index.column()];
    if (role == Qt::TextAlignmentRole) return QVariant::fromValue(Alignment(field->flData));
    if (role == Qt::ToolTipRole) {
      const char* tip = rows_[index.row()]->pszText;
      return tip && *tip ? QVariant(QString::fromUtf8(tip)) : QVariant();
    }
    if (role != Qt::DisplayRole) return QVariant();
    return CellText(rows_[index.row()], field);
  }

  // A title is shown only when flTitle has CFA_STRING and pTitleData is set. The text is read
  // through the pointer on each call, so the program's string must stay valid for as long as the
  // column is inserted.
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override {
    if (orientation != Qt::Horizontal || section < 0 || section >= columnCount()) return QVariant();
    const FIELDINFO* field = fields_[section];
    if (role == Qt::TextAlignmentRole) return QVariant::fromValue(Alignment(field->flTitle));
    if (role != Qt::DisplayRole || !(field->flTitle & CFA_STRING) || !field->pTitleData) return QVariant();
    return QString::fromUtf8(static_cast<const char*>(field->pTitleData));
  }

  // ---- Rows -------------------------------------------------------------------------
  PRECORDCORE AllocRecords(ULONG cbExtra, ULONG count) {
    // A request for no rows, or for more than 65536 extra bytes per row, gets null before anything
    // is allocated. The limit also keeps the size sum below from overflowing.
    if (count == 0 || cbExtra > 0x10000) return nullptr;
    size_t size = sizeof(RECORDCORE) + cbExtra;
    PRECORDCORE first = nullptr, prev = nullptr;
    for (ULONG i = 0; i < count; ++i) {
      // Zeroed memory gives each row null links, clear attributes and zero values in the program's
      // own part, so a row can be shown before all of its fields are filled.
      auto* rec = static_cast<PRECORDCORE>(calloc(1, size));
      if (!rec) {
        // All or nothing: the rows made so far are already linked and registered, so walking the
        // chain releases each of them. AllocFields handles the same failure differently and keeps
        // its partial chain.
        FreeChain(first);
        return nullptr;
      }
      // cb holds the size of the fixed part only. The true size, with the extra bytes, goes into
      // allocated_, where CellText takes its bounds from, so a program that overwrites cb cannot
      // widen what is read.
      rec->cb = sizeof(RECORDCORE);
      allocated_[rec] = size;
      if (prev) prev->preccNextRecord = rec;
      else first = rec;
      prev = rec;
    }
    return first;
  }

  bool Owns(PRECORDCORE rec) const { return rec && allocated_.count(rec); }
  // Linear search that compares addresses and never looks into the row. It can therefore be asked
  // about an unknown pointer, or one just freed, and answers -1. Callers below depend on that.
  int RowOf(PRECORDCORE rec) const {
    auto it = std::find(rows_.begin(), rows_.end(), rec);
    return it == rows_.end() ? -1 : static_cast<int>(it - rows_.begin());
  }

  // Inserts count rows of the chain that starts at first, at the place that order names.
  long InsertRecords(PRECORDCORE first, const RECORDINSERT* ins) {
    // Returns the new total of rows, or 0 when refused. The whole chain is checked before the list
    // is touched, so a refusal leaves the container as it was.
    if (!ins || ins->cRecordsInsert == 0) return 0;
    std::vector<PRECORDCORE> chain;
    for (PRECORDCORE r = first; r && chain.size() < ins->cRecordsInsert; r = r->preccNextRecord) {
      // A row must be allocated here, not yet inserted and not met earlier in this chain. The last
      // test also ends the walk when the links run in a circle.
      if (!Owns(r) || RowOf(r) >= 0 || std::find(chain.begin(), chain.end(), r) != chain.end()) return 0;
      chain.push_back(r);
    }
    // The chain may be longer than the count but not shorter. With A-B-C and a count of 2, A and B
    // go in and C stays allocated but uninserted; Relink then points B at its new neighbour, so C
    // can no longer be reached from A.
    if (chain.size() != ins->cRecordsInsert) return 0;
    int at;
    // pRecordOrder carries either a CMA_ constant or a real row pointer, so it is compared as an
    // integer before it is used as a row.
    uintptr_t order = reinterpret_cast<uintptr_t>(ins->pRecordOrder);
    if (order == CMA_FIRST) {
      at = 0;
    } else if (order == CMA_END) {
      at = rowCount();
    } else {
      at = RowOf(ins->pRecordOrder);
      if (at < 0) return 0;
      // The new rows go behind the named one. With rows A, B, C and order B, RowOf gives 1 and at
      // becomes 2; two new rows take places 2 and 3, and C moves to 4.
      ++at;
    }
    beginInsertRows(QModelIndex(), at, at + static_cast<int>(chain.size()) - 1);
    rows_.insert(rows_.begin() + at, chain.begin(), chain.end());
    // The links are put right before endInsertRows tells the view, so code that runs in answer to
    // that signal finds rows_ and the chain in agreement.
    Relink();
    endInsertRows();
    return rowCount();
  }

  // Removes the given rows (all rows when list is empty); freeFlag frees them.
  long RemoveRecords(const std::vector<PRECORDCORE>& list, bool freeThem) {
    // Returns the number of rows left, or -1 when a named row is not inserted. An empty list
    // stands for all rows, so a caller must sort out a failed or empty array beforehand, as
    // CM_REMOVERECORD does.
    if (list.empty()) {
      if (rows_.empty()) return 0;
      std::vector<PRECORDCORE> all;
      // A model reset clears Qt's selection without a selectionChanged signal. The owner therefore
      // gets no CN_EMPHASIS here, and the emphasis bits have to be cleared by hand in the loop
      // that follows.
      beginResetModel();
      all.swap(rows_);
      endResetModel();
      // Rows are freed only after the reset has ended, when rows_ is empty and the view can no
      // longer ask for them.
      for (PRECORDCORE r : all) {
        r->preccNextRecord = nullptr;
        r->flRecordAttr &= ~(CRA_SELECTED | CRA_CURSORED);
        if (freeThem) FreeOne(r);
      }
      return 0;
    }
    // All names are checked first, so one bad pointer means that nothing is removed.
    for (PRECORDCORE r : list) {
      if (RowOf(r) < 0) return -1;
    }
    for (PRECORDCORE r : list) {
      int row = RowOf(r);
      if (row < 0) continue;  // named twice
      // Qt deselects the row during this call, while it is still in rows_. SelectionChanged can
      // then still find it and tell the owner, so the erase and the free must come later.
      beginRemoveRows(QModelIndex(), row, row);
      rows_.erase(rows_.begin() + row);
      Relink();
      endRemoveRows();
      r->flRecordAttr &= ~(CRA_SELECTED | CRA_CURSORED);
      r->preccNextRecord = nullptr;
      if (freeThem) FreeOne(r);
    }
    return rowCount();
  }

  // Frees rows that are not inserted.
  bool FreeRecords(const std::vector<PRECORDCORE>& list) {
    // Refuses the whole list if one row is still inserted, since the view would go on reading it.
    // A row named twice passes this check and is freed once, because FreeOne acts only on rows
    // still registered. An empty list succeeds.
    for (PRECORDCORE r : list) {
      if (!Owns(r) || RowOf(r) >= 0) return false;
    }
    for (PRECORDCORE r : list) FreeOne(r);
    return true;
  }

  // The max keeps the last column from becoming -1 when the container has no columns yet.
  void RowChanged(int row) { emit dataChanged(index(row, 0), index(row, std::max(0, columnCount() - 1))); }

  PRECORDCORE RecordAt(int row) const { return row >= 0 && row < rowCount() ? rows_[row] : nullptr; }

  // ---- Columns ----------------------------------------------------------------------
  PFIELDINFO AllocFields(ULONG count) {
    // At most 4096 columns per call; zero or more gives null.
    if (count == 0 || count > 0x1000) return nullptr;
    PFIELDINFO first = nullptr, prev = nullptr;
    for (ULONG i = 0; i < count; ++i) {
      auto* f = static_cast<PFIELDINFO>(calloc(1, sizeof(FIELDINFO)));
      if (!f) return nullptr;  // the ones made so far stay owned and are freed with the container
      f->cb = sizeof(FIELDINFO);
      fieldsAllocated_.push_back(f);
      if (prev) prev->pNextFieldInfo = f;
      else first = f;
      prev = f;
    }
    return first;
  }

  // Follows the pattern of InsertRecords: check the chain, find the place, insert, return the new
  // total or 0. Unlike rows, columns are not relinked, so pNextFieldInfo keeps the order of the
  // program's chain and only fields_ tells the order on screen.
  long InsertFields(PFIELDINFO first, const FIELDINFOINSERT* ins) {
    if (!ins || ins->cFieldInfoInsert == 0) return 0;
    std::vector<PFIELDINFO> chain;
    for (PFIELDINFO f = first; f && chain.size() < ins->cFieldInfoInsert; f = f->pNextFieldInfo) {
      bool ours = std::find(fieldsAllocated_.begin(), fieldsAllocated_.end(), f) != fieldsAllocated_.end();
      if (!ours || std::find(fields_.begin(), fields_.end(), f) != fields_.end()) return 0;
      chain.push_back(f);
    }
    if (chain.size() != ins->cFieldInfoInsert) return 0;
    int at;
    uintptr_t order = reinterpret_cast<uintptr_t>(ins->pFieldInfoOrder);
    if (order == CMA_FIRST) {
      at = 0;
    } else if (order == CMA_END) {
      at = columnCount();
    } else {
      auto it = std::find(fields_.begin(), fields_.end(), ins->pFieldInfoOrder);
      if (it == fields_.end()) return 0;
      at = static_cast<int>(it - fields_.begin()) + 1;
    }
    beginInsertColumns(QModelIndex(), at, at + static_cast<int>(chain.size()) - 1);
    fields_.insert(fields_.begin() + at, chain.begin(), chain.end());
    endInsertColumns();
    return columnCount();
  }

  int FieldCount() const { return columnCount(); }

 private:
  // When bits conflict, right wins over centre and top over bottom. Without any of them a cell is
  // left-aligned and vertically centred. Cells pass flData and titles flTitle, so the two can
  // differ within a column.
  static Qt::Alignment Alignment(ULONG fl) {
    Qt::Alignment a = (fl & CFA_RIGHT) ? Qt::AlignRight : (fl & CFA_CENTER) ? Qt::AlignHCenter : Qt::AlignLeft;
    return a | ((fl & CFA_TOP) ? Qt::AlignTop : (fl & CFA_BOTTOM) ? Qt::AlignBottom : Qt::AlignVCenter);
  }

  // The cell of a row: the field at offStruct, read only when it lies inside the row.
  QVariant CellText(PRECORDCORE rec, const FIELDINFO* field) const {
    // The size comes from our own table, not from the row. The type bits are then tried in a fixed
    // order, string, number, time, date, and the first one set decides; a column with none of them
    // shows nothing.
    auto it = allocated_.find(rec);
    if (it == allocated_.end()) return QVariant();
    size_t size = it->second;
    size_t off = field->offStruct;
    const char* base = reinterpret_cast<const char*>(rec);
    // Written as a subtraction so that a huge offset cannot wrap around. In a row of 100 bytes a
    // four-byte value at 96 fits (4 <= 4), one at 97 does not (4 <= 3 fails), and an offset of 101
    // already fails the first test.
    auto fits = [&](size_t n) { return off <= size && n <= size - off; };
    if (field->flData & CFA_STRING) {
      PSZ psz;
      if (!fits(sizeof psz)) return QVariant();
      // The row holds a pointer to the text, not the text itself, and the string must outlive its
      // display. It is copied out with memcpy, as are the other types, because the offset need not
      // be aligned for the type.
      memcpy(&psz, base + off, sizeof psz);
      return psz ? QString::fromUtf8(psz) : QString();
    }
    if (field->flData & CFA_ULONG) {
      ULONG ul;
      if (!fits(sizeof ul)) return QVariant();
      memcpy(&ul, base + off, sizeof ul);
      return QString::number(ul);
    }
    if (field->flData & CFA_TIME) {
      // Always the German 24-hour form with seconds (16:12:40): the program speaks German
      // whatever the user's locale, which might otherwise give "4:12:40 PM".
      CTIME t;
      if (!fits(sizeof t)) return QVariant();
      memcpy(&t, base + off, sizeof t);
      char sz[16];
      snprintf(sz, sizeof sz, "%02u:%02u:%02u", t.hours, t.minutes, t.seconds);
      return QString::fromLatin1(sz);
    }
    if (field->flData & CFA_DATE) {
      CDATE d;
      if (!fits(sizeof d)) return QVariant();
      memcpy(&d, base + off, sizeof d);
      char sz[16];
      // Day first, with leading zeros: day 5, month 3, year 1994 gives "05.03.1994".
      snprintf(sz, sizeof sz, "%02u.%02u.%04u", d.day, d.month, d.year);
      return QString::fromLatin1(sz);
    }
    return QVariant();
  }

  // Inserted rows are chained in item order, so that a walk along preccNextRecord from
  // the first row meets the rows as the list shows them, and never a freed one.
  void Relink() {
    for (size_t i = 0; i < rows_.size(); ++i) rows_[i]->preccNextRecord = i + 1 < rows_.size() ? rows_[i + 1] : nullptr;
  }

  // Erasing first makes the registry decide: an address that is not ours, or no longer ours,
  // erases nothing and is not freed.
  void FreeOne(PRECORDCORE rec) {
    if (allocated_.erase(rec)) free(rec);
  }
  void FreeChain(PRECORDCORE first) {
    while (first) {
      // The link has to be read before the row that holds it is freed.
      PRECORDCORE next = first->preccNextRecord;
      FreeOne(first);
      first = next;
    }
  }

  // Each of these also appears as a key in allocated_, and none appears twice. A row must leave
  // this list before it is freed.
  std::vector<PRECORDCORE> rows_;                     // inserted rows, in item order
  std::unordered_map<PRECORDCORE, size_t> allocated_;  // every row we own, with its size
  std::vector<PFIELDINFO> fields_;                     // inserted columns, left to right
  std::vector<PFIELDINFO> fieldsAllocated_;
};

// The view: rows selected whole, titles on top when asked, nothing editable.
class CnrView : public QTreeView {
 public:
  CnrView(HWND hwnd, QWidget* parent) : QTreeView(parent), hwnd_(hwnd) {
    // This comes before the connection to selectionModel() below, because setModel gives the view
    // a new selection model and a connection made earlier would stay with the old one.
    setModel(&model_);
    setRootIsDecorated(false);
    setItemsExpandable(false);
    // Lets the view take one row's height for all, instead of asking the delegate about each row.
    setUniformRowHeights(true);
    setAllColumnsShowFocus(true);
    setSortingEnabled(false);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    header()->setSectionsMovable(false);
    header()->setSectionsClickable(false);
    header()->setStretchLastSection(true);
    header()->setHidden(true);
    connect(selectionModel(), &QItemSelectionModel::selectionChanged, this,
            [this](const QItemSelection& on, const QItemSelection& off) { SelectionChanged(on, off); });
    connect(this, &QAbstractItemView::activated, this, [this](const QModelIndex& index) {
      Notify(CN_ENTER, model_.RecordAt(index.row()));
    });
  }

  // The view lets go of the model before the model and its rows go.
  ~CnrView() override {
    // model_ is a member and is destroyed before the QTreeView base. Cutting the connection first
    // keeps SelectionChanged from running, and from notifying the owner, while the view is being
    // taken down.
    selectionModel()->disconnect(this);
    setModel(nullptr);
  }

  // Hides the model() of the base class, so that callers get the concrete type with its row and
  // column methods.
  CnrModel& model() { return model_; }
  ULONG windowAttr = 0;

  // Every column as wide as its title and its widest cell. Shaping every text as the view
  // would took most of the time of filling 256 rows, so the texts' widths are taken as the
  // sum of their characters' advances (kerning and ligatures only make a text narrower);
  // the widest cell is then measured as the view draws it, for the margins.
  void FitColumns() {
    QFontMetrics fm(font());
    QStyleOptionViewItem option;
    initViewItemOption(&option);
    for (int c = 0; c < model_.FieldCount(); ++c) {
      // Starting below zero means that even a column of empty texts gets a widest cell to measure.
      // With no rows the index stays invalid and only the title counts.
      int widest = -1;
      QModelIndex widestIndex;
      for (int r = 0; r < model_.rowCount(); ++r) {
        QModelIndex index = model_.index(r, c);
        int w = TextWidth(fm, model_.data(index, Qt::DisplayRole).toString());
        if (w > widest) {
          widest = w;
          widestIndex = index;
        }
      }
      int want = header()->isHidden() ? 0 : header()->sectionSizeHint(c);
      if (widestIndex.isValid()) {
        int drawn = itemDelegateForIndex(widestIndex)->sizeHint(option, widestIndex).width();
        int shaped = fm.horizontalAdvance(model_.data(widestIndex, Qt::DisplayRole).toString());
        // The delegate's width covers the shaped text and the margins; the difference makes up for
        // another cell that may shape less tightly. With a sum of 100, a shaped width of 95 and a
        // drawn width of 101, the column needs 101 + 5 = 106.
        want = std::max(want, drawn + std::max(0, widest - shaped));
      }
      header()->resizeSection(c, want);
    }
  }

  // One row changed: widen a column whose new cell no longer fits, and nothing else.
  void FitRow(int row) {
    QStyleOptionViewItem option;
    initViewItemOption(&option);
    for (int c = 0; c < model_.FieldCount(); ++c) {
      int want = itemDelegateForIndex(model_.index(row, c))->sizeHint(option, model_.index(row, c)).width();
      // Columns only grow here. Narrowing one would need a look at all its other cells, which is
      // what FitColumns does.
      if (want > header()->sectionSize(c)) header()->resizeSection(c, want);
    }
  }

  // The window is looked up by handle each time, so a notification is dropped once the window or
  // its owner is gone. For CN_EMPHASIS and CN_ENTER the owner gets a structure on this stack frame
  // and must copy what it wants to keep; other codes pass the row itself, which may be null.
  void Notify(USHORT code, PRECORDCORE rec) {
    WindowRec* r = FindWindow(hwnd_);
    if (!r || !r->owner) return;
    if (code == CN_EMPHASIS) {
      NOTIFYRECORDEMPHASIS n{hwnd_, rec, CRA_SELECTED};
      WinSendMsg(r->owner, WM_CONTROL, MPFROM2SHORT(r->id, code), MPFROMP(&n));
    } else if (code == CN_ENTER) {
      NOTIFYRECORDENTER n{hwnd_, 0, rec};
      WinSendMsg(r->owner, WM_CONTROL, MPFROM2SHORT(r->id, code), MPFROMP(&n));
    } else {
      WinSendMsg(r->owner, WM_CONTROL, MPFROM2SHORT(r->id, code), MPFROMP(rec));
    }
  }

 private:
  void SelectionChanged(const QItemSelection& on, const QItemSelection& off) {
    std::vector<PRECORDCORE> changed;
    // Deselected rows are handled before selected ones, so a row in both sets ends up marked as
    // selected.
    for (const QModelIndex& i : off.indexes()) {
      if (PRECORDCORE r = model_.RecordAt(i.row())) {
        r->flRecordAttr &= ~CRA_SELECTED;
        changed.push_back(r);
      }
    }
    for (const QModelIndex& i : on.indexes()) {
      if (PRECORDCORE r = model_.RecordAt(i.row())) {
        r->flRecordAttr |= CRA_SELECTED;
        changed.push_back(r);
      }
    }
    // A selection lists one index per cell, so a row in a table of three columns turns up three
    // times. Sorting and dropping repeats leaves one notification per row, in order of address
    // rather than of place in the list.
    std::sort(changed.begin(), changed.end());
    changed.erase(std::unique(changed.begin(), changed.end()), changed.end());
    for (PRECORDCORE r : changed) {
      // All bits are up to date before the first message goes out. The owner may remove rows while
      // handling one, so each row is looked up again, by address only, before it is passed on.
      if (model_.RowOf(r) >= 0) Notify(CN_EMPHASIS, r);
    }
  }

  // The sum of the advances of the text's characters; those of ASCII are kept.
  int TextWidth(const QFontMetrics& fm, const QString& text) {
    // The kept widths hold for one font only. After a change they all go back to -1, which means
    // not measured yet, and are filled in as characters turn up. fm must belong to the view's
    // current font.
    if (!asciiKnown_ || asciiFont_ != font()) {
      asciiKnown_ = true;
      asciiFont_ = font();
      asciiAdvance_.fill(-1);
    }
    int width = 0;
    for (int i = 0; i < text.size(); ++i) {
      ushort u = text[i].unicode();
      if (u < 128) {
        if (asciiAdvance_[u] < 0) asciiAdvance_[u] = fm.horizontalAdvance(QChar(u));
        width += asciiAdvance_[u];
      } else if (text[i].isHighSurrogate() && i + 1 < text.size()) {
        // A character outside the basic plane takes two QChars, and only the pair has a meaningful
        // width, so both are measured together and the second is skipped.
        width += fm.horizontalAdvance(text.mid(i, 2));
        ++i;
      } else {
        width += fm.horizontalAdvance(text[i]);
      }
    }
    return width;
  }

  HWND hwnd_;
  CnrModel model_;
  bool asciiKnown_ = false;
  QFont asciiFont_;
  std::array<int, 128> asciiAdvance_{};
};

// CnrView has no Q_OBJECT of its own, so the type test needs dynamic_cast instead of qobject_cast.
// Null means that there is no such window or that its widget is not a container.
CnrView* ViewOf(HWND hwnd) {
  WindowRec* rec = FindWindow(hwnd);
  return rec ? dynamic_cast<CnrView*>(rec->widget) : nullptr;
}

QWidget* CreateContainer(WindowRec& rec, QWidget* parent, const ControlInit& init) {
  auto* view = new CnrView(rec.hwnd, parent);
  // If both style bits are set, CCS_MULTIPLESEL wins; with neither, one row at a time can be
  // selected.
  view->setSelectionMode((rec.style & CCS_MULTIPLESEL) ? QAbstractItemView::MultiSelection
                         : (rec.style & CCS_EXTENDSEL) ? QAbstractItemView::ExtendedSelection
                                                       : QAbstractItemView::SingleSelection);
  view->setFont(FontFromPresParams(init.presParams, parent ? parent->font() : view->font()));
  return view;
}

// The rows that mp1 names: an array of count rows.
std::vector<PRECORDCORE> RecordArray(MPARAM mp1, USHORT count) {
  std::vector<PRECORDCORE> list;
  auto* array = static_cast<PRECORDCORE*>(PVOIDFROMMP(mp1));
  if (!array) return list;
  for (USHORT i = 0; i < count; ++i) list.push_back(array[i]);
  return list;
}

// RecordAt answers null outside the list, which covers the ends: CMA_LAST in an empty container
// asks for row -1, and CMA_NEXT on the last row asks for one past it. from matters only for
// CMA_NEXT and CMA_PREV.
PRECORDCORE QueryRecord(CnrModel& model, PRECORDCORE from, USHORT cmd) {
  switch (cmd) {
    case CMA_FIRST: return model.RecordAt(0);
    case CMA_LAST: return model.RecordAt(model.rowCount() - 1);
    case CMA_NEXT:
    case CMA_PREV: {
      int row = model.RowOf(from);
      if (row < 0) return nullptr;
      return model.RecordAt(cmd == CMA_NEXT ? row + 1 : row - 1);
    }
    default: return nullptr;
  }
}

// The first row after `after` (from the top for CMA_FIRST) that has all the emphasis asked for.
PRECORDCORE QueryEmphasis(CnrView& view, MPARAM mp1, ULONG fl) {
  CnrModel& model = view.model();
  int start = 0;
  // Starting one past the given row lets a program pass each result back in to walk through all
  // matches until it gets null. A row that is not inserted ends the walk at once.
  if (reinterpret_cast<uintptr_t>(mp1) != CMA_FIRST) {
    start = model.RowOf(static_cast<PRECORDCORE>(PVOIDFROMMP(mp1)));
    if (start < 0) return nullptr;
    ++start;
  }
  QItemSelectionModel* sel = view.selectionModel();
  // Emphasis is read from the view's selection and current index, not from the bits in the rows.
  int current = view.currentIndex().isValid() ? view.currentIndex().row() : -1;
  for (int row = start; row < model.rowCount(); ++row) {
    bool match = true;
    if ((fl & CRA_SELECTED) && !sel->isRowSelected(row, QModelIndex())) match = false;
    if ((fl & CRA_CURSORED) && row != current) match = false;
    if (match) return model.RecordAt(row);
  }
  return nullptr;
}

// Selecting goes through the selection model, so SelectionChanged updates the row's bit and
// notifies the owner just as after a click.
BOOL SetEmphasis(CnrView& view, PRECORDCORE rec, bool on, ULONG fl) {
  int row = view.model().RowOf(rec);
  if (row < 0) return FALSE;
  QModelIndex index = view.model().index(row, 0);
  if (fl & CRA_SELECTED) {
    QItemSelectionModel::SelectionFlags how = QItemSelectionModel::Rows;
    // The selection model does not enforce the view's mode by itself, so in single selection the
    // old row has to be cleared explicitly. Rows extends the one index in column 0 to the whole
    // row.
    if (!on) how |= QItemSelectionModel::Deselect;
    else if (view.selectionMode() == QAbstractItemView::SingleSelection) how |= QItemSelectionModel::ClearAndSelect;
    else how |= QItemSelectionModel::Select;
    view.selectionModel()->select(index, how);
  }
  // NoUpdate moves the cursor and leaves the selection alone. Taking the cursor away from a row is
  // not acted on; it leaves a row when another one gets it.
  if ((fl & CRA_CURSORED) && on) view.selectionModel()->setCurrentIndex(index, QItemSelectionModel::NoUpdate);
  return TRUE;
}

MRESULT ContainerProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) {
  CnrView* view = ViewOf(hwnd);
  if (!view) return ControlDefProc(hwnd, msg, mp1, mp2);
  CnrModel& model = view->model();
  switch (msg) {
    case CM_SETCNRINFO: {
      auto* info = static_cast<const CNRINFO*>(PVOIDFROMMP(mp1));
      if (!info) return MRFROMLONG(FALSE);
      if (LONGFROMMP(mp2) & CMA_FLWINDOWATTR) {
        view->windowAttr = info->flWindowAttr;
        // Titles appear only when the details view and its titles are both asked for.
        view->header()->setHidden(!((info->flWindowAttr & CV_DETAIL) && (info->flWindowAttr & CA_DETAILSVIEWTITLES)));
      }
      return MRFROMLONG(TRUE);
    }
    case CM_QUERYCNRINFO: {
      auto* info = static_cast<PCNRINFO>(PVOIDFROMMP(mp1));
      USHORT cb = SHORT1FROMMP(mp2);
      if (!info || cb == 0) return MRFROMLONG(0);
      CNRINFO all{};
      all.cb = sizeof all;
      all.flWindowAttr = view->windowAttr;
      all.cRecords = static_cast<ULONG>(model.rowCount());
      all.cFields = static_cast<ULONG>(model.FieldCount());
      // Copies no more than the caller's buffer holds and returns the number of bytes written, so
      // a caller with a shorter structure gets its leading fields.
      USHORT n = std::min<USHORT>(cb, sizeof all);
      memcpy(info, &all, n);
      return MRFROMLONG(n);
    }
    case CM_ALLOCDETAILFIELDINFO:
      return MRFROMP(model.AllocFields(SHORT1FROMMP(mp1)));
    case CM_INSERTDETAILFIELDINFO: {
      auto* ins = static_cast<const FIELDINFOINSERT*>(PVOIDFROMMP(mp2));
      long n = model.InsertFields(static_cast<PFIELDINFO>(PVOIDFROMMP(mp1)), ins);
      // A nonzero n implies that ins was not null, since the model returns 0 for a null one; the
      // same holds for CM_INSERTRECORD. Without the flag the widths stay as they are, so a program
      // can insert in several steps and have the columns measured once.
      if (n && ins->fInvalidateFieldInfo) view->FitColumns();
      return MRFROMLONG(n);
    }
    case CM_ALLOCRECORD:
      return MRFROMP(model.AllocRecords(LONGFROMMP(mp1), SHORT1FROMMP(mp2)));
    case CM_INSERTRECORD: {
      auto* ins = static_cast<const RECORDINSERT*>(PVOIDFROMMP(mp2));
      long n = model.InsertRecords(static_cast<PRECORDCORE>(PVOIDFROMMP(mp1)), ins);
      if (n && ins->fInvalidateRecord) view->FitColumns();
      return MRFROMLONG(n);
    }
    case CM_REMOVERECORD: {
      USHORT count = SHORT1FROMMP(mp2), fl = SHORT2FROMMP(mp2);
      std::vector<PRECORDCORE> list = RecordArray(mp1, count);
      // An array that was given but has a count of 0 must stop here, because RemoveRecords would
      // take the empty list to mean all rows. Only a null mp1 asks for that.
      if (mp1 && list.empty()) return MRFROMLONG(-1);
      return MRFROMLONG(model.RemoveRecords(list, (fl & CMA_FREE) != 0));
    }
    case CM_FREERECORD:
      return MRFROMLONG(model.FreeRecords(RecordArray(mp1, SHORT1FROMMP(mp2))));
    case CM_QUERYRECORD:
      return MRFROMP(QueryRecord(model, static_cast<PRECORDCORE>(PVOIDFROMMP(mp1)), SHORT1FROMMP(mp2)));
    case CM_INVALIDATERECORD: {
      USHORT count = SHORT1FROMMP(mp1 ? mp2 : nullptr);
      // No array or a count of 0 means every row. The columns are then measured afresh and may
      // also become narrower, while the path for named rows only widens them.
      if (!mp1 || count == 0) {
        for (int row = 0; row < model.rowCount(); ++row) model.RowChanged(row);
        view->FitColumns();
        return MRFROMLONG(TRUE);
      }
      for (PRECORDCORE r : RecordArray(mp1, count)) {
        int row = model.RowOf(r);
        // Stops at the first row that is not inserted; those before it have already been repainted
        // and fitted.
        if (row < 0) return MRFROMLONG(FALSE);
        model.RowChanged(row);
        view->FitRow(row);
      }
      return MRFROMLONG(TRUE);
    }
    case CM_QUERYRECORDEMPHASIS:
      return MRFROMP(QueryEmphasis(*view, mp1, SHORT1FROMMP(mp2)));
    case CM_SETRECORDEMPHASIS:
      return MRFROMLONG(SetEmphasis(*view, static_cast<PRECORDCORE>(PVOIDFROMMP(mp1)), SHORT1FROMMP(mp2) != 0,
                                    SHORT2FROMMP(mp2)));
    default:
      return ControlDefProc(hwnd, msg, mp1, mp2);
  }
}

// Lists move their selection with the cursor keys and find rows by typing.
bool ListOwnsKey(WindowRec&, USHORT vk, USHORT, USHORT fs) {
  switch (vk) {
    case VK_UP:
    case VK_DOWN:
    case VK_LEFT:
    case VK_RIGHT:
    case VK_PAGEUP:
    case VK_PAGEDOWN:
    case VK_HOME:
    case VK_END:
    case VK_SPACE:
      return true;
    // A key without a virtual-key code belongs to the list only if it carries a character, for
    // finding rows by typing.
    case 0:
      return (fs & KC_CHAR) != 0;
    default:
      return false;
  }
}

}  // namespace

// Tells the owner that help is wanted for the row under the cursor, or passes null when there is
// none. The result says only whether hwnd is a container, not whether an owner was there to be
// told.
bool ContainerHelp(HWND hwnd) {
  CnrView* view = ViewOf(hwnd);
  if (!view) return false;
  QModelIndex current = view->currentIndex();
  view->Notify(CN_HELP, current.isValid() ? view->model().RecordAt(current.row()) : nullptr);
  return true;
}

const ControlClass kContainerClass = {"#37", CreateContainer, ContainerProc, ListOwnsKey};

}  // namespace pm
