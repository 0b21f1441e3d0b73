// Starting programs with WinStartApp: real children of the test helper, their arguments,
// directory and descriptors, the end notification, reaping, failures, and the command
// lines that a terminal or the DOS emulator gets.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "platform/os2.h"
#include "platform/pmtest.h"
#ifdef KELVRIN_HANGFS
#include "hangfs.h"
#endif

namespace {

struct Ended {
  ULONG happ;
  ULONG code;
};
std::vector<Ended> ended;

MRESULT NotifyProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) {
  if (msg == WM_APPTERMINATENOTIFY) {
    ended.push_back({LONGFROMMP(mp1), LONGFROMMP(mp2)});
    return nullptr;
  }
  return WinDefWindowProc(hwnd, msg, mp1, mp2);
}

// What the helper wrote about one run.
struct Record {
  std::string cwd, in, session, env;
  std::vector<std::string> args;
  std::vector<std::string> fds;
};

std::vector<Record> ReadRecords(const std::string& path) {
  std::vector<Record> records;
  std::ifstream f(path);
  std::string line;
  while (std::getline(f, line)) {
    size_t eq = line.find('=');
    std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "cwd") records.emplace_back();
    if (records.empty()) continue;
    Record& r = records.back();
    if (key == "cwd") r.cwd = value;
    else if (key == "arg") r.args.push_back(value);
    else if (key == "stdin") r.in = value;
    else if (key == "session") r.session = value;
    else if (key == "fd") r.fds.push_back(value);
    else if (key == "env") r.env = value;
  }
  return records;
}

// Entries of a /proc folder of this process (threads, descriptors).
int CountEntries(const char* path) {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator(path)) n += !e.path().empty();
  return n;
}

// Children of ours that ended and were never reaped.
int ZombieChildren() {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::ifstream f(e.path() / "stat");
    std::string stat;
    if (!std::getline(f, stat)) continue;
    size_t paren = stat.rfind(')');
    if (paren == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (sscanf(stat.c_str() + paren + 1, " %c %d", &state, &ppid) == 2 && state == 'Z' && ppid == getpid()) ++n;
  }
  return n;
}

bool Reaped(ULONG pid) {
  struct stat st;
  return stat(("/proc/" + std::to_string(pid)).c_str(), &st) != 0;
}

void WriteFile(const std::string& path, const std::string& text, mode_t mode) {
  std::ofstream(path) << text;
  chmod(path.c_str(), mode);
}

void KeepEnv(std::vector<std::pair<std::string, std::string>>* saved, const char* name) {
  const char* v = getenv(name);
  saved->push_back({name, v ? v : std::string("\x01")});
}

class Session : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kelvrin-session-XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    dir = tmpl;
    out = dir + "/out.txt";
    char cwd[PATH_MAX];
    ASSERT_TRUE(getcwd(cwd, sizeof cwd));
    oldCwd = cwd;
    for (const char* name : {"PATH", "DISPLAY", "WAYLAND_DISPLAY", "XDG_CURRENT_DESKTOP", "TMPDIR",
                             "KELVRIN_TESTPROG_OUT", "KELVRIN_TESTPROG_EXIT", "KELVRIN_TESTPROG_WAITFOR",
                             "KELVRIN_TESTPROG_SHOWENV", "KELVRIN_TESTPROG_TERMINAL"})
      KeepEnv(&savedEnv, name);
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    unsetenv("XDG_CURRENT_DESKTOP");
    setenv("KELVRIN_TESTPROG_OUT", out.c_str(), 1);
    // The FIFOs of terminal sessions go here, so that a test sees them removed.
    marks = dir + "/marks";
    ASSERT_EQ(mkdir(marks.c_str(), 0700), 0);
    setenv("TMPDIR", marks.c_str(), 1);

    hab = WinInitialize(0);
    hmq = WinCreateMsgQueue(hab, 0);
    ASSERT_TRUE(WinRegisterClass(hab, "SessionNotify", NotifyProc, 0, 0));
    hwnd = WinCreateWindow(HWND_OBJECT, "SessionNotify", "", 0, 0, 0, 0, 0, 0, HWND_TOP, 1, nullptr, nullptr);
    ASSERT_NE(hwnd, 0u);
    ended.clear();
  }
  void TearDown() override {
    WinDestroyWindow(hwnd);
    WinDestroyMsgQueue(hmq);
    WinTerminate(hab);
    ASSERT_EQ(chdir(oldCwd.c_str()), 0);
    for (auto& [name, value] : savedEnv) {
      if (value == "\x01") unsetenv(name.c_str());
      else setenv(name.c_str(), value.c_str(), 1);
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }

  HAPP Start(ULONG progc, const std::string& program, const char* params, const char* startupDir,
             HWND notify, ULONG fl = SWP_ACTIVATE | SWP_ZORDER, const char* environment = nullptr) {
    PROGDETAILS d{};
    d.pszEnvironment = const_cast<PSZ>(environment);
    d.Length = sizeof d;
    d.progt.progc = progc;
    d.pszTitle = title;
    d.pszExecutable = const_cast<PSZ>(program.c_str());
    d.pszParameters = const_cast<PSZ>("");
    d.pszStartupDir = const_cast<PSZ>(startupDir);
    d.swpInitial.fl = fl;
    d.swpInitial.hwndInsertBehind = HWND_TOP;
    return WinStartApp(notify, &d, params, nullptr, 0);
  }

  // Waits for the notification of happ and returns it.
  Ended WaitEnded(HAPP happ) {
    Ended result{0, 0};
    bool got = PmTestRunUntil([&] {
      for (const Ended& e : ended)
        if (e.happ == happ) result = e;
      return result.happ != 0;
    }, 10000);
    EXPECT_TRUE(got) << "no WM_APPTERMINATENOTIFY for " << happ;
    return result;
  }

  // Starts the helper with params, waits for its end and returns what it recorded.
  Record RunHelper(const char* params, const char* startupDir = nullptr, const char* environment = nullptr) {
    unlink(out.c_str());
    HAPP happ = Start(PROG_PM, KELVRIN_TEST_HELPER, params, startupDir, hwnd, SWP_ACTIVATE | SWP_ZORDER, environment);
    EXPECT_NE(happ, 0u) << params;
    if (happ) WaitEnded(happ);
    std::vector<Record> r = ReadRecords(out);
    EXPECT_EQ(r.size(), 1u) << params;
    return r.empty() ? Record{} : r[0];
  }

  // No folder of a start mark is left in TMPDIR.
  bool NoMarkLeft() {
    for (const auto& e : std::filesystem::directory_iterator(marks))
      if (e.path().filename().string().rfind("kelvrin-start-", 0) == 0) return false;
    return true;
  }

  std::string dir, out, oldCwd, marks;
  std::vector<std::pair<std::string, std::string>> savedEnv;
  char title[64] = "Semaphore Ereignis: Grüße";
  HAB hab = 0;
  HMQ hmq = 0;
  HWND hwnd = 0;
};

