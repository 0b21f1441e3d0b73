// The profile functions over a text INI file: read whole at open, changes kept in memory,
// written back at close under a lock, through a temporary file that is renamed over the old one.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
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
// cannot parse) is written back as it was read.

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
std::string DecodeValue(const std::string& encoded) {
  std::string raw = TrimBlanks(encoded);
  std::string out;
  if (StartsWith(raw, kHexPrefix, kHexPrefixLen)) {
    for (size_t i = kHexPrefixLen; i + 1 < raw.size(); i += 2) {
      int hi = HexDigit(raw[i]), lo = HexDigit(raw[i + 1]);
      if (hi < 0 || lo < 0) break;
      out += static_cast<char>(hi << 4 | lo);
    }
    return out;
  }
  if (raw.empty() || raw.front() != '"') {
    out = raw;
    out += '\0';
    return out;
  }
  for (size_t i = 1; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '"') break;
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

struct IniLine {
  enum Kind { kOther, kSection, kEntry };
  Kind kind = kOther;
  std::string text;   // the line as read, without its line end
  std::string name;   // section name or key
  std::string value;  // entries: the encoded value after '='
};

struct IniFile {
  std::vector<IniLine> lines;
  std::string eol = "\n";
};

IniLine ParseLine(std::string text) {
  IniLine line;
  line.text = std::move(text);
  std::string t = TrimBlanks(line.text);
  if (t.empty() || t[0] == ';' || t[0] == '#') return line;
  if (t[0] == '[') {
    size_t close = t.find(']');
    if (close != std::string::npos) {
      line.kind = IniLine::kSection;
      line.name = TrimBlanks(t.substr(1, close - 1));
    }
    return line;
  }
  size_t eq = line.text.find('=');
  if (eq == std::string::npos) return line;
  std::string key = TrimBlanks(line.text.substr(0, eq));
  if (key.empty()) return line;
  line.kind = IniLine::kEntry;
  line.name = key;
  line.value = line.text.substr(eq + 1);
  return line;
}

IniFile ParseIni(const std::string& content) {
  IniFile ini;
  size_t firstLf = content.find('\n');
  if (firstLf != std::string::npos && firstLf > 0 && content[firstLf - 1] == '\r') ini.eol = "\r\n";
  size_t pos = 0;
  while (pos < content.size()) {
    size_t lf = content.find('\n', pos);
    size_t end = lf == std::string::npos ? content.size() : lf;
    size_t textEnd = end;
    if (textEnd > pos && content[textEnd - 1] == '\r') --textEnd;
    ini.lines.push_back(ParseLine(content.substr(pos, textEnd - pos)));
    pos = end + 1;
  }
  return ini;
}

std::string SerializeIni(const IniFile& ini) {
  std::string out;
  for (const IniLine& line : ini.lines) {
    out += line.text;
    out += ini.eol;
  }
  return out;
}

// Calls f(index, line) for every entry of the sections named app, in file order.
template <typename F>
void ForEachEntryOf(const IniFile& ini, const std::string& app, F f) {
  bool inApp = false;
  for (size_t i = 0; i < ini.lines.size(); ++i) {
    const IniLine& line = ini.lines[i];
    if (line.kind == IniLine::kSection) inApp = line.name == app;
    else if (inApp && line.kind == IniLine::kEntry) f(i, line);
  }
}

// The encoded value of a key; the first one counts when a key appears more than once.
std::optional<std::string> FindValue(const IniFile& ini, const std::string& app, const std::string& key) {
  std::optional<std::string> found;
  ForEachEntryOf(ini, app, [&](size_t, const IniLine& line) {
    if (!found && line.name == key) found = line.value;
  });
  return found;
}

// Replaces the first line of the key (dropping later duplicates, which could only mislead),
// or adds it behind the last entry of the application's first section, or in a new section
// at the end. A missing value removes every line of the key.
void SetValue(IniFile& ini, const std::string& app, const std::string& key, const std::optional<std::string>& value) {
  std::vector<size_t> matches;
  ForEachEntryOf(ini, app, [&](size_t i, const IniLine& line) {
    if (line.name == key) matches.push_back(i);
  });
  IniLine entry;
  entry.kind = IniLine::kEntry;
  entry.name = key;
  if (value) {
    entry.value = *value;
    entry.text = key + "=" + *value;
  }
  size_t keep = 0;
  if (value && !matches.empty()) {
    ini.lines[matches[0]] = entry;
    keep = 1;
  }
  for (size_t m = matches.size(); m > keep; --m) ini.lines.erase(ini.lines.begin() + matches[m - 1]);
  if (!value || !matches.empty()) return;

  size_t insertAt = ini.lines.size();
  bool inFirstSection = false, found = false;
  for (size_t i = 0; i < ini.lines.size(); ++i) {
    const IniLine& line = ini.lines[i];
    if (line.kind == IniLine::kSection) {
      if (found) break;
      if (line.name == app) {
        inFirstSection = found = true;
        insertAt = i + 1;
      }
    } else if (inFirstSection && line.kind == IniLine::kEntry) {
      insertAt = i + 1;
    }
  }
  if (!found) {
    if (!ini.lines.empty() && !TrimBlanks(ini.lines.back().text).empty()) ini.lines.push_back(IniLine());
    IniLine header;
    header.kind = IniLine::kSection;
    header.name = app;
    header.text = "[" + app + "]";
    ini.lines.push_back(header);
    insertAt = ini.lines.size();
  }
  ini.lines.insert(ini.lines.begin() + insertAt, entry);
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

std::string DirectoryOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string AbsolutePath(PCSZ name) {
  if (name[0] == '/') return name;
  char cwd[4096];
  if (!getcwd(cwd, sizeof cwd)) return std::string();
  std::string path = cwd;
  if (path.back() != '/') path += '/';
  return path + name;
}

// Opens the profile file for reading and writing, creating it empty when it does not
// exist; -1 when it cannot be read or written or is no regular file.
int OpenProfileFile(const std::string& path) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    int fd = open(path.c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
      if (errno != ENOENT) return -1;
      fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, 0666);
      if (fd < 0 && errno == EEXIST) continue;  // appeared meanwhile, or a dangling link
      if (fd < 0) return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      close(fd);
      return -1;
    }
    return fd;
  }
  return -1;
}

