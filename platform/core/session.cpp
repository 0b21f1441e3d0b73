// WinStartApp: starts a program as a session of its own (the program itself, inside a
// terminal window, or under the DOS emulator), reaps it, and reports its end to a notify
// window.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <deque>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/doscalls.h"
#include "platform/jobproc.h"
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

pid_t Spawn(const Command& cmd, const char* startupDir, int output, std::atomic<pid_t>* childPid,
            std::atomic<bool>* abandoned, int* pError);
bool ReapChild(pid_t pid, int* status);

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
    if (!getenv("SDL_VIDEODRIVER")) probe.env = {"SDL_VIDEODRIVER=dummy"};
    int error;
    if (pid_t pid = Spawn(probe, "/", fileno(output), nullptr, nullptr, &error)) {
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
  // Without a display the emulator runs without a window.
  if (!HasDisplay()) {
    if (!EmulatorRunsHeadless(dosbox)) return PMERR_DOS_NO_DISPLAY;
    if (!getenv("SDL_VIDEODRIVER")) cmd->env.push_back("SDL_VIDEODRIVER=dummy");
  }
  return 0;
}

// ---- The program file's checks, in a helper process -------------------------------------

// A program on a file system that stops answering hangs the call that looks at it in the
// kernel, beyond any signal; a thread of ours stuck so would keep the process from ending
// (and its descriptors open). On a starter thread the looks therefore run in a helper
// process (platform/jobproc.h), which the thread waits for in a wait the end of the process
// interrupts; the caller's own bound is the start timeout. Chdir and exec need no helper: they run in the vforked child,
// and a wait for a vfork is one that the end of the process interrupts.
enum { kCheckRead, kCheckExecute, kCheckAppType };

struct ProgramCheck {
  char path[PATH_MAX];
  int what;
  int usable;      // kCheckRead, kCheckExecute
  APIRET rcType;   // kCheckAppType
  ULONG appType;
};

int ProgramCheckJob(void* pv) {
  ProgramCheck* c = static_cast<ProgramCheck*>(pv);
  if (c->what == kCheckAppType) c->rcType = DosQueryAppType(c->path, &c->appType);
  else c->usable = IsUsableFile(c->path, c->what == kCheckExecute) ? 1 : 0;
  return 0;
}

thread_local bool onStarterThread = false;

// Runs the check, in a helper on a starter thread (here when none can be had); false when
// the helper died before it answered.
bool RunProgramCheck(ProgramCheck* c) {
  int rc;
  if (onStarterThread) {
    int result = JobRunBounded(nullptr, ProgramCheckJob, c, sizeof *c, JOBPROC_FOREVER, &rc);
    if (result != JOBPROC_NOSTART) return result == JOBPROC_DONE;
  }
  JobRunHere(ProgramCheckJob, c, nullptr);
  return true;
}

bool ProgramUsable(const std::string& path, bool needExecute) {
  ProgramCheck c = {};
  if (path.size() >= sizeof c.path) return false;
  memcpy(c.path, path.c_str(), path.size() + 1);
  c.what = needExecute ? kCheckExecute : kCheckRead;
  return RunProgramCheck(&c) && c.usable;
}