TEST_F(Session, ParametersAreSplitAtBlanksAndOnlyQuotesGroup) {
  struct Case {
    const char* params;
    std::vector<std::string> args;
  } cases[] = {
      {"", {}},
      {" a b", {"a", "b"}},
      {"   a \t  b   ", {"a", "b"}},
      {" \"two words\" 'and more'", {"two words", "and more"}},
      {" a\"b c\"d", {"ab cd"}},                                  // quotes join with their neighbours
      {" \"it's\" 'say \"hi\"'", {"it's", "say \"hi\""}},         // the other quote is plain text
      {" \"\" x", {"", "x"}},                                     // empty quotes are an empty argument
      {" \"open to the end", {"open to the end"}},
      {" $HOME *.txt ; `id` | x > y a\\ b", {"$HOME", "*.txt", ";", "`id`", "|", "x", ">", "y", "a\\", "b"}},
      {" Grüße \"Straße 1\"", {"Grüße", "Straße 1"}},
  };
  for (const Case& c : cases) {
    Record r = RunHelper(c.params);
    EXPECT_EQ(r.args, c.args) << "params [" << c.params << "]";
  }
}

TEST_F(Session, ChildGetsItsDirectoryNullInputOwnSessionAndNoDescriptorOfOurs) {
  std::string work = dir + "/Arbeits verzeichnis 'ä'";
  ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
  int leaked = open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(leaked, 0);
  // Our own input is a file, so that the child's /dev/null is its own.
  WriteFile(dir + "/input", "text", 0644);
  int ourInput = dup(0);
  int input = open((dir + "/input").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(input, 0);
  dup2(input, 0);
  close(input);

  Record r = RunHelper(" x", work.c_str());
  dup2(ourInput, 0);
  close(ourInput);
  close(leaked);
  EXPECT_EQ(r.cwd, work);
  EXPECT_EQ(r.in, "/dev/null");
  EXPECT_EQ(r.session, "own");
  EXPECT_TRUE(r.fds.empty()) << "inherited descriptor " << r.fds[0];

  // No directory given: ours.
  EXPECT_EQ(RunHelper(" x", "").cwd, oldCwd);
  EXPECT_EQ(RunHelper(" x", nullptr).cwd, oldCwd);
}

// Entries of the start's own environment join ours, take the place of ours of the same
// name or (without "=") remove it, and touch no more than that name: a longer or shorter
// name is another variable.
TEST_F(Session, OwnEnvironmentEntriesJoinOrReplaceOurs) {
  setenv("KELVRIN_TEST_OURS", "unsere", 1);
  setenv("KELVRIN_TEST_OURS_LONG", "lang", 1);
  struct Case {
    const char* show;
    std::vector<std::string> entries;
    const char* expected;
  } cases[] = {
      {"KELVRIN_NAME", {"KELVRIN_NAME=Nacht lauf"}, "Nacht lauf"},
      {"KELVRIN_TEST_OURS", {"KELVRIN_TEST_OURS=neu"}, "neu"},
      {"KELVRIN_TEST_OURS_LONG", {"KELVRIN_TEST_OURS=neu"}, "lang"},
      {"KELVRIN_TEST_OURS", {"KELVRIN_TEST_OURS_LONG=x", "KELVRIN_FILE=a=b"}, "unsere"},
      {"KELVRIN_FILE", {"KELVRIN_TEST_OURS_LONG=x", "KELVRIN_FILE=a=b"}, "a=b"},
      {"KELVRIN_TEST_OURS", {}, "unsere"},
      {"KELVRIN_TEST_OURS", {"KELVRIN_TEST_OURS"}, "(unset)"},
      {"KELVRIN_TEST_OURS_LONG", {"KELVRIN_TEST_OURS"}, "lang"},
  };
  for (const Case& c : cases) {
    setenv("KELVRIN_TESTPROG_SHOWENV", c.show, 1);
    std::string list;
    for (const std::string& e : c.entries) list += e + std::string(1, '\0');
    list += std::string(1, '\0');
    Record r = RunHelper(" x", nullptr, c.entries.empty() ? nullptr : list.c_str());
    EXPECT_EQ(r.env, std::string(c.show) + "=" + c.expected) << c.show;
  }
  unsetenv("KELVRIN_TEST_OURS");
  unsetenv("KELVRIN_TEST_OURS_LONG");
}

TEST_F(Session, RelativeProgramIsFoundFromOurDirectoryNotTheChilds) {
  std::string bin = dir + "/bin dir";
  ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
  ASSERT_EQ(symlink(KELVRIN_TEST_HELPER, (bin + "/mein Prog").c_str()), 0);
  std::string work = dir + "/work";
  ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
  ASSERT_EQ(chdir(dir.c_str()), 0);

  HAPP happ = Start(PROG_PM, "bin dir/mein Prog", " rel", work.c_str(), hwnd);
  ASSERT_NE(happ, 0u);
  WaitEnded(happ);
  std::vector<Record> r = ReadRecords(out);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].cwd, work);
  EXPECT_EQ(r[0].args, std::vector<std::string>{"rel"});
}

