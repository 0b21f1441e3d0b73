// The file dialog (WinFileDlg) on Qt's offscreen platform: where it starts and which
// filters it offers for what szFullFile holds, executable files of any name, the chosen
// name handed back whole or refused, German texts, and the messages it serves while open.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QListView>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <atomic>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <thread>

#include "platform/os2.h"
#include "platform/pmtest.h"
#include "tempdir.h"

namespace {

// Opens the file dialog for real and operates it from a timer callback, because WinFileDlg does
// not return before the dialog is closed. The fixture builds a small folder tree with one
// executable file and an owner window; its Run method fills the FILEDLG, lets the test act on the
// open dialog and hands the structure back for checking. This counter links the owner's window
// procedure to the last test, which sends a message from a second thread while the dialog is open.
std::atomic<int> cServed{0};

MRESULT OwnerProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) {
  if (msg == WM_USER + 5) {
    ++cServed;
    // A value the default procedure would hardly return, so the sender can tell that this
    // procedure answered.
    return MRFROMLONG(42);
  }
  return WinDefWindowProc(hwnd, msg, mp1, mp2);
}

class FileDialog : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    hab = WinInitialize(0);
    WinRegisterClass(hab, "FileDlgOwner", OwnerProc, 0, 0);
    owner = WinCreateWindow(HWND_DESKTOP, "FileDlgOwner", "Besitzer", WS_VISIBLE, 100, 100, 300, 200, 0, HWND_TOP, 1,
                            nullptr, nullptr);
    mkdir("bin", 0755);
    mkdir("bin/sub", 0755);
    WriteFile("bin/tool", "#!/bin/sh\n");
    // The execute bit is what the filter for executables goes by: tool has no extension, yet it
    // must be listed, and notes.txt must not.
    chmod("bin/tool", 0755);
    WriteFile("bin/notes.txt", "");
    WriteFile("data.txt", "");
  }
  void TearDown() override {
    WinDestroyWindow(owner);
    TempDirTest::TearDown();
  }

  // Runs the file dialog for szFullFile; act runs once it is open, as the user would act.
  // A dialog that act leaves open is cancelled.
  FILEDLG Run(const std::string& full, const std::function<void(QFileDialog*)>& act) {
    FILEDLG fd;
    memset(&fd, 0, sizeof fd);
    // WinFileDlg checks this size and returns 0 for one that does not match the structure, as the
    // last test shows.
    fd.cbSize = sizeof fd;
    fd.fl = FDS_CENTER | FDS_OPEN_DIALOG;
    fd.pszTitle = const_cast<PSZ>("Programmdatei");
    snprintf(fd.szFullFile, sizeof fd.szFullFile, "%s", full.c_str());
    bool acted = false;
    // The timer fires inside the event loop that the modal dialog runs. Capturing by reference
    // works because this function stays inside WinFileDlg meanwhile.
    QTimer::singleShot(0, [&] {
      QFileDialog* dialog = nullptr;
      PmTestRunUntil(
          [&] {
            // Waits until the dialog is the active modal widget and visible; until then the
            // pointer may be null.
            dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
            return dialog && dialog->isVisible();
          },
          5000);
      if (!dialog) return;
      act(dialog);
      acted = true;
      // Without this, an act that returns early, for instance through a failed ASSERT, would leave
      // the dialog open and WinFileDlg would never return.
      if (dialog->isVisible()) dialog->reject();
    });
    // A cancelled dialog also gives a nonzero result. What the user did stands in lReturn; 0 means
    // that no dialog was run.
    EXPECT_NE(WinFileDlg(HWND_DESKTOP, owner, &fd), 0u) << full;
    EXPECT_TRUE(acted) << "no file dialog opened for " << full;
    return fd;
  }

  // The names the dialog lists in its current folder, once it has read them.
  static std::set<std::string> Listed(QFileDialog* dialog) {
    auto* view = dialog->findChild<QListView*>("listView");
    std::set<std::string> names;
    if (!view) return names;
    // The file model reads a folder in the background, so rows appear some time after the dialog
    // does. An empty folder would use up the three seconds and give an empty set.
    PmTestRunUntil([&] { return view->model()->rowCount(view->rootIndex()) > 0; }, 3000);
    QAbstractItemModel* model = view->model();
    for (int r = 0; r < model->rowCount(view->rootIndex()); ++r)
      names.insert(model->index(r, 0, view->rootIndex()).data().toString().toStdString());
    return names;
  }

  HAB hab = 0;
  HWND owner = 0;
};

