// kelvrinctl: steers the Kelvrin running in a folder over its control socket, or, when none
// runs there, works on the folder's kelvrin.ini while holding the instance claim.
#include <errno.h>
#include <fcntl.h>
#include <langinfo.h>
#include <locale.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ctl/ctlcmds.h"
#include "ctl/logsummary.h"
#include "ctl/ctlproto.h"
#include "defs/profile.h"
#include "defs/semdef.h"
#include "platform/os2.h"
#include "sys/globals.h"
#include "watch/claim.h"
#include "watch/failed.h"
#include "watch/metrics.h"
#include "watch/runlog.h"

#define EXIT_DONE 0
#define EXIT_REFUSED 1
#define EXIT_USAGE 2
#define EXIT_NOTRUNNING 3
#define EXIT_UNKNOWN 4  // the instance did not answer in time: a change may or may not be done

#define PROFILE_NAME "kelvrin.ini"

static const char szUsage[] =
    "Aufruf: kelvrinctl [-C VERZEICHNIS] [--json] [--reply-timeout SEKUNDEN] BEFEHL [ARGUMENTE]\n"
    "Befehle:\n"
    "  status                      läuft Kelvrin hier, und in welchem Zustand\n"
    "  list                        die Semaphoredefinitionen\n"
    "  add --sem PFAD --program PFAD [--params TEXT] [--workdir VERZ] [--keep] [--parallel]\n"
    "      [--window auto|window|fullscreen] [--minimized] [--timeout SEK] [--max-running N] [--force]\n"
    "                              legt eine Definition an und gibt ihre Nummer aus\n"
    "  change N [Optionen wie add] ändert nur die angegebenen Optionen\n"
    "                              (zurück: --delete, --wait, --no-minimized)\n"
    "  remove N                    löscht Definition N ohne Rückfrage\n"
    "  pause | resume | test       \"Anhalten\", \"Fortsetzen\", \"Sem. Test\"\n"
    "  activate N                  \"Aktivieren\": legt die Semaphore-Datei von N an\n"
    "  idle SEKUNDEN               Leerlaufzeit, 0 bis 5999\n"
    "  log [-n N] [-f]             die letzten N Zeilen des Protokolls kelvrin.log (Vorgabe 10);\n"
    "                              -f folgt ihm, bis Strg+C\n"
    "  log --summary [--days N]    je Definition Läufe, Fehler, Median und längste Laufzeit und\n"
    "                              die Läufe je Stunde der letzten N Tage (Vorgabe 1)\n"
    "  metrics                     die Kennzahlen im Textformat von Prometheus\n"
    "  onfailure [--force] [PROGRAMM [ARGUMENTE] | --off]\n"
    "                              das Programm, das bei einem Fehler startet: zeigen, setzen, löschen\n"
    "  notify on|off               sofort prüfen, wenn eine Semaphore-Datei erscheint\n"
    "  claim on|off                gefundene Dateien vor dem Start beanspruchen (geteilte Ordner)\n"
    "  claims [--release RECHNER]  Claim-Dateien in den Semaphore-Ordnern mit ihrem Alter;\n"
    "                              --release gibt die Claims von RECHNER zurück\n"
    "  failed [--retry N|--all]    Dateien, deren Programm fehlschlug (Ordner .kelvrin-failed);\n"
    "                              --retry/--all legt sie zurück, sie werden erneut ausgelöst\n"
    "--reply-timeout: so lange wartet kelvrinctl auf die Antwort des laufenden Kelvrin (Vorgabe 10);\n"
    "  eine später ankommende Anfrage führt Kelvrin nicht mehr aus.\n"
    "Exit-Codes: 0 erledigt, 1 abgelehnt, 2 Aufruffehler, 3 kein Kelvrin in diesem Verzeichnis,\n"
    "  4 keine Antwort in der Frist: ob eine Änderung ausgeführt wurde, ist unbekannt.\n";

static BOOL fJson = FALSE;
// How long the instance has to answer: the request's deadline, after which it is not
// applied any more.
static unsigned long ulTimeoutSeconds = 10;
// What the instance gets beyond its deadline to send the answer of a request it applied
// just in time.
#define REPLY_GRACE_MS 2000

// ---- Arguments ---------------------------------------------------------------------

struct Usage {
  std::string text;
};

[[noreturn]] static void UsageError(const std::string& text) { throw Usage{text}; }

static void NoArguments(const std::vector<std::string>& args, CtlMessage*) {
  if (!args.empty()) UsageError("Unerwartetes Argument \"" + args[0] + "\".");
}

static std::string NumberArgument(const std::vector<std::string>& args, size_t* pi, const char* pszWhat) {
  if (*pi >= args.size()) UsageError(std::string(pszWhat) + " fehlt.");
  const std::string& s = args[(*pi)++];
  if (s.empty() || s.find_first_not_of("0123456789") != std::string::npos)
    UsageError(std::string(pszWhat) + " \"" + s + "\" ist keine Zahl.");
  return s;
}

static void IndexOnly(const std::vector<std::string>& args, CtlMessage* req) {
  size_t i = 0;
  req->emplace_back("index", NumberArgument(args, &i, "Die Nummer der Semaphoredefinition"));
  if (i < args.size()) UsageError("Unerwartetes Argument \"" + args[i] + "\".");
}

static void IdleArguments(const std::vector<std::string>& args, CtlMessage* req) {
  size_t i = 0;
  req->emplace_back("seconds", NumberArgument(args, &i, "Die Leerlaufzeit in Sekunden"));
  if (i < args.size()) UsageError("Unerwartetes Argument \"" + args[i] + "\".");
}

static void OnOffArgument(const std::vector<std::string>& args, CtlMessage* req) {
  if (args.size() != 1 || (args[0] != "on" && args[0] != "off")) UsageError("Erwartet wird on oder off.");
  req->emplace_back("on", args[0] == "on" ? "1" : "0");
}

