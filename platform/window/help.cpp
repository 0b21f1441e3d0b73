// The help manager: help libraries, help tables, help instances with their help window,
// the association of instances with application windows, and help for a focused window.
//
// A help library is UTF-8 text, one line at a time (a CR before the line end is ignored):
//
//   HELPLIB 1                    the first line; anything else is not a help library
//   ; text                       a comment line, anywhere
//   = 600 Title                  starts panel 600 at contents level 1; "==" and "===" give
//                                levels 2 and 3. Panel ids are 0 to 65535; panel 0 is the
//                                help on using help.
//   text                         a paragraph; lines that follow it join it up to an empty line
//   - text                       a list item; indented lines that follow it join it
//   + text                       a heading inside the panel
//
// Inside text, [[612]] links to panel 612 under its title and [[612|words]] under the given
// words; **words** are shown bold. Text belongs to the panel whose "=" line stands above
// it; the contents lists the panels in file order. A library with text before its first
// panel, a bad or repeated panel id, a link to a panel it does not hold, a NUL byte or a
// byte sequence that is not UTF-8 is malformed and not loaded; one over 4 MiB is not read.
#include <QApplication>
#include <QByteArray>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QPointer>
#include <QPushButton>
#include <QShortcut>
#include <QStringDecoder>
#include <QTextBrowser>
#include <QUrl>
#include <QVBoxLayout>
#include <QWidget>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/pmdata.h"
#include "platform/pmhelp.h"
#include "platform/pmint.h"
#include "platform/pmwnd.h"
#include "platform/pmres.h"

namespace pm {
namespace {

constexpr const char* kLibraryMagic = "HELPLIB 1";
constexpr off_t kMaxLibraryBytes = 4 << 20;
constexpr int kMaxLevel = 3;
constexpr int kMaxWindowChain = 64;  // owner chains are followed at most this far

// ---- Libraries ---------------------------------------------------------------------

struct HelpPanel {
  USHORT id = 0;
  int level = 1;
  std::string title;
  std::string html;  // the body, rendered
};

struct HelpLibrary {
  std::vector<HelpPanel> panels;  // in file order
  bool showPanelIds = false;