TEST_F(Session, EndIsPostedWithHandleAndExitCodeAndTheChildIsReaped) {
  setenv("KELVRIN_TESTPROG_EXIT", "7", 1);
  HAPP happ = Start(PROG_PM, KELVRIN_TEST_HELPER, "", nullptr, hwnd);
  ASSERT_NE(happ, 0u);
  Ended e = WaitEnded(happ);
  EXPECT_EQ(e.code, 7u);
  EXPECT_TRUE(PmTestRunUntil([&] { return Reaped(happ); }, 5000)) << "zombie " << happ;
  EXPECT_EQ(ended.size(), 1u);
}

TEST_F(Session, WithoutNotifyWindowNothingIsPostedButTheChildIsStillReaped) {
  std::string go = dir + "/go";
  setenv("KELVRIN_TESTPROG_WAITFOR", go.c_str(), 1);
  HAPP quiet = Start(PROG_PM, KELVRIN_TEST_HELPER, "", nullptr, 0);
  ASSERT_NE(quiet, 0u);
  EXPECT_FALSE(Reaped(quiet));  // still waiting for its file
  WriteFile(go, "", 0644);
  EXPECT_TRUE(PmTestRunUntil([&] { return Reaped(quiet); }, 10000)) << "zombie " << quiet;

  // A later program's notification comes alone.
  HAPP loud = Start(PROG_PM, KELVRIN_TEST_HELPER, "", nullptr, hwnd);
  ASSERT_NE(loud, 0u);
  WaitEnded(loud);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].happ, loud);
}

