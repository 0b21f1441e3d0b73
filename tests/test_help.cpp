// The help manager: loading help libraries, the help window with its panels, contents and
// links, help for focused windows through the help tables, and the help table resources.
#include <gtest/gtest.h>

#include <QApplication>
#include <QMouseEvent>
#include <QPushButton>
#include <QTextBlock>
#include <QTextBrowser>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "platform/os2.h"
#include "platform/pmint.h"
#include "platform/pmtest.h"
#include "res/kelvrin.h"
#include "res/resources.h"

namespace {

namespace fs = std::filesystem;

// Creates help instances from library files, sends them help messages and reads the result back
// from the Qt widgets on the screen. The helpers find the visible help window by its title and
// give its page, link targets and buttons; a page is recognised by its source, such as
// "panel:603". The fixture registers the help tables before a test creates an instance and works
// in a temporary directory, so that relative library names lead to files the test has written. The
// last test builds its own window tree to follow the search for help from a window through its
// owners.
const char* const kShippedLibrary = KELVRIN_SOURCE_DIR "/res/KELVRIN.HLP";

void WriteFile(const std::string& path, const std::string& bytes) {
  // Binary mode keeps CRLF, zero bytes and the byte order mark as given. The stream is a
  // temporary, so the file is closed and complete at the end of the statement.
  std::ofstream(path, std::ios::binary) << bytes;
}

// The help window as the user sees it: the visible window of that title and its page.
QTextBrowser* ShownHelpPage() {
  for (QWidget* w : QApplication::topLevelWidgets()) {
    // Only a visible window counts, so a hidden one is treated like none. The title has to match
    // the one Init sets.
    if (w->isVisible() && w->windowTitle() == QStringLiteral("Kelvrin Hilfe")) return w->findChild<QTextBrowser*>();
  }
  return nullptr;
}

std::string ShownPanel() {
  QTextBrowser* page = ShownHelpPage();
  // Without a window this gives a text that equals no panel, so a comparison fails with a readable
  // message and not on a null pointer.
  return page ? page->source().toString().toStdString() : std::string("(kein Hilfefenster)");
}

QPushButton* HelpButton(const char* label) {
  QTextBrowser* page = ShownHelpPage();
  if (!page) return nullptr;
  for (QPushButton* b : page->window()->findChildren<QPushButton*>()) {
    // The label is compared with its mnemonic mark, so callers write "&Zurück" and not "Zurück".
    if (b->text() == QString::fromUtf8(label)) return b;
  }
  return nullptr;
}

// Link targets on the shown page, in order.
std::vector<std::string> Links(QTextBrowser* page) {
  std::vector<std::string> out;
  for (QTextBlock b = page->document()->begin(); b.isValid(); b = b.next()) {
    // A fragment is a run of characters with the same format. A link whose text is partly bold
    // would therefore be listed once for each run.
    for (auto it = b.begin(); !it.atEnd(); ++it) {
      QString href = it.fragment().charFormat().anchorHref();
      if (!href.isEmpty()) out.push_back(href.toStdString());
    }
  }
  return out;
}

// Clicks the first link to target, with the mouse, as a user would.
bool ClickLink(QTextBrowser* page, const std::string& target) {
  for (QTextBlock b = page->document()->begin(); b.isValid(); b = b.next()) {
    for (auto it = b.begin(); !it.atEnd(); ++it) {
      QTextFragment f = it.fragment();
      if (f.charFormat().anchorHref().toStdString() != target) continue;
      QTextCursor cursor(page->document());
      // Aims at the middle of the link text, since a click at its edge could land beside it.
      cursor.setPosition(f.position() + f.length() / 2);
      QPoint at = page->cursorRect(cursor).center();
      // cursorRect is relative to the viewport, which is also the widget that takes the mouse
      // events, so the events go there and not to the browser itself.
      QWidget* viewport = page->viewport();
      QPointF global = viewport->mapToGlobal(QPointF(at));
      QMouseEvent press(QEvent::MouseButtonPress, QPointF(at), global, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
      // After the release no button is down any more, so the set of pressed buttons is empty while
      // the button that caused the event is still named. The browser follows a link on the
      // release, which needs the press before it.
      QMouseEvent release(QEvent::MouseButtonRelease, QPointF(at), global, Qt::LeftButton, Qt::NoButton,
                          Qt::NoModifier);
      QApplication::sendEvent(viewport, &press);
      QApplication::sendEvent(viewport, &release);
      // Returns at once, because following the link may replace the document that the iterators
      // walk through.
      return true;
    }
  }
  return false;
}

MRESULT PlainProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) { return WinDefWindowProc(hwnd, msg, mp1, mp2); }

class Help : public ::testing::Test {
 protected:
  void SetUp() override {
    hab = WinInitialize(0);
    hmq = WinCreateMsgQueue(hab, 0);
    RegisterHelpTables();
    char pattern[] = "/tmp/kelvrin-help-XXXXXX";
    // mkdtemp writes the final name into the array, which is why pattern is a local copy and not a
    // pointer to the literal.
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
    oldDir = fs::current_path();
    fs::current_path(dir);
  }
  void TearDown() override {
    // Leaves the directory before deleting it; otherwise the process would stay in a folder that
    // no longer exists.
    fs::current_path(oldDir);
    fs::remove_all(dir);
    WinDestroyMsgQueue(hmq);
    WinTerminate(hab);
  }