  const HelpPanel* Find(USHORT id) const {
    for (const HelpPanel& panel : panels) {
      if (panel.id == id) return &panel;
    }
    return nullptr;
  }
};

enum class BlockKind { Paragraph, Item, Heading };

struct Block {
  BlockKind kind;
  std::string text;
};

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return std::string();
  size_t e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

bool StartsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

void AppendEscaped(std::string* out, const std::string& text) {
  for (char c : text) {
    switch (c) {
      case '&': *out += "&amp;"; break;
      case '<': *out += "&lt;"; break;
      case '>': *out += "&gt;"; break;
      case '"': *out += "&quot;"; break;
      default: *out += c;
    }
  }
}

// A panel id of one to five digits, at most 65535.
bool ParsePanelId(const std::string& text, USHORT* id) {
  if (text.empty() || text.size() > 5) return false;
  long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  if (value > 0xFFFF) return false;
  *id = static_cast<USHORT>(value);
  return true;
}

// "= 600 Title", "== 611 Title", ...
bool ParsePanelHeading(const std::string& line, HelpPanel* panel) {
  size_t level = line.find_first_not_of('=');
  if (level == std::string::npos || level > static_cast<size_t>(kMaxLevel)) return false;
  if (line[level] != ' ' && line[level] != '\t') return false;
  std::string rest = Trim(line.substr(level));
  size_t blank = rest.find_first_of(" \t");
  if (blank == std::string::npos) return false;
  if (!ParsePanelId(rest.substr(0, blank), &panel->id)) return false;
  panel->level = static_cast<int>(level);
  panel->title = Trim(rest.substr(blank));
  return !panel->title.empty();
}

// Text with its links and bold parts as HTML; false for a link that is cut off or leads
// to no panel of the library.
bool RenderInline(const std::string& text, const HelpLibrary& lib, std::string* out) {
  bool bold = false;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t link = text.find("[[", pos);
    size_t strong = text.find("**", pos);
    size_t next = std::min(link, strong);
    AppendEscaped(out, text.substr(pos, next == std::string::npos ? std::string::npos : next - pos));
    if (next == std::string::npos) break;
    if (next == strong) {
      *out += bold ? "</b>" : "<b>";
      bold = !bold;
      pos = strong + 2;
      continue;
    }
    size_t close = text.find("]]", link + 2);
    if (close == std::string::npos) return false;
    std::string target = text.substr(link + 2, close - link - 2);
    std::string words;
    size_t bar = target.find('|');
    if (bar != std::string::npos) {
      words = Trim(target.substr(bar + 1));
      target = target.substr(0, bar);
    }
    USHORT id;
    if (!ParsePanelId(Trim(target), &id)) return false;
    const HelpPanel* panel = lib.Find(id);
    if (!panel) return false;
    *out += "<a href=\"panel:" + std::to_string(id) + "\">";
    AppendEscaped(out, words.empty() ? panel->title : words);
    *out += "</a>";
    pos = close + 2;
  }
  if (bold) *out += "</b>";
  return true;
}

bool RenderBlocks(const std::vector<Block>& blocks, const HelpLibrary& lib, std::string* html) {
  bool inList = false;
  for (const Block& block : blocks) {
    if (block.kind != BlockKind::Item && inList) {
      *html += "</ul>\n";
      inList = false;
    }
    switch (block.kind) {
      case BlockKind::Paragraph: *html += "<p>"; break;
      case BlockKind::Heading: *html += "<h3>"; break;
      case BlockKind::Item:
        if (!inList) *html += "<ul>\n";
        inList = true;
        *html += "<li>";
        break;
    }
    if (!RenderInline(block.text, lib, html)) return false;
    switch (block.kind) {
      case BlockKind::Paragraph: *html += "</p>\n"; break;
      case BlockKind::Heading: *html += "</h3>\n"; break;
      case BlockKind::Item: *html += "</li>\n"; break;
    }
  }
  if (inList) *html += "</ul>\n";
  return true;
}

bool IsUtf8(const std::string& bytes) {
  QStringDecoder decoder(QStringDecoder::Utf8);
  QString ignored = decoder(QByteArray::fromRawData(bytes.data(), static_cast<qsizetype>(bytes.size())));
  return !decoder.hasError();
}

bool ParseLibrary(const std::string& bytes, HelpLibrary* lib) {
  if (bytes.find('\0') != std::string::npos || !IsUtf8(bytes)) return false;
  std::vector<std::string> lines;
  size_t start = 0;
  while (start <= bytes.size()) {
    size_t end = bytes.find('\n', start);
    if (end == std::string::npos) end = bytes.size();
    std::string line = bytes.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    start = end + 1;
  }
  if (StartsWith(lines[0], "\xEF\xBB\xBF")) lines[0].erase(0, 3);
  if (Trim(lines[0]) != kLibraryMagic) return false;

  std::vector<std::vector<Block>> blocks;  // per panel
  bool continuing = false;                 // a text line may join the last block
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (StartsWith(line, ";")) continue;
    if (StartsWith(line, "=")) {
      HelpPanel panel;
      if (!ParsePanelHeading(line, &panel) || lib->Find(panel.id)) return false;
      lib->panels.push_back(panel);
      blocks.emplace_back();
      continuing = false;
      continue;
    }
    std::string text = Trim(line);
    if (text.empty()) {
      continuing = false;
      continue;
    }
    if (blocks.empty()) return false;  // text that belongs to no panel
    std::vector<Block>& body = blocks.back();
    if (StartsWith(text, "- ")) {
      body.push_back({BlockKind::Item, Trim(text.substr(2))});
      continuing = true;
    } else if (StartsWith(text, "+ ")) {
      body.push_back({BlockKind::Heading, Trim(text.substr(2))});
      continuing = false;
    } else if (continuing && (body.back().kind == BlockKind::Paragraph || line[0] == ' ' || line[0] == '\t')) {
      body.back().text += ' ' + text;
    } else {
      body.push_back({BlockKind::Paragraph, text});
      continuing = true;
    }
  }
  if (lib->panels.empty()) return false;
  for (size_t i = 0; i < lib->panels.size(); ++i) {
    if (!RenderBlocks(blocks[i], *lib, &lib->panels[i].html)) return false;
  }
  return true;
}