// The options of add and change, from position i on; "--name value" or "--name=value".
static void DefinitionOptions(const std::vector<std::string>& args, size_t i, CtlMessage* req, BOOL fChange) {
  static const struct {
    const char* pszOption;
    const char* pszKey;
    const char* pszFixed;  // a flag's value; null for options that take one
    BOOL fChangeOnly;      // the way back to a default, which only change needs
  } aOptions[] = {
      {"--sem", "sem", nullptr, FALSE},          {"--program", "program", nullptr, FALSE},
      {"--params", "params", nullptr, FALSE},    {"--workdir", "workdir", nullptr, FALSE},
      {"--window", "window", nullptr, FALSE},    {"--keep", "autodelete", "0", FALSE},
      {"--parallel", "wait", "0", FALSE},        {"--minimized", "minimized", "1", FALSE},
      {"--force", "force", "1", FALSE},          {"--timeout", "timeout", nullptr, FALSE},
      {"--max-running", "max_running", nullptr, FALSE}, {"--delete", "autodelete", "1", TRUE},
      {"--wait", "wait", "1", TRUE},             {"--no-minimized", "minimized", "0", TRUE},
  };
  while (i < args.size()) {
    std::string arg = args[i++], value;
    BOOL fInline = FALSE;
    size_t eq = arg.find('=');
    if (arg.compare(0, 2, "--") == 0 && eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg.erase(eq);
      fInline = TRUE;
    }
    size_t k = 0;
    while (k < sizeof aOptions / sizeof aOptions[0] && (arg != aOptions[k].pszOption || (aOptions[k].fChangeOnly && !fChange)))
      k++;
    if (k == sizeof aOptions / sizeof aOptions[0]) UsageError("Unbekannte Option \"" + arg + "\".");
    if (aOptions[k].pszFixed) {
      if (fInline) UsageError("Die Option " + arg + " nimmt keinen Wert.");
      value = aOptions[k].pszFixed;
    } else if (!fInline) {
      if (i >= args.size()) UsageError("Der Wert der Option " + arg + " fehlt.");
      value = args[i++];
    }
    for (auto& field : *req) {
      if (field.first == aOptions[k].pszKey) UsageError("Die Option " + arg + " ist doppelt angegeben.");
    }
    req->emplace_back(aOptions[k].pszKey, value);
  }
  if (!fChange && (!FindCtlField(*req, "sem") || !FindCtlField(*req, "program")))
    UsageError("add braucht --sem und --program.");
}

static void AddArguments(const std::vector<std::string>& args, CtlMessage* req) {
  DefinitionOptions(args, 0, req, FALSE);
}

static void ChangeArguments(const std::vector<std::string>& args, CtlMessage* req) {
  size_t i = 0;
  req->emplace_back("index", NumberArgument(args, &i, "Die Nummer der Semaphoredefinition"));
  DefinitionOptions(args, i, req, TRUE);
}

// onfailure: nothing shows it; --off clears it; words set it, each one argument, quoted
// for the split that starts it.
static void OnFailureArguments(const std::vector<std::string>& args, CtlMessage* req) {
  std::vector<std::string> words;
  BOOL fForce = FALSE;
  for (const std::string& a : args) {
    if (a == "--force" && words.empty()) fForce = TRUE;
    else words.push_back(a);
  }
  if (words.size() == 1 && words[0] == "--off") {
    req->emplace_back("set", "");
  } else if (!words.empty()) {
    std::string command;
    for (const std::string& w : words) {
      BOOL fBlank = w.empty() || w.find_first_of(" \t") != std::string::npos;
      BOOL fDouble = w.find('"') != std::string::npos, fSingle = w.find('\'') != std::string::npos;
      if (fDouble && fSingle) UsageError("Ein Argument mit beiden Arten von Anführungszeichen lässt sich nicht angeben.");
      if (!command.empty()) command += ' ';
      if (fBlank || fDouble || fSingle) command += (fDouble ? "'" : "\"") + w + (fDouble ? "'" : "\"");
      else command += w;
    }
    req->emplace_back("set", command);
  }
  if (fForce) req->emplace_back("force", "1");
}

// ---- Output ------------------------------------------------------------------------

// A JSON string; bytes that are no UTF-8 become U+FFFD, so the output stays valid JSON, and
// characters that would steer a terminal are written as \u escapes.
static std::string JsonString(const std::string& s) {
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = (unsigned char)s[i];
    if (c == '"' || c == '\\') {
      out += '\\';
      out += (char)c;
      i++;
    } else if (c < 0x20 || c == 0x7F) {
      char sz[8];
      snprintf(sz, sizeof sz, "\\u%04x", c);
      out += sz;
      i++;
    } else if (c < 0x80) {
      out += (char)c;
      i++;
    } else {
      size_t n = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
      BOOL fValid = n > 0 && i + n <= s.size();
      for (size_t k = 1; fValid && k < n; k++) fValid = ((unsigned char)s[i + k] & 0xC0) == 0x80;
      unsigned cp = 0;
      if (fValid && n == 2) {
        cp = ((c & 0x1F) << 6) | ((unsigned char)s[i + 1] & 0x3F);
      } else if (fValid && n == 3) {
        cp = ((c & 0x0F) << 12) | (((unsigned char)s[i + 1] & 0x3F) << 6) | ((unsigned char)s[i + 2] & 0x3F);
        fValid = cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF);
      } else if (fValid && n == 4) {
        cp = ((c & 0x07) << 18) | (((unsigned char)s[i + 1] & 0x3F) << 12);
        fValid = cp >= 0x10000 && cp <= 0x10FFFF;
      }
      if (fValid && IsUnsafeCodePoint(cp)) {
        // The same character as an escape: exact for every JSON reader, harmless on a terminal.
        char sz[16];
        snprintf(sz, sizeof sz, "\\u%04x", cp);
        out += sz;
        i += n;
      } else if (fValid) {
        out.append(s, i, n);
        i += n;
      } else {
        out += "\\ufffd";
        i++;
      }
    }
  }
  return out + "\"";
}

// The JSON form of one reply field: numbers and flags as such, the rest as strings.
static std::string JsonValue(const std::string& key, const std::string& value) {
  static const char* const apszNumbers[] = {"pid", "idle", "definitions", "next_pass", "index", "count",
                                            "last_duration_ms", "last_exit", "running_programs", "timeout",
                                            "max_running", "failed"};
  static const char* const apszFlags[] = {"running", "paused", "autodelete", "wait", "minimized", "notify", "claim",
                                          "last_start_error", "last_timeout", "pattern"};
  static const char* const apszOptional[] = {"last_start", "last_signal", "onfailure", "last_file"};  // empty: null
  for (const char* psz : apszNumbers) {
    if (key == psz) return value.empty() ? "null" : value;
  }
  for (const char* psz : apszFlags) {
    if (key == psz) return value == "1" ? "true" : "false";
  }
  for (const char* psz : apszOptional) {
    if (key == psz && value.empty()) return "null";
  }
  return JsonString(value);
}

