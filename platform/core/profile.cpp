// The profile functions over a text INI file: read whole at open, changes kept in memory,
// written back at close under a lock, through a temporary file that is renamed over the old one.
// Reading and writing take time in proportion to the size of the file.
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/pmint.h"
#include "platform/pmshl.h"

// File format: "[App]" lines open a section, "key=value" lines hold one value each, lines
// starting with ';' or '#' are comments. A value is one of
//   hex:0a1b...     binary bytes, two hex digits each
//   "..."           text with C escapes (\\ \" \n \r \t \xHH), used when plain text would not
//                   read back the same (control bytes, blanks at either end, a leading quote
//                   or "hex:")
//   anything else   the text itself, blanks at either end ignored
// Every line the writer does not replace (other sections, unknown keys, comments, lines it
// cannot parse) is written back as it was read, with its own line end. A UTF-8 byte order
// mark at the start is read past and kept.

namespace {

const char kHexPrefix[] = "hex:";
const size_t kHexPrefixLen = sizeof(kHexPrefix) - 1;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string TrimBlanks(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && IsBlank(s[b])) ++b;
  while (e > b && IsBlank(s[e - 1])) --e;
  return s.substr(b, e - b);
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool StartsWith(const std::string& s, const char* prefix, size_t len) {
  return s.size() >= len && s.compare(0, len, prefix, len) == 0;
}

// ---- Values -------------------------------------------------------------------------

std::string EncodeBinary(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out(kHexPrefix);
  out.reserve(kHexPrefixLen + 2 * bytes.size());
  for (unsigned char b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 0x0F];
  }
  return out;
}

