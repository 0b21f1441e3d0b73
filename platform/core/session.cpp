// WinStartApp: starts a program as a session of its own (the program itself, inside a
// terminal window, or under the DOS emulator), reaps it, and reports its end to a notify
// window.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/doscalls.h"
#include "platform/pmint.h"
#include "platform/pmshl.h"

extern char** environ;

namespace pm {
namespace {

enum class SessionKind { Direct, Terminal, Dos };

bool IsSet(const char* name) {
  const char* value = getenv(name);
  return value && *value;
}

bool HasX() { return IsSet("DISPLAY"); }
bool HasWayland() { return IsSet("WAYLAND_DISPLAY"); }
bool HasDisplay() { return HasX() || HasWayland(); }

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
  std::string mark;               // a terminal session: the FIFO its shell writes to first
  std::vector<std::string> env;   // changes to our environment: NAME=VALUE, or NAME to remove
};

// A terminal, its options told apart by what they accept.
enum class TerminalStyle { Xterm, Generic, Gnome, Konsole };

// xterm and its variants speak only X. Any name on the way of the links counts, as the
// alternatives system names it: x-terminal-emulator -> /etc/alternatives/... -> xterm.
bool IsXterm(std::string path) {
  for (int step = 0; step < 16; ++step) {
    std::string name = BaseName(path);
    if (name == "xterm" || name == "uxterm" || name == "lxterm" || name == "koi8rxterm") return true;
    char target[PATH_MAX];
    ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
    if (n <= 0) return false;
    target[n] = 0;
    path = target[0] == '/' ? std::string(target) : DirName(path) + "/" + target;
  }
  return false;
}

bool DesktopIs(const char* name) {
  const char* desktop = getenv("XDG_CURRENT_DESKTOP");
  return desktop && strstr(desktop, name);
}

// The terminal for this session: under X xterm, or whatever x-terminal-emulator names; in
// a Wayland session without X one that speaks Wayland: x-terminal-emulator unless it is an
// xterm, or the desktop's own. Empty when there is none.
std::string ChooseTerminal(TerminalStyle* style) {
  if (HasX()) {
    std::string xterm = FindOnPath("xterm");
    *style = TerminalStyle::Xterm;
    if (!xterm.empty()) return xterm;
    *style = TerminalStyle::Generic;
    return FindOnPath("x-terminal-emulator");
  }
  std::string other = FindOnPath("x-terminal-emulator");
  *style = TerminalStyle::Generic;
  if (!other.empty() && !IsXterm(other)) return other;
  if (DesktopIs("GNOME")) {
    *style = TerminalStyle::Gnome;
    return FindOnPath("gnome-terminal");
  }
  if (DesktopIs("KDE")) {
    *style = TerminalStyle::Konsole;
    return FindOnPath("konsole");
  }
  return std::string();
}

// The shell inside the terminal writes a byte to the FIFO $0 before it becomes the program:
// a terminal that ends without that byte never ran it. Opened for reading and writing, the
// FIFO never blocks, and a FIFO that is gone costs only the byte.
const char kMarkScript[] = "printf x 2>/dev/null 1<>\"$0\"; exec \"$@\"";

// A private folder with the FIFO in it; empty when none can be made.
std::string MakeMark() {
  const char* tmp = getenv("TMPDIR");
  std::string dir = std::string(tmp && *tmp == '/' ? tmp : "/tmp") + "/kelvrin-start-XXXXXX";
  if (!mkdtemp(&dir[0])) return std::string();
  std::string fifo = dir + "/mark";
  if (mkfifo(fifo.c_str(), 0600) != 0) {
    rmdir(dir.c_str());
    return std::string();
  }
  return fifo;
}

void RemoveMark(const std::string& mark) {
  if (mark.empty()) return;
  unlink(mark.c_str());
  rmdir(DirName(mark).c_str());
}

ERRORID BuildTerminalCommand(const PROGDETAILS& details, const std::vector<std::string>& words,
                             const std::string& terminal, TerminalStyle style, bool fullScreen, Command* cmd) {
  std::string title = details.pszTitle ? details.pszTitle : details.pszExecutable;
  switch (style) {
    case TerminalStyle::Xterm:
      cmd->argv = {terminal, "-T", title};
      if (details.swpInitial.fl & SWP_MINIMIZE) cmd->argv.push_back("-iconic");
      if (fullScreen) cmd->argv.push_back("-fullscreen");
      cmd->argv.push_back("-e");
      break;
    case TerminalStyle::Generic:  // only -T and -e are common to every terminal behind this name
      cmd->argv = {terminal, "-T", title, "-e"};
      break;
    // These two otherwise hand the program to a server of theirs and end at once; with their
    // options they stay until it ends, as the others do. Neither takes a title alike.
    case TerminalStyle::Gnome:
      cmd->argv = {terminal, "--wait", "--"};
      break;
    case TerminalStyle::Konsole:
      cmd->argv = {terminal, "--nofork", "-e"};
      break;
  }
  cmd->mark = MakeMark();
  if (cmd->mark.empty()) return PMERR_DOS_ERROR;
  cmd->argv.insert(cmd->argv.end(), {"/bin/sh", "-c", kMarkScript, cmd->mark});
  cmd->argv.insert(cmd->argv.end(), words.begin(), words.end());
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

pid_t Spawn(const Command& cmd, const char* startupDir, int output = -1);

// Waits for the child at most timeoutMs and reaps it; its exit code, or -1 when it ran on
// (and was killed).
int WaitBounded(pid_t pid, int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    pollfd ended = {pidfd, POLLIN, 0};
    while (poll(&ended, 1, timeoutMs) < 0 && errno == EINTR) {
    }
    close(pidfd);
  }
  for (;;) {
    int status;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return static_cast<int>(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    if (r < 0 && errno != EINTR) return -1;
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid, SIGKILL);
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return -1;
    }
    struct timespec pause = {0, 5 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
}

// Whether the emulator comes up without a display, with SDL's dummy video driver: it is
// run once with a command line that only quits, and must end in time, with code 0 and
// without its own report of a failure ("Exit to error", which it ends with code 0). The
// answer is kept for each emulator file.
bool EmulatorRunsHeadless(const std::string& dosbox) {
  static std::mutex lock;
  static std::map<std::string, bool> known;
  struct stat st;
  if (stat(dosbox.c_str(), &st) != 0) return false;
  std::string key = dosbox + "\n" + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" +
                    std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
  std::lock_guard<std::mutex> guard(lock);
  auto it = known.find(key);
  if (it != known.end()) return it->second;

  bool runs = false;
  FILE* output = tmpfile();
  if (output) {
    Command probe;
    probe.argv = {dosbox, "-noautoexec", "-c", "EXIT"};
    probe.headless = true;
    if (pid_t pid = Spawn(probe, "/", fileno(output))) {
      if (WaitBounded(pid, 10000) == 0) {
        std::string text;
        char buf[4096];
        size_t n;
        rewind(output);
        while ((n = fread(buf, 1, sizeof buf, output)) > 0) text.append(buf, n);
        runs = text.find("Exit to error") == std::string::npos;
      }
    }
    fclose(output);
  }
  known[key] = runs;
  return runs;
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
  if (cmd->headless && !EmulatorRunsHeadless(dosbox)) return PMERR_DOS_NO_DISPLAY;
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
    TerminalStyle style;
    std::string terminal = ChooseTerminal(&style);
    if (!terminal.empty()) return BuildTerminalCommand(details, words, terminal, style, fullScreen, cmd);
    // Under X a terminal is expected; in a Wayland session without one the program runs
    // as it would without a display.
    if (HasX()) return PMERR_INVALID_APPL;
  }
  // A program that needs a window system would only fail on its own, and say so where
  // nobody reads it.
  if (kind == SessionKind::Direct && !isScript && !HasDisplay() && (progc == PROG_PM || progc == PROG_DEFAULT)) {
    ULONG flags = 0;
    if (DosQueryAppType(program.c_str(), &flags) == NO_ERROR && (flags & FAPPTYP_EXETYPE) == FAPPTYP_WINDOWAPI)
      return PMERR_NO_DISPLAY;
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

// In the child between vfork and exec: only calls that are safe there. Why an exec failed
// goes to errorFd (closed by the exec when it works), or, without one, to *execError in the
// memory the child shares with us until then.
[[noreturn]] void ChildFailed(int errorFd, volatile int* execError) {
  int err = errno ? errno : ENOEXEC;
  *execError = err;
  if (errorFd >= 0) {
    ssize_t ignored = write(errorFd, &err, sizeof err);
    (void)ignored;
  }
  _exit(127);
}

void CloseDescriptorsFrom(unsigned first, unsigned last) {
  if (first > last) return;
  if (syscall(SYS_close_range, first, last, 0u) != 0) {
    for (unsigned k = first; k <= last && k < 65536; ++k) close(static_cast<int>(k));
  }
}

[[noreturn]] void ExecChild(char* const* argv, char* const* envp, const char* startupDir, int output,
                            long long fileLimit, int errorFd, volatile int* execError) {
  // A fresh session, default actions for every signal, no signal mask of ours.
  setsid();
  struct sigaction dfl;
  memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) sigaction(sig, &dfl, nullptr);
  }
  int fd = open("/dev/null", O_RDONLY);
  if (fd < 0 || (fd != 0 && (dup2(fd, 0) < 0 || close(fd) != 0))) ChildFailed(errorFd, execError);
  if (output >= 0 && (dup2(output, 1) < 0 || dup2(output, 2) < 0)) ChildFailed(errorFd, execError);
  if (errorFd >= 3) {
    CloseDescriptorsFrom(3, static_cast<unsigned>(errorFd) - 1);
    CloseDescriptorsFrom(static_cast<unsigned>(errorFd) + 1, ~0u);
  } else {
    CloseDescriptorsFrom(3, ~0u);
  }
  if (startupDir && *startupDir && chdir(startupDir) != 0) ChildFailed(errorFd, execError);
  // The limit of open files the process had before it raised its own.
  if (fileLimit >= 0) {
    struct rlimit lim;
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && static_cast<rlim_t>(fileLimit) < lim.rlim_cur) {
      lim.rlim_cur = static_cast<rlim_t>(fileLimit);
      setrlimit(RLIMIT_NOFILE, &lim);
    }
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  execve(argv[0], argv, envp);
  ChildFailed(errorFd, execError);
}

// Starts the command; the child's pid, or 0 when it could not be executed. With an output
// descriptor, the child's standard output and error go there. vfork, not posix_spawn: only
// so can the child get back the limit of open files we had.
pid_t Spawn(const Command& cmd, const char* startupDir, int output) {
  std::vector<char*> argv;
  for (const std::string& a : cmd.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  static char headlessVideo[] = "SDL_VIDEODRIVER=dummy";
  std::vector<char*> env;
  for (char** e = environ; e && *e; ++e) {
    const char* eq = strchr(*e, '=');
    size_t len = eq ? static_cast<size_t>(eq - *e) : strlen(*e);
    bool changed = false;
    for (const std::string& c : cmd.env) changed = changed || (c.compare(0, len, *e, len) == 0 && (c.size() == len || c[len] == '='));
    if (!changed) env.push_back(*e);
  }
  for (const std::string& c : cmd.env) {
    if (c.find('=') != std::string::npos) env.push_back(const_cast<char*>(c.c_str()));
  }
  if (cmd.headless && !getenv("SDL_VIDEODRIVER")) env.push_back(headlessVideo);
  env.push_back(nullptr);

  // Where vfork is a fork (under a sanitizer), only the pipe tells of a failed exec. It
  // stays clear of the standard descriptors, which the child sets up.
  int errorPipe[2] = {-1, -1};
  if (pipe2(errorPipe, O_CLOEXEC) == 0) {
    for (int& end : errorPipe) {
      if (end < 3) {
        int moved = fcntl(end, F_DUPFD_CLOEXEC, 3);
        close(end);
        end = moved;
      }
    }
    if (errorPipe[0] < 0 || errorPipe[1] < 0) {
      for (int end : errorPipe)
        if (end >= 0) close(end);
      errorPipe[0] = errorPipe[1] = -1;
    }
  }

  const long long fileLimit = ChildFileLimit();
  // No signal reaches the child before it has set the default actions, so that no handler
  // of ours runs in it.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  volatile int execError = 0;
  pid_t pid = vfork();
  if (pid == 0) ExecChild(argv.data(), env.data(), startupDir, output, fileLimit, errorPipe[1], &execError);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  int failed = execError;
  if (errorPipe[1] >= 0) close(errorPipe[1]);
  if (errorPipe[0] >= 0) {
    if (pid > 0) {
      int err = 0;
      ssize_t n;
      while ((n = read(errorPipe[0], &err, sizeof err)) < 0 && errno == EINTR) {
      }
      if (n == static_cast<ssize_t>(sizeof err)) failed = err;
    }
    close(errorPipe[0]);
  }
  if (pid < 0) return 0;
  if (failed) {
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return 0;
  }
  return pid;
}

// A terminal session runs the program only once the terminal is up. Waits until its shell
// wrote the mark (the program runs now) or the terminal ended without it (it failed before
// the program could run: no display, no font, a bad option); false for the latter. A
// terminal that takes more than five seconds to come up is taken as started: its end is
// reported as any other.
bool TerminalRanProgram(pid_t pid, int markFd) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  bool ran = true;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd fds[2] = {{markFd, POLLIN, 0}, {pidfd, POLLIN, 0}};
    // Without a pidfd the end is looked for every few milliseconds.
    int timeout = pidfd >= 0 ? static_cast<int>(left.count()) : std::min<int>(10, static_cast<int>(left.count()));
    int n = poll(fds, pidfd >= 0 ? 2 : 1, timeout);
    if (n < 0 && errno != EINTR) break;
    if (fds[0].revents & POLLIN) break;
    siginfo_t info;
    info.si_pid = 0;
    bool ended = pidfd >= 0 ? (fds[1].revents != 0)
                            : waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                                  info.si_pid == pid;
    if (ended) {
      // The mark may have come just before the end.
      pollfd mark = {markFd, POLLIN, 0};
      ran = poll(&mark, 1, 0) == 1 && (mark.revents & POLLIN);
      break;
    }
  }
  if (pidfd >= 0) close(pidfd);
  return ran;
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
  for (const char* e = pDetails->pszEnvironment; e && *e; e += strlen(e) + 1) cmd.env.push_back(e);

  // Read before the start, so that the byte of the terminal's shell stays in the FIFO.
  int markFd = cmd.mark.empty() ? -1 : open(cmd.mark.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (!cmd.mark.empty() && markFd < 0) {
    pm::RemoveMark(cmd.mark);
    pm::SetLastError(PMERR_DOS_ERROR);
    return 0;
  }
  pid_t pid = pm::Spawn(cmd, pDetails->pszStartupDir);
  bool terminalFailed = false;
  if (pid && markFd >= 0 && !pm::TerminalRanProgram(pid, markFd)) {
    terminalFailed = true;
    int status;
    pm::ReapChild(pid, &status);  // a start that failed: no end to report
  }
  if (markFd >= 0) close(markFd);
  pm::RemoveMark(cmd.mark);
  if (!pid || terminalFailed) {
    pm::SetLastError(terminalFailed ? PMERR_TERMINAL_FAILED : PMERR_DOS_ERROR);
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