TEST_F(Session, ProgramsThatCannotRunFailWithTheirErrorCode) {
  std::string prog = dir + "/prog";
  ASSERT_EQ(symlink(KELVRIN_TEST_HELPER, prog.c_str()), 0);
  WriteFile(dir + "/noexec", "#!/bin/sh\n", 0644);
  WriteFile(dir + "/garbage", "\x01\x02 not a program\n", 0755);
  WriteFile(dir + "/GAME.EXE", "MZ", 0644);
  WriteFile(dir + "/Langer Name.exe", "MZ", 0644);
  WriteFile(dir + "/RUN.BAT", "@echo off\r\n", 0644);
  for (const char* sub : {"/p%PATH%", "/q\""}) {
    mkdir((dir + sub).c_str(), 0755);
    WriteFile(dir + sub + "/GAME.EXE", "MZ", 0644);
  }
  mkdir((dir + "/adir").c_str(), 0755);
  std::string emptyBin = dir + "/emptybin";
  mkdir(emptyBin.c_str(), 0755);

  struct Case {
    const char* what;
    ULONG progc;
    std::string program;
    const char* params;
    std::string workDir;
    bool display;
    ERRORID error;
  } cases[] = {
      {"missing program", PROG_PM, dir + "/missing", "", "", false, PMERR_DOS_ERROR},
      {"empty program", PROG_PM, "", "", "", false, PMERR_DOS_ERROR},
      {"a directory", PROG_PM, dir + "/adir", "", "", false, PMERR_DOS_ERROR},
      {"no execute permission", PROG_PM, dir + "/noexec", "", "", false, PMERR_DOS_ERROR},
      {"not a program format", PROG_PM, dir + "/garbage", "", "", false, PMERR_DOS_ERROR},
      {"missing work directory", PROG_PM, prog, "", dir + "/nowhere", false, PMERR_DOS_ERROR},
      {"missing script", PROG_WINDOWABLEVIO, dir + "/job.cmd", "", "", false, PMERR_DOS_ERROR},
      {"text session, missing program", PROG_WINDOWABLEVIO, dir + "/missing", "", "", true, PMERR_DOS_ERROR},
      {"text session, no terminal", PROG_WINDOWABLEVIO, prog, "", "", true, PMERR_INVALID_APPL},
      {"DOS session, no emulator", PROG_WINDOWEDVDM, dir + "/GAME.EXE", "", "", true, PMERR_INVALID_APPL},
      {"DOS session, missing program", PROG_VDM, dir + "/NONE.EXE", "", "", true, PMERR_DOS_ERROR},
      {"DOS parameters for a long name", PROG_WINDOWEDVDM, dir + "/Langer Name.exe", " x", "", true, PMERR_DOS_ERROR},
      // The emulator's command interpreter would redirect, pipe or run a second command.
      {"DOS output redirected", PROG_WINDOWEDVDM, dir + "/GAME.EXE", " x > INJ.TXT", "", true, PMERR_DOS_ERROR},
      {"DOS redirection in quotes", PROG_VDM, dir + "/GAME.EXE", " \"a<b\"", "", true, PMERR_DOS_ERROR},
      {"DOS pipe", PROG_WINDOWEDVDM, dir + "/RUN.BAT", " a|b", "", true, PMERR_DOS_ERROR},
      {"DOS line break", PROG_WINDOWEDVDM, dir + "/GAME.EXE", " a\rECHO x", "", true, PMERR_DOS_ERROR},
      {"DOS folder with %", PROG_WINDOWEDVDM, dir + "/p%PATH%/GAME.EXE", "", "", true, PMERR_DOS_ERROR},
      {"DOS folder with a quote", PROG_WINDOWEDVDM, dir + "/q\"/GAME.EXE", " x", "", true, PMERR_DOS_ERROR},
#ifdef KELVRIN_BINARY
      // A program that links a window system's library, without a display.
      {"graphical program, no display", PROG_PM, KELVRIN_BINARY, "", "", false, PMERR_NO_DISPLAY},
      {"graphical program of no stated type, no display", PROG_DEFAULT, KELVRIN_BINARY, "", "", false,
       PMERR_NO_DISPLAY},
#endif
  };
  setenv("PATH", emptyBin.c_str(), 1);
  for (const Case& c : cases) {
    if (c.display) setenv("DISPLAY", ":99", 1);
    else unsetenv("DISPLAY");
    WinGetLastError(hab);
    EXPECT_EQ(Start(c.progc, c.program, c.params, c.workDir.c_str(), hwnd), 0u) << c.what;
    EXPECT_EQ(WinGetLastError(hab) & 0xFFFF, c.error) << c.what;
  }
}

TEST_F(Session, CommandFileIsRunByTheShellWithoutExecutePermission) {
  std::string script = dir + "/Auftrag.CMD";
  WriteFile(script, "#!/bin/false\nexec '" KELVRIN_TEST_HELPER "' \"$0\" \"$@\"\n", 0644);
  unlink(out.c_str());
  HAPP happ = Start(PROG_WINDOWABLEVIO, script, " 'a b' c", dir.c_str(), hwnd);
  ASSERT_NE(happ, 0u);
  WaitEnded(happ);
  std::vector<Record> r = ReadRecords(out);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].args, (std::vector<std::string>{script, "a b", "c"}));
  EXPECT_EQ(r[0].cwd, dir);
}

// The FIFO of a terminal session in a command line, shown as "<mark>".
std::vector<std::string> WithoutMark(std::vector<std::string> args) {
  for (std::string& a : args)
    if (a.find("/kelvrin-start-") != std::string::npos && a.size() > 5 && a.compare(a.size() - 5, 5, "/mark") == 0)
      a = "<mark>";
  return args;
}

// What a terminal is given: its options, then a shell that marks the start and becomes the
// program.
std::vector<std::string> InTerminal(std::vector<std::string> options, const std::vector<std::string>& words) {
  options.insert(options.end(), {"/bin/sh", "-c", "printf x 2>/dev/null 1<>\"$0\"; exec \"$@\"", "<mark>"});
  options.insert(options.end(), words.begin(), words.end());
  return options;
}

