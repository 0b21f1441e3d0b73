// WinStartApp: starts a program as a session of its own (the program itself, inside a
// terminal window, or under the DOS emulator), reaps it, and reports its end to a notify
// window.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/pmint.h"
#include "platform/pmshl.h"

extern char** environ;

namespace pm {
namespace {

enum class SessionKind { Direct, Terminal, Dos };

bool HasDisplay() {
  const char* x = getenv("DISPLAY");
  const char* wayland = getenv("WAYLAND_DISPLAY");
  return (x && *x) || (wayland && *wayland);
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Splits at blanks; double or single quotes group words and are removed. Nothing else
// (backslashes, $, wildcards) has a meaning.
std::vector<std::string> SplitParameters(const char* params) {
  std::vector<std::string> words;
  if (!params) return words;
  const char* p = params;
  for (;;) {
    while (IsBlank(*p)) ++p;
    if (!*p) break;
    std::string word;
    while (*p && !IsBlank(*p)) {
      if (*p == '"' || *p == '\'') {
        const char quote = *p++;
        while (*p && *p != quote) word += *p++;
        if (*p) ++p;  // an open quote runs to the end of the text
      } else {
        word += *p++;
      }
    }
    words.push_back(word);
  }
  return words;
}

std::string AbsolutePath(const std::string& path) {
  if (path.empty() || path[0] == '/') return path;
  char cwd[PATH_MAX];
  if (!getcwd(cwd, sizeof cwd)) return std::string();
  std::string dir = cwd;
  if (dir.back() != '/') dir += '/';
  return dir + path;
}

std::string BaseName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string DirName(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string LowerAscii(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

std::string Extension(const std::string& path) {
  std::string name = BaseName(path);
  size_t dot = name.rfind('.');
  return dot == std::string::npos ? std::string() : LowerAscii(name.substr(dot));
}

// A regular file that this process may read (and execute, when asked).
bool IsUsableFile(const std::string& path, bool needExecute) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return access(path.c_str(), needExecute ? X_OK : R_OK) == 0;
}

// The full path of a program found on PATH, or empty.
std::string FindOnPath(const char* name) {
  const char* path = getenv("PATH");
  std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  for (;;) {
    size_t end = dirs.find(':', start);
    std::string dir = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
    if (IsUsableFile(candidate, true)) return AbsolutePath(candidate);
    if (end == std::string::npos) return std::string();
    start = end + 1;
  }
}

// Characters that a shell takes literally.
bool IsShellInert(const std::string& word) {
  for (unsigned char c : word) {
    if (c >= 0x80 || isalnum(c)) continue;
    if (!strchr("/._+,:@%-", c)) return false;
  }
  return !word.empty();
}

// A valid short DOS file name (at most 8 characters, a dot and 3 more), so that the DOS
// command line finds it.
bool IsDosShortName(const std::string& name) {
  size_t dot = name.find('.');
  std::string base = name.substr(0, dot);
  std::string ext = dot == std::string::npos ? std::string() : name.substr(dot + 1);
  if (base.empty() || base.size() > 8 || ext.size() > 3) return false;
  for (unsigned char c : base + ext) {
    if (c >= 0x80 || isalnum(c)) continue;
    if (!strchr("_-!#$&'(){}~^@`", c)) return false;
  }
  return true;
}

struct Command {
  std::vector<std::string> argv;  // argv[0] is the full path of the file to run
  bool headless = false;          // the DOS emulator runs without a window
};

// The words after a terminal's -e. With a single word, xterm hands it to a shell when it
// cannot execute it; a word the shell would interpret therefore goes in as the shell's $0.
std::vector<std::string> TerminalWords(const std::vector<std::string>& words) {
  if (words.size() != 1 || IsShellInert(words[0])) return words;
  return {"/bin/sh", "-c", "exec \"$0\"", words[0]};
}

ERRORID BuildTerminalCommand(const PROGDETAILS& details, const std::vector<std::string>& words,
                             bool fullScreen, Command* cmd) {
  std::string title = details.pszTitle ? details.pszTitle : details.pszExecutable;
  std::string xterm = FindOnPath("xterm");
  if (!xterm.empty()) {
    cmd->argv = {xterm, "-T", title};
    if (details.swpInitial.fl & SWP_MINIMIZE) cmd->argv.push_back("-iconic");
    if (fullScreen) cmd->argv.push_back("-fullscreen");
  } else {
    // Only -T and -e are common to every terminal behind this name.
    std::string other = FindOnPath("x-terminal-emulator");
    if (other.empty()) return PMERR_INVALID_APPL;
    cmd->argv = {other, "-T", title};
  }
  cmd->argv.push_back("-e");
  for (const std::string& w : TerminalWords(words)) cmd->argv.push_back(w);
  return 0;
}

std::string TrimLeadingBlanks(const char* text) {
  if (!text) return std::string();
  while (IsBlank(*text)) ++text;
  return text;
}

// The emulator's command lines become lines of its start-up batch file: '<', '>' and '|'
// redirect whatever quotes surround them, a line break starts another command, and '%' names
// a variable unless it is doubled.
bool HasControlCharacter(const std::string& text) {
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7F) return true;
  return false;
}

std::string DoublePercent(const std::string& text) {
  std::string out;
  for (char c : text) {
    out += c;
    if (c == '%') out += '%';
  }
  return out;
}

// The emulator runs a program named alone and quits after it; parameters need its own
// command line, which knows short names only and a quoted directory without quotes in it.
// The emulator mounts the program's directory through that batch file in either form.
ERRORID BuildDosCommand(const std::string& program, const char* params, bool fullScreen,
                        Command* cmd) {
  std::string tail = TrimLeadingBlanks(params);
  std::string dir = DirName(program);
  std::string name = BaseName(program);
  if (dir.find_first_of("\"%") != std::string::npos || HasControlCharacter(dir)) return PMERR_DOS_ERROR;
  if (!tail.empty() && (!IsDosShortName(name) || tail.find_first_of("<>|") != std::string::npos ||
                        HasControlCharacter(tail)))
    return PMERR_DOS_ERROR;
  std::string dosbox = FindOnPath("dosbox");
  if (dosbox.empty()) return PMERR_INVALID_APPL;
  cmd->argv = {dosbox};
  if (tail.empty()) {
    cmd->argv.insert(cmd->argv.end(), {program, "-exit"});
  } else {
    std::string run = (Extension(name) == ".bat" ? "CALL " : "") + name + " " + DoublePercent(tail);
    cmd->argv.insert(cmd->argv.end(),
                     {"-c", "MOUNT C \"" + dir + "\"", "-c", "C:", "-c", run, "-c", "EXIT"});
  }
  if (fullScreen) cmd->argv.push_back("-fullscreen");
  cmd->headless = !HasDisplay();
  return 0;
}

// Decides how the program runs; 0 or the error for WinGetLastError.
ERRORID BuildCommand(const PROGDETAILS& details, const char* params, Command* cmd) {
  std::string program = AbsolutePath(details.pszExecutable);
  if (program.empty()) return PMERR_DOS_ERROR;
  const bool isScript = Extension(program) == ".cmd";
  const ULONG progc = details.progt.progc;

  SessionKind kind = SessionKind::Direct;
  if (progc == PROG_WINDOWABLEVIO || progc == PROG_FULLSCREEN)
    kind = SessionKind::Terminal;
  else if (progc == PROG_VDM || progc == PROG_WINDOWEDVDM)
    kind = isScript ? SessionKind::Terminal : SessionKind::Dos;
  const bool fullScreen = progc == PROG_FULLSCREEN || progc == PROG_VDM;

  if (kind == SessionKind::Dos) {
    if (!IsUsableFile(program, false)) return PMERR_DOS_ERROR;
    return BuildDosCommand(program, params, fullScreen, cmd);
  }

  std::vector<std::string> words;
  if (isScript) words = {"/bin/sh", program};
  else words = {program};
  for (std::string& w : SplitParameters(params)) words.push_back(std::move(w));

  // The exec of the program itself reports its failure; behind /bin/sh or a terminal
  // only a check beforehand can.
  if (isScript && !IsUsableFile(program, false)) return PMERR_DOS_ERROR;
  if (kind == SessionKind::Terminal && HasDisplay()) {
    if (!isScript && !IsUsableFile(program, true)) return PMERR_DOS_ERROR;
    return BuildTerminalCommand(details, words, fullScreen, cmd);
  }
  cmd->argv = std::move(words);
  return 0;
}

ULONG ExitCode(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 0;
}

std::atomic<PFNAPPEND> appEndHook{nullptr};

// Tells the end hook and the notify window that the program ended; reaped is false when
// someone else took its status.
void ReportEnd(pid_t pid, HWND notify, int status, bool reaped) {
  if (PFNAPPEND hook = appEndHook.load()) {
    if (!reaped) hook(static_cast<HAPP>(pid), -1, 0);
    else if (WIFSIGNALED(status)) hook(static_cast<HAPP>(pid), 0, WTERMSIG(status));
    else hook(static_cast<HAPP>(pid), static_cast<LONG>(ExitCode(status)), 0);
  }
  ULONG code = reaped ? ExitCode(status) : 0xFFFFFFFFu;
  if (notify) WinPostMsg(notify, WM_APPTERMINATENOTIFY, MPFROMLONG(pid), MPFROMLONG(code));
}

// Reaps child pid, which has ended or is about to; false when someone else reaped it
// already (SIGCHLD ignored).
bool ReapChild(pid_t pid, int* status) {
  pid_t r;
  *status = 0;
  do {
    r = waitpid(pid, status, 0);
  } while (r < 0 && errno == EINTR);
  return r == pid;
}

// One thread reaps every child we started, however many run: it waits on a descriptor per
// child (pidfd), so it never takes a child that other code of the process started and waits
// for itself. New children reach it through a list and an eventfd that wakes its poll.
class Reaper {
 public:
  // Hands the child over; false when the reaper cannot follow it (no pidfd), and the caller
  // must wait for it some other way.
  bool Follow(pid_t pid, HWND notify) {
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) return false;
    std::lock_guard<std::mutex> guard(lock_);
    if (!StartLocked()) {
      close(pidfd);
      return false;
    }
    children_.push_back({pidfd, pid, notify});
    uint64_t one = 1;
    ssize_t ignored = write(wakeFd_, &one, sizeof one);
    (void)ignored;
    return true;
  }

 private:
  struct Child {
    int pidfd;
    pid_t pid;
    HWND notify;
  };

  bool StartLocked() {
    if (started_) return true;
    wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ < 0) return false;
    try {
      std::thread([this] { Run(); }).detach();
    } catch (const std::exception&) {
      close(wakeFd_);
      wakeFd_ = -1;
      return false;
    }
    started_ = true;
    return true;
  }