static std::string JsonObject(CtlMessage::const_iterator first, CtlMessage::const_iterator last) {
  std::string out = "{";
  for (auto it = first; it != last; ++it) {
    if (out.size() > 1) out += ", ";
    out += JsonString(it->first) + ": " + JsonValue(it->first, it->second);
  }
  return out + "}";
}

static const std::string& Field(const CtlMessage& reply, const char* key) {
  static const std::string empty;
  const std::string* ps = FindCtlField(reply, key);
  return ps ? *ps : empty;
}

// Every text that came from outside (paths, names, messages) is written escaped to the
// terminal: a line break or an escape sequence in a file name must not forge lines or
// steer the terminal. Backslashes are doubled, so the text reads back unambiguously.
static std::string Esc(const std::string& s) { return EscapeText(s.data(), s.size(), ESC_BACKSLASH); }
// A field of a reply, escaped for the terminal.
static std::string TextField(const CtlMessage& reply, const char* key) { return Esc(Field(reply, key)); }
// The folders that do not answer, as a JSON list of {folder, since}.
static std::string JsonUnreachable(const CtlMessage& reply) {
  std::string out = "[";
  for (auto it = reply.begin(); it != reply.end(); ++it) {
    if (it->first != "unreachable_folder") continue;
    std::string since = it + 1 != reply.end() && (it + 1)->first == "unreachable_since" ? (it + 1)->second : "";
    if (out.size() > 1) out += ", ";
    out += "{\"folder\": " + JsonString(it->second) + ", \"since\": " + JsonString(since) + "}";
  }
  return out + "]";
}

static void PrintStatus(const CtlMessage& reply) {
  if (fJson) {
    CtlMessage plain;
    for (auto it = reply.begin() + 1; it != reply.end(); ++it) {
      if (it->first.compare(0, 12, "unreachable_") != 0) plain.push_back(*it);
    }
    std::string out = JsonObject(plain.begin(), plain.end());
    if (Field(reply, "running") == "1") out.insert(out.size() - 1, ", \"unreachable\": " + JsonUnreachable(reply));
    printf("%s\n", out.c_str());
    return;
  }
  unsigned long ulIdle = strtoul(Field(reply, "idle").c_str(), nullptr, 10);
  if (Field(reply, "running") == "1") {
    printf("Kelvrin läuft (%s, PID %s).\n", TextField(reply, "program").c_str(), TextField(reply, "pid").c_str());
    printf("Status: %s\n", TextField(reply, "status").c_str());
    printf("Angehalten: %s\n", Field(reply, "paused") == "1" ? "Ja" : "Nein");
    printf("Sofort prüfen (Notify): %s\n", Field(reply, "notify") == "1" ? "Ja" : "Nein");
    printf("Dateien beanspruchen (Claim): %s\n", Field(reply, "claim") == "1" ? "Ja" : "Nein");
  } else {
    printf("Kelvrin läuft in diesem Verzeichnis nicht.\n");
  }
  printf("Leerlaufzeit: %02lu:%02lu min.\n", ulIdle / 60, ulIdle % 60);
  printf("Semaphoredefinitionen: %s\n", TextField(reply, "definitions").c_str());
  if (Field(reply, "running") == "1") {
    const std::string& next = Field(reply, "next_pass");
    if (next.empty()) printf("Nächste Überprüfung: -\n");
    else printf("Nächste Überprüfung in %s s\n", Esc(next).c_str());
    for (auto it = reply.begin(); it != reply.end(); ++it) {
      if (it->first != "unreachable_folder") continue;
      std::string since = it + 1 != reply.end() && (it + 1)->first == "unreachable_since" ? (it + 1)->second : "";
      printf("Antwortet nicht: %s seit %s\n", Esc(it->second).c_str(), Esc(since).c_str());
    }
  }
}

// The list's column of the last end: the code, the signal, "Startfehler", or "-".
static std::string LastEndText(const CtlMessage& def) {
  if (Field(def, "last_start_error") == "1") return "Startfehler";
  if (Field(def, "last_timeout") == "1") return "Zeitlimit";
  if (!Field(def, "last_signal").empty()) return Field(def, "last_signal");
  return Field(def, "last_exit");
}

static void PrintList(const CtlMessage& reply) {
  std::vector<std::pair<CtlMessage::const_iterator, CtlMessage::const_iterator>> defs;
  for (auto it = reply.begin(); it != reply.end(); ++it) {
    if (it->first == "index") defs.emplace_back(it, reply.end());
    else if (!defs.empty()) defs.back().second = it + 1;
  }
  if (fJson) {
    printf("[");
    for (size_t k = 0; k < defs.size(); k++) printf("%s\n  %s", k ? "," : "", JsonObject(defs[k].first, defs[k].second).c_str());
    printf("%s]\n", defs.empty() ? "" : "\n");
    return;
  }
  // The limits get their columns only where a definition has one, so that the output for
  // definitions without limits stays as it always was.
  BOOL fLimits = FALSE;
  for (auto& d : defs) {
    CtlMessage def(d.first, d.second);
    fLimits = fLimits || (Field(def, "timeout") != "" && Field(def, "timeout") != "0") ||
              (Field(def, "max_running") != "" && Field(def, "max_running") != "0");
  }
  printf("Nr.\tSemaphore\tProgramm\t#aktiv\tzuletzt\tlöschen\tProg.typ\tletzte Datei\tfehlgeschlagen\tTask\t"
         "Parameter\tArbeitsverzeichnis\t"
         "Fenstermodus\tminimiert\tletztes Ende%s\n", fLimits ? "\tZeitlimit\thöchstens gleichzeitig" : "");
  for (auto& d : defs) {
    CtlMessage def(d.first, d.second);
    const std::string& mode = Field(def, "window_mode");
    std::string exitText = Esc(LastEndText(def));
    const std::string& lastFile = Field(def, "last_file");
    std::string limits;
    if (fLimits) {
      const std::string& timeout = Field(def, "timeout");
      const std::string& maxRunning = Field(def, "max_running");
      limits = "\t" + (timeout.empty() || timeout == "0" ? std::string("-") : Esc(timeout) + " s") + "\t" +
               (maxRunning.empty() || maxRunning == "0" ? std::string("-") : Esc(maxRunning));
    }
    printf("%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s%s\n", TextField(def, "index").c_str(),
           TextField(def, "semaphore").c_str(), TextField(def, "program").c_str(), TextField(def, "count").c_str(),
           TextField(def, "last").c_str(), Field(def, "autodelete") == "1" ? "Ja" : "Nein",
           TextField(def, "prog_type").c_str(), lastFile.empty() ? "-" : Esc(lastFile).c_str(),
           TextField(def, "failed").c_str(), Field(def, "wait") == "1" ? "warten" : "parallel",
           TextField(def, "params").c_str(), TextField(def, "workdir").c_str(),
           mode == "window" ? "Fenster" : mode == "fullscreen" ? "Vollbild" : "Automatisch",
           Field(def, "minimized") == "1" ? "Ja" : "Nein", exitText.empty() ? "-" : exitText.c_str(), limits.c_str());
  }
}