// With a display, the terminal or emulator found first on PATH is the helper under that
// name, so the record shows the command line it was given; as a terminal it then runs the
// words after its -e, as a real one would.
TEST_F(Session, TerminalAndDosSessionsGetTheirCommandLines) {
  std::string prog = dir + "/mein prog";
  std::string plain = dir + "/tool";
  for (const std::string& p : {prog, plain}) ASSERT_EQ(symlink(KELVRIN_TEST_HELPER, p.c_str()), 0);
  WriteFile(dir + "/job.cmd", "exit 0\n", 0644);
  WriteFile(dir + "/GAME.EXE", "MZ", 0644);
  WriteFile(dir + "/RUN.BAT", "@echo off\n", 0644);
  WriteFile(dir + "/Langer Name.exe", "MZ", 0644);
  const std::string T = title;
  const ULONG normal = SWP_ACTIVATE | SWP_ZORDER;
  const std::vector<std::string> probe = {"-noautoexec", "-c", "EXIT"};

  struct Case {
    const char* what;
    const char* terminal;  // the name the helper gets on PATH
    const char* x;         // DISPLAY, WAYLAND_DISPLAY and XDG_CURRENT_DESKTOP (nullptr: unset)
    const char* wayland;
    const char* desktop;
    ULONG progc;
    ULONG fl;
    std::string program;
    const char* params;
    std::vector<std::vector<std::string>> records;  // the arguments of every run, in order
    const char* env;                                 // SDL_VIDEODRIVER as the child saw it
  } cases[] = {
      {"window", "xterm", ":99", nullptr, nullptr, PROG_WINDOWABLEVIO, normal, plain, " a 'b c'",
       {InTerminal({"-T", T, "-e"}, {plain, "a", "b c"}), {"a", "b c"}}, "(unset)"},
      {"minimised", "xterm", ":99", nullptr, nullptr, PROG_WINDOWABLEVIO, normal | SWP_MINIMIZE, plain, "",
       {InTerminal({"-T", T, "-iconic", "-e"}, {plain}), {}}, "(unset)"},
      {"full screen", "xterm", ":99", nullptr, nullptr, PROG_FULLSCREEN, normal, plain, " x",
       {InTerminal({"-T", T, "-fullscreen", "-e"}, {plain, "x"}), {"x"}}, "(unset)"},
      {"a word a shell would read", "xterm", ":99", nullptr, nullptr, PROG_WINDOWABLEVIO, normal, prog, " $HOME",
       {InTerminal({"-T", T, "-e"}, {prog, "$HOME"}), {"$HOME"}}, "(unset)"},
      {"command file", "xterm", ":99", nullptr, nullptr, PROG_WINDOWABLEVIO, normal, dir + "/job.cmd", " 1",
       {InTerminal({"-T", T, "-e"}, {"/bin/sh", dir + "/job.cmd", "1"})}, "(unset)"},
      {"other terminal", "x-terminal-emulator", ":99", nullptr, nullptr, PROG_FULLSCREEN, normal | SWP_MINIMIZE,
       plain, " x", {InTerminal({"-T", T, "-e"}, {plain, "x"}), {"x"}}, "(unset)"},
      {"Wayland: a terminal that is no xterm", "x-terminal-emulator", nullptr, "wayland-0", nullptr,
       PROG_WINDOWABLEVIO, normal, plain, " x", {InTerminal({"-T", T, "-e"}, {plain, "x"}), {"x"}}, "(unset)"},
      {"Wayland: the desktop's own", "konsole", nullptr, "wayland-0", "KDE", PROG_WINDOWABLEVIO, normal, plain,
       " x", {InTerminal({"--nofork", "-e"}, {plain, "x"}), {"x"}}, "(unset)"},
      // xterm speaks only X: without one the program runs as it would without a display.
      {"Wayland: no xterm", "xterm", nullptr, "wayland-0", nullptr, PROG_WINDOWABLEVIO, normal, plain, " x",
       {{"x"}}, "(unset)"},
      {"no display: the program itself", "xterm", nullptr, nullptr, nullptr, PROG_WINDOWABLEVIO, normal, prog,
       " x", {{"x"}}, "(unset)"},
      {"DOS full screen", "dosbox", ":99", nullptr, nullptr, PROG_VDM, normal, dir + "/GAME.EXE", "",
       {{dir + "/GAME.EXE", "-exit", "-fullscreen"}}, "(unset)"},
      {"DOS long name", "dosbox", ":99", nullptr, nullptr, PROG_WINDOWEDVDM, normal, dir + "/Langer Name.exe", "",
       {{dir + "/Langer Name.exe", "-exit"}}, "(unset)"},
      {"DOS parameters", "dosbox", ":99", nullptr, nullptr, PROG_WINDOWEDVDM, normal, dir + "/GAME.EXE",
       " /x \"y z\"", {{"-c", "MOUNT C \"" + dir + "\"", "-c", "C:", "-c", "GAME.EXE /x \"y z\"", "-c", "EXIT"}},
       "(unset)"},
      {"DOS parameters with % and other marks", "dosbox", ":99", nullptr, nullptr, PROG_WINDOWEDVDM, normal,
       dir + "/GAME.EXE", " 100% %PATH% a&b ^c",
       {{"-c", "MOUNT C \"" + dir + "\"", "-c", "C:", "-c", "GAME.EXE 100%% %%PATH%% a&b ^c", "-c", "EXIT"}},
       "(unset)"},
      {"DOS batch file", "dosbox", ":99", nullptr, nullptr, PROG_WINDOWEDVDM, normal, dir + "/RUN.BAT", " 1",
       {{"-c", "MOUNT C \"" + dir + "\"", "-c", "C:", "-c", "CALL RUN.BAT 1", "-c", "EXIT"}}, "(unset)"},
      // Once asked whether it runs without a display at all.
      {"DOS without display", "dosbox", nullptr, nullptr, nullptr, PROG_WINDOWEDVDM, normal, dir + "/GAME.EXE", "",
       {probe, {dir + "/GAME.EXE", "-exit"}}, "dummy"},
  };
  setenv("KELVRIN_TESTPROG_SHOWENV", "SDL_VIDEODRIVER", 1);
  setenv("KELVRIN_TESTPROG_TERMINAL", "1", 1);
  unsetenv("SDL_VIDEODRIVER");
  int n = 0;
  for (const Case& c : cases) {
    std::string bin = dir + "/bin" + std::to_string(n++);
    ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
    ASSERT_EQ(symlink(KELVRIN_TEST_HELPER, (bin + "/" + c.terminal).c_str()), 0);
    if (std::string(c.what) == "Wayland: no xterm") {
      ASSERT_EQ(symlink((bin + "/xterm").c_str(), (bin + "/x-terminal-emulator").c_str()), 0);
    }
    setenv("PATH", bin.c_str(), 1);
    const std::pair<const char*, const char*> session[] = {
        {"DISPLAY", c.x}, {"WAYLAND_DISPLAY", c.wayland}, {"XDG_CURRENT_DESKTOP", c.desktop}};
    for (auto [name, value] : session) {
      if (value) setenv(name, value, 1);
      else unsetenv(name);
    }
    unlink(out.c_str());

    HAPP happ = Start(c.progc, c.program, c.params, nullptr, hwnd, c.fl);
    ASSERT_NE(happ, 0u) << c.what;
    EXPECT_TRUE(NoMarkLeft()) << c.what << ": the start mark is removed once decided";
    WaitEnded(happ);
    std::vector<Record> r = ReadRecords(out);
    ASSERT_EQ(r.size(), c.records.size()) << c.what;
    for (size_t k = 0; k < r.size(); ++k) {
      EXPECT_EQ(WithoutMark(r[k].args), c.records[k]) << c.what << ", run " << k;
      EXPECT_EQ(r[k].env, std::string("SDL_VIDEODRIVER=") + c.env) << c.what;
    }
  }
}