  [[noreturn]] void Run() {
    std::vector<pollfd> fds;
    std::vector<Child> polled;
    for (;;) {
      {
        std::lock_guard<std::mutex> guard(lock_);
        polled = children_;
      }
      fds.assign(1, pollfd{wakeFd_, POLLIN, 0});
      for (const Child& c : polled) fds.push_back(pollfd{c.pidfd, POLLIN, 0});
      if (poll(fds.data(), fds.size(), -1) < 0) continue;  // EINTR
      if (fds[0].revents) {
        uint64_t count;
        ssize_t ignored = read(wakeFd_, &count, sizeof count);
        (void)ignored;
      }
      for (size_t k = 0; k < polled.size(); ++k) {
        if (!fds[k + 1].revents) continue;
        const Child& c = polled[k];
        int status;
        bool reaped = ReapChild(c.pid, &status);
        {
          std::lock_guard<std::mutex> guard(lock_);
          for (auto it = children_.begin(); it != children_.end(); ++it) {
            if (it->pidfd == c.pidfd) {
              children_.erase(it);
              break;
            }
          }
        }
        close(c.pidfd);
        ReportEnd(c.pid, c.notify, status, reaped);
      }
    }
  }

  std::mutex lock_;
  std::vector<Child> children_;
  int wakeFd_ = -1;
  bool started_ = false;
};

// Lives as long as the process: its thread may still poll when the process exits.
Reaper& TheReaper() {
  static Reaper* reaper = new Reaper;
  return *reaper;
}

// Starts the command; the child's pid, or 0 when it could not be executed.
pid_t Spawn(const Command& cmd, const char* startupDir) {
  std::vector<char*> argv;
  for (const std::string& a : cmd.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  static char headlessVideo[] = "SDL_VIDEODRIVER=dummy";
  std::vector<char*> env;
  for (char** e = environ; e && *e; ++e) env.push_back(*e);
  if (cmd.headless && !getenv("SDL_VIDEODRIVER")) env.push_back(headlessVideo);
  env.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (startupDir && *startupDir) posix_spawn_file_actions_addchdir_np(&actions, startupDir);

  // A fresh session, and no signal mask or ignored signal of ours.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = 0;
  int error = posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), env.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  return error ? 0 : pid;
}

}  // namespace
}  // namespace pm