  // The help initialisation as the program fills it.
  static HELPINIT Init(const char* library, USHORT table = ID_HELPTABLE) {
    HELPINIT hi{};
    hi.cb = sizeof hi;
    hi.phtHelpTable = HELPTABLE_FROM_RESOURCE(table);
    hi.pszHelpWindowTitle = const_cast<PSZ>("Kelvrin Hilfe");
    hi.fShowPanelId = CMIC_HIDE_PANEL_ID;
    hi.pszHelpLibraryName = const_cast<PSZ>(library);
    return hi;
  }

  HWND CreateShippedInstance() {
    HELPINIT hi = Init(kShippedLibrary);
    HWND inst = WinCreateHelpInstance(hab, &hi);
    // EXPECT and not ASSERT, because a fatal assertion cannot stand in a function that returns a
    // value. On failure the caller receives 0.
    EXPECT_NE(inst, 0u);
    EXPECT_EQ(hi.ulReturnCode, 0u);
    return inst;
  }

  static ULONG Display(HWND inst, USHORT panel) {
    // HM_RESOURCEID says that the first parameter is a panel number and not a name. The result is
    // 0 on success and an error code otherwise.
    return LONGFROMMR(WinSendMsg(inst, HM_DISPLAY_HELP, MPFROMSHORT(panel), MPFROMSHORT(HM_RESOURCEID)));
  }