// A terminal that ends before its shell marked the start never ran the program: that is a
// start error. One that ran it is a started program, however soon it ended and with which
// code; its end is reported as any other.
TEST_F(Session, TerminalThatEndsBeforeTheProgramRanIsAStartError) {
  std::string bin = dir + "/bin";
  ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
  ASSERT_EQ(symlink(KELVRIN_TEST_HELPER, (bin + "/xterm").c_str()), 0);
  std::string plain = dir + "/tool";
  ASSERT_EQ(symlink(KELVRIN_TEST_HELPER, plain.c_str()), 0);
  setenv("PATH", bin.c_str(), 1);
  setenv("DISPLAY", ":99", 1);

  struct Case {
    const char* what;
    bool runs;         // the terminal runs what follows its -e
    const char* exit;  // the exit code of the terminal, or of the program it ran
    size_t records;    // runs of the helper: the terminal's, then the program's
  } cases[] = {
      {"terminal fails at once", false, "1", 1},
      {"terminal ends at once without an error code", false, "0", 1},
      {"program runs and fails at once", true, "3", 2},
      {"program runs and ends at once", true, "0", 2},
  };
  for (const Case& c : cases) {
    if (c.runs) setenv("KELVRIN_TESTPROG_TERMINAL", "1", 1);
    else unsetenv("KELVRIN_TESTPROG_TERMINAL");
    setenv("KELVRIN_TESTPROG_EXIT", c.exit, 1);
    unlink(out.c_str());
    ended.clear();
    WinGetLastError(hab);
    HAPP happ = Start(PROG_WINDOWABLEVIO, plain, " x", nullptr, hwnd);
    EXPECT_TRUE(NoMarkLeft()) << c.what;
    if (!c.runs) {
      EXPECT_EQ(happ, 0u) << c.what;
      EXPECT_EQ(WinGetLastError(hab) & 0xFFFF, ULONG(PMERR_TERMINAL_FAILED)) << c.what;
      EXPECT_EQ(ZombieChildren(), 0) << c.what;
      EXPECT_TRUE(ended.empty()) << c.what << ": a failed start has no end";
    } else {
      ASSERT_NE(happ, 0u) << c.what;
      EXPECT_EQ(WaitEnded(happ).code, ULONG(atoi(c.exit))) << c.what;
    }
    EXPECT_EQ(ReadRecords(out).size(), c.records) << c.what;
  }

  // A real xterm with a display that nobody serves.
  unsetenv("KELVRIN_TESTPROG_EXIT");
  std::string xterm = "/usr/bin/xterm";
  if (access(xterm.c_str(), X_OK) != 0) GTEST_SKIP() << "no xterm";
  ASSERT_EQ(unlink((bin + "/xterm").c_str()), 0);
  ASSERT_EQ(symlink(xterm.c_str(), (bin + "/xterm").c_str()), 0);
  setenv("DISPLAY", ":4711", 1);
  unlink(out.c_str());
  EXPECT_EQ(Start(PROG_WINDOWABLEVIO, plain, " x", nullptr, hwnd), 0u);
  EXPECT_EQ(WinGetLastError(hab) & 0xFFFF, ULONG(PMERR_TERMINAL_FAILED));
  EXPECT_TRUE(ReadRecords(out).empty()) << "the program never ran";
}