// This filter and the one for all files share the pattern *, so the dialog can tell them apart
// only by their text.
const QString kExecutables = QString::fromUtf8("Ausführbare Dateien (*)");
const QString kAll = QStringLiteral("Alle Dateien (*)");
const QString kPrograms = QStringLiteral("Programmdateien (*.exe *.cmd *.bat)");

TEST_F(FileDialog, StartsWhereTheTextPointsWithTheFiltersItAsksFor) {
  struct Case {
    std::string full;
    std::string folder;  // relative to the test's directory
    std::string file;    // selected, or empty
    QStringList filters;
  };
  // A pattern is split off and becomes a filter, with its spelling kept, as in "*.EXE *.Bat".
  // "bin/neu.sem" does not exist but is still preselected, because its folder does. With a missing
  // folder, or with %HOME%, which is not expanded here, the dialog starts in the test's directory
  // and no file is checked.
  const Case cases[] = {
      {"", "", "", {kAll}},
      {"*.exe;*.cmd;*.bat", "", "", {kExecutables, kPrograms, kAll}},
      {"bin/*.EXE;*.Bat", "bin", "", {kExecutables, QStringLiteral("Programmdateien (*.EXE *.Bat)"), kAll}},
      {dir_ + "/bin/*.sem", "bin", "", {QStringLiteral("Dateien (*.sem)"), kAll}},
      {dir_ + "/bin/tool", "bin", "bin/tool", {kExecutables, kAll}},
      {"data.txt", "", "data.txt", {kAll}},
      {"bin", "bin", "", {kAll}},
      {dir_ + "/bin/", "bin", "", {kAll}},
      {"bin/neu.sem", "bin", "bin/neu.sem", {kAll}},
      {dir_ + "/fehlt/tiefer/x.sem", "", "", {kAll}},
      {"%HOME%/x.sem", "", "", {kAll}},
  };
  for (const Case& c : cases) {
    FILEDLG fd = Run(c.full, [&](QFileDialog* d) {
      EXPECT_EQ(d->windowTitle().toStdString(), "Programmdatei");
      std::string folder = dir_ + (c.folder.empty() ? "" : "/" + c.folder);
      EXPECT_EQ(d->directory().absolutePath().toStdString(), folder) << c.full;
      QStringList selected = d->selectedFiles();
      if (!c.file.empty()) {
        ASSERT_EQ(selected.size(), 1) << c.full;
        EXPECT_EQ(selected[0].toStdString(), dir_ + "/" + c.file) << c.full;
      }
      EXPECT_EQ(d->nameFilters(), c.filters) << c.full;
      // The first filter offered must also be the active one, so the order in the table matters.
      EXPECT_EQ(d->selectedNameFilter(), c.filters[0]) << c.full;
    });
    EXPECT_EQ(fd.lReturn, DID_CANCEL) << c.full;
    EXPECT_EQ(std::string(fd.szFullFile), c.full) << "a cancelled dialog leaves the name alone";
  }
}

TEST_F(FileDialog, ExecutableFilterListsProgramsOfAnyNameAndAllFilesListsTheRest) {
  Run("bin/*.exe;*.cmd;*.bat", [&](QFileDialog* d) {
    // The folder sub stays listed under the filter, since the user has to be able to move into it;
    // notes.txt is left out.
    EXPECT_EQ(Listed(d), (std::set<std::string>{"sub", "tool"}));
    auto* types = d->findChild<QComboBox*>("fileTypeCombo");
    ASSERT_NE(types, nullptr);
    types->setFocus();
    // End jumps to the last entry, and "Alle Dateien" comes last in each list of filters.
    QTest::keyClick(types, Qt::Key_End);  // the user picks "Alle Dateien"
    EXPECT_EQ(d->selectedNameFilter(), kAll);
    EXPECT_EQ(Listed(d), (std::set<std::string>{"sub", "tool", "notes.txt"}));
  });
}