bool NeedsQuoting(const std::string& text) {
  if (text.empty()) return false;
  if (IsBlank(text.front()) || IsBlank(text.back()) || text.front() == '"') return true;
  if (StartsWith(text, kHexPrefix, kHexPrefixLen)) return true;
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

std::string EncodeText(const std::string& text) {
  if (!NeedsQuoting(text)) return text;
  static const char digits[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\x";
          out += digits[c >> 4];
          out += digits[c & 0x0F];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

// The stored bytes of an encoded value. Text values carry their terminating NUL, as the
// callers of PrfQueryProfileData and PrfQueryProfileSize expect of a string. A damaged
// value yields what can be read of it: hex up to the first bad digit, a quoted text up to
// its closing quote or the end of the line.
// *whole tells whether the value was read to its end.
std::string DecodeValue(const std::string& encoded, bool* whole = nullptr) {
  std::string raw = TrimBlanks(encoded);
  std::string out;
  if (whole) *whole = true;
  if (StartsWith(raw, kHexPrefix, kHexPrefixLen)) {
    size_t i = kHexPrefixLen;
    for (; i + 1 < raw.size(); i += 2) {
      int hi = HexDigit(raw[i]), lo = HexDigit(raw[i + 1]);
      if (hi < 0 || lo < 0) break;
      out += static_cast<char>(hi << 4 | lo);
    }
    if (whole) *whole = i == raw.size();
    return out;
  }
  if (raw.empty() || raw.front() != '"') {
    out = raw;
    out += '\0';
    return out;
  }
  if (whole) *whole = false;
  for (size_t i = 1; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '"') {
      if (whole) *whole = i + 1 == raw.size();
      break;
    }
    if (c != '\\' || i + 1 >= raw.size()) {
      out += c;
      continue;
    }
    char e = raw[++i];
    switch (e) {
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'x':
        if (i + 2 < raw.size() && HexDigit(raw[i + 1]) >= 0 && HexDigit(raw[i + 2]) >= 0) {
          out += static_cast<char>(HexDigit(raw[i + 1]) << 4 | HexDigit(raw[i + 2]));
          i += 2;
        } else {
          out += "\\x";
        }
        break;
      case '\\':
      case '"': out += e; break;
      default:  // unknown escape: keep it as written
        out += '\\';
        out += e;
    }
  }
  out += '\0';
  return out;
}

// ---- The file as lines --------------------------------------------------------------

const char kBom[] = "\xEF\xBB\xBF";  // a UTF-8 byte order mark, as some editors write it
const size_t kBomLen = sizeof(kBom) - 1;

std::string_view TrimBlanksView(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && IsBlank(s[b])) ++b;
  while (e > b && IsBlank(s[e - 1])) --e;
  return s.substr(b, e - b);
}

// The lines of a file are views into its content, or into texts made for lines that a
// change replaced or added; an IniFile therefore stays where it was made.
struct IniLine {
  enum Kind : unsigned char { kOther, kSection, kEntry };
  enum End : unsigned char { kNoEnd, kLf, kCrLf };  // kNoEnd: the last line of a file without one
  Kind kind = kOther;
  End end = kNoEnd;
  std::string_view text;   // the line as read, without its line end (a CR before it stays in the text)
  std::string_view name;   // section name or key
  std::string_view value;  // entries: the encoded value after '='
};

struct IniFile {
  IniFile() = default;
  IniFile(const IniFile&) = delete;
  IniFile& operator=(const IniFile&) = delete;

  std::string content;
  std::deque<std::string> made;  // texts of lines made here; a deque keeps them in place
  std::vector<IniLine> lines;
  bool bom = false;
  IniLine::End eol = IniLine::kLf;  // for lines we add: the end of the file's first line
};

IniLine ParseLine(std::string_view text) {
  IniLine line;
  line.text = text;
  std::string_view t = TrimBlanksView(text);
  if (t.empty() || t[0] == ';' || t[0] == '#') return line;
  if (t[0] == '[') {
    size_t close = t.find(']');
    if (close != std::string_view::npos) {
      line.kind = IniLine::kSection;
      line.name = TrimBlanksView(t.substr(1, close - 1));
    }
    return line;
  }
  size_t eq = text.find('=');
  if (eq == std::string_view::npos) return line;
  std::string_view key = TrimBlanksView(text.substr(0, eq));
  if (key.empty()) return line;
  line.kind = IniLine::kEntry;
  line.name = key;
  line.value = text.substr(eq + 1);
  return line;
}

// Each line keeps its own end, so that a file with mixed ends (or a CR before a CR LF) is
// written back as it was read.
void ParseIni(IniFile& ini, std::string data) {
  ini.content = std::move(data);
  const std::string& content = ini.content;
  size_t pos = 0;
  if (content.compare(0, kBomLen, kBom) == 0) {
    ini.bom = true;
    pos = kBomLen;
  }
  size_t firstLf = content.find('\n', pos);
  if (firstLf != std::string::npos && firstLf > pos && content[firstLf - 1] == '\r') ini.eol = IniLine::kCrLf;
  std::string_view all(content);
  ini.lines.reserve(std::count(content.begin() + static_cast<std::ptrdiff_t>(pos), content.end(), '\n') + 1);
  while (pos < content.size()) {
    size_t lf = content.find('\n', pos);
    size_t textEnd = lf == std::string::npos ? content.size() : lf;
    IniLine::End end = IniLine::kNoEnd;
    if (lf != std::string::npos) {
      end = IniLine::kLf;
      if (textEnd > pos && content[textEnd - 1] == '\r') {
        --textEnd;
        end = IniLine::kCrLf;
      }
    }
    ini.lines.push_back(ParseLine(all.substr(pos, textEnd - pos)));
    ini.lines.back().end = end;
    pos = lf == std::string::npos ? content.size() : lf + 1;
  }
}

std::string SerializeIni(const IniFile& ini) {
  size_t size = ini.bom ? kBomLen : 0;
  for (const IniLine& line : ini.lines) size += line.text.size() + 2;
  std::string out;
  out.reserve(size);
  if (ini.bom) out.append(kBom, kBomLen);
  for (size_t i = 0; i < ini.lines.size(); ++i) {
    const IniLine& line = ini.lines[i];
    out += line.text;
    IniLine::End end = line.end;
    if (end == IniLine::kNoEnd && i + 1 < ini.lines.size()) {
      // Something follows now. A CR at the end of the text must not become part of the
      // line end: behind a CR LF it stays in the text when read back.
      end = !line.text.empty() && line.text.back() == '\r' ? IniLine::kCrLf : ini.eol;
    }
    if (end == IniLine::kCrLf) out += "\r\n";
    else if (end == IniLine::kLf) out += '\n';
  }
  return out;
}

// Where each key of an application is found first, for lookups that do not walk the file.
typedef std::unordered_map<std::string_view, size_t> IniKeys;

IniKeys IndexApp(const IniFile& ini, std::string_view app) {
  IniKeys keys;
  bool inApp = false;
  for (size_t i = 0; i < ini.lines.size(); ++i) {
    const IniLine& line = ini.lines[i];
    if (line.kind == IniLine::kSection) inApp = line.name == app;
    else if (inApp && line.kind == IniLine::kEntry) keys.emplace(line.name, i);  // the first one counts
  }
  return keys;
}

struct IniChange {
  std::string app, key;
  std::optional<std::string> value;  // encoded; missing: delete the key
};

IniLine MadeLine(IniFile& ini, IniLine::Kind kind, std::string text, IniLine::End end) {
  ini.made.push_back(std::move(text));
  IniLine line = ParseLine(ini.made.back());
  line.kind = kind;  // a made line is what it was made as
  line.end = end;
  return line;
}

IniLine EntryLine(IniFile& ini, const IniChange& change, IniLine::End end) {
  return MadeLine(ini, IniLine::kEntry, change.key + "=" + *change.value, end);
}

// Applies the changes in one pass over the file. A key's first line (in any section of its
// application) takes the new value; later duplicates, which could only mislead, are dropped;
// a deletion drops every line of the key. Keys not yet in the file follow the last entry of
// their application's first section, in the order they were first written, or go into a new
// section at the end.
void ApplyChanges(IniFile& ini, const std::vector<IniChange>& changes) {
  std::unordered_map<std::string_view, std::unordered_map<std::string_view, size_t>> byApp;
  for (size_t c = 0; c < changes.size(); ++c) byApp[changes[c].app][changes[c].key] = c;

  std::vector<bool> seen(changes.size(), false);
  std::vector<bool> drop(ini.lines.size(), false);
  bool anyDropped = false;
  std::unordered_map<std::string_view, size_t> insertAfter;  // application -> line of its first section
  const std::unordered_map<std::string_view, size_t>* keys = nullptr;
  std::string_view app;
  bool firstSection = false;
  for (size_t i = 0; i < ini.lines.size(); ++i) {
    IniLine& line = ini.lines[i];
    if (line.kind == IniLine::kSection) {
      auto it = byApp.find(line.name);
      keys = it == byApp.end() ? nullptr : &it->second;
      if (keys) app = it->first;
      firstSection = keys && insertAfter.emplace(app, i).second;
    } else if (keys && line.kind == IniLine::kEntry) {
      if (firstSection) insertAfter[app] = i;
      auto k = keys->find(line.name);
      if (k == keys->end()) continue;
      size_t c = k->second;
      if (changes[c].value && !seen[c]) {
        line = EntryLine(ini, changes[c], line.end);
      } else {
        drop[i] = true;
        anyDropped = true;
      }
      seen[c] = true;
    }
  }

  std::unordered_map<size_t, std::vector<size_t>> addAt;  // line -> new keys behind it
  std::vector<std::string_view> newApps;
  std::unordered_map<std::string_view, std::vector<size_t>> newAppKeys;
  for (size_t c = 0; c < changes.size(); ++c) {
    if (seen[c] || !changes[c].value) continue;
    auto it = insertAfter.find(changes[c].app);
    if (it != insertAfter.end()) {
      addAt[it->second].push_back(c);
    } else {
      std::vector<size_t>& list = newAppKeys[changes[c].app];
      if (list.empty()) newApps.push_back(changes[c].app);
      list.push_back(c);
    }
  }
  if (addAt.empty() && newApps.empty() && !anyDropped) return;

  std::vector<IniLine> out;
  out.reserve(ini.lines.size() + changes.size() + 3 * newApps.size());
  for (size_t i = 0; i < ini.lines.size(); ++i) {
    if (!drop[i]) out.push_back(ini.lines[i]);
    auto it = addAt.find(i);
    if (it != addAt.end()) {
      for (size_t c : it->second) out.push_back(EntryLine(ini, changes[c], ini.eol));
    }
  }
  for (std::string_view name : newApps) {
    if (!out.empty() && !TrimBlanksView(out.back().text).empty()) {
      out.emplace_back();
      out.back().end = ini.eol;
    }
    out.push_back(MadeLine(ini, IniLine::kSection, "[" + std::string(name) + "]", ini.eol));
    for (size_t c : newAppKeys[name]) out.push_back(EntryLine(ini, changes[c], ini.eol));
  }
  ini.lines = std::move(out);
}

// Names that a line can hold without changing its meaning.
bool ValidName(PCSZ psz, bool isKey) {
  if (!psz || !*psz) return false;
  std::string s(psz);
  if (IsBlank(s.front()) || IsBlank(s.back())) return false;
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7F) return false;
    if (isKey ? c == '=' : c == ']') return false;
  }
  if (isKey && (s[0] == '[' || s[0] == ';' || s[0] == '#')) return false;
  return true;
}

