// The built program under a virtual X server, driven from the keyboard: a definition added
// through the menu and the settings dialog, its semaphore file created, its program started,
// and the definition in the profile saved at SIGTERM. Skipped when Xvfb cannot start.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "defs/semdef.h"
#include "platform/os2.h"
#include "e2e.h"
#include "tempdir.h"

// Xvfb is started with the whole environment of the test; the X tools and Kelvrin get short lists
// of their own.
extern char** environ;

namespace {

// The pointers borrow the strings' own buffers, so the vector passed in must outlive the call that
// uses them. The closing null is the end mark that argv and envp need. The returned vector may be
// a temporary, since it lives until the spawn call around it has returned.
std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Drives Kelvrin from outside, through X tools run as separate processes. StartXvfb must succeed
// first, because it sets the display that every Tool call uses, and FindWindow, Keys and Type all
// go through Tool. The test starts Kelvrin itself and stores its pid here, so that TearDown can
// end it when an assertion leaves the test early.
class SettingsEndToEnd : public TempDirTest {
 protected:
  void TearDown() override {
    if (kelvrin > 0) {
      kill(kelvrin, SIGKILL);
      waitpid(kelvrin, nullptr, 0);
    }
    if (xvfb > 0) {
      // Asked to end, Xvfb removes its lock file and socket.
      kill(xvfb, SIGTERM);
      if (!WaitFor([&] { return waitpid(xvfb, nullptr, WNOHANG) == xvfb; }, 5000)) {
        kill(xvfb, SIGKILL);
        waitpid(xvfb, nullptr, 0);
      }
    }
    TempDirTest::TearDown();
  }

