// Fuzz target: the profile file functions. The input gives a file as found on disk and a
// list of writes; after the writes the file reads back what was written, and every other
// key reads as it did before.
#include <fuzzer/FuzzedDataProvider.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "fuzz/fuzzdir.h"
#include "platform/pmshl.h"

namespace {

const char kIni[] = "fuzz.ini";
typedef std::pair<std::string, std::string> Id;  // application, key

std::string Trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
  return s.substr(b, e - b);
}

// The keys a file holds, by its lines: "[App]" opens a section, "key=value" is an entry,
// ';' and '#' start comments. Names with a NUL cannot be asked for and are left out.
std::set<Id> KeysIn(const std::string& content) {
  std::set<Id> ids;
  std::string app;
  bool inSection = false;
  size_t pos = content.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
  while (pos < content.size()) {
    size_t lf = content.find('\n', pos);
    std::string line = content.substr(pos, lf == std::string::npos ? std::string::npos : lf - pos);
    pos = lf == std::string::npos ? content.size() : lf + 1;
    if (!line.empty() && line.back() == '\r' && lf != std::string::npos) line.pop_back();
    std::string t = Trim(line);
    if (t.empty() || t[0] == ';' || t[0] == '#') continue;
    if (t[0] == '[') {
      size_t close = t.find(']');
      if (close != std::string::npos) {
        app = Trim(t.substr(1, close - 1));
        inSection = true;
      }
      continue;
    }
    size_t eq = line.find('=');
    if (!inSection || eq == std::string::npos) continue;
    std::string key = Trim(line.substr(0, eq));
    if (key.empty() || app.find('\0') != std::string::npos || key.find('\0') != std::string::npos) continue;
    ids.insert({app, key});
  }
  return ids;
}

std::optional<std::string> Query(HINI hini, const Id& id) {
  ULONG size = 0;
  if (!PrfQueryProfileSize(hini, id.first.c_str(), id.second.c_str(), &size)) return std::nullopt;
  std::string value(size + 1, '\x55');
  ULONG cb = size;
  FUZZ_CHECK(PrfQueryProfileData(hini, id.first.c_str(), id.second.c_str(), value.data(), &cb));
  FUZZ_CHECK(cb == size);
  FUZZ_CHECK(value[size] == '\x55');  // nothing beyond the size it gave
  value.resize(size);
  return value;
}

// Names from a small alphabet, so that writes meet the keys of the file, and now and then
// anything at all.
std::string Name(FuzzedDataProvider& in, const std::vector<std::string>& known) {
  switch (in.ConsumeIntegralInRange(0, 3)) {
    case 0: return in.ConsumeRandomLengthString(12);
    case 1:
      if (!known.empty()) return known[in.ConsumeIntegralInRange<size_t>(0, known.size() - 1)];
      [[fallthrough]];
    default: {
      static const char* names[] = {"Kelvrin", "App", "SemCount", "IDLE", "Version", "SEM000", "SEM001", "a"};
      return names[in.ConsumeIntegralInRange(0, 7)];
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  EnterFuzzDirectory();
  FuzzedDataProvider in(data, size);
  std::string original = in.ConsumeRandomLengthString(4096);
  WriteWholeFile(kIni, original);

  std::set<Id> present = KeysIn(original);
  std::vector<std::string> apps, keys;
  for (const Id& id : present) {
    apps.push_back(id.first);
    keys.push_back(id.second);
  }

  HINI hini = PrfOpenProfile(0, kIni);
  FUZZ_CHECK(hini != 0);
  std::map<Id, std::optional<std::string>> before;
  for (const Id& id : present) before[id] = Query(hini, id);

  // The writes, the last one of a key counts. A text is stored with its NUL.
  std::map<Id, std::optional<std::string>> written;
  int count = in.ConsumeIntegralInRange(0, 8);
  for (int n = 0; n < count; ++n) {
    Id id(Name(in, apps), Name(in, keys));
    int kind = in.ConsumeIntegralInRange(0, 2);
    std::string bytes = in.ConsumeRandomLengthString(64);
    BOOL ok;
    std::optional<std::string> stored;
    if (kind == 0) {
      ok = PrfWriteProfileData(hini, id.first.c_str(), id.second.c_str(), bytes.data(), bytes.size());
      stored = bytes;
    } else if (kind == 1) {
      bytes = bytes.substr(0, bytes.find('\0'));
      ok = PrfWriteProfileString(hini, id.first.c_str(), id.second.c_str(), bytes.c_str());
      stored = bytes + '\0';
    } else {
      ok = PrfWriteProfileString(hini, id.first.c_str(), id.second.c_str(), nullptr);
    }
    // Names with a NUL are cut short by the call itself.
    id.first = id.first.substr(0, id.first.find('\0'));
    id.second = id.second.substr(0, id.second.find('\0'));
    if (ok) {
      written[id] = stored;
      FUZZ_CHECK(Query(hini, id) == stored);  // the handle sees its own writes at once
    }
  }
  FUZZ_CHECK(PrfCloseProfile(hini));
  if (written.empty()) FUZZ_CHECK(ReadWholeFile(kIni) == original);

  hini = PrfOpenProfile(0, kIni);
  FUZZ_CHECK(hini != 0);
  for (const auto& w : written) FUZZ_CHECK(Query(hini, w.first) == w.second);
  for (const auto& b : before) {
    if (!written.count(b.first)) FUZZ_CHECK(Query(hini, b.first) == b.second);
  }
  PrfCloseProfile(hini);
  return 0;
}