  HAB hab = 0;
  HMQ hmq = 0;
  fs::path dir, oldDir;
};

TEST_F(Help, BadLibraryGivesNoInstance) {
  enum Kind { kNone, kFile, kDirectory, kFifo };
  struct Case {
    const char* what;
    Kind kind;
    std::string bytes;
    USHORT table;
    ULONG expected;
  };
  // A valid library, so that in the last case the missing help table 499 is the only possible
  // reason for the refusal.
  const std::string good = "HELPLIB 1\n= 600 Seite\nText\n";
  // Each broken library differs from a valid one in one respect. 65536 is the first number that no
  // longer fits a 16-bit panel id. The binary case passes its length of 13, since the zero bytes
  // inside would otherwise end the string early.
  const Case cases[] = {
      {"missing", kNone, "", ID_HELPTABLE, HMERR_OPEN_LIB_FILE},
      {"a directory", kDirectory, "", ID_HELPTABLE, HMERR_OPEN_LIB_FILE},
      {"a FIFO (must not block)", kFifo, "", ID_HELPTABLE, HMERR_OPEN_LIB_FILE},
      {"empty", kFile, "", ID_HELPTABLE, HMERR_INVALID_LIB_FILE},
      {"binary garbage", kFile, std::string("\x89PNG\r\n\x1a\n\0\0\xff\xfe\x01", 13), ID_HELPTABLE,
       HMERR_INVALID_LIB_FILE},
      {"no magic line", kFile, "= 600 Seite\nText\n", ID_HELPTABLE, HMERR_INVALID_LIB_FILE},
      {"magic only", kFile, "HELPLIB 1\n", ID_HELPTABLE, HMERR_INVALID_LIB_FILE},
      {"text before the first panel", kFile, "HELPLIB 1\nText\n= 600 Seite\n", ID_HELPTABLE,
       HMERR_INVALID_LIB_FILE},
      {"panel id out of range", kFile, "HELPLIB 1\n= 65536 Seite\nText\n", ID_HELPTABLE, HMERR_INVALID_LIB_FILE},
      {"panel without title", kFile, "HELPLIB 1\n= 600\nText\n", ID_HELPTABLE, HMERR_INVALID_LIB_FILE},
      {"level too deep", kFile, "HELPLIB 1\n==== 600 Seite\nText\n", ID_HELPTABLE, HMERR_INVALID_LIB_FILE},
      {"panel twice", kFile, "HELPLIB 1\n= 600 A\nx\n= 600 B\ny\n", ID_HELPTABLE, HMERR_INVALID_LIB_FILE},
      {"link to a missing panel", kFile, "HELPLIB 1\n= 600 A\nsiehe [[601]]\n", ID_HELPTABLE,
       HMERR_INVALID_LIB_FILE},
      {"link not closed", kFile, "HELPLIB 1\n= 600 A\nsiehe [[600\n", ID_HELPTABLE, HMERR_INVALID_LIB_FILE},
      {"Latin-1 instead of UTF-8", kFile, "HELPLIB 1\n= 600 Gr\xfc\xdf" "e\nx\n", ID_HELPTABLE,
       HMERR_INVALID_LIB_FILE},
      {"help table missing", kFile, good, 499, HMERR_HELPTABLE_UNDEFINE},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Every case gets a file name of its own, so that nothing from an earlier case is found; for
    // kNone nothing is created and the name leads nowhere.
    std::string name = "case" + std::to_string(n++) + ".hlp";
    if (c.kind == kFile) WriteFile(name, c.bytes);
    if (c.kind == kDirectory) fs::create_directory(name);
    if (c.kind == kFifo) {
      // Opening a FIFO for reading normally waits for a writer, and none exists here. A loader
      // that opened it that way would hang the test.
      ASSERT_EQ(mkfifo(name.c_str(), 0600), 0);
    }
    HELPINIT hi = Init(name.c_str(), c.table);
    EXPECT_EQ(WinCreateHelpInstance(hab, &hi), 0u) << c.what;
    EXPECT_EQ(hi.ulReturnCode, c.expected) << c.what;
  }
  EXPECT_EQ(ShownHelpPage(), nullptr);
}

TEST_F(Help, LibraryIsFoundInTheCurrentDirectoryAndRendered) {
  // CRLF line ends, a byte order mark, comments, levels, lists, links and bold text.
  WriteFile("KELVRIN.HLP",
            "\xEF\xBB\xBFHELPLIB 1\r\n; Kommentar\r\n= 600 Überblick\r\nErste Zeile\r\nzweite Zeile "
            "<b>roh</b>.\r\n\r\n+ Abschnitt\r\n- Punkt **fett** und [[611]]\r\n  weiter\r\n- [[600|hier]]\r\nNeuer Absatz\r\n"
            "== 611 Einstellungen\r\nMinuten & Sekunden.\r\n");
  HELPINIT hi = Init("KELVRIN.HLP");
  HWND inst = WinCreateHelpInstance(hab, &hi);
  ASSERT_NE(inst, 0u);
  EXPECT_EQ(hi.ulReturnCode, 0u);
  ASSERT_EQ(Display(inst, 600), 0u);
  QTextBrowser* page = ShownHelpPage();
  ASSERT_NE(page, nullptr);
  std::string text = page->toPlainText().toStdString();
  EXPECT_NE(text.find("Überblick"), std::string::npos) << text;
  EXPECT_NE(text.find("Erste Zeile zweite Zeile <b>roh</b>."), std::string::npos) << text;  // joined, not markup
  // [[611]] has no text of its own and takes the title of panel 611, "Einstellungen". The indented
  // "weiter" on the following line still belongs to the list item.
  EXPECT_NE(text.find("Punkt fett und Einstellungen weiter"), std::string::npos) << text;
  EXPECT_NE(text.find("hier\nNeuer Absatz"), std::string::npos) << text;  // an unindented line ends the item
  EXPECT_EQ(text.find('\r'), std::string::npos);
  EXPECT_EQ(text.find("Kommentar"), std::string::npos);
  // Links come in page order: first the one with the borrowed title, then [[600|hier]], which
  // brings its own text and points to its own page.
  EXPECT_EQ(Links(page), (std::vector<std::string>{"panel:611", "panel:600"}));
  // Bold text is invisible in plain text, so the HTML is searched for the format.
  EXPECT_NE(page->toHtml().indexOf(QStringLiteral("font-weight")), -1);
  WinDestroyHelpInstance(inst);
}

TEST_F(Help, DisplayHelpShowsThePanelInTheHelpWindow) {
  HWND inst = CreateShippedInstance();
  EXPECT_EQ(ShownHelpPage(), nullptr);  // nothing shows before help is asked for
  EXPECT_EQ(Display(inst, PANEL_MAIN), 0u);
  QTextBrowser* page = ShownHelpPage();
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(ShownPanel(), "panel:603");
  std::string text = page->toPlainText().toStdString();
  // rfind with position 0 can match only at the start, so this checks that the page begins with
  // its title.
  EXPECT_EQ(text.rfind("Das Hauptfenster", 0), 0u) << text;
  EXPECT_NE(text.find("Sem. Test"), std::string::npos);

  // A panel the library does not hold is an error and leaves the page alone.
  EXPECT_NE(Display(inst, 777), 0u);
  EXPECT_NE(LONGFROMMR(WinSendMsg(inst, HM_DISPLAY_HELP, MPFROMP("name"), MPFROMSHORT(HM_PANELNAME))), 0u);
  // Neither the unknown number nor the request by name may change the page, so the panel shown
  // before is still there.
  EXPECT_EQ(ShownPanel(), "panel:603");

  EXPECT_EQ(Display(inst, 0), 0u);  // help on help
  EXPECT_EQ(ShownHelpPage()->toPlainText().toStdString().rfind("Hilfe für Hilfefunktion", 0), 0u);
  WinDestroyHelpInstance(inst);
}

TEST_F(Help, ShippedLibraryExplainsEveryPanel) {
  HWND inst = CreateShippedInstance();
  // 0 is the number of the help on help, which the library has to contain as well.
  for (USHORT panel : {PANEL_EXTENDED, PANEL_SEMSETTINGS, PANEL_IDLETIME, PANEL_MAIN, PANEL_SEMLIST, PANEL_SETTINGS,
                       PANEL_ADDSEM, PANEL_CONFIGSEM, PANEL_DELETESEM, 0}) {
    ASSERT_EQ(Display(inst, panel), 0u) << panel;
    QString text = ShownHelpPage()->toPlainText();
    // A title alone would be far below 400 characters, so an empty or barely started panel is
    // noticed.
    EXPECT_GT(text.size(), 400) << panel << ": " << text.toStdString();
  }
  WinDestroyHelpInstance(inst);
}

TEST_F(Help, ContentsListsAllPanelsAndLinksLeadToThem) {
  HWND inst = CreateShippedInstance();
  EXPECT_EQ(LONGFROMMR(WinSendMsg(inst, HM_HELP_CONTENTS, nullptr, nullptr)), 0u);
  QTextBrowser* page = ShownHelpPage();
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(page->toPlainText().toStdString().rfind("Inhalt", 0), 0u);
  std::vector<std::string> links = Links(page);
  EXPECT_EQ(std::set<std::string>(links.begin(), links.end()),
            (std::set<std::string>{"panel:600", "panel:601", "panel:602", "panel:603", "panel:604", "panel:611",
                                   "panel:612", "panel:613", "panel:614", "panel:0"}));
  // The set above ignores repetitions; ten links for ten different targets show that no panel is
  // listed twice.
  EXPECT_EQ(links.size(), 10u);

  ASSERT_TRUE(ClickLink(page, "panel:612"));
  EXPECT_EQ(ShownPanel(), "panel:612");
  // page is used again after the first click, which relies on the window keeping its browser and
  // changing only the content.
  ASSERT_TRUE(ClickLink(page, "panel:601"));  // a link inside a panel
  EXPECT_EQ(ShownPanel(), "panel:601");

  QPushButton* back = HelpButton("&Zurück");
  ASSERT_NE(back, nullptr);
  back->click();
  // Back leads one step, from 601 to 612, and not straight to the contents where the tour began.
  EXPECT_EQ(ShownPanel(), "panel:612");
  HelpButton("&Inhalt")->click();
  EXPECT_EQ(ShownPanel(), "panel:contents");
  HelpButton("&Hilfe zur Hilfe")->click();
  EXPECT_EQ(ShownPanel(), "panel:0");
  WinDestroyHelpInstance(inst);
}

TEST_F(Help, HelpTableResourcesHoldTheEntries) {
  const RESOURCE* table = WinFindResource(0, RT_HELPTABLE, ID_HELPTABLE);
  ASSERT_NE(table, nullptr);
  // Four entries of eight bytes, 2 + 4 + 2, and a closing zero word make 34 bytes.
  ASSERT_EQ(table->cb, 4u * 8 + 2);
  const BYTE* data = static_cast<const BYTE*>(table->data);
  struct Entry {
    USHORT idWindow;
    ULONG subTable;
    USHORT idExtPanel;
  };
  // 0xFFFF in the high word marks the low word as the resource id of a subtable and not as an
  // address: window 10 leads to subtable 501 and has 603 as its extended help.
  const Entry expected[] = {
      {10, 0xFFFF0000u | 501, 603}, {11, 0xFFFF0000u | 502, 603}, {12, 0xFFFF0000u | 503, 602}, {13, 0xFFFF0000u | 504, 601}};
  for (size_t i = 0; i < 4; ++i) {
    Entry e;
    // The fields are copied one by one because the entries are packed: the 32-bit value starts at
    // offset 2, whereas the compiler may pad Entry.
    memcpy(&e.idWindow, data + 8 * i, 2);
    memcpy(&e.subTable, data + 8 * i + 2, 4);
    memcpy(&e.idExtPanel, data + 8 * i + 6, 2);
    EXPECT_EQ(e.idWindow, expected[i].idWindow) << i;
    EXPECT_EQ(e.subTable, expected[i].subTable) << i;
    EXPECT_EQ(e.idExtPanel, expected[i].idExtPanel) << i;
  }
  USHORT end;
  // Offset 32 follows the four entries; the zero word there ends the table.
  memcpy(&end, data + 32, 2);
  EXPECT_EQ(end, 0);

  // Reads a subtable as 16-bit words. A missing resource gives an empty vector, which matches none
  // of the expected ones.
  auto words = [](ULONG id) {
    const RESOURCE* res = WinFindResource(0, RT_HELPSUBTABLE, id);
    std::vector<USHORT> out;
    if (!res) return out;
    out.resize(res->cb / 2);
    memcpy(out.data(), res->data, out.size() * 2);
    return out;
  };
  // The leading 2 is the number of words in each entry; then come pairs of item and panel, such as
  // 1113 and 611, up to the closing 0.
  EXPECT_EQ(words(501), (std::vector<USHORT>{2, 1113, 611, 1110, 614, 1111, 612, 1112, 613, 0}));
  // These subtables have no pairs, so help in their windows falls back to the extended panel of
  // the table entry.
  for (ULONG id : {502u, 503u, 504u}) EXPECT_EQ(words(id), (std::vector<USHORT>{2, 0})) << id;
}

TEST_F(Help, KeyHelpFollowsTheHelpTableOfTheWindowChain) {
  HWND inst = CreateShippedInstance();
  ASSERT_TRUE(WinRegisterClass(hab, "HelpTestWindow", PlainProc, 0, 0));
  auto create = [](HWND parent, HWND owner, ULONG id) {
    return WinCreateWindow(parent, "HelpTestWindow", "", 0, 0, 0, 0, 0, owner, HWND_TOP, id, nullptr, nullptr);
  };
  HWND frame = create(HWND_DESKTOP, 0, ID_MAINWND);
  HWND client = create(frame, frame, FID_CLIENT);
  HWND list = create(client, client, IDC_SEMLIST);
  // The dialog has the desktop as parent and is tied to the frame only through its owner, client.
  // The search for help has to follow owners to get from here to the frame.
  HWND settings = create(HWND_DESKTOP, client, IDD_SEMSETTINGS);
  HWND entry = create(settings, settings, 301);
  HWND idle = create(HWND_DESKTOP, client, IDD_IDLETIME);
  // Has the same id as the settings dialog but no owner. A search by id alone would find a panel
  // for it; it must get none.
  HWND stranger = create(HWND_DESKTOP, 0, IDD_SEMSETTINGS);
  // Only the frame is associated; the other windows reach the instance through their parents and
  // owners.
  ASSERT_TRUE(WinAssociateHelpInstance(inst, frame));

  struct Case {
    const char* what;
    HWND focus;
    ULONG item;
    const char* panel;  // nullptr: no help
  };
  const Case cases[] = {
      {"menu item Einstellungen", frame, IDM_SETTINGS, "panel:611"},
      {"menu item löschen", frame, IDM_DELETESEM, "panel:614"},
      {"menu item hinzufügen", frame, IDM_ADDSEM, "panel:612"},
      {"menu item konfigurieren", frame, IDM_CONFIGSEM, "panel:613"},
      {"item without a panel: the frame's extended help", frame, IDM_ABOUT, "panel:603"},
      {"control of the main dialog", list, 0, "panel:603"},
      {"control of the settings dialog, through its owner", entry, 0, "panel:601"},
      {"idle time dialog", idle, 0, "panel:602"},
      {"window not tied to the instance", stranger, 0, nullptr},
  };
  for (const Case& c : cases) {
    // Goes back to the contents before each case, so a panel left from the previous one cannot
    // pass as a result. For the window without help, the contents page must simply stay.
    WinSendMsg(inst, HM_HELP_CONTENTS, nullptr, nullptr);
    EXPECT_EQ(pm::ShowHelpForWindow(c.focus, c.item), c.panel != nullptr) << c.what;
    EXPECT_EQ(ShownPanel(), c.panel ? c.panel : "panel:contents") << c.what;
  }
  EXPECT_EQ(WinQueryHelpInstance(entry), inst);
  EXPECT_EQ(WinQueryHelpInstance(stranger), 0u);

  // Extended help of the window made active.
  WinSendMsg(inst, HM_SET_ACTIVE_WINDOW, MPFROMHWND(idle), MPFROMHWND(idle));
  EXPECT_EQ(LONGFROMMR(WinSendMsg(inst, HM_EXT_HELP, nullptr, nullptr)), 0u);
  EXPECT_EQ(ShownPanel(), "panel:602");

  // Destroying the instance closes the window and ends the association.
  EXPECT_TRUE(WinDestroyHelpInstance(inst));
  EXPECT_FALSE(WinIsWindow(hab, inst));
  EXPECT_EQ(ShownHelpPage(), nullptr);
  EXPECT_EQ(WinQueryHelpInstance(list), 0u);
  EXPECT_FALSE(pm::ShowHelpForWindow(list, 0));
  // The handle is no longer valid, so a second call reports failure and has nothing left to
  // destroy.
  EXPECT_FALSE(WinDestroyHelpInstance(inst));
  // This takes client and list along as its descendants. The other three have the desktop as
  // parent and are destroyed by name.
  WinDestroyWindow(frame);
  WinDestroyWindow(settings);
  WinDestroyWindow(idle);
  WinDestroyWindow(stranger);
}

}  // namespace