// Reads the library at path into bytes; returns 0 or the HMERR_ code.
ULONG ReadLibraryFile(const std::string& path, std::string* bytes) {
  // Only a regular file: a FIFO or device under the library's name must not block or
  // flood the start of the program.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return HMERR_OPEN_LIB_FILE;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return HMERR_OPEN_LIB_FILE;
  }
  if (st.st_size > kMaxLibraryBytes) {
    close(fd);
    return HMERR_READ_LIB_FILE;
  }
  bytes->clear();
  char buffer[16384];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || bytes->size() + static_cast<size_t>(n) > static_cast<size_t>(kMaxLibraryBytes)) {
      close(fd);
      return HMERR_READ_LIB_FILE;
    }
    if (n == 0) break;
    bytes->append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  return 0;
}

// The library file that a name stands for, found where the program's data files are.
std::string FindLibrary(const std::string& name) {
  char path[PATH_MAX];
  return PmQueryDataFile(name.c_str(), path, sizeof path) ? std::string(path) : std::string();
}

// ---- Help tables -------------------------------------------------------------------

// What the help table says about one window: the panels of its items and its extended
// help panel.
struct WindowHelp {
  USHORT idWindow = 0;
  USHORT idExtPanel = 0;
  std::map<USHORT, USHORT> itemPanels;
};

USHORT ReadUShort(const BYTE* p) {
  USHORT v;
  memcpy(&v, p, sizeof v);
  return v;
}

ULONG ReadULong(const BYTE* p) {
  ULONG v;
  memcpy(&v, p, sizeof v);
  return v;
}

// A subtable: its entry size in words (at least 2), then entries of item id and panel id,
// ended by an item id 0 or by the end of the resource.
bool LoadSubTable(HMODULE hmod, USHORT id, WindowHelp* help) {
  const RESOURCE* res = WinFindResource(hmod, RT_HELPSUBTABLE, id);
  if (!res || !res->data || res->cb < 2) return false;
  const BYTE* data = static_cast<const BYTE*>(res->data);
  size_t words = res->cb / 2;
  USHORT entryWords = ReadUShort(data);
  if (entryWords < 2) return false;
  for (size_t i = 1; i < words; i += entryWords) {
    USHORT item = ReadUShort(data + 2 * i);
    if (item == 0) return true;
    if (i + entryWords > words) return false;
    help->itemPanels[item] = ReadUShort(data + 2 * (i + 1));
  }
  return true;
}

// A help table: 8-byte entries of window id, subtable reference (high word 0xFFFF, low
// word the subtable's resource id) and extended help panel, ended by a window id 0. Only
// tables from resources are understood.
bool LoadHelpTable(HMODULE hmod, PHELPTABLE table, std::vector<WindowHelp>* out) {
  if (!table) return true;
  uintptr_t ref = reinterpret_cast<uintptr_t>(table);
  if (ref > 0xFFFFFFFFu || (ref >> 16) != 0xFFFF) return false;
  const RESOURCE* res = WinFindResource(hmod, RT_HELPTABLE, ref & 0xFFFF);
  if (!res || !res->data) return false;
  const BYTE* data = static_cast<const BYTE*>(res->data);
  for (size_t off = 0; off + 2 <= res->cb; off += 8) {
    WindowHelp help;
    help.idWindow = ReadUShort(data + off);
    if (help.idWindow == 0) return true;
    if (off + 8 > res->cb) return false;
    ULONG subTable = ReadULong(data + off + 2);
    help.idExtPanel = ReadUShort(data + off + 6);
    if ((subTable >> 16) != 0xFFFF || !LoadSubTable(hmod, subTable & 0xFFFF, &help)) return false;
    out->push_back(help);
  }
  return false;  // no end mark
}

// ---- Instances and the help window -------------------------------------------------

// Pages are asked for by URL: panel:603, panel:contents.
class HelpBrowser : public QTextBrowser {
 public:
  explicit HelpBrowser(std::shared_ptr<const HelpLibrary> library) : library_(std::move(library)) {}