APIRET ProgramAppType(const std::string& path, ULONG* flags) {
  ProgramCheck c = {};
  if (path.size() >= sizeof c.path) return ERROR_ACCESS_DENIED;
  memcpy(c.path, path.c_str(), path.size() + 1);
  c.what = kCheckAppType;
  if (!RunProgramCheck(&c)) return ERROR_ACCESS_DENIED;
  *flags = c.appType;
  return c.rcType;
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
    if (!ProgramUsable(program, false)) return PMERR_DOS_ERROR;
    return BuildDosCommand(program, params, fullScreen, cmd);
  }

  std::vector<std::string> words;
  if (isScript) words = {"/bin/sh", program};
  else words = {program};
  for (std::string& w : SplitParameters(params)) words.push_back(std::move(w));

  // The exec of the program itself reports its failure; behind /bin/sh or a terminal
  // only a check beforehand can.
  if (isScript && !ProgramUsable(program, false)) return PMERR_DOS_ERROR;
  if (kind == SessionKind::Terminal && HasDisplay()) {
    if (!isScript && !ProgramUsable(program, true)) return PMERR_DOS_ERROR;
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
    if (ProgramAppType(program, &flags) == NO_ERROR && (flags & FAPPTYP_EXETYPE) == FAPPTYP_WINDOWAPI)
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

// The session a process belongs to, from /proc; -1 when it is gone.
pid_t SessionOf(pid_t pid) {
  char path[32], buf[512];
  snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (n <= 0) return -1;
  buf[n] = 0;
  // The name in parentheses may hold anything; the fields after its last ')' are: state,
  // parent, process group, session.
  const char* p = strrchr(buf, ')');
  char state;
  int ppid, pgrp, session;
  if (!p || sscanf(p + 1, " %c %d %d %d", &state, &ppid, &pgrp, &session) != 4) return -1;
  return session;
}

// Signals every process of session sid, whose leader has not been reaped (so sid names no
// other session). Members are signalled through a pidfd taken before their session is read
// again, so that one that ended meanwhile and whose id was reused is left alone.
void SignalSession(pid_t sid, int sig) {
  kill(-sid, sig);  // the leader's process group at once
  DIR* dir = opendir("/proc");
  if (!dir) return;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    pid_t pid = static_cast<pid_t>(atoi(e->d_name));
    if (pid == sid) {
      kill(pid, sig);
      continue;
    }
    if (SessionOf(pid) != sid) continue;
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) continue;
    if (SessionOf(pid) == sid) syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0);
    close(pidfd);
  }
  closedir(dir);
}

// One thread reaps every child we started, however many run: it waits on a descriptor per
// child (pidfd), so it never takes a child that other code of the process started and waits
// for itself. A new child's descriptor joins its epoll set directly: a start wakes nobody.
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
    children_[pidfd] = Child{pid, notify};
    epoll_event ev;
    memset(&ev, 0, sizeof ev);
    ev.events = EPOLLIN;
    ev.data.fd = pidfd;
    if (epoll_ctl(epollFd_, EPOLL_CTL_ADD, pidfd, &ev) != 0) {
      children_.erase(pidfd);
      close(pidfd);
      return false;
    }
    return true;
  }

  // Signals the session of child pid while the reaper has not taken its end; false when it
  // has (or never followed it). Reaping takes the same lock, so pid stays ours meanwhile.
  bool Signal(pid_t pid, int sig) {
    std::lock_guard<std::mutex> guard(lock_);
    bool found = false;
    for (const auto& entry : children_) found = found || entry.second.pid == pid;
    if (!found) return false;
    SignalSession(pid, sig);
    return true;
  }

 private:
  struct Child {
    pid_t pid;
    HWND notify;
  };

  bool StartLocked() {
    if (started_) return true;
    epollFd_ = epoll_create1(EPOLL_CLOEXEC);
    if (epollFd_ < 0) return false;
    try {
      std::thread([this] { Run(); }).detach();
    } catch (const std::exception&) {
      close(epollFd_);
      epollFd_ = -1;
      return false;
    }
    started_ = true;
    return true;
  }

  [[noreturn]] void Run() {
    epoll_event events[32];
    for (;;) {
      int n = epoll_wait(epollFd_, events, 32, -1);
      for (int k = 0; k < n; ++k) {
        int pidfd = events[k].data.fd;
        Child c;
        int status = 0;
        bool reaped;
        {
          // The child has ended, so the wait returns at once; under the lock, so that no
          // signal is sent to its id once it is free.
          std::lock_guard<std::mutex> guard(lock_);
          auto it = children_.find(pidfd);
          if (it == children_.end()) continue;
          c = it->second;
          reaped = ReapChild(c.pid, &status);
          children_.erase(it);
        }
        epoll_ctl(epollFd_, EPOLL_CTL_DEL, pidfd, nullptr);
        close(pidfd);
        ReportEnd(c.pid, c.notify, status, reaped);
      }
    }
  }

  std::mutex lock_;
  std::map<int, Child> children_;  // by pidfd
  int epollFd_ = -1;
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

// What the child needs, prepared before the vfork: the child may not allocate.
struct ChildSetup {
  char* const* argv;
  char* const* envp;
  const char* startupDir;
  int output;
  long long fileLimit;
  int errorFd;
  volatile int* execError;
  std::atomic<pid_t>* childPid;  // where the child tells its pid, for a start that hangs
  std::atomic<bool>* abandoned;  // the caller gave up: the child must not run the program
};

