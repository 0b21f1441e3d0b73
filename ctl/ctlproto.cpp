// Encoding and decoding of control messages (see ctlproto.h for the form).
#include "ctl/ctlproto.h"

#include <cstdio>
#include <cstring>
#include <ctime>

// Turns a message into text and back, and reads its deadline. Encoding escapes control bytes and
// backslashes, so the only raw newlines are those that end fields, and decoding can split at them
// before it undoes escapes. Keys go out unchecked: one outside the decoder's character set makes
// the whole message undecodable.
std::string EncodeCtlMessage(const CtlMessage& msg) {
  std::string out;
  for (const auto& field : msg) {
    out += field.first;
    out += '=';
    // Unsigned matters: as signed char, UTF-8 bytes from 0x80 up could be negative and be escaped
    // as control bytes.
    for (unsigned char c : field.second) {
      switch (c) {
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20 || c == 0x7F) {
            char hex[8];
            snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
          } else {
            out += static_cast<char>(c);
          }
      }
    }
    out += '\n';
  }
  return out;
}

static int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool DecodeCtlMessage(const std::string& text, CtlMessage* msg) {
  msg->clear();
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) return false;  // every line ends with a newline
    size_t eq = text.find('=', pos);
    // The first '=' splits the line, so a value may contain more of them. One beyond end belongs
    // to a later line.
    if (eq == std::string::npos || eq > end || eq == pos) return false;
    std::string key = text.substr(pos, eq - pos);
    for (char c : key) {
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
    }
    std::string value;
    for (size_t i = eq + 1; i < end; ++i) {
      unsigned char c = static_cast<unsigned char>(text[i]);
      if (c < 0x20 || c == 0x7F) return false;  // raw control bytes are never sent
      if (c != '\\') {
        value += static_cast<char>(c);
        continue;
      }
      // A backslash right before the newline has nothing to escape.
      if (++i >= end) return false;
      switch (text[i]) {
        case '\\': value += '\\'; break;
        case 'n': value += '\n'; break;
        case 'r': value += '\r'; break;
        case 't': value += '\t'; break;
        case 'x': {
          // Both digits must lie before the newline; "\x1F" gives 1 * 16 + 15 = 31.
          if (i + 2 >= end) return false;
          int hi = HexDigit(text[i + 1]), lo = HexDigit(text[i + 2]);
          if (hi < 0 || lo < 0) return false;
          value += static_cast<char>(hi * 16 + lo);
          i += 2;
          break;
        }
        default: return false;
      }
    }
    msg->emplace_back(std::move(key), std::move(value));
    pos = end + 1;
  }
  return true;
}

const std::string* FindCtlField(const CtlMessage& msg, const char* key) {
  for (const auto& field : msg) {
    if (field.first == key) return &field.second;
  }
  return nullptr;
}

long long CtlNowMs(void) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

bool CtlRequestExpired(const CtlMessage& msg) {
  const std::string* ps = FindCtlField(msg, "deadline");
  if (!ps) return false;
  // At most 18 digits fit a long long, so stoll cannot throw. An empty deadline counts as passed.
  if (ps->empty() || ps->size() > 18 || ps->find_first_not_of("0123456789") != std::string::npos) return true;
  // The deadline's own millisecond is still in time.
  return CtlNowMs() > std::stoll(*ps);
}