  static QUrl PanelUrl(USHORT id) { return QUrl(QStringLiteral("panel:%1").arg(id)); }
  static QUrl ContentsUrl() { return QUrl(QStringLiteral("panel:contents")); }

  QVariant loadResource(int type, const QUrl& url) override {
    if (url.scheme() != QLatin1String("panel")) return QVariant();
    if (url.path() == QLatin1String("contents")) return QString::fromStdString(ContentsHtml());
    USHORT id;
    const HelpPanel* panel = ParsePanelId(url.path().toStdString(), &id) ? library_->Find(id) : nullptr;
    if (!panel) return QVariant();
    std::string html = "<h2>";
    if (library_->showPanelIds) html += std::to_string(panel->id) + " - ";
    AppendEscaped(&html, panel->title);
    html += "</h2>\n" + panel->html;
    return QString::fromStdString(html);
  }

 private:
  std::string ContentsHtml() const {
    std::string html = "<h2>Inhalt</h2>\n";
    int depth = 0;
    for (const HelpPanel& panel : library_->panels) {
      for (; depth < panel.level; ++depth) html += "<ul>\n";
      for (; depth > panel.level; --depth) html += "</ul>\n";
      html += "<li><a href=\"panel:" + std::to_string(panel.id) + "\">";
      AppendEscaped(&html, panel.title);
      html += "</a></li>\n";
    }
    for (; depth > 0; --depth) html += "</ul>\n";
    return html;
  }

  std::shared_ptr<const HelpLibrary> library_;
};

struct HelpInstance {
  std::shared_ptr<HelpLibrary> library;
  std::vector<WindowHelp> table;
  std::string title;
  HWND activeWindow = 0;  // set by HM_SET_ACTIVE_WINDOW
  QPointer<QWidget> window;
  HelpBrowser* browser = nullptr;  // inside window
};

const char* const kInstanceClass = "#HelpInstance";

// Application window -> the help instance associated with it.
std::map<HWND, HWND> associations;

HelpInstance* InstanceOf(HWND hwndHelp) {
  WindowRec* rec = FindWindow(hwndHelp);
  if (!rec || rec->className != kInstanceClass) return nullptr;
  return static_cast<HelpInstance*>(rec->ext);
}

void OpenHelpWindow(HelpInstance* inst) {
  if (inst->window) return;
  auto* window = new QWidget;
  window->setWindowTitle(QString::fromStdString(inst->title));
  window->resize(680, 640);
  auto* layout = new QVBoxLayout(window);
  auto* buttons = new QHBoxLayout;
  auto* contents = new QPushButton(QStringLiteral("&Inhalt"));
  auto* back = new QPushButton(QStringLiteral("&Zurück"));
  auto* forward = new QPushButton(QStringLiteral("&Vorwärts"));
  buttons->addWidget(contents);
  buttons->addWidget(back);
  buttons->addWidget(forward);
  buttons->addStretch(1);
  auto* browser = new HelpBrowser(inst->library);
  browser->document()->setDocumentMargin(12);
  browser->document()->setDefaultStyleSheet(
      QStringLiteral("p { margin-bottom: 8px; } li { margin-bottom: 4px; } h3 { margin-top: 14px; }"));
  if (inst->library->Find(0)) {
    auto* helpHelp = new QPushButton(QStringLiteral("&Hilfe zur Hilfe"));
    buttons->addWidget(helpHelp);
    QObject::connect(helpHelp, &QPushButton::clicked, browser,
                     [browser] { browser->setSource(HelpBrowser::PanelUrl(0), QTextDocument::HtmlResource); });
    auto* key = new QShortcut(QKeySequence(Qt::Key_F1), window);
    QObject::connect(key, &QShortcut::activated, helpHelp, &QPushButton::click);
  }
  layout->addLayout(buttons);
  layout->addWidget(browser, 1);
  back->setEnabled(false);
  forward->setEnabled(false);
  QObject::connect(contents, &QPushButton::clicked, browser,
                   [browser] { browser->setSource(HelpBrowser::ContentsUrl(), QTextDocument::HtmlResource); });
  QObject::connect(back, &QPushButton::clicked, browser, &QTextBrowser::backward);
  QObject::connect(forward, &QPushButton::clicked, browser, &QTextBrowser::forward);
  QObject::connect(browser, &QTextBrowser::backwardAvailable, back, &QPushButton::setEnabled);
  QObject::connect(browser, &QTextBrowser::forwardAvailable, forward, &QPushButton::setEnabled);
  inst->window = window;
  inst->browser = browser;
}