  // Starts Xvfb, which picks a free display itself and names it on a pipe.
  bool StartXvfb() {
    int fds[2];
    if (pipe(fds) != 0) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Descriptor 3 in the child is the one that -displayfd names below.
    posix_spawn_file_actions_adddup2(&fa, fds[1], 3);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> args = {"Xvfb", "-displayfd", "3", "-screen", "0", "1024x768x24", "-nolisten", "tcp"};
    int rc = posix_spawnp(&xvfb, "Xvfb", &fa, nullptr, Pointers(args).data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // With the parent's copy of the write end still open, the read below would never see end of
    // file if Xvfb died.
    close(fds[1]);
    if (rc != 0) {
      // After a failed spawn the pid has no defined value; -1 keeps TearDown from signalling it.
      xvfb = -1;
      close(fds[0]);
      return false;
    }
    std::string number;
    bool complete = false;
    WaitFor(
        [&] {
          struct pollfd p = {fds[0], POLLIN, 0};
          char c;
          // A poll without waiting keeps read from blocking, so the limit of 10 seconds holds even
          // if Xvfb writes nothing.
          while (!complete && poll(&p, 1, 0) > 0) {
            if (read(fds[0], &c, 1) != 1) return true;  // Xvfb ended
            if (c == '\n') complete = true;
            else number += c;
          }
          return complete;
        },
        10000);
    close(fds[0]);
    // Only the newline proves the number whole: "12\n" may arrive as "1" and then "2\n". If Xvfb
    // ends early, the wait stops too, but complete is still false.
    if (!complete || number.empty()) return false;
    display = ":" + number;
    return true;
  }

  // Runs an X tool on the display, at most timeoutMs; true when it ended with 0. Its output
  // goes to *out.
  bool Tool(std::vector<std::string> args, std::string* out = nullptr, int timeoutMs = 10000) {
    int fds[2];
    if (pipe(fds) != 0) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> env = {"DISPLAY=" + display, "PATH=/usr/bin:/bin"};
    pid_t pid;
    int rc = posix_spawnp(&pid, args[0].c_str(), &fa, nullptr, Pointers(args).data(), Pointers(env).data());
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    if (rc != 0) {
      close(fds[0]);
      return false;
    }
    // The read loop below must return on an empty pipe, so that each round reaches waitpid and the
    // time limit counts. Reading in every round also keeps a tool with much output from blocking
    // on a full pipe.
    fcntl(fds[0], F_SETFL, O_NONBLOCK);
    std::string text;
    int status = 0;
    bool ended = WaitFor(
        [&] {
          char buf[256];
          ssize_t n;
          while ((n = read(fds[0], buf, sizeof buf)) > 0) text.append(buf, n);
          return waitpid(pid, &status, WNOHANG) == pid;
        },
        timeoutMs);
    if (!ended) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    }
    close(fds[0]);
    if (out) *out = text;
    return ended && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  // The visible window whose title is exactly title, once it is there; "" after timeoutMs.
  std::string FindWindow(const std::string& title, int timeoutMs = 20000) {
    std::string id;
    // xdotool takes the title as a regular expression: "Kelvrin" matches no longer title, while
    // "Semaphore hinzuf.*" leaves the rest open. Each search has 2 seconds, so a hanging one does
    // not use up the whole wait.
    WaitFor([&] { return Tool({"xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"}, &id, 2000); },
            timeoutMs);
    // With several matches, one id per line, the first is taken.
    return id.substr(0, id.find('\n'));
  }

  // Each string is one key or chord, sent by its own xdotool run to the focused window. A failed
  // ASSERT leaves only this helper; the test itself goes on.
  void Keys(std::vector<std::string> keys) {
    for (const std::string& k : keys) ASSERT_TRUE(Tool({"xdotool", "key", "--delay", "50", k})) << k;
  }
  void Type(const std::string& text) { ASSERT_TRUE(Tool({"xdotool", "type", "--delay", "5", text})) << text; }

  // Starts with no definitions, so the one added in the dialog is stored as SEM000.
  void WriteProfile() {
    HINI hini = PrfOpenProfile(0, "kelvrin.ini");
    ASSERT_NE(hini, 0u);
    PrfWriteProfileString(hini, "Kelvrin", "SemCount", "0");
    PrfWriteProfileString(hini, "Kelvrin", "IDLE", "1");
    PrfWriteProfileString(hini, "Kelvrin", "Version", "149");
    ASSERT_TRUE(PrfCloseProfile(hini));
  }

  pid_t kelvrin = -1, xvfb = -1;
  std::string display;
};

TEST_F(SettingsEndToEnd, DefinitionAddedThroughTheDialogStartsItsProgram) {
  if (!StartXvfb()) GTEST_SKIP() << "Xvfb could not start; the test needs a virtual X server";
  WriteProfile();
  // Without the help library a warning box would open over the main window.
  WriteFile("KELVRIN.HLP", ReadFile(std::string(KELVRIN_SOURCE_DIR) + "/res/KELVRIN.HLP"));
  std::vector<std::string> env = {"DISPLAY=" + display, "QT_QPA_PLATFORM=xcb", "PATH=/usr/bin:/bin",
                                  "HOME=" + dir_, "KELVRIN_TESTPROG_OUT=" + dir_ + "/out.txt"};
  char* argv[] = {const_cast<char*>(KELVRIN_BINARY), nullptr};
  ASSERT_EQ(posix_spawn(&kelvrin, KELVRIN_BINARY, nullptr, nullptr, argv, Pointers(env).data()), 0);

  std::string main = FindWindow("Kelvrin");
  ASSERT_FALSE(main.empty()) << "the main window did not appear";
  // No window manager runs on this display to give focus, and typed keys go to the focused window.
  ASSERT_TRUE(Tool({"xdotool", "windowfocus", "--sync", main}));
  Keys({"alt+s", "h"});  // Setup, Semaphore hinzufügen...
  std::string dialog = FindWindow("Semaphore hinzuf.*");
  ASSERT_FALSE(dialog.empty()) << "the settings dialog did not open";
  ASSERT_TRUE(Tool({"xdotool", "windowfocus", "--sync", dialog}));

  // Semaphore file, Tab over "Suchen...", program, Tab over "Suchen...", parameters; Enter is OK.
  Type(dir_ + "/job.sem");
  Keys({"Tab", "Tab"});
  Type(KELVRIN_TEST_HELPER);
  Keys({"Tab", "Tab"});
  // Unquoted, the text becomes two arguments, "vom" and "Dialog"; waiting below for the second
  // means the first is already written.
  Type("vom Dialog");
  Keys({"Return"});
  ASSERT_TRUE(WaitFor([&] { return !Tool({"xdotool", "search", "--onlyvisible", "--name", "^Semaphore hinzuf.*$"}); },
                      10000))
      << "OK did not close the dialog";

  WriteFile("job.sem", "");
  ASSERT_TRUE(WaitFor([&] { return ReadFile("out.txt").find("arg=Dialog\n") != std::string::npos; }, 30000))
      << "the program did not start: " << ReadFile("out.txt");
  EXPECT_NE(ReadFile("out.txt").find("arg=vom\narg=Dialog\n"), std::string::npos);
  EXPECT_TRUE(WaitFor([&] { return access("job.sem", F_OK) != 0; }, 10000)) << "deleted, as the dialog proposed";

  kill(kelvrin, SIGTERM);
  int status = 0;
  ASSERT_TRUE(WaitFor([&] { return waitpid(kelvrin, &status, WNOHANG) == kelvrin; }, 20000));
  // Already reaped: TearDown must not signal a pid that may belong to another process by now.
  kelvrin = -1;
  HINI hini = PrfOpenProfile(0, "kelvrin.ini");
  ASSERT_EQ(PrfQueryProfileInt(hini, "Kelvrin", "SemCount", 0), 1);
  SEMDEF saved;
  memset(&saved, 0, sizeof saved);
  // Holds the buffer's size going in.
  ULONG cb = sizeof saved;
  EXPECT_TRUE(PrfQueryProfileData(hini, "Kelvrin", "SEM000", &saved, &cb));
  PrfCloseProfile(hini);
  EXPECT_EQ(std::string(saved.szSemFile), dir_ + "/job.sem");
  EXPECT_EQ(std::string(saved.szProgram), KELVRIN_TEST_HELPER);
  EXPECT_EQ(std::string(saved.szParams), "vom Dialog");
  EXPECT_EQ(saved.cActivations, 1u);
  // The test never touched this setting, so the value is the dialog's own default, and it agrees
  // with the deleted file above.
  EXPECT_EQ(saved.fAutoDelete, 1u);
}

}  // namespace