static void PrintAdded(const CtlMessage& reply) {
  if (fJson) printf("{\"index\": %s}\n", Field(reply, "index").c_str());
  else printf("%s\n", TextField(reply, "index").c_str());
}

static void PrintDone(const CtlMessage&) {
  if (fJson) printf("{\"result\": \"ok\"}\n");
}

static void PrintMetrics(const CtlMessage& reply) {
  const std::string& text = Field(reply, "text");
  if (fJson) fputs(MetricsJson(text).c_str(), stdout);
  else fputs(text.c_str(), stdout);
}

static void PrintOnFailure(const CtlMessage& reply) {
  const std::string& value = Field(reply, "onfailure");
  if (fJson) printf("{\"onfailure\": %s}\n", JsonValue("onfailure", value).c_str());
  else if (value.empty()) printf("Kein OnFailure-Programm gesetzt.\n");
  else printf("%s\n", Esc(value).c_str());
}

// Claim switched on: the definitions it does not reach are named on stderr.
static void PrintClaim(const CtlMessage& reply) {
  for (const auto& field : reply) {
    if (field.first == "note") fprintf(stderr, "kelvrinctl: %s\n", Esc(field.second).c_str());
  }
  PrintDone(reply);
}

// ---- Commands in the folder by themselves -------------------------------------------

static volatile sig_atomic_t fStop = 0;

static void OnStopSignal(int) { fStop = 1; }

static void PrintLogLine(const std::string& line, BOOL fJson) {
  if (fJson) printf("%s\n", JsonString(line).c_str());
  else printf("%s\n", EscapeText(line.data(), line.size(), 0).c_str());
  fflush(stdout);
}

// Hands every whole line in *pBuf to PrintLogLine and keeps the rest.
static void PrintWholeLines(std::string* pBuf, BOOL fJson) {
  size_t start = 0, nl;
  while ((nl = pBuf->find('\n', start)) != std::string::npos) {
    PrintLogLine(pBuf->substr(start, nl - start), fJson);
    start = nl + 1;
  }
  pBuf->erase(0, start);
}

static void ReadToEnd(int fd, std::string* pBuf) {
  char buf[8192];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) pBuf->append(buf, (size_t)n);
  }
}

// The generations of the log, oldest first (kelvrin.log.3 .. .1, then kelvrin.log), each
// opened once: newest first, so that a rotation meanwhile only moves a file already opened
// to an older name, where it is found again and taken once (by its inode).
static std::vector<int> OpenLogGenerations(void) {
  std::vector<int> fds;
  std::vector<std::pair<dev_t, ino_t>> seen;
  for (int g = 0; g <= RUNLOG_GENERATIONS; g++) {
    std::string name = g ? std::string(RUNLOG_NAME) + "." + std::to_string(g) : std::string(RUNLOG_NAME);
    int fd = open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    struct stat st;
    if (fd < 0) continue;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      close(fd);
      continue;
    }
    BOOL fSeen = FALSE;
    for (auto& id : seen) fSeen = fSeen || (id.first == st.st_dev && id.second == st.st_ino);
    if (fSeen) {
      close(fd);
      continue;
    }
    seen.emplace_back(st.st_dev, st.st_ino);
    fds.insert(fds.begin(), fd);
  }
  return fds;
}