// Without a display the emulator runs only where it comes up without one; otherwise its
// start is refused with a reason, instead of a program that dies unseen.
TEST_F(Session, DosProgramWithoutDisplayNeedsAnEmulatorThatRunsWithoutOne) {
  WriteFile(dir + "/GAME.EXE", "MZ", 0644);
  struct Case {
    const char* what;
    std::string script;  // the emulator
    ERRORID error;
  } cases[] = {
      {"fails with a code", "#!/bin/sh\necho 'No available video device' >&2\nexit 1\n", PMERR_DOS_NO_DISPLAY},
      {"reports its failure and ends with 0", "#!/bin/sh\necho \"Exit to error: Can't init SDL\"\nexit 0\n",
       PMERR_DOS_NO_DISPLAY},
      {"comes up", "#!/bin/sh\n[ \"$SDL_VIDEODRIVER\" = dummy ] || exit 1\necho run >> '" + dir + "/ran'\n", 0},
  };
  int n = 0;
  for (const Case& c : cases) {
    std::string bin = dir + "/dos" + std::to_string(n++);
    ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
    WriteFile(bin + "/dosbox", c.script, 0755);
    setenv("PATH", bin.c_str(), 1);
    WinGetLastError(hab);
    HAPP happ = Start(PROG_WINDOWEDVDM, dir + "/GAME.EXE", "", nullptr, hwnd);
    EXPECT_EQ(WinGetLastError(hab) & 0xFFFF, c.error) << c.what;
    if (c.error) {
      EXPECT_EQ(happ, 0u) << c.what;
    } else {
      ASSERT_NE(happ, 0u) << c.what;
      WaitEnded(happ);
      std::ifstream ran(dir + "/ran");
      std::string lines((std::istreambuf_iterator<char>(ran)), std::istreambuf_iterator<char>());
      EXPECT_EQ(lines, "run\nrun\n") << "asked once, then the program";
    }
  }
}

// Programs get the limit of open files the process was started with, not the one it
// raised for itself.
TEST_F(Session, ProgramsGetTheDescriptorLimitWeWereStartedWith) {
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_max < 1024) GTEST_SKIP() << "hard limit too low";
  struct rlimit lowered = {512, saved.rlim_max};
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  ULONG now = 0;
  EXPECT_EQ(DosRaiseMaxFH(&now), NO_ERROR);
  struct rlimit raised;
  getrlimit(RLIMIT_NOFILE, &raised);
  EXPECT_EQ(raised.rlim_cur, saved.rlim_max);
  EXPECT_EQ(now, std::min<rlim_t>(saved.rlim_max, 0xFFFFFFFFu));

  WriteFile(dir + "/limit.sh", "#!/bin/sh\nulimit -Sn > '" + dir + "/limit'\n", 0755);
  HAPP happ = Start(PROG_DEFAULT, dir + "/limit.sh", "", nullptr, hwnd);
  ASSERT_NE(happ, 0u);
  WaitEnded(happ);
  std::ifstream f(dir + "/limit");
  std::string limit;
  std::getline(f, limit);
  EXPECT_EQ(limit, "512");
  setrlimit(RLIMIT_NOFILE, &saved);
}

}  // namespace