void ShowPage(HelpInstance* inst, const QUrl& url) {
  OpenHelpWindow(inst);
  inst->browser->setSource(url, QTextDocument::HtmlResource);
  inst->window->show();
  inst->window->raise();
  inst->window->activateWindow();
}

ULONG ShowPanel(HelpInstance* inst, USHORT id) {
  if (!inst->library->Find(id)) return HMERR_PANEL_NOT_FOUND;
  ShowPage(inst, HelpBrowser::PanelUrl(id));
  return 0;
}

HWND ParentOrDesktop(HWND hwnd) {
  WindowRec* rec = FindWindow(hwnd);
  return rec ? rec->parent : 0;
}

HWND TopLevelOf(HWND hwnd) {
  for (int i = 0; i < kMaxWindowChain; ++i) {
    HWND parent = ParentOrDesktop(hwnd);
    if (!parent) return hwnd;
    hwnd = parent;
  }
  return hwnd;
}

// The table entry for the window that hwnd lies in: its top-level window, or failing that
// the top-level windows of the owner chain, as a dialog takes help from its owner's frame.
const WindowHelp* TableEntryFor(const HelpInstance* inst, HWND hwnd) {
  HWND top = TopLevelOf(hwnd);
  for (int i = 0; i < kMaxWindowChain && top; ++i) {
    WindowRec* rec = FindWindow(top);
    if (!rec) return nullptr;
    for (const WindowHelp& help : inst->table) {
      if (help.idWindow == rec->id) return &help;
    }
    top = rec->owner ? TopLevelOf(rec->owner) : 0;
  }
  return nullptr;
}

// The window whose extended help HM_EXT_HELP shows: the one set by HM_SET_ACTIVE_WINDOW,
// else the active window if it is one of ours, else the associated application window.
HWND ExtHelpWindow(HWND hwndHelp, const HelpInstance* inst) {
  if (FindWindow(inst->activeWindow)) return inst->activeWindow;
  HWND active = WindowFromWidget(QApplication::activeWindow());
  if (active && WinQueryHelpInstance(active) == hwndHelp) return active;
  for (const auto& assoc : associations) {
    if (assoc.second == hwndHelp && FindWindow(assoc.first)) return assoc.first;
  }
  return 0;
}

MRESULT HelpInstanceProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) {
  HelpInstance* inst = InstanceOf(hwnd);
  if (!inst) return WinDefWindowProc(hwnd, msg, mp1, mp2);
  switch (msg) {
    case HM_DISPLAY_HELP:
      if (LONGFROMMP(mp2) != HM_RESOURCEID) return MRFROMLONG(HMERR_PANEL_NOT_FOUND);
      return MRFROMLONG(ShowPanel(inst, SHORT1FROMMP(mp1)));
    case HM_HELP_CONTENTS:
    case HM_HELP_INDEX:
      ShowPage(inst, HelpBrowser::ContentsUrl());
      return 0;
    case HM_EXT_HELP: {
      const WindowHelp* help = TableEntryFor(inst, ExtHelpWindow(hwnd, inst));
      if (!help) return MRFROMLONG(HMERR_HELPITEM_NOT_FOUND);
      return MRFROMLONG(ShowPanel(inst, help->idExtPanel));
    }
    case HM_SET_ACTIVE_WINDOW:
      inst->activeWindow = HWNDFROMMP(mp1);
      return 0;
    case WM_CLOSE:
      // Closes the help window only; the default procedure would end the program.
      if (inst->window) inst->window->hide();
      return 0;
    default:
      return WinDefWindowProc(hwnd, msg, mp1, mp2);
  }
}