// ---- Files --------------------------------------------------------------------------

bool ReadAll(int fd, std::string* out) {
  out->clear();
  struct stat st;
  if (fstat(fd, &st) == 0 && st.st_size > 0) out->reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    out->append(buf, static_cast<size_t>(n));
  }
}

bool WriteAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// ---- Where a profile lives ----------------------------------------------------------

// Where the effective user is root, a profile runs its programs as root: whoever could write
// the folder, the file or a link on the way would decide what root runs. There every folder
// and file a profile goes through must belong to root (or the effective user) and must not be
// writable by group or others; a sticky folder counts as writable by others. Each test is made
// on the opened descriptor, and every later step goes through that descriptor.
bool StrictOwnership() { return geteuid() == 0; }

// Why the last open or claim was refused, for the caller's message (per thread).
thread_local PRFREFUSAL lastRefusal;

std::string DescriptorPath(int fd) {
  char link[64], path[PATH_MAX];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, path, sizeof path - 1);
  if (n <= 0) return std::string();
  return std::string(path, static_cast<size_t>(n));
}

std::string JoinPath(const std::string& dir, const std::string& base) {
  if (dir.empty()) return base;
  return dir + (dir.back() == '/' ? "" : "/") + base;
}

void NoteRefusal(ULONG flWhy, const std::string& path, const struct stat& st) {
  memset(&lastRefusal, 0, sizeof lastRefusal);
  lastRefusal.flWhy = flWhy;
  snprintf(lastRefusal.szPath, sizeof lastRefusal.szPath, "%s", path.c_str());
  lastRefusal.uidOwner = st.st_uid;
  lastRefusal.ulMode = st.st_mode;
}

// False (and the refusal noted) when strict ownership applies and st fails it. A link's own
// mode means nothing; its owner counts.
bool PassesOwnership(const struct stat& st, const std::string& path) {
  if (!StrictOwnership()) return true;
  ULONG why = 0;
  if (st.st_uid != 0 && st.st_uid != geteuid()) why = PRFR_OWNER;
  else if (!S_ISLNK(st.st_mode) && (st.st_mode & (S_IWGRP | S_IWOTH))) why = PRFR_WRITABLE;
  else if (S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX)) why = PRFR_WRITABLE;
  if (!why) return true;
  NoteRefusal(why, path, st);
  return false;
}

bool FolderPasses(int dirFd, ERRORID* error) {
  struct stat st;
  if (fstat(dirFd, &st) != 0) {
    *error = PMERR_INI_READ_ERROR;
    return false;
  }
  if (PassesOwnership(st, DescriptorPath(dirFd))) return true;
  *error = PMERR_INI_NOT_SAFE;
  return false;
}

std::string DirectoryOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string BaseOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Why a profile file could not be opened, from the errno of the open.
ERRORID OpenErrorFromErrno(int err) {
  switch (err) {
    case EACCES:
    case EPERM: return PMERR_INI_ACCESS_DENIED;
    case EISDIR: return PMERR_INI_IS_DIRECTORY;
    case EROFS: return PMERR_INI_READ_ONLY_FS;
    case ENOENT:
    case ENOTDIR: return PMERR_INI_NO_FOLDER;
    case ENXIO:
    case ENODEV:
    case ETXTBSY: return PMERR_INI_NOT_A_FILE;
    default: return PMERR_INI_READ_ERROR;
  }
}