TEST_F(FileDialog, ChosenNameComesBackWholeOrNotAtAll) {
  // A folder whose files' full names take 259 and 260 bytes.
  std::string folder = dir_ + "/" + std::string(200, 'd');
  mkdir(folder.c_str(), 0755);
  // Folder, slash and name add up to exactly 259 bytes, the longest that still leaves room for a
  // terminator in 260. Spreading them over a 200-byte folder name keeps each part below the usual
  // limit of 255 bytes for one name.
  std::string fits = folder + "/" + std::string(259 - folder.size() - 1, 'f');
  std::string tooLong = folder + "/" + std::string(260 - folder.size() - 1, 'g');
  ASSERT_EQ(fits.size(), 259u);
  WriteFile(fits, "");
  WriteFile(tooLong, "");

  struct Case {
    std::string chosen;
    LONG lReturn;
    LONG lSRC;
  };
  for (const Case& c : {Case{dir_ + "/bin/tool", DID_OK, FDS_SUCCESSFUL}, Case{fits, DID_OK, FDS_SUCCESSFUL},
                        Case{tooLong, DID_CANCEL, FDS_ERR_PATH_TOO_LONG}}) {
    FILEDLG fd = Run("*.exe;*.cmd;*.bat", [&](QFileDialog* d) {
      // Shows all files first, so that the filter for executables cannot hide the plain files
      // about to be selected.
      d->selectNameFilter(kAll);
      d->selectFile(QString::fromStdString(c.chosen));
      d->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Open)->click();
    });
    EXPECT_EQ(fd.lReturn, c.lReturn) << c.chosen.size();
    EXPECT_EQ(fd.lSRC, c.lSRC) << c.chosen.size();
    // A name that is too long counts as a cancel: the field keeps the text it came with and holds
    // no shortened path.
    EXPECT_EQ(std::string(fd.szFullFile), c.lReturn == DID_OK ? c.chosen : "*.exe;*.cmd;*.bat");
  }
}

TEST_F(FileDialog, SpeaksGermanServesSentMessagesAndEndsOnAQuit) {
  cServed = 0;
  MRESULT answer = nullptr;
  std::thread sender;
  FILEDLG fd = Run("", [&](QFileDialog* d) {
    auto* buttons = d->findChild<QDialogButtonBox*>();
    ASSERT_NE(buttons, nullptr);
    QString open = buttons->button(QDialogButtonBox::Open)->text().remove(QLatin1Char('&'));
    QString cancel = buttons->button(QDialogButtonBox::Cancel)->text().remove(QLatin1Char('&'));
    EXPECT_EQ(open.toStdString(), "Öffnen");
    EXPECT_EQ(cancel.toStdString(), "Abbrechen");

    // Another thread's send is answered while the dialog stays open.
    sender = std::thread([&] { answer = WinSendMsg(owner, WM_USER + 5, nullptr, nullptr); });
    EXPECT_TRUE(PmTestRunUntil([] { return cServed == 1; }, 3000));
    EXPECT_TRUE(d->isVisible());

    // A quit (a signal, the end of the program) ends the dialog as its cancel button would.
    WinPostMsg(0, WM_QUIT, nullptr, nullptr);
    EXPECT_TRUE(PmTestRunUntil([&] { return !d->isVisible(); }, 3000));
  });
  // The join has to come before answer is read, because the other thread writes it.
  sender.join();
  EXPECT_EQ(LONGFROMMP(answer), 42u);
  EXPECT_EQ(fd.lReturn, DID_CANCEL);
  QMSG qmsg;
  // WinGetMsg returns FALSE for WM_QUIT, so the dialog must not have used up the message that
  // ended it.
  EXPECT_FALSE(WinGetMsg(hab, &qmsg, 0, 0, 0)) << "the quit is still there for the main loop";

  FILEDLG bad;
  memset(&bad, 0, sizeof bad);
  bad.cbSize = 328;  // the classic size does not cover this structure
  // The refusal has to come before a dialog opens: no timer is set here that would close one.
  EXPECT_EQ(WinFileDlg(HWND_DESKTOP, owner, &bad), 0u);
}

}  // namespace
