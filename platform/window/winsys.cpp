// The window part as the core sees it: Qt's application object with German texts, the
// widgets of new windows and their end, message boxes and activation.
#include <QApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>
#include <QWidget>

#include <cstdlib>

#include "platform/pmwinsys.h"
#include "platform/pmwnd.h"

namespace pm {
namespace {

void LoadGermanTranslations() {
  static QTranslator* translator = nullptr;
  if (translator) return;
  translator = new QTranslator(QCoreApplication::instance());
  if (translator->load(QLocale(QLocale::German), "qtbase", "_",
                       QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
    QCoreApplication::installTranslator(translator);
  }
}

// Qt ends the process when it finds no display to connect to; tell the caller instead.
bool DisplayAvailable() {
  for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = getenv(name);
    if (value && *value) return true;
  }
  return false;
}

bool StartQtApplication() {
  if (!QApplication::instance()) {
    if (!DisplayAvailable()) return false;
    static int argc = 1;
    static char name[] = "kelvrin";
    static char* argv[] = {name, nullptr};
    new QApplication(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
  }
  LoadGermanTranslations();
  return true;
}

bool IsControlClass(PCSZ pszClass) { return FindControlClass(pszClass) != nullptr; }

void DetachWidget(WindowRec& rec) {
  FreeExt(rec);
  if (rec.widget) {
    rec.widget->hide();
    rec.widget->deleteLater();
    rec.widget = nullptr;
  }
}

const WindowSystem kQtWindowSystem = {
    QtEventLoop(),      StartQtApplication, IsControlClass, AttachWidget, ShowWindowRec, DetachWidget, OwnedTopLevelWindows, QtMessageBox,
    ActivateWindow,
};

}  // namespace

HWND WindowFromWidget(const QWidget* widget) {
  if (!widget) return 0;
  for (HWND hwnd : AllWindows()) {
    WindowRec* rec = FindWindow(hwnd);
    if (rec && rec->widget == widget) return hwnd;
  }
  return 0;
}

}  // namespace pm

void PmUseWindowSystem(void) { pm::InstallWindowSystem(&pm::kQtWindowSystem); }