void FreeInstance(WindowRec& rec) {
  auto* inst = static_cast<HelpInstance*>(rec.ext);
  rec.ext = nullptr;
  for (auto it = associations.begin(); it != associations.end();) {
    if (it->second == rec.hwnd) it = associations.erase(it);
    else ++it;
  }
  if (inst->window) {
    inst->window->hide();
    inst->window->deleteLater();
  }
  delete inst;
}

}  // namespace

bool ShowHelpForWindow(HWND hwndFocus, ULONG idItem) {
  HWND hwndHelp = WinQueryHelpInstance(hwndFocus);
  HelpInstance* inst = InstanceOf(hwndHelp);
  if (!inst) return false;
  const WindowHelp* help = TableEntryFor(inst, hwndFocus);
  if (!help) return false;
  USHORT item = static_cast<USHORT>(idItem ? idItem : WinQueryWindowUShortId(hwndFocus));
  auto it = help->itemPanels.find(item);
  return ShowPanel(inst, it != help->itemPanels.end() ? it->second : help->idExtPanel) == 0;
}

}  // namespace pm

using namespace pm;

HWND WinCreateHelpInstance(HAB, PHELPINIT phinit) {
  if (!phinit) return 0;
  if (!IsUiThread() || !WindowSystemUp()) {
    phinit->ulReturnCode = HMERR_NO_WINDOW_SYSTEM;
    return 0;
  }
  std::string path = FindLibrary(Utf8(phinit->pszHelpLibraryName));
  if (path.empty()) {
    phinit->ulReturnCode = HMERR_OPEN_LIB_FILE;
    return 0;
  }
  std::string bytes;
  if (ULONG rc = ReadLibraryFile(path, &bytes)) {
    phinit->ulReturnCode = rc;
    return 0;
  }
  auto inst = std::make_unique<HelpInstance>();
  inst->library = std::make_shared<HelpLibrary>();
  if (!ParseLibrary(bytes, inst->library.get())) {
    phinit->ulReturnCode = HMERR_INVALID_LIB_FILE;
    return 0;
  }
  inst->library->showPanelIds = (phinit->fShowPanelId & CMIC_SHOW_PANEL_ID) != 0;
  if (!LoadHelpTable(phinit->hmodHelpTableModule, phinit->phtHelpTable, &inst->table)) {
    phinit->ulReturnCode = HMERR_HELPTABLE_UNDEFINE;
    return 0;
  }
  inst->title = phinit->pszHelpWindowTitle ? Utf8(phinit->pszHelpWindowTitle) : "Hilfe";

  auto* rec = new WindowRec;
  rec->className = kInstanceClass;
  rec->proc = HelpInstanceProc;
  rec->text = inst->title;
  rec->ext = inst.get();
  rec->onDestroy = FreeInstance;
  HWND hwnd = AddWindow(rec);
  if (!hwnd) {
    delete rec;
    phinit->ulReturnCode = HMERR_NO_MEMORY;
    return 0;
  }
  inst.release();
  phinit->ulReturnCode = 0;
  return hwnd;
}

BOOL WinDestroyHelpInstance(HWND hwndHelpInstance) {
  if (!InstanceOf(hwndHelpInstance)) return FALSE;
  return WinDestroyWindow(hwndHelpInstance);
}

BOOL WinAssociateHelpInstance(HWND hwndHelpInstance, HWND hwndApp) {
  if (!IsUiThread() || !FindWindow(hwndApp)) return FALSE;
  // Instance 0 ends the association of the window.
  if (!hwndHelpInstance) return associations.erase(hwndApp) > 0;
  if (!InstanceOf(hwndHelpInstance)) return FALSE;
  associations[hwndApp] = hwndHelpInstance;
  return TRUE;
}

HWND WinQueryHelpInstance(HWND hwndApp) {
  if (!IsUiThread()) return 0;
  // The instance of the window itself, else of its parents, else of its owners.
  HWND hwnd = hwndApp;
  for (int i = 0; i < kMaxWindowChain; ++i) {
    WindowRec* rec = FindWindow(hwnd);
    if (!rec) return 0;
    auto it = associations.find(hwnd);
    if (it != associations.end() && InstanceOf(it->second)) return it->second;
    hwnd = rec->parent ? rec->parent : rec->owner;
  }
  return 0;
}