[[noreturn]] void ExecChild(const ChildSetup& s) {
  // Told before anything that may hang; then either the caller, giving up, sees the pid
  // and kills the child, or the child sees that it gave up.
  if (s.childPid) s.childPid->store(static_cast<pid_t>(syscall(SYS_getpid)));
  if (s.abandoned && s.abandoned->load()) _exit(127);
  // A fresh session, default actions for every signal, no signal mask of ours.
  setsid();
  struct sigaction dfl;
  memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) sigaction(sig, &dfl, nullptr);
  }
  int fd = open("/dev/null", O_RDONLY);
  if (fd < 0 || (fd != 0 && (dup2(fd, 0) < 0 || close(fd) != 0))) ChildFailed(s.errorFd, s.execError);
  if (s.output >= 0 && (dup2(s.output, 1) < 0 || dup2(s.output, 2) < 0)) ChildFailed(s.errorFd, s.execError);
  if (s.errorFd >= 3) {
    CloseDescriptorsFrom(3, static_cast<unsigned>(s.errorFd) - 1);
    CloseDescriptorsFrom(static_cast<unsigned>(s.errorFd) + 1, ~0u);
  } else {
    CloseDescriptorsFrom(3, ~0u);
  }
  if (s.startupDir && *s.startupDir && chdir(s.startupDir) != 0) ChildFailed(s.errorFd, s.execError);
  // The limit of open files the process had before it raised its own.
  if (s.fileLimit >= 0) {
    struct rlimit lim;
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && static_cast<rlim_t>(s.fileLimit) < lim.rlim_cur) {
      lim.rlim_cur = static_cast<rlim_t>(s.fileLimit);
      setrlimit(RLIMIT_NOFILE, &lim);
    }
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  execve(s.argv[0], s.argv, s.envp);
  ChildFailed(s.errorFd, s.execError);
}

// Whether the change (NAME=VALUE, or NAME to remove) is about our entry's variable.
bool SameName(const char* entry, const std::string& change) {
  size_t n = change.find('=');
  if (n == std::string::npos) n = change.size();
  return strncmp(entry, change.c_str(), n) == 0 && (entry[n] == '=' || entry[n] == 0);
}

// Starts the command; the child's pid, or 0 when it could not be executed, with *pError
// the reason (errno of the vfork or the exec). With an output descriptor, the child's
// standard output and error go there. vfork, not posix_spawn: only so can the child get
// back the limit of open files we had.
pid_t Spawn(const Command& cmd, const char* startupDir, int output, std::atomic<pid_t>* childPid,
            std::atomic<bool>* abandoned, int* pError) {
  *pError = 0;
  std::vector<char*> argv;
  argv.reserve(cmd.argv.size() + 1);
  for (const std::string& a : cmd.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  // Our environment, changed by the command's own entries.
  std::vector<char*> env;
  for (char** e = environ; e && *e; ++e) {
    bool changed = false;
    for (const std::string& c : cmd.env) changed = changed || SameName(*e, c);
    if (!changed) env.push_back(*e);
  }
  for (const std::string& c : cmd.env) {
    if (c.find('=') != std::string::npos) env.push_back(const_cast<char*>(c.c_str()));
  }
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

  volatile int execError = 0;
  ChildSetup setup = {argv.data(), env.data(), startupDir, output, ChildFileLimit(),
                      errorPipe[1], &execError, childPid, abandoned};
  // No signal reaches the child before it has set the default actions, so that no handler
  // of ours runs in it.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t pid = vfork();
  if (pid == 0) ExecChild(setup);
  int forkError = errno;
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
  if (pid < 0) {
    *pError = forkError;
    return 0;
  }
  if (failed) {
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    *pError = failed;
    return 0;
  }
  return pid;
}

// A fork or exec that failed for want of processes or memory is tried again a few times,
// sooner at first: a program of ours that ends frees its place within moments.
constexpr int kSpawnRetries = 6;  // 10, 20, ... 320 ms: 0.63 s in all

bool IsTransient(int error) { return error == EAGAIN || error == ENOMEM; }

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

// ---- A start, off the calling thread ----------------------------------------------------

// Everything a start touches in the file system (the program check, the terminal and the
// emulator looked up, chdir and exec) runs on a starter thread, so that a program or a
// working directory on a file system that does not answer costs only that start: the
// caller waits at most the start timeout and serves the messages other threads send it
// meanwhile, then reports PMERR_START_TIMEOUT. The stuck start is abandoned: its child is
// killed (it dies once its call returns) and its thread goes back to waiting for work.

std::atomic<ULONG> startTimeoutMs{5000};

// Copies of what the caller passed: the caller may change or free them once it returns.
struct StartJob {
  std::string executable, title, startupDir, params;
  std::vector<std::string> env;  // NAME=VALUE or NAME (removed), over our own environment
  PROGDETAILS details;           // its strings point to the copies above

  std::mutex lock;
  std::condition_variable changed;
  bool spawned = false;          // the exec is done or failed: the caller may go on
  bool done = false;             // the terminal's verdict too
  std::atomic<bool> abandoned{false};  // the caller gave up waiting; set under lock
  ERRORID error = 0;
  pid_t pid = 0;
  std::atomic<pid_t> childPid{0};  // set by the child before its chdir and exec
};

// Ends a child we will not report: killed and reaped, with its terminal's mark gone.
void DropChild(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGKILL);
  int status;
  ReapChild(pid, &status);
}