// log -f: what is written to kelvrin.log from now on, also when it rotates several times
// between two looks (as tail -F does). The writer rotates by renaming (kelvrin.log to .1,
// .1 to .2, ...), so the file being read keeps its inode under an older name: the rest of
// it is read first, then every newer generation whole, then the current log on.
static int FollowLog(BOOL fJson) {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = OnStopSignal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  std::string buf;
  int fd = open(RUNLOG_NAME, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  struct stat stOpen = {};
  if (fd >= 0) {
    fstat(fd, &stOpen);
    lseek(fd, 0, SEEK_END);
  }
  // Woken by changes in the folder; the look every 200 ms stays for file systems without.
  int fdWatch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fdWatch >= 0 && inotify_add_watch(fdWatch, ".", IN_MODIFY | IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM) < 0) {
    close(fdWatch);
    fdWatch = -1;
  }
  while (!fStop) {
    if (fd >= 0) ReadToEnd(fd, &buf);
    struct stat st;
    off_t pos = fd >= 0 ? lseek(fd, 0, SEEK_CUR) : 0;
    if (stat(RUNLOG_NAME, &st) != 0) {
      // Between the rename and the next line: the file read so far is the newest still.
    } else if (fd < 0) {
      fd = open(RUNLOG_NAME, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
      if (fd >= 0) fstat(fd, &stOpen);
    } else if (st.st_ino == stOpen.st_ino && st.st_dev == stOpen.st_dev) {
      if (st.st_size < pos) lseek(fd, 0, SEEK_SET);  // cut back in place: from its start again
    } else {
      ReadToEnd(fd, &buf);  // what was written before it was renamed
      std::vector<int> gens = OpenLogGenerations();
      // Where the file read so far stands now: what came after it is new. Not found (it is
      // gone already), every generation there is came after it.
      size_t k = 0;
      for (size_t n = 0; n < gens.size(); n++) {
        struct stat stGen;
        if (fstat(gens[n], &stGen) == 0 && stGen.st_dev == stOpen.st_dev && stGen.st_ino == stOpen.st_ino) k = n + 1;
      }
      if (k == gens.size()) {
        for (int fdGen : gens) close(fdGen);  // still the newest: nothing new yet
      } else {
        close(fd);
        for (size_t n = 0; n < gens.size(); n++) {
          if (n + 1 == gens.size()) {
            fd = gens[n];  // the newest: followed from here on
            fstat(fd, &stOpen);
          } else {
            if (n >= k) ReadToEnd(gens[n], &buf);
            close(gens[n]);
          }
        }
      }
      ReadToEnd(fd, &buf);
    }
    PrintWholeLines(&buf, fJson);
    if (fdWatch >= 0) {
      struct pollfd pfd = {fdWatch, POLLIN, 0};
      if (poll(&pfd, 1, 200) > 0) {
        char ev[4096];
        while (read(fdWatch, ev, sizeof ev) > 0) {
        }
      }
    } else {
      struct timespec ts = {0, 200 * 1000 * 1000};
      nanosleep(&ts, nullptr);
    }
  }
  if (fdWatch >= 0) close(fdWatch);
  if (fd >= 0) close(fd);
  return EXIT_DONE;
}

// log --summary: the current log and its rotated predecessors, oldest first.
static int RunLogSummary(unsigned long cDays, BOOL fJson) {
  std::string strLog;
  for (int n = RUNLOG_GENERATIONS; n >= 0; n--) {
    std::string strPath = n ? std::string(RUNLOG_NAME) + "." + std::to_string(n) : std::string(RUNLOG_NAME);
    FILE* f = fopen(strPath.c_str(), "rb");
    if (!f) continue;
    char buf[65536];
    size_t cb;
    while ((cb = fread(buf, 1, sizeof buf, f)) > 0) strLog.append(buf, cb);
    fclose(f);
    if (!strLog.empty() && strLog.back() != '\n') strLog += '\n';
  }
  setlocale(LC_CTYPE, "");
  BOOL fUtf8 = strcmp(nl_langinfo(CODESET), "UTF-8") == 0;
  fputs(FormatLogSummary(strLog, NowMs(), (int)cDays, fUtf8, fJson).c_str(), stdout);
  return EXIT_DONE;
}

static int RunLog(const std::vector<std::string>& args, BOOL fJson) {
  unsigned long cLines = 10, cDays = 1;
  BOOL fFollow = FALSE, fSummary = FALSE, fDays = FALSE;
  try {
    for (size_t i = 0; i < args.size();) {
      const std::string& arg = args[i++];
      if (arg == "--summary") {
        fSummary = TRUE;
      } else if (arg == "--days" || arg.compare(0, 7, "--days=") == 0) {
        size_t k = 0;
        std::vector<std::string> value = {arg.size() > 7 ? arg.substr(7) : ""};
        cDays = strtoul(NumberArgument(arg == "--days" ? args : value, arg == "--days" ? &i : &k, "Die Zahl der Tage").c_str(),
                        nullptr, 10);
        if (cDays < 1 || cDays > 366) UsageError("Die Zahl der Tage muss zwischen 1 und 366 liegen.");
        fDays = TRUE;
      } else if (arg == "-f" || arg == "--follow") {
        fFollow = TRUE;
      } else if (arg == "-n" || arg.compare(0, 2, "-n") == 0) {
        if (arg == "-n") {
          cLines = strtoul(NumberArgument(args, &i, "Die Zahl der Zeilen").c_str(), nullptr, 10);
        } else {
          size_t k = 0;
          cLines = strtoul(NumberArgument({arg.substr(2)}, &k, "Die Zahl der Zeilen").c_str(), nullptr, 10);
        }
        if (cLines > 1000000) UsageError("Höchstens 1000000 Zeilen.");
      } else {
        UsageError("Unerwartetes Argument \"" + arg + "\".");
      }
    }
    if (fDays && !fSummary) UsageError("--days gilt nur mit --summary.");
    if (fSummary && fFollow) UsageError("--summary und -f schließen einander aus.");
  } catch (const Usage& u) {
    fprintf(stderr, "kelvrinctl: %s\n%s", Esc(u.text).c_str(), szUsage);
    return EXIT_USAGE;
  }
  if (fSummary) return RunLogSummary(cDays, fJson);
  std::string tail = RunLogTail(RUNLOG_NAME, (ULONG)cLines);
  if (!tail.empty() && tail.back() != '\n') tail += '\n';
  if (fJson && !fFollow) {
    printf("[");
    size_t start = 0, nl;
    BOOL fFirst = TRUE;
    while ((nl = tail.find('\n', start)) != std::string::npos) {
      printf("%s\n  %s", fFirst ? "" : ",", JsonString(tail.substr(start, nl - start)).c_str());
      fFirst = FALSE;
      start = nl + 1;
    }
    printf("%s]\n", fFirst ? "" : "\n");
    return EXIT_DONE;
  }
  PrintWholeLines(&tail, fJson);
  return fFollow ? FollowLog(fJson) : EXIT_DONE;
}

struct ClaimList {
  BOOL fJson;
  ULONG c;
};

static void PrintClaimInfo(const CLAIMINFO* p, void* pUser) {
  ClaimList* pl = (ClaimList*)pUser;
  std::string age = p->lAgeSeconds < 0 ? "" : std::to_string(p->lAgeSeconds);
  if (pl->fJson) {
    printf("%s\n  {\"claim\": %s, \"semaphore\": %s, \"host\": %s, \"pid\": %ld, \"age_seconds\": %s, "
           "\"own_host\": %s, \"owner_running\": %s}",
           pl->c ? "," : "", JsonString(p->szClaimFile).c_str(), JsonString(p->szSemFile).c_str(),
           JsonString(p->szHost).c_str(), p->lPid, age.empty() ? "null" : age.c_str(), p->fOwnHost ? "true" : "false",
           !p->fOwnHost ? "null" : p->fOwnerRuns ? "true" : "false");
  } else {
    if (!pl->c) printf("Claim-Datei\tSemaphore\tRechner\tPID\tAlter (s)\teigener Rechner\tBesitzer läuft\n");
    printf("%s\t%s\t%s\t%ld\t%s\t%s\t%s\n", Esc(p->szClaimFile).c_str(), Esc(p->szSemFile).c_str(),
           Esc(p->szHost).c_str(), p->lPid,
           age.empty() ? "-" : age.c_str(), p->fOwnHost ? "Ja" : "Nein", !p->fOwnHost ? "?" : p->fOwnerRuns ? "Ja" : "Nein");
  }
  pl->c++;
}

// Reads the definitions from the profile (never writes it) to know the folders to look in.
static int RunClaims(const std::vector<std::string>& args, BOOL fJson) {
  const char* pszRelease = nullptr;
  if (args.size() == 2 && args[0] == "--release" && !args[1].empty()) pszRelease = args[1].c_str();
  else if (args.size() == 1 && args[0].compare(0, 10, "--release=") == 0 && args[0].size() > 10)
    pszRelease = args[0].c_str() + 10;
  else if (!args.empty()) {
    fprintf(stderr, "kelvrinctl: %s\n%s",
            args[0].compare(0, 9, "--release") == 0 ? "Der Rechnername nach --release fehlt."
                                                     : ("Unerwartetes Argument \"" + Esc(args[0]) + "\".").c_str(),
            szUsage);
    return EXIT_USAGE;
  }
  // No profile: no definitions and so no folders (opening it would make an empty one).
  if (access(PROFILE_NAME, F_OK) == 0 && !LoadProfile()) {
    fprintf(stderr, "kelvrinctl: %s kann nicht gelesen werden.\n", PROFILE_NAME);
    return EXIT_REFUSED;
  }
  if (pszRelease) {
    ULONG cFailed = 0;
    ULONG cDone = ReleaseClaims(pszRelease, &cFailed);
    if (fJson) printf("{\"released\": %lu, \"failed\": %lu}\n", (unsigned long)cDone, (unsigned long)cFailed);
    else printf("%lu %s von %s zurückgegeben.\n", (unsigned long)cDone, cDone == 1 ? "Claim" : "Claims",
                Esc(pszRelease).c_str());
    if (cFailed) {
      fprintf(stderr, "kelvrinctl: %lu %s nicht umbenannt werden.\n", (unsigned long)cFailed,
              cFailed == 1 ? "Claim konnte" : "Claims konnten");
      return EXIT_REFUSED;
    }
    return EXIT_DONE;
  }
  ClaimList list = {fJson, 0};
  if (fJson) printf("[");
  EnumClaims(PrintClaimInfo, &list);
  if (fJson) printf("%s]\n", list.c ? "\n" : "");
  else if (!list.c) printf("Keine Claim-Dateien.\n");
  return EXIT_DONE;
}

// failed: the files kept in the failed folders of the pattern definitions, numbered in the
// order listed; --retry N or --all puts them back where the next pass fires them. Works on
// the files alone, with or without an instance.
static int RunFailed(const std::vector<std::string>& args, BOOL fJson) {
  long lRetry = 0;
  BOOL fAll = FALSE;
  if (args.size() == 1 && args[0] == "--all") fAll = TRUE;
  else if (args.size() == 2 && args[0] == "--retry" && !args[1].empty() &&
           args[1].find_first_not_of("0123456789") == std::string::npos && args[1].size() < 9)
    lRetry = strtol(args[1].c_str(), nullptr, 10);
  if (!args.empty() && !fAll && lRetry <= 0) {
    fprintf(stderr, "kelvrinctl: %s\n%s",
            args[0] == "--retry" ? "Nach --retry wird eine Nummer ab 1 erwartet."
                                 : ("Unerwartetes Argument \"" + args[0] + "\".").c_str(),
            szUsage);
    return EXIT_USAGE;
  }
  if (access(PROFILE_NAME, F_OK) == 0 && !LoadProfile()) {
    fprintf(stderr, "kelvrinctl: %s kann nicht gelesen werden.\n", PROFILE_NAME);
    return EXIT_REFUSED;
  }
  std::vector<FAILEDFILE> files = ListFailedFiles();
  if (!fAll && !lRetry) {
    if (fJson) printf("[");
    for (size_t k = 0; k < files.size(); k++) {
      const FAILEDFILE& f = files[k];
      if (fJson)
        printf("%s\n  {\"number\": %zu, \"index\": %ld, \"file\": %s, \"original\": %s}", k ? "," : "", k + 1,
               (long)f.iDef + 1, JsonString(f.strPath).c_str(), JsonString(f.strOriginal).c_str());
      else {
        if (!k) printf("Nr.\tSemaphore\tDatei\tzurück nach\n");
        printf("%zu\t%ld\t%s\t%s\n", k + 1, (long)f.iDef + 1, f.strPath.c_str(), f.strOriginal.c_str());
      }
    }
    if (fJson) printf("%s]\n", files.empty() ? "" : "\n");
    else if (files.empty()) printf("Keine fehlgeschlagenen Dateien.\n");
    return EXIT_DONE;
  }
  if (lRetry && (size_t)lRetry > files.size()) {
    fprintf(stderr, "kelvrinctl: Es gibt keine fehlgeschlagene Datei Nr. %ld.\n", lRetry);
    return EXIT_REFUSED;
  }
  ULONG cDone = 0, cFailed = 0;
  for (size_t k = 0; k < files.size(); k++) {
    if (!fAll && k + 1 != (size_t)lRetry) continue;
    if (RetryFailedFile(&files[k])) {
      cDone++;
      continue;
    }
    cFailed++;
    fprintf(stderr, "kelvrinctl: %s kann nicht nach %s zurück: %s\n", files[k].strPath.c_str(),
            files[k].strOriginal.c_str(), errno == EEXIST ? "dort liegt schon eine Datei" : strerror(errno));
  }
  if (fJson) printf("{\"retried\": %lu, \"failed\": %lu}\n", (unsigned long)cDone, (unsigned long)cFailed);
  else printf("%lu %s zurückgelegt.\n", (unsigned long)cDone, cDone == 1 ? "Datei" : "Dateien");
  return cFailed ? EXIT_REFUSED : EXIT_DONE;
}

// ---- Commands ----------------------------------------------------------------------

// A command either becomes a request (pfnArguments builds it, the instance or the profile
// answers it, pfnPrint shows the reply) or works in the folder by itself (pfnRun, called in
// the folder with the arguments after the command word and --json taken out; it returns
// the exit code), as reading the run log does.
typedef struct _CLICMD {
  const char* pszName;
  void (*pfnArguments)(const std::vector<std::string>& args, CtlMessage* req);
  void (*pfnPrint)(const CtlMessage& reply);
  int (*pfnRun)(const std::vector<std::string>& args, BOOL fJson);
} CLICMD;

// One line per command.
static const CLICMD aCommands[] = {
    {"status", NoArguments, PrintStatus, nullptr},
    {"list", NoArguments, PrintList, nullptr},
    {"add", AddArguments, PrintAdded, nullptr},
    {"change", ChangeArguments, PrintDone, nullptr},
    {"remove", IndexOnly, PrintDone, nullptr},
    {"pause", NoArguments, PrintDone, nullptr},
    {"resume", NoArguments, PrintDone, nullptr},
    {"test", NoArguments, PrintDone, nullptr},
    {"activate", IndexOnly, PrintDone, nullptr},
    {"idle", IdleArguments, PrintDone, nullptr},
    {"log", nullptr, nullptr, RunLog},
    {"notify", OnOffArgument, PrintDone, nullptr},
    {"claim", OnOffArgument, PrintClaim, nullptr},
    {"claims", nullptr, nullptr, RunClaims},
    {"failed", nullptr, nullptr, RunFailed},
    {"metrics", NoArguments, PrintMetrics, nullptr},
    {"onfailure", OnFailureArguments, PrintOnFailure, nullptr},
};

// ---- Talking to the instance -------------------------------------------------------

// Whoever serves the socket answers for the instance; a socket another user serves (one
// left in a folder others may write) is never talked to. Only this user and root pass.
static BOOL PeerIsTrusted(int fd) {
  struct ucred cred;
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return FALSE;
  if (cred.uid == 0 || cred.uid == geteuid()) return TRUE;
  struct passwd* pw = getpwuid(cred.uid);
  fprintf(stderr, "kelvrinctl: %s wird von Benutzer %s (%lu, Prozess %ld) bedient, nicht von diesem Benutzer oder "
          "root; kelvrinctl spricht nicht mit ihm.\n",
          CTL_SOCKET_NAME, pw ? pw->pw_name : "?", (unsigned long)cred.uid, (long)cred.pid);
  return FALSE;
}

// The connection to the instance of the current directory; -1 when none listens there
// (*pfDenied when the socket is there but not ours to use), -2 when another user serves it
// (said on stderr).
static int ConnectInstance(BOOL* pfDenied = nullptr) {
  struct sockaddr_un addr;
  memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  // Relative to the folder, so that its path may be longer than an address holds.
  snprintf(addr.sun_path, sizeof addr.sun_path, "%s", CTL_SOCKET_NAME);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, (struct sockaddr*)&addr, sizeof addr) != 0) {
    if (pfDenied) *pfDenied = errno == EACCES || errno == EPERM;
    close(fd);
    return -1;
  }
  if (!PeerIsTrusted(fd)) {
    close(fd);
    return -2;
  }
  return fd;
}