// Opens and locks the file that the path names now. Another instance may have renamed a
// new file over the path while this one waited for the lock on the old one.
int LockProfileFile(const std::string& path, struct stat* st) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    int fd = OpenProfileFile(path);
    if (fd < 0) return -1;
    int rc;
    do rc = flock(fd, LOCK_EX);
    while (rc != 0 && errno == EINTR);
    // A file system without locks still gets the save; only the guard is lost.
    (void)rc;
    struct stat now;
    if (fstat(fd, st) == 0 && stat(path.c_str(), &now) == 0 && now.st_dev == st->st_dev &&
        now.st_ino == st->st_ino) {
      return fd;
    }
    close(fd);
  }
  return -1;
}

// Writes content to a new file beside path and renames it over path, so that readers see
// either the old or the whole new file. The new file keeps the old one's mode and owner.
bool ReplaceFile(const std::string& path, const std::string& content, const struct stat& old) {
  std::string dir = DirectoryOf(path);
  std::string base = path.substr(path.rfind('/') + 1);
  std::string tmp = dir + (dir == "/" ? "" : "/") + "." + base + ".XXXXXX";
  std::vector<char> tmpName(tmp.begin(), tmp.end());
  tmpName.push_back('\0');
  int fd = mkostemp(tmpName.data(), O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = WriteAll(fd, content) && fchmod(fd, old.st_mode & 07777) == 0;
  if (ok && (old.st_uid != geteuid() || old.st_gid != getegid())) {
    // Only the owner may be kept where we are allowed to; the contents matter more.
    if (fchown(fd, old.st_uid, old.st_gid) != 0) (void)!fchown(fd, static_cast<uid_t>(-1), old.st_gid);
  }
  ok = ok && fsync(fd) == 0;
  ok = close(fd) == 0 && ok;
  ok = ok && rename(tmpName.data(), path.c_str()) == 0;
  if (!ok) {
    unlink(tmpName.data());
    return false;
  }
  int dirFd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) {
    fsync(dirFd);  // the rename is done; a failure here only weakens crash safety
    close(dirFd);
  }
  return true;
}

// ---- Handles ------------------------------------------------------------------------

struct Profile {
  std::string path;
  IniFile snapshot;  // the file as read at open
  // Values written through this handle, in the order written; a missing value is a deletion.
  std::vector<std::pair<std::pair<std::string, std::string>, std::optional<std::string>>> changes;
  std::map<std::pair<std::string, std::string>, size_t> changeIndex;

  std::optional<std::string> Lookup(PCSZ app, PCSZ key) const {
    if (!app || !key) return std::nullopt;
    auto it = changeIndex.find({app, key});
    if (it != changeIndex.end()) return changes[it->second].second;
    return FindValue(snapshot, app, key);
  }

  void Change(PCSZ app, PCSZ key, std::optional<std::string> encoded) {
    std::pair<std::string, std::string> id(app, key);
    auto it = changeIndex.find(id);
    if (it != changeIndex.end()) {
      changes[it->second].second = std::move(encoded);
    } else {
      changeIndex[id] = changes.size();
      changes.emplace_back(id, std::move(encoded));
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
std::optional<std::string> QueryValue(HINI hini, PCSZ app, PCSZ key) {
  std::lock_guard<std::mutex> lock(profilesMutex);
  Profile* profile = FindProfile(hini);
  if (!profile) return std::nullopt;
  std::optional<std::string> encoded = profile->Lookup(app, key);
  if (!encoded) return std::nullopt;
  return DecodeValue(*encoded);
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
  int lockFd = LockProfileFile(profile.path, &st);
  if (lockFd < 0) return FALSE;
  std::string current;
  BOOL ok = FALSE;
  if (ReadAll(lockFd, &current)) {
    IniFile ini = ParseIni(current);
    for (const auto& change : profile.changes) SetValue(ini, change.first.first, change.first.second, change.second);
    std::string updated = SerializeIni(ini);
    ok = updated == current || ReplaceFile(profile.path, updated, st);
  }
  close(lockFd);  // releases the lock
  return ok;
}

}  // namespace

HINI PrfOpenProfile(HAB hab, PCSZ pszFileName) {
  if (!pszFileName || !*pszFileName) return 0;
  std::string path = AbsolutePath(pszFileName);
  if (path.empty()) return 0;
  // A profile that is a symbolic link stays one: the file it points to is read and replaced.
  char resolved[PATH_MAX];
  if (realpath(path.c_str(), resolved)) path = resolved;
  int fd = OpenProfileFile(path);
  if (fd < 0) return 0;
  // The file is replaced by a rename at close, which needs a writable directory.
  std::string content;
  bool ok = faccessat(AT_FDCWD, DirectoryOf(path).c_str(), W_OK | X_OK, AT_EACCESS) == 0 && ReadAll(fd, &content);
  close(fd);
  if (!ok) return 0;

  auto profile = std::make_unique<Profile>();
  profile->path = path;
  profile->snapshot = ParseIni(content);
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