void RunStart(StartJob& job) {
  Command cmd;
  ERRORID error = BuildCommand(job.details, job.params.c_str(), &cmd);
  cmd.env.insert(cmd.env.end(), job.env.begin(), job.env.end());
  // Read before the start, so that the byte of the terminal's shell stays in the FIFO.
  int markFd = -1;
  if (!error && !cmd.mark.empty()) {
    markFd = open(cmd.mark.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (markFd < 0) error = PMERR_DOS_ERROR;
  }
  pid_t pid = 0;
  for (int attempt = 0, delayMs = 10; !error && !job.abandoned; ++attempt, delayMs *= 2) {
    int sysError;
    pid = Spawn(cmd, job.startupDir.c_str(), -1, &job.childPid, &job.abandoned, &sysError);
    if (pid) break;
    if (!IsTransient(sysError) || attempt == kSpawnRetries) {
      error = sysError == EAGAIN ? PMERR_START_NO_PROCESS : sysError == ENOMEM ? PMERR_START_NO_MEMORY : PMERR_DOS_ERROR;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
  }
  {
    std::lock_guard<std::mutex> guard(job.lock);
    if (job.abandoned) {
      DropChild(pid);
      pid = 0;
    }
    job.spawned = true;
    job.pid = pid;
    job.error = error;
  }
  job.changed.notify_all();
  if (pid && markFd >= 0 && !TerminalRanProgram(pid, markFd)) {
    int status;
    ReapChild(pid, &status);  // a start that failed: no end to report
    pid = 0;
    error = PMERR_TERMINAL_FAILED;
  }
  if (markFd >= 0) close(markFd);
  RemoveMark(cmd.mark);
  {
    std::lock_guard<std::mutex> guard(job.lock);
    job.pid = pid;
    job.error = error;
    job.done = true;
  }
  job.changed.notify_all();
}

// Threads that run starts: one waits for work as a rule; a start that hangs keeps its
// thread, and the next start gets another. Hung starts are few; beyond kMaxBusy at once a
// start is refused as not answering, rather than each taking a thread.
class Starter {
 public:
  enum Result { Queued, TooManyHung, NoThread };

  Result Submit(const std::shared_ptr<StartJob>& job) {
    std::lock_guard<std::mutex> guard(lock_);
    if (idle_ == 0) {
      if (threads_ - idle_ >= kMaxBusy) return TooManyHung;
      try {
        std::thread([this] { Run(); }).detach();
      } catch (const std::exception&) {
        return NoThread;
      }
      ++threads_;
      ++idle_;
    }
    jobs_.push_back(job);
    work_.notify_one();
    return Queued;
  }

 private:
  static constexpr int kMaxBusy = 32;

  [[noreturn]] void Run() {
    onStarterThread = true;
    for (;;) {
      std::shared_ptr<StartJob> job;
      {
        std::unique_lock<std::mutex> guard(lock_);
        work_.wait(guard, [this] { return !jobs_.empty(); });
        job = std::move(jobs_.front());
        jobs_.pop_front();
        --idle_;
      }
      RunStart(*job);
      job.reset();
      std::lock_guard<std::mutex> guard(lock_);
      ++idle_;
    }
  }

  std::mutex lock_;
  std::condition_variable work_;
  std::deque<std::shared_ptr<StartJob>> jobs_;
  int threads_ = 0;
  int idle_ = 0;
};

// Lives as long as the process: its threads may still wait when the process exits.
Starter& TheStarter() {
  static Starter* starter = new Starter;
  return *starter;
}

// Waits until pred holds or the deadline passes; the thread that owns the windows serves
// what other threads send it meanwhile (the control socket, the watcher), in slices.
bool WaitForJob(StartJob& job, bool StartJob::*flag, std::chrono::steady_clock::time_point deadline) {
  const bool ui = IsUiThread();
  std::unique_lock<std::mutex> guard(job.lock);
  while (!(job.*flag)) {
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    if (!ui) {
      job.changed.wait_until(guard, deadline);
      continue;
    }
    guard.unlock();
    QMSG qmsg;
    WinPeekMsg(0, &qmsg, NULLHANDLE, 0, 0, PM_NOREMOVE);
    guard.lock();
    if (job.*flag) break;
    job.changed.wait_for(guard, std::min<std::chrono::steady_clock::duration>(deadline - now, std::chrono::milliseconds(10)));
  }
  return true;
}

// Entries of a list that ends with an empty string.
std::vector<std::string> EnvironmentList(PCSZ list) {
  std::vector<std::string> entries;
  for (const char* p = list; p && *p; p += strlen(p) + 1) entries.emplace_back(p);
  return entries;
}

}  // namespace
}  // namespace pm