// A profile's folder, open, and its name there. A profile that is a symbolic link stays one:
// the file it points to is read and replaced, in the folder of that file. Every step is taken
// from the descriptor of the folder before, so a relative name stays in the folder the process
// works in even when its path comes to name another one.
struct ProfilePlace {
  ProfilePlace() = default;
  ProfilePlace(const ProfilePlace&) = delete;
  ProfilePlace& operator=(const ProfilePlace&) = delete;
  ~ProfilePlace() {
    if (dirFd >= 0) close(dirFd);
  }
  int dirFd = -1;
  std::string base;
  bool viaLink = false;  // a link led here: a missing file is a dangling link, never made
  std::vector<std::pair<dev_t, ino_t>> folders;  // every folder on the way, first to last
  std::vector<std::string> folderPaths;
};

bool ResolveProfile(const std::string& name, ProfilePlace* place, ERRORID* error) {
  place->dirFd = open(DirectoryOf(name).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (place->dirFd < 0) {
    *error = OpenErrorFromErrno(errno);
    return false;
  }
  place->base = BaseOf(name);
  for (int hop = 0;; ++hop) {
    struct stat st;
    if (fstat(place->dirFd, &st) != 0) {
      *error = PMERR_INI_READ_ERROR;
      return false;
    }
    place->folders.emplace_back(st.st_dev, st.st_ino);
    place->folderPaths.push_back(DescriptorPath(place->dirFd));
    if (!FolderPasses(place->dirFd, error)) return false;
    if (place->base.empty() || place->base == "." || place->base == "..") {
      *error = PMERR_INI_IS_DIRECTORY;
      return false;
    }
    if (fstatat(place->dirFd, place->base.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return true;  // made at the first save
      *error = OpenErrorFromErrno(errno);
      return false;
    }
    if (!S_ISLNK(st.st_mode)) return true;
    if (hop >= 40) {  // a loop of links
      *error = PMERR_INI_READ_ERROR;
      return false;
    }
    if (!PassesOwnership(st, JoinPath(place->folderPaths.back(), place->base))) {
      *error = PMERR_INI_NOT_SAFE;
      return false;
    }
    char target[PATH_MAX];
    ssize_t n = readlinkat(place->dirFd, place->base.c_str(), target, sizeof target - 1);
    if (n <= 0) {
      *error = PMERR_INI_READ_ERROR;
      return false;
    }
    std::string to(target, static_cast<size_t>(n));
    int next = openat(place->dirFd, DirectoryOf(to).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (next < 0) {
      *error = errno == ENOENT ? PMERR_INI_DANGLING_LINK : OpenErrorFromErrno(errno);
      return false;
    }
    close(place->dirFd);
    place->dirFd = next;
    place->base = BaseOf(to);
    place->viaLink = true;
  }
}

// Opens the profile file for reading and writing, creating it empty when it does not
// exist; -1 when it cannot be read or written or is no regular file, and *error says why.
// A FIFO is opened without waiting for a writer and then refused.
int OpenProfileFile(const ProfilePlace& place, ERRORID* error = nullptr) {
  ERRORID ignored;
  if (!error) error = &ignored;
  const char* base = place.base.c_str();
  for (int attempt = 0; attempt < 5; ++attempt) {
    int fd = openat(place.dirFd, base, O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
      if (errno == ELOOP) {  // became a link since it was looked at
        *error = PMERR_INI_READ_ERROR;
        return -1;
      }
      if (errno != ENOENT) {
        *error = OpenErrorFromErrno(errno);
        return -1;
      }
      if (place.viaLink) {
        *error = PMERR_INI_DANGLING_LINK;
        return -1;
      }
      // Made by root, it is root's alone to write, whatever the umask.
      mode_t mode = StrictOwnership() ? 0644 : 0666;
      fd = openat(place.dirFd, base, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, mode);
      if (fd < 0 && errno == EEXIST) {
        struct stat link;
        *error = fstatat(place.dirFd, base, &link, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(link.st_mode)
                     ? PMERR_INI_DANGLING_LINK
                     : PMERR_INI_READ_ERROR;
        continue;  // appeared meanwhile, or a dangling link
      }
      if (fd < 0) {
        *error = errno == EACCES || errno == EPERM ? PMERR_INI_FOLDER_DENIED : OpenErrorFromErrno(errno);
        return -1;
      }
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      *error = S_ISDIR(st.st_mode) ? PMERR_INI_IS_DIRECTORY : PMERR_INI_NOT_A_FILE;
      close(fd);
      return -1;
    }
    if (!PassesOwnership(st, JoinPath(DescriptorPath(place.dirFd), place.base))) {
      *error = PMERR_INI_NOT_SAFE;
      close(fd);
      return -1;
    }
    return fd;
  }
  return -1;
}

// Takes the lock on fd, waiting until the deadline at most. False when another process
// holds it that long, or when the file system has no locks.
bool WaitForLock(int fd, std::chrono::steady_clock::time_point deadline) {
  long pauseNs = 1000 * 1000;
  for (;;) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return false;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    struct timespec pause = {0, pauseNs};
    nanosleep(&pause, nullptr);
    pauseNs = std::min(pauseNs * 2, 50L * 1000 * 1000);
  }
}

// Opens and locks the file that the name names now. Another instance may have renamed a
// new file over it while this one waited for the lock on the old one. A lock that
// another process holds for longer than kLockWait is not waited for: the save goes ahead
// without it (*locked false), still atomic, rather than keep a closing program hanging.
const std::chrono::seconds kLockWait(3);

int LockProfileFile(const ProfilePlace& place, struct stat* st, bool* locked) {
  auto deadline = std::chrono::steady_clock::now() + kLockWait;
  for (int attempt = 0; attempt < 100; ++attempt) {
    int fd = OpenProfileFile(place);
    if (fd < 0) return -1;
    *locked = WaitForLock(fd, deadline);
    struct stat now;
    if (fstat(fd, st) == 0 && fstatat(place.dirFd, place.base.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
        now.st_dev == st->st_dev && now.st_ino == st->st_ino) {
      return fd;
    }
    close(fd);
  }
  return -1;
}

// The temporary file of a save: "." + base + "." + six letters or digits.
std::string TempName(const std::string& base) {
  static const char chars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  unsigned char bytes[6];
  if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    uint64_t seed = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                    static_cast<uint64_t>(getpid()) << 32;
    for (unsigned char& b : bytes) {
      seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
      b = static_cast<unsigned char>(seed >> 56);
    }
  }
  std::string name = "." + base + ".";
  for (unsigned char b : bytes) name += chars[b % (sizeof chars - 1)];
  return name;
}

bool IsTempName(const char* name, const std::string& base) {
  size_t len = strlen(name);
  if (len != base.size() + 8 || name[0] != '.' || base.compare(0, base.size(), name + 1, base.size()) != 0 ||
      name[base.size() + 1] != '.') {
    return false;
  }
  for (size_t i = base.size() + 2; i < len; ++i) {
    if (!isalnum(static_cast<unsigned char>(name[i]))) return false;
  }
  return true;
}

// Removes the temporary files that saves killed before their rename left behind. A save
// in progress holds a lock on its temporary file, so only abandoned ones are taken.
void RemoveStaleTemps(int folderFd, const std::string& base) {
  int dirFd = openat(folderFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) return;
  DIR* d = fdopendir(dirFd);
  if (!d) {
    close(dirFd);
    return;
  }
  std::vector<std::string> names;
  while (struct dirent* e = readdir(d)) {
    if (IsTempName(e->d_name, base)) names.push_back(e->d_name);
  }
  for (const std::string& name : names) {
    int fd = openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st, now;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && flock(fd, LOCK_EX | LOCK_NB) == 0 &&
        fstatat(dirFd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == st.st_dev &&
        now.st_ino == st.st_ino) {
      unlinkat(dirFd, name.c_str(), 0);
    }
    close(fd);
  }
  closedir(d);  // closes dirFd
}

// Writes content to a new file beside the profile and renames it over the profile, so that
// readers see either the old or the whole new file. The new file keeps the old one's mode
// and owner. It stays locked until it has its name, so that no other save takes it for
// abandoned.
bool ReplaceFile(const ProfilePlace& place, const std::string& content, const struct stat& old) {
  for (int attempt = 0; attempt < 6; ++attempt) {
    std::string tmpName = TempName(place.base);
    int fd = openat(place.dirFd, tmpName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) return false;
    // Another save may have taken the file for abandoned before this lock: it then vanishes
    // and the rename fails with ENOENT, and the next attempt starts afresh.
    (void)flock(fd, LOCK_EX | LOCK_NB);
    bool ok = WriteAll(fd, content) && fchmod(fd, old.st_mode & 07777) == 0;
    if (ok && (old.st_uid != geteuid() || old.st_gid != getegid())) {
      // Only the owner may be kept where we are allowed to; the contents matter more.
      if (fchown(fd, old.st_uid, old.st_gid) != 0) (void)!fchown(fd, static_cast<uid_t>(-1), old.st_gid);
    }
    ok = ok && fsync(fd) == 0;
    int renameErr = 0;
    if (ok && renameat(place.dirFd, tmpName.c_str(), place.dirFd, place.base.c_str()) != 0) {
      renameErr = errno;
      ok = false;
    }
    close(fd);  // after the rename: the data was synced, and the lock may go now
    if (!ok) {
      if (renameErr == ENOENT) continue;
      unlinkat(place.dirFd, tmpName.c_str(), 0);
      return false;
    }
    fsync(place.dirFd);  // the rename is done; a failure here only weakens crash safety
    return true;
  }
  return false;
}

// ---- Handles ------------------------------------------------------------------------

struct Profile {
  ProfilePlace place;
  IniFile snapshot;  // the file as read at open
  // The keys of each application asked for, indexed at its first query.
  mutable std::unordered_map<std::string, IniKeys> index;
  // Values written through this handle, in the order first written; a missing value is a
  // deletion.
  std::vector<IniChange> changes;
  std::map<std::pair<std::string, std::string>, size_t> changeIndex;

  std::optional<std::string> Lookup(PCSZ app, PCSZ key) const {
    if (!app || !key) return std::nullopt;
    auto it = changeIndex.find({app, key});
    if (it != changeIndex.end()) return changes[it->second].value;
    auto a = index.find(app);
    if (a == index.end()) a = index.emplace(app, IndexApp(snapshot, app)).first;
    auto k = a->second.find(key);
    if (k == a->second.end()) return std::nullopt;
    return std::string(snapshot.lines[k->second].value);
  }

  void Change(PCSZ app, PCSZ key, std::optional<std::string> encoded) {
    std::pair<std::string, std::string> id(app, key);
    auto it = changeIndex.find(id);
    if (it != changeIndex.end()) {
      changes[it->second].value = std::move(encoded);
    } else {
      changeIndex[id] = changes.size();
      changes.push_back({app, key, std::move(encoded)});
    }
  }
};

std::mutex profilesMutex;
std::map<HINI, std::unique_ptr<Profile>> profiles;
HINI nextProfileHandle = 1;

Profile* FindProfile(HINI hini) {
  auto it = profiles.find(hini);
  return it == profiles.end() ? nullptr : it->second.get();
}

// The stored bytes of a key, or nothing when the handle or the key is unknown.
// A damaged value gives what could be read of it, and PMERR_INI_DAMAGED_VALUE as the
// thread's last error; any other query clears it.
std::optional<std::string> QueryValue(HINI hini, PCSZ app, PCSZ key) {
  pm::SetLastError(0);
  std::lock_guard<std::mutex> lock(profilesMutex);
  Profile* profile = FindProfile(hini);
  if (!profile) return std::nullopt;
  std::optional<std::string> encoded = profile->Lookup(app, key);
  if (!encoded) return std::nullopt;
  bool whole = true;
  std::string value = DecodeValue(*encoded, &whole);
  if (!whole) pm::SetLastError(PMERR_INI_DAMAGED_VALUE);
  return value;
}

BOOL WriteValue(HINI hini, PCSZ app, PCSZ key, std::optional<std::string> encoded) {
  if (!ValidName(app, false) || !ValidName(key, true)) return FALSE;
  std::lock_guard<std::mutex> lock(profilesMutex);
  Profile* profile = FindProfile(hini);
  if (!profile) return FALSE;
  profile->Change(app, key, std::move(encoded));
  return TRUE;
}

// Applies the handle's changes to the file as it is now, so that keys another instance
// wrote since this one opened the file survive.
BOOL WriteChanges(const Profile& profile) {
  struct stat st;
  bool locked = false;
  int lockFd = LockProfileFile(profile.place, &st, &locked);
  if (lockFd < 0) return FALSE;
  if (locked) RemoveStaleTemps(profile.place.dirFd, profile.place.base);
  std::string current;
  BOOL ok = FALSE;
  if (ReadAll(lockFd, &current)) {
    IniFile ini;
    ParseIni(ini, std::move(current));
    ApplyChanges(ini, profile.changes);
    std::string updated = SerializeIni(ini);
    ok = updated == ini.content || ReplaceFile(profile.place, updated, st);
  }
  close(lockFd);  // releases the lock
  return ok;
}

// The claims this process holds: the lock file's descriptor, which carries the lock, and
// the folders the profile was found in, to tell later whether their paths still name them.
struct Claim {
  int fd;
  dev_t dev;
  ino_t ino;
  std::vector<std::pair<dev_t, ino_t>> folders;
  std::vector<std::string> folderPaths;
};
std::mutex claimsMutex;
std::vector<Claim> claims;

bool RefuseLock(ULONG flWhy, const ProfilePlace& place, const std::string& lockName, int err) {
  struct stat st = {};
  fstatat(place.dirFd, lockName.c_str(), &st, AT_SYMLINK_NOFOLLOW);
  NoteRefusal(flWhy, JoinPath(DescriptorPath(place.dirFd), lockName), st);
  lastRefusal.lErrno = err;
  pm::SetLastError(PMERR_INI_LOCK_FAILED);
  return false;
}

// A lock file of another user in a folder that passed the test is a left-over from before
// the folder was made safe: a fresh one takes its name in one step. Two processes that do
// this at once each check after their lock that the name still leads to their file.
void ReplaceLockFile(const ProfilePlace& place, const std::string& lockName) {
  std::string tmpName = TempName(lockName);
  int fd = openat(place.dirFd, tmpName.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return;
  close(fd);
  if (renameat(place.dirFd, tmpName.c_str(), place.dirFd, lockName.c_str()) != 0)
    unlinkat(place.dirFd, tmpName.c_str(), 0);
}

// Opens the claim's lock file of the place: never through a link, never anything but a
// regular file. -1 with the refusal noted, or -2 when the folder has no room for it.
int OpenLockFile(const ProfilePlace& place, const std::string& lockName) {
  for (int attempt = 0; attempt < 10; ++attempt) {
    int fd = openat(place.dirFd, lockName.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
      fd = openat(place.dirFd, lockName.c_str(),
                  O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                  StrictOwnership() ? 0644 : 0666);
      if (fd < 0 && errno == EEXIST) continue;
      // The folder may not be written: the profile's saves could not be made there either,
      // and its open says so.
      if (fd < 0 && (errno == EACCES || errno == EPERM || errno == EROFS)) return -2;
    }
    if (fd < 0) {
      RefuseLock(errno == ELOOP ? PRFR_LINK : PRFR_NO_LOCK, place, lockName, errno);
      return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      close(fd);
      RefuseLock(PRFR_NOT_A_FILE, place, lockName, 0);
      return -1;
    }
    if (StrictOwnership() && st.st_uid != 0 && st.st_uid != geteuid()) {
      close(fd);
      ReplaceLockFile(place, lockName);
      continue;
    }
    return fd;
  }
  RefuseLock(PRFR_NO_LOCK, place, lockName, EAGAIN);
  return -1;
}

// A claim taken for a short edit of the profile (kelvrinctl without an instance) carries a
// shared lock on this byte of the lock file besides: an instance that finds the claim taken
// waits for such a holder instead of taking it for another instance.
constexpr off_t kEditMarkByte = 1;

bool MarkedForEdit(int fd) {
  struct flock probe;
  memset(&probe, 0, sizeof probe);
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  probe.l_start = kEditMarkByte;
  probe.l_len = 1;
  return fcntl(fd, F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
}

bool MarkForEdit(int fd) {
  struct flock mark;
  memset(&mark, 0, sizeof mark);
  mark.l_type = F_RDLCK;
  mark.l_whence = SEEK_SET;
  mark.l_start = kEditMarkByte;
  mark.l_len = 1;
  return fcntl(fd, F_OFD_SETLK, &mark) == 0;
}

// How long an instance waits for an edit to end.
constexpr auto kEditWait = std::chrono::seconds(5);

// The lock is separate from the one a save takes on the profile itself: the profile is
// replaced by a rename at every save, and two locks of one process on one file would
// conflict.
BOOL TakeClaim(PCSZ pszFileName, bool fEdit) {
  pm::SetLastError(0);
  if (!pszFileName || !*pszFileName) return TRUE;
  ProfilePlace place;
  ERRORID error = 0;
  if (!ResolveProfile(pszFileName, &place, &error)) {
    if (error != PMERR_INI_NOT_SAFE) return TRUE;  // no place for a lock: the profile's open fails the same way
    pm::SetLastError(error);
    return FALSE;
  }
  std::string lockName = "." + place.base + ".lock";
  std::lock_guard<std::mutex> lock(claimsMutex);
  for (int attempt = 0; attempt < 10; ++attempt) {
    int fd = OpenLockFile(place, lockName);
    if (fd == -2) return TRUE;
    if (fd < 0) return FALSE;
    struct stat st, now;
    fstat(fd, &st);
    for (const Claim& c : claims) {
      if (c.dev == st.st_dev && c.ino == st.st_ino) {
        close(fd);
        return TRUE;
      }
    }
    // The mark comes first, so that whoever finds the claim taken by an edit sees the mark.
    if (fEdit) MarkForEdit(fd);
    const auto deadline = std::chrono::steady_clock::now() + kEditWait;
    int rc;
    for (;;) {
      do rc = flock(fd, LOCK_EX | LOCK_NB);
      while (rc != 0 && errno == EINTR);
      if (rc == 0 || errno != EWOULDBLOCK || fEdit || !MarkedForEdit(fd) || std::chrono::steady_clock::now() >= deadline)
        break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (rc != 0) {
      int err = errno;
      close(fd);
      if (err == EWOULDBLOCK) {
        pm::SetLastError(PMERR_INI_CLAIMED);
        return FALSE;
      }
      return RefuseLock(PRFR_NO_LOCK, place, lockName, err) ? TRUE : FALSE;
    }
    // Replaced meanwhile (see ReplaceLockFile): the lock on a file without the name is none.
    if (fstatat(place.dirFd, lockName.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || now.st_dev != st.st_dev ||
        now.st_ino != st.st_ino) {
      close(fd);
      continue;
    }
    claims.push_back({fd, st.st_dev, st.st_ino, place.folders, place.folderPaths});
    return TRUE;
  }
  return RefuseLock(PRFR_NO_LOCK, place, lockName, EAGAIN) ? TRUE : FALSE;
}

}  // namespace

BOOL PrfClaimProfile(HAB hab, PCSZ pszFileName) { return TakeClaim(pszFileName, false); }

BOOL PrfClaimProfileForEdit(HAB hab, PCSZ pszFileName) { return TakeClaim(pszFileName, true); }

BOOL PrfReleaseProfile(HAB hab, PCSZ pszFileName) {
  if (!pszFileName || !*pszFileName) return FALSE;
  ProfilePlace place;
  ERRORID error = 0;
  if (!ResolveProfile(pszFileName, &place, &error)) return FALSE;
  struct stat st;
  if (fstatat(place.dirFd, ("." + place.base + ".lock").c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return FALSE;
  std::lock_guard<std::mutex> lock(claimsMutex);
  for (auto it = claims.begin(); it != claims.end(); ++it) {
    if (it->dev == st.st_dev && it->ino == st.st_ino) {
      close(it->fd);  // the lock file stays: removing it could let two claims meet
      claims.erase(it);
      return TRUE;
    }
  }
  return FALSE;
}

BOOL PrfVerifyClaims(PSZ pszFolder, ULONG cbFolder) {
  std::lock_guard<std::mutex> lock(claimsMutex);
  for (const Claim& c : claims) {
    for (size_t i = 0; i < c.folders.size(); ++i) {
      const std::string& path = c.folderPaths[i];
      if (path.empty() || path[0] != '/') continue;  // no path was known for it
      struct stat st;
      if (stat(path.c_str(), &st) == 0 && st.st_dev == c.folders[i].first && st.st_ino == c.folders[i].second)
        continue;
      if (pszFolder && cbFolder) {
        size_t n = pm::TruncateUtf8(path, cbFolder - 1);
        memcpy(pszFolder, path.data(), n);
        pszFolder[n] = '\0';
      }
      return FALSE;
    }
  }
  return TRUE;
}

BOOL PrfQueryRefusal(PPRFREFUSAL pRefusal) {
  if (!pRefusal || !lastRefusal.flWhy) return FALSE;
  *pRefusal = lastRefusal;
  struct passwd pw, *found = nullptr;
  char buf[1024];
  if (getpwuid_r(static_cast<uid_t>(pRefusal->uidOwner), &pw, buf, sizeof buf, &found) == 0 && found)
    snprintf(pRefusal->szOwner, sizeof pRefusal->szOwner, "%s", found->pw_name);
  else
    snprintf(pRefusal->szOwner, sizeof pRefusal->szOwner, "%lu", static_cast<unsigned long>(pRefusal->uidOwner));
  return TRUE;
}

HINI PrfOpenProfile(HAB hab, PCSZ pszFileName) {
  if (!pszFileName || !*pszFileName) {
    pm::SetLastError(PMERR_INI_NO_FOLDER);
    return 0;
  }
  auto profile = std::make_unique<Profile>();
  ERRORID error = PMERR_INI_READ_ERROR;
  if (!ResolveProfile(pszFileName, &profile->place, &error)) {
    pm::SetLastError(error);
    return 0;
  }
  int fd = OpenProfileFile(profile->place, &error);
  if (fd < 0) {
    pm::SetLastError(error);
    return 0;
  }
  // The file is replaced by a rename at close, which needs a writable directory.
  std::string content;
  error = 0;
  if (faccessat(profile->place.dirFd, ".", W_OK | X_OK, AT_EACCESS) != 0)
    error = errno == EROFS ? PMERR_INI_READ_ONLY_FS : PMERR_INI_FOLDER_DENIED;
  else if (!ReadAll(fd, &content))
    error = PMERR_INI_READ_ERROR;
  close(fd);
  if (error) {
    pm::SetLastError(error);
    return 0;
  }

  ParseIni(profile->snapshot, std::move(content));
  std::lock_guard<std::mutex> lock(profilesMutex);
  HINI hini = nextProfileHandle++;
  profiles[hini] = std::move(profile);
  return hini;
}

BOOL PrfCloseProfile(HINI hini) {
  std::unique_ptr<Profile> profile;
  {
    std::lock_guard<std::mutex> lock(profilesMutex);
    auto it = profiles.find(hini);
    if (it == profiles.end()) return FALSE;
    profile = std::move(it->second);
    profiles.erase(it);
  }
  if (profile->changes.empty()) return TRUE;
  return WriteChanges(*profile);
}

LONG PrfQueryProfileInt(HINI hini, PCSZ pszApp, PCSZ pszKey, LONG sDefault) {
  std::optional<std::string> value = QueryValue(hini, pszApp, pszKey);
  if (!value) return sDefault;
  // Like atol: leading white space, a sign, digits; anything else ends the number. Values
  // beyond the range of a LONG are held at its ends instead of wrapping.
  const char* p = value->c_str();
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
  bool negative = *p == '-';
  if (*p == '-' || *p == '+') ++p;
  int64_t n = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    n = n * 10 + (*p - '0');
    if (n > INT64_C(1) << 32) n = INT64_C(1) << 32;
  }
  if (negative) n = -n;
  if (n > INT32_MAX) return INT32_MAX;
  if (n < INT32_MIN) return INT32_MIN;
  return static_cast<LONG>(n);
}

BOOL PrfQueryProfileData(HINI hini, PCSZ pszApp, PCSZ pszKey, PVOID pBuffer, PULONG pulBufferMax) {
  if (!pulBufferMax) return FALSE;
  std::optional<std::string> value = QueryValue(hini, pszApp, pszKey);
  if (!value) {
    *pulBufferMax = 0;
    return FALSE;
  }
  size_t n = value->size() < *pulBufferMax ? value->size() : *pulBufferMax;
  if (!pBuffer) n = 0;
  if (n) memcpy(pBuffer, value->data(), n);
  *pulBufferMax = static_cast<ULONG>(n);
  return TRUE;
}

ULONG PrfQueryProfileString(HINI hini, PCSZ pszApp, PCSZ pszKey, PCSZ pszDefault, PVOID pBuffer,
                            ULONG cchBufferMax) {
  if (!pBuffer || cchBufferMax == 0) return 0;
  char* out = static_cast<char*>(pBuffer);
  std::optional<std::string> value = QueryValue(hini, pszApp, pszKey);
  std::string text;
  if (value) text = value->substr(0, value->find('\0'));
  else if (pszDefault) text = pszDefault;
  else {
    out[0] = '\0';
    return 0;
  }
  size_t n = pm::TruncateUtf8(text, cchBufferMax - 1);
  memcpy(out, text.data(), n);
  out[n] = '\0';
  return static_cast<ULONG>(n + 1);
}

BOOL PrfQueryProfileSize(HINI hini, PCSZ pszApp, PCSZ pszKey, PULONG pulReqLen) {
  if (!pulReqLen) return FALSE;
  std::optional<std::string> value = QueryValue(hini, pszApp, pszKey);
  if (!value) return FALSE;
  *pulReqLen = static_cast<ULONG>(value->size());
  return TRUE;
}

BOOL PrfWriteProfileString(HINI hini, PCSZ pszApp, PCSZ pszKey, PCSZ pszData) {
  if (!pszData) return WriteValue(hini, pszApp, pszKey, std::nullopt);
  return WriteValue(hini, pszApp, pszKey, EncodeText(pszData));
}

BOOL PrfWriteProfileData(HINI hini, PCSZ pszApp, PCSZ pszKey, PVOID pData, ULONG cchDataLen) {
  if (!pData) return WriteValue(hini, pszApp, pszKey, std::nullopt);
  return WriteValue(hini, pszApp, pszKey, EncodeBinary(std::string(static_cast<const char*>(pData), cchDataLen)));
}