namespace {

// Every child is reaped by one thread, however many run; every end is reported; no zombie and
// no descriptor is left behind, for short programs and for long ones.
TEST_F(Session, ManyProgramsShareOneReaperAndLeaveNothingBehind) {
  unsetenv("KELVRIN_TESTPROG_OUT");
  HAPP first = Start(PROG_PM, KELVRIN_TEST_HELPER, "", nullptr, hwnd);  // the reaper is up
  ASSERT_NE(first, 0u);
  WaitEnded(first);
  ended.clear();
  const int threads = CountEntries("/proc/self/task");
  const int fds = CountEntries("/proc/self/fd");

  // Short programs, with and without an end notice.
  std::vector<HAPP> started;
  for (int k = 0; k < 100; ++k) {
    HAPP happ = Start(PROG_PM, KELVRIN_TEST_HELPER, "", nullptr, k % 2 ? hwnd : 0);
    ASSERT_NE(happ, 0u) << k;
    started.push_back(happ);
  }
  EXPECT_TRUE(PmTestRunUntil([&] { return ended.size() == 50; }, 30000)) << ended.size() << " ends reported";
  EXPECT_TRUE(PmTestRunUntil([&] {
    for (HAPP h : started)
      if (!Reaped(h)) return false;
    return true;
  }, 30000));
  EXPECT_EQ(ZombieChildren(), 0);
  EXPECT_EQ(CountEntries("/proc/self/fd"), fds) << "descriptors leaked";

  // Programs that keep running: no thread each.
  ended.clear();
  started.clear();
  std::string go = dir + "/go";
  setenv("KELVRIN_TESTPROG_WAITFOR", go.c_str(), 1);
  for (int k = 0; k < 200; ++k) {
    HAPP happ = Start(PROG_PM, KELVRIN_TEST_HELPER, "", nullptr, hwnd);
    ASSERT_NE(happ, 0u) << k;
    started.push_back(happ);
  }
  EXPECT_LE(CountEntries("/proc/self/task"), threads + 2) << "a thread per running program";
  WriteFile(go, "", 0644);
  EXPECT_TRUE(PmTestRunUntil([&] { return ended.size() == started.size(); }, 60000))
      << ended.size() << " of " << started.size() << " ends reported";
  for (const Ended& e : ended) EXPECT_EQ(e.code, 0u) << e.happ;
  EXPECT_TRUE(PmTestRunUntil([] { return ZombieChildren() == 0; }, 10000));
  EXPECT_TRUE(PmTestRunUntil([&] { return CountEntries("/proc/self/fd") == fds; }, 5000))
      << CountEntries("/proc/self/fd") << " descriptors, " << fds << " before";
}

#ifdef KELVRIN_HANGFS
// A program or a working directory on a folder that does not answer: the start gives up
// after the start timeout with its own error, the thread waiting for it serves what other
// threads send meanwhile (the control socket, the watcher), the given-up start never runs
// its program, and once the folder answers the same start works. Without a display the
// program is checked first, so the hung program file stops the check, the hung folder the
// child's chdir.
TEST_F(Session, StartOnAFolderThatDoesNotAnswerIsGivenUpInTime) {
  HangFs fs;
  MOUNT_HANGFS_OR_SKIP(fs);
  std::filesystem::copy_file(KELVRIN_TEST_HELPER, fs.Backing() + "/prog");
  chmod((fs.Backing() + "/prog").c_str(), 0755);
  ASSERT_EQ(mkdir((fs.Backing() + "/work").c_str(), 0755), 0);
  WinSetStartTimeout(1000);
  struct Case {
    const char* what;
    std::string program, workdir;
  } cases[] = {
      {"program", fs.MountPoint() + "/prog", ""},
      {"working directory", KELVRIN_TEST_HELPER, fs.MountPoint() + "/work"},
  };
  for (const Case& c : cases) {
    unlink(out.c_str());
    fs.Set("hang");
    std::atomic<bool> served{false};
    std::thread other([&] {
      WinInitialize(0);
      WinSendMsg(hwnd, WM_NULL, 0, 0);
      served = true;
    });
    auto begun = std::chrono::steady_clock::now();
    HAPP happ = Start(PROG_PM, c.program, " x", c.workdir.c_str(), hwnd);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begun).count();
    bool servedInTime = served;
    other.join();
    EXPECT_EQ(happ, 0u) << c.what;
    EXPECT_EQ(WinGetLastError(hab) & 0xFFFF, static_cast<ERRORID>(PMERR_START_TIMEOUT)) << c.what;
    EXPECT_GE(ms, 900) << c.what;
    EXPECT_LT(ms, 4000) << c.what;
    EXPECT_TRUE(servedInTime) << c.what << ": a send waited for the start";

    fs.Set("answer");
    happ = Start(PROG_PM, c.program, " x", c.workdir.c_str(), hwnd);
    ASSERT_NE(happ, 0u) << c.what;
    WaitEnded(happ);
    EXPECT_EQ(ReadRecords(out).size(), 1u) << c.what << ": the given-up start ran its program";
  }
  WinSetStartTimeout(5000);
}
#endif

}  // namespace