HAPP WinStartApp(HWND hwndNotify, PPROGDETAILS pDetails, PCSZ pszParams, PVOID, ULONG) {
  if (!pDetails || !pDetails->pszExecutable) {
    pm::SetLastError(PMERR_INVALID_PARAMETERS);
    return 0;
  }
  auto job = std::make_shared<pm::StartJob>();
  job->executable = pDetails->pszExecutable;
  job->title = pDetails->pszTitle ? pDetails->pszTitle : pDetails->pszExecutable;
  job->startupDir = pDetails->pszStartupDir ? pDetails->pszStartupDir : "";
  job->params = pszParams ? pszParams : "";
  job->env = pm::EnvironmentList(pDetails->pszEnvironment);
  job->details = *pDetails;
  job->details.pszExecutable = &job->executable[0];
  job->details.pszTitle = &job->title[0];
  job->details.pszStartupDir = &job->startupDir[0];
  job->details.pszParameters = nullptr;
  job->details.pszEnvironment = nullptr;

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(pm::startTimeoutMs.load());
  switch (pm::TheStarter().Submit(job)) {
    case pm::Starter::Queued:
      break;
    case pm::Starter::TooManyHung:
      pm::SetLastError(PMERR_START_TIMEOUT);
      return 0;
    case pm::Starter::NoThread:
      // No thread to be had (the process limit counts threads too): the start runs here,
      // without a bound, rather than failing for a reason that is not its own.
      pm::RunStart(*job);
      break;
  }
  if (!pm::WaitForJob(*job, &pm::StartJob::spawned, deadline)) {
    std::lock_guard<std::mutex> guard(job->lock);
    if (!job->spawned) {
      job->abandoned = true;
      if (pid_t child = job->childPid.load()) kill(child, SIGKILL);
      pm::SetLastError(PMERR_START_TIMEOUT);
      return 0;
    }
  }
  // A terminal's verdict comes within its own bound.
  pm::WaitForJob(*job, &pm::StartJob::done, std::chrono::steady_clock::time_point::max());
  pid_t pid = job->pid;
  if (!pid) {
    pm::SetLastError(job->error ? job->error : PMERR_DOS_ERROR);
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

VOID WinSetStartTimeout(ULONG ulMilliseconds) { pm::startTimeoutMs = ulMilliseconds ? ulMilliseconds : 1; }

VOID WinSetAppEndHook(PFNAPPEND pfnHook) { pm::appEndHook = pfnHook; }

BOOL WinSignalApp(HAPP happ, LONG lSignal) {
  if (!happ || happ > static_cast<HAPP>(INT_MAX) || lSignal <= 0 || lSignal >= NSIG) return FALSE;
  return pm::TheReaper().Signal(static_cast<pid_t>(happ), static_cast<int>(lSignal)) ? TRUE : FALSE;
}
