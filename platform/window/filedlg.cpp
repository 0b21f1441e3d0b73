// The standard file dialog (WinFileDlg): Qt's own file dialog, alike on every desktop and
// German through Qt's translation, with the classic wildcard list as its filters; the
// chosen file is handed back whole or not at all.
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QFontMetrics>
#include <QHeaderView>
#include <QRegularExpression>
#include <QSortFilterProxyModel>
#include <QTreeView>

#include <cstring>

#include "platform/pmfiledlg.h"
#include "platform/pmint.h"

namespace pm {
namespace {

// Linux programs rarely have an extension: they are found by their execute permission.
const QString kExecutableFilter = QStringLiteral("Ausführbare Dateien (*)");
const QString kAllFilter = QStringLiteral("Alle Dateien (*)");

// Hides the files that cannot be run while the executable filter is chosen; folders stay.
class ExecutableFilterModel : public QSortFilterProxyModel {
 public:
  explicit ExecutableFilterModel(QObject* parent) : QSortFilterProxyModel(parent) {}
  void SetExecutablesOnly(bool on) {
    if (on == executablesOnly_) return;
    executablesOnly_ = on;
    invalidateFilter();
  }

 protected:
  bool filterAcceptsRow(int row, const QModelIndex& parent) const override {
    auto* files = qobject_cast<QFileSystemModel*>(sourceModel());
    if (!executablesOnly_ || !files) return true;
    QFileInfo info = files->fileInfo(files->index(row, 0, parent));
    return info.isDir() || (info.isFile() && info.isExecutable());
  }

 private:
  bool executablesOnly_ = false;
};

// What szFullFile asks for: a folder to start in, perhaps a file in it to select, perhaps
// a list of wildcards.
struct Request {
  QString directory;
  QString file;
  QStringList patterns;
  bool programs = false;    // the wildcards name program files
  bool executable = false;  // the file named is a program
};

Request ParseFullFile(const char* pszFullFile) {
  Request req;
  QString full = QFile::decodeName(QByteArray(pszFullFile, static_cast<int>(strnlen(pszFullFile, CCHMAXPATH))));
  int slash = static_cast<int>(full.lastIndexOf(QLatin1Char('/')));
  QString name = full.mid(slash + 1);
  QString dir = slash >= 0 ? full.left(slash + 1) : QString();
  if (name.contains(QLatin1Char('*')) || name.contains(QLatin1Char('?'))) {
    static const QRegularExpression program(QStringLiteral("^\\*\\.(exe|com|cmd|bat)$"),
                                            QRegularExpression::CaseInsensitiveOption);
    req.programs = true;
    for (const QString& p : name.split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
      QString pattern = p.trimmed();
      if (pattern.isEmpty()) continue;
      req.patterns << pattern;
      if (!program.match(pattern).hasMatch()) req.programs = false;
    }
    req.programs = req.programs && !req.patterns.isEmpty();
  } else if (!full.isEmpty() && QFileInfo(full).isDir()) {
    dir = full;
  } else {
    req.file = name;
  }
  QDir base = QDir::current();
  QString start = dir.isEmpty() ? base.absolutePath() : base.absoluteFilePath(dir);
  // A folder that does not exist opens the nearest one above it, without a file.
  if (!QFileInfo(start).isDir()) {
    req.file.clear();
    for (QString parent; !QFileInfo(start).isDir(); start = parent) {
      parent = QFileInfo(start).absolutePath();
      if (parent == start) {
        start = base.absolutePath();
        break;
      }
    }
  }
  req.directory = QDir::cleanPath(start);
  if (!req.file.isEmpty()) {
    QFileInfo info(QDir(req.directory), req.file);
    req.executable = info.isFile() && info.isExecutable();
  }
  return req;
}

}  // namespace
}  // namespace pm

using namespace pm;

HWND WinFileDlg(HWND, HWND hwndOwner, PFILEDLG pfild) {
  if (!pfild || pfild->cbSize < sizeof(FILEDLG) || !IsUiThread() || !WindowSystemUp()) return 0;
  Request req = ParseFullFile(pfild->szFullFile);

  QWidget* ownerWidget = nullptr;
  if (WindowRec* rec = FindWindow(hwndOwner)) ownerWidget = rec->widget ? rec->widget->window() : nullptr;
  QFileDialog dialog(ownerWidget);
  dialog.setOption(QFileDialog::DontUseNativeDialog);
  bool save = (pfild->fl & FDS_SAVEAS_DIALOG) != 0;
  dialog.setAcceptMode(save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
  // A file that does not exist yet may be named too (a semaphore file is made later).
  dialog.setFileMode(QFileDialog::AnyFile);
  if (pfild->pszTitle) dialog.setWindowTitle(QString::fromUtf8(pfild->pszTitle));
  // Wide enough for long names, and the columns beside them wide enough for their values.
  dialog.resize(dialog.sizeHint().expandedTo(QSize(720, 440)));
  if (auto* details = dialog.findChild<QTreeView*>(QStringLiteral("treeView"))) {
    QFontMetrics fm(details->font());
    QHeaderView* header = details->header();
    header->setStretchLastSection(false);
    header->setSectionResizeMode(0, QHeaderView::Stretch);
    header->resizeSection(1, fm.horizontalAdvance(QStringLiteral("000,0 KiB")) + 24);
    header->resizeSection(2, fm.horizontalAdvance(QStringLiteral("executable file")) + 24);
    header->resizeSection(3, fm.horizontalAdvance(QStringLiteral("00 Dec 0000 00:00:00")) + 24);
  }

  QStringList filters;
  QString first;
  if (!req.patterns.isEmpty()) {
    QString label = req.programs ? QStringLiteral("Programmdateien") : QStringLiteral("Dateien");
    QString wildcards = label + QStringLiteral(" (") + req.patterns.join(QLatin1Char(' ')) + QLatin1Char(')');
    if (req.programs) filters << kExecutableFilter;
    filters << wildcards << kAllFilter;
    first = filters.first();
  } else {
    if (req.executable) filters << kExecutableFilter;
    filters << kAllFilter;
    first = filters.first();
  }
  auto* proxy = new ExecutableFilterModel(&dialog);
  dialog.setProxyModel(proxy);
  dialog.setNameFilters(filters);
  dialog.selectNameFilter(first);
  proxy->SetExecutablesOnly(first == kExecutableFilter);
  QObject::connect(&dialog, &QFileDialog::filterSelected,
                   [proxy](const QString& filter) { proxy->SetExecutablesOnly(filter == kExecutableFilter); });
  dialog.setDirectory(req.directory);
  if (!req.file.isEmpty()) dialog.selectFile(req.file);

  int result;
  {
    // A quit ends the dialog as its cancel button would.
    ModalLoopScope modal([&dialog] { dialog.reject(); });
    result = dialog.exec();
  }
  pfild->lReturn = DID_CANCEL;
  pfild->lSRC = FDS_SUCCESSFUL;
  QStringList chosen = dialog.selectedFiles();
  if (result == QDialog::Accepted && !chosen.isEmpty()) {
    QByteArray path = QFile::encodeName(chosen.first());
    if (path.size() >= CCHMAXPATH) {
      pfild->lSRC = FDS_ERR_PATH_TOO_LONG;  // a cut name would name another file
    } else {
      memcpy(pfild->szFullFile, path.constData(), static_cast<size_t>(path.size()) + 1);
      pfild->lReturn = DID_OK;
    }
  }
  return 1;
}
