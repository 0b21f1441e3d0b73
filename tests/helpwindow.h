// What the help window shows, as the user sees it: for window tests of the help commands.
#pragma once

#include <QApplication>
#include <QTextBrowser>
#include <QWidget>

#include <string>

// The page the visible help window shows, or "" when none is open.
inline std::string ShownHelpPanel() {
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (w->isVisible() && w->windowTitle() == QStringLiteral("Kelvrin Hilfe")) {
      if (auto* page = w->findChild<QTextBrowser*>()) return page->source().toString().toStdString();
    }
  }
  return "";
}