// Sends the request and reads the whole reply; FALSE with the reason in *pError. Then
// *pfNotTaken when the instance closed the connection before it had read the request (the
// connection is reset): it never applied it; else *pfUnknown whether the request may have been
// applied all the same: only a whole request that the instance did not answer in time may have
// been, since it applies none after the deadline the request carries.
static BOOL Exchange(int fd, const CtlMessage& request, long long llDeadlineMs, CtlMessage* reply, std::string* pError,
                     BOOL* pfUnknown, BOOL* pfNotTaken) {
  std::string out = EncodeCtlMessage(request), in;
  char buf[8192];
  BOOL fSent = TRUE;
  *pfUnknown = FALSE;
  *pfNotTaken = FALSE;
  // The instance answers after its main thread served the request; a modal box there
  // serves it too, so only a stopped or hung instance makes this wait run out.
  auto SetWait = [&]() {
    long long ms = llDeadlineMs + REPLY_GRACE_MS - CtlNowMs();
    if (ms < 1) ms = 1;
    struct timeval tv = {(time_t)(ms / 1000), (suseconds_t)(ms % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  };
  SetWait();
  for (size_t off = 0; off < out.size();) {
    ssize_t n = send(fd, out.data() + off, out.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      fSent = FALSE;  // the reply may still say why
      break;
    }
    off += (size_t)n;
  }
  shutdown(fd, SHUT_WR);
  for (;;) {
    SetWait();
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *pfNotTaken = errno == ECONNRESET;
      *pfUnknown = !*pfNotTaken && fSent && in.empty();
      *pError = *pfUnknown ? "Kelvrin hat nicht rechtzeitig geantwortet; ob der Befehl ausgeführt wurde, ist unbekannt."
                           : "Kelvrin antwortet nicht.";
      return FALSE;
    }
    if (n == 0) break;
    in.append(buf, (size_t)n);
    if (in.size() > CTL_MAX_REPLY) break;
  }
  // Closed without a word: an instance that ends answers every request it holds, so this one
  // was killed, perhaps after it applied the request.
  if (in.empty() && fSent) {
    *pfUnknown = TRUE;
    *pError = "Kelvrin hat die Verbindung ohne Antwort beendet; ob der Befehl ausgeführt wurde, ist unbekannt.";
    return FALSE;
  }
  if (in.size() > CTL_MAX_REPLY || !DecodeCtlMessage(in, reply) || reply->empty() || reply->front().first != "result") {
    *pError = "Die Antwort von Kelvrin ist nicht lesbar.";
    return FALSE;
  }
  return TRUE;
}

// Without an instance: the command on the profile; a change is made under the instance
// claim, so that no Kelvrin starts meanwhile, and saved through the program's own profile
// code.
static int ExecuteOnProfile(const CtlMessage& request, CtlMessage* reply) {
  BOOL fChanged = FALSE;
  if (ControlCommandNeedsInstance(request[0].second.c_str())) {
    ExecuteControlRequest(request, reply, nullptr, &fChanged);
    return -1;
  }
  if (!LoadProfile()) {
    fprintf(stderr, "kelvrinctl: %s kann nicht gelesen werden.\n", PROFILE_NAME);
    return EXIT_REFUSED;
  }
  // No watcher runs: nothing is being checked.
  fWatcherIdle = TRUE;
  ExecuteControlRequest(request, reply, nullptr, &fChanged);
  if (fChanged && !SaveProfile()) {
    fprintf(stderr, "kelvrinctl: %s kann nicht geschrieben werden.\n", PROFILE_NAME);
    return EXIT_REFUSED;
  }
  return -1;
}

static int ExitCode(const std::string& result) {
  if (result == "ok") return EXIT_DONE;
  if (result == "usage") return EXIT_USAGE;
  if (result == "notrunning") return EXIT_NOTRUNNING;
  return EXIT_REFUSED;
}

int main(int argc, char** argv) {
  DosOpenStdHandles();
  const char* pszDir = nullptr;
  const CLICMD* pcmd = nullptr;
  std::vector<std::string> args;
  CtlMessage request, reply;

  try {
    for (int i = 1; i < argc; i++) {
      std::string arg = argv[i];
      if (arg == "--json") {
        fJson = TRUE;
      } else if (!pcmd && (arg == "--help" || arg == "-h")) {
        fputs(szUsage, stdout);
        return EXIT_DONE;
      } else if (arg == "--reply-timeout" || arg.compare(0, 16, "--reply-timeout=") == 0) {
        std::string value;
        if (arg == "--reply-timeout") {
          if (++i >= argc) UsageError("Die Sekunden nach --reply-timeout fehlen.");
          value = argv[i];
        } else {
          value = arg.substr(16);
        }
        size_t k = 0;
        ulTimeoutSeconds = strtoul(NumberArgument({value}, &k, "Die Frist in Sekunden").c_str(), nullptr, 10);
        if (ulTimeoutSeconds < 1 || ulTimeoutSeconds > 3600) UsageError("Die Frist liegt zwischen 1 und 3600 Sekunden.");
      } else if (!pcmd && arg == "--version") {
        printf("kelvrinctl 1.49\n");
        return EXIT_DONE;
      } else if (!pcmd && (arg == "-C" || arg.compare(0, 2, "-C") == 0)) {
        if (arg == "-C") {
          if (++i >= argc) UsageError("Das Verzeichnis nach -C fehlt.");
          pszDir = argv[i];
        } else {
          pszDir = argv[i] + 2;
        }
      } else if (!pcmd) {
        for (const CLICMD& c : aCommands) {
          if (arg == c.pszName) pcmd = &c;
        }
        if (!pcmd) UsageError("Unbekannter Befehl \"" + arg + "\".");
      } else {
        args.push_back(arg);
      }
    }
    if (!pcmd) UsageError("Kein Befehl angegeben.");
    request.emplace_back("command", pcmd->pszName);
    if (pcmd->pfnArguments) pcmd->pfnArguments(args, &request);
  } catch (const Usage& u) {
    fprintf(stderr, "kelvrinctl: %s\n%s", Esc(u.text).c_str(), szUsage);
    return EXIT_USAGE;
  }

  if (pszDir && chdir(pszDir) != 0) {
    fprintf(stderr, "kelvrinctl: Verzeichnis \"%s\": %s\n", Esc(pszDir).c_str(), strerror(errno));
    return EXIT_REFUSED;
  }

  if (pcmd->pfnRun) return pcmd->pfnRun(args, fJson);

  // An instance that ends while the request comes never took it (see Exchange); the
  // request then goes to the next instance or to the profile, within the same time.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(ulTimeoutSeconds);
  const long long llDeadlineMs = CtlNowMs() + (long long)ulTimeoutSeconds * 1000;
  CtlMessage sent = request;  // to the instance: with the deadline, after which it applies nothing
  sent.emplace_back("deadline", std::to_string(llDeadlineMs));
  for (;;) {
    std::string error;
    BOOL fDenied = FALSE;
    int fd = ConnectInstance(&fDenied);
    BOOL fClaimed = FALSE;
    if (fDenied) {
      fprintf(stderr, "kelvrinctl: Der Kelvrin in diesem Verzeichnis gehört einem anderen Benutzer.\n");
      return EXIT_REFUSED;
    }
    if (fd == -2) return EXIT_REFUSED;
    // A command that only reads never takes the claim: without an instance it reads the
    // profile as it is (replaced whole at every save), so it never keeps one from starting.
    if (fd < 0 && !ControlCommandIsReadOnly(pcmd->pszName)) {
      // No instance listens; one that holds the claim is starting (or cannot make its
      // socket): give it a moment. The claim is marked as an edit's, so that an instance
      // starting meanwhile waits for it. A folder or lock that is refused ends it at once.
      ERRORID errClaim = 0;
      while (!(fClaimed = PrfClaimProfileForEdit(0, PROFILE_NAME)) &&
             (errClaim = WinGetLastError(0) & 0xFFFF) == PMERR_INI_CLAIMED && (fd = ConnectInstance()) < 0 &&
             std::chrono::steady_clock::now() < deadline) {
        if (fd == -2) return EXIT_REFUSED;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      if (fd == -2) return EXIT_REFUSED;
      if (!fClaimed && fd < 0 && errClaim != PMERR_INI_CLAIMED) {
        ClaimProfile();  // says why, as the programs do
        return EXIT_REFUSED;
      }
      if (!fClaimed && fd < 0) {
        fprintf(stderr, "kelvrinctl: Kelvrin läuft in diesem Verzeichnis, nimmt aber keine Befehle an.\n");
        return EXIT_REFUSED;
      }
    }
    if (fd >= 0) {
      if (fClaimed) PrfReleaseProfile(0, PROFILE_NAME);
      BOOL fNotTaken = FALSE, fUnknown = FALSE;
      BOOL fOk = Exchange(fd, sent, llDeadlineMs, &reply, &error, &fUnknown, &fNotTaken);
      close(fd);
      if (fOk && reply.front().second == "notrunning") fNotTaken = TRUE;  // it is ending
      if (fNotTaken && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        continue;
      }
      if (!fOk) {
        // Whether a read was done does not matter: it just got no answer.
        if (fUnknown && ControlCommandIsReadOnly(request[0].second.c_str())) {
          fUnknown = FALSE;
          error = "Kelvrin antwortet nicht.";
        }
        fprintf(stderr, "kelvrinctl: %s\n", error.c_str());
        return fUnknown ? EXIT_UNKNOWN : EXIT_REFUSED;
      }
    } else {
      int rc = ExecuteOnProfile(request, &reply);
      PrfReleaseProfile(0, PROFILE_NAME);
      if (rc >= 0) return rc;
    }
    break;
  }

  const std::string& result = reply.front().second;
  int rc = ExitCode(result);
  if (rc == EXIT_DONE && pcmd->pfnPrint == PrintStatus && Field(reply, "running") != "1") rc = EXIT_NOTRUNNING;
  if (rc == EXIT_DONE || (rc == EXIT_NOTRUNNING && pcmd->pfnPrint == PrintStatus)) {
    pcmd->pfnPrint(reply);
    return rc;
  }
  fprintf(stderr, "kelvrinctl: %s\n", TextField(reply, "message").c_str());
  if (fJson) printf("{\"result\": %s, \"error\": %s}\n", JsonString(result).c_str(), JsonString(Field(reply, "message")).c_str());
  return rc;
}