HAPP WinStartApp(HWND hwndNotify, PPROGDETAILS pDetails, PCSZ pszParams, PVOID, ULONG) {
  if (!pDetails || !pDetails->pszExecutable) {
    pm::SetLastError(PMERR_INVALID_PARAMETERS);
    return 0;
  }
  pm::Command cmd;
  if (ERRORID err = pm::BuildCommand(*pDetails, pszParams, &cmd)) {
    pm::SetLastError(err);
    return 0;
  }

  pid_t pid = pm::Spawn(cmd, pDetails->pszStartupDir);
  if (!pid) {
    pm::SetLastError(PMERR_DOS_ERROR);
    return 0;
  }
  // Every child is reaped, so that no zombie is left. Only where the system has no pidfd
  // does a thread of its own wait for it.
  if (!pm::TheReaper().Follow(pid, hwndNotify)) {
    try {
      std::thread([pid, hwndNotify] {
        int status;
        bool reaped = pm::ReapChild(pid, &status);
        pm::ReportEnd(pid, hwndNotify, status, reaped);
      }).detach();
    } catch (const std::exception&) {
      // No thread either: the end goes unreported and the child stays a zombie until we exit.
    }
  }
  pm::SetLastError(0);
  return static_cast<HAPP>(pid);
}

VOID WinSetAppEndHook(PFNAPPEND pfnHook) { pm::appEndHook = pfnHook; }
