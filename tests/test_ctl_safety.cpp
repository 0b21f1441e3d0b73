// The control socket and kelvrinctl's output under clients that misbehave: idle
// connections, a request that comes after its client gave up, hostile names that would
// forge lines or steer a terminal, and a run log that rotates faster than it is read.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "ctlfixture.h"
#include "sys/globals.h"
#include "watch/runlog.h"

namespace {

class CtlSafety : public Ctl {
 protected:
  // A client that connects and then says nothing.
  static int IdleConnection() {
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    strcpy(addr.sun_path, ".kelvrin.sock");
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  }

  static size_t CountLines(const std::string& text) { return std::count(text.begin(), text.end(), '\n'); }
};

// Every connection is served as its bytes come: clients that connect and send nothing hold
// up no one, where each used to hold the socket for two seconds in turn.
TEST_F(CtlSafety, IdleClientsDoNotHoldUpOthers) {
  WriteProfile({TestDefinition("job.sem")}, 3600);
  StartInstance(KELVRIND_BINARY);
  std::vector<int> idle;
  for (int k = 0; k < 16; k++) {
    int fd = IdleConnection();
    ASSERT_GE(fd, 0);
    idle.push_back(fd);
  }
  for (int round = 0; round < 3; round++) {
    CtlRun r = RunCtl({"--reply-timeout", "5", "status"});
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_TRUE(Contains(r.out, "Kelvrin läuft (kelvrind")) << r.out;
  }
  // An idle client gets a short error once its time is up and is let go.
  char buf[256];
  struct pollfd pfd = {idle[0], POLLIN, 0};
  ASSERT_EQ(poll(&pfd, 1, 10000), 1);
  ssize_t n = recv(idle[0], buf, sizeof buf - 1, 0);
  ASSERT_GT(n, 0);
  buf[n] = 0;
  EXPECT_TRUE(Contains(buf, "result=usage")) << buf;
  for (int fd : idle) close(fd);
}

// An instance that was stopped while a change waited for it never applies that change
// afterwards: its client reported it as not done (exit 4, outcome unknown), and a retry
// would do it twice. A read-only command that gets no answer just says so (exit 1).
TEST_F(CtlSafety, ARequestWhoseClientGaveUpIsNeverApplied) {
  WriteProfile({TestDefinition("job.sem")}, 3600);
  StartInstance(KELVRIND_BINARY);
  ASSERT_EQ(kill(pid, SIGSTOP), 0);
  CtlRun r = RunCtl({"--reply-timeout", "1", "add", "--sem", "neu.sem", "--program", KELVRIN_TEST_HELPER});
  EXPECT_EQ(r.rc, 4) << r.err;
  EXPECT_TRUE(Contains(r.err, "unbekannt")) << r.err;
  r = RunCtl({"--reply-timeout", "1", "status"});
  EXPECT_EQ(r.rc, 1) << r.err;
  EXPECT_TRUE(Contains(r.err, "antwortet nicht")) << r.err;
  ASSERT_EQ(kill(pid, SIGCONT), 0);

  // The late add was taken from the socket before these (connections are served in order).
  for (int round = 0; round < 2; round++) {
    r = RunCtl({"list", "--json"});
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_FALSE(Contains(r.out, "neu.sem")) << r.out;
  }
  // A request with a deadline in the past, straight over the socket, is refused as such.
  std::string reply = RawRequest("command=idle\nseconds=7\ndeadline=1000\n");
  EXPECT_TRUE(Contains(reply, "result=refused")) << reply;
  reply = RawRequest("command=idle\nseconds=7\ndeadline=soon\n");
  EXPECT_TRUE(Contains(reply, "result=refused")) << reply;
  r = RunCtl({"status"});
  EXPECT_TRUE(Contains(r.out, "Leerlaufzeit: 60:00 min.")) << r.out;
  EXPECT_EQ(RunCtl({"idle", "7"}).rc, 0);
  EXPECT_TRUE(Contains(RunCtl({"status"}).out, "Leerlaufzeit: 00:07 min."));
}

// What reaches a terminal or a log line: line breaks, escape sequences, C1 controls, line
// separators, bidirectional overrides and bytes that are no UTF-8 are written as escapes;
// backslashes are doubled where the text must read back.
TEST(EscapeText, EveryCharacterThatCouldForgeALineOrSteerATerminalIsEscaped) {
  const struct {
    std::string in, text, log;
  } cases[] = {
      {"plain äöü €.sem", "plain äöü €.sem", "\"plain äöü €.sem\""},
      {"a\nb\rc\td", "a\\nb\\rc\\td", "\"a\\nb\\rc\\td\""},
      {"\x1b[31mrot", "\\x1B[31mrot", "\"\\x1B[31mrot\""},
      {"del\x7f", "del\\x7F", "\"del\\x7F\""},
      {"c1\xc2\x85x\xc2\x9b", "c1\\u0085x\\u009B", "\"c1\\u0085x\\u009B\""},
      {"ls\xe2\x80\xa8ps\xe2\x80\xa9", "ls\\u2028ps\\u2029", "\"ls\\u2028ps\\u2029\""},
      {"rlo\xe2\x80\xaetxt.exe", "rlo\\u202Etxt.exe", "\"rlo\\u202Etxt.exe\""},
      {"iso\xe2\x81\xa6x\xe2\x80\x8f", "iso\\u2066x\\u200F", "\"iso\\u2066x\\u200F\""},
      {"bad\xff\xc3(", "bad\\xFF\\xC3(", "\"bad\\xFF\\xC3(\""},
      {"cut\xe2\x82", "cut\\xE2\\x82", "\"cut\\xE2\\x82\""},
      {"overlong\xc0\xaf", "overlong\\xC0\\xAF", "\"overlong\\xC0\\xAF\""},
      {"surrogate\xed\xa0\x80", "surrogate\\xED\\xA0\\x80", "\"surrogate\\xED\\xA0\\x80\""},
      {"back\\slash \"q\"", "back\\\\slash \"q\"", "\"back\\\\slash \\\"q\\\"\""},
      {"emoji \xf0\x9f\x98\x80", "emoji \xf0\x9f\x98\x80", "\"emoji \xf0\x9f\x98\x80\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EscapeText(c.in.data(), c.in.size(), ESC_BACKSLASH), c.text) << c.in;
    EXPECT_EQ(QuoteLogText(c.in.c_str()), c.log) << c.in;
  }
  std::string nul("a\0b", 3);
  EXPECT_EQ(EscapeText(nul.data(), nul.size(), 0), "a\\x00b");
}

// list prints one line per definition whatever the names hold, and nothing that a terminal
// would act on; JSON stays exact. log passes no raw control character of a log file on.
TEST_F(CtlSafety, ListAndLogShowHostileNamesEscaped) {
  const std::vector<std::string> names = {"zeile\nfalsch.sem", "\x1b]0;titel\x07\x1b[2J.sem", "c1\xc2\x9b" "31m.sem",
                                          "ls\xe2\x80\xa8.sem", "rlo\xe2\x80\xaemes.sem", "bad\xff.sem"};
  std::vector<SEMDEF> defs;
  for (const std::string& name : names) defs.push_back(TestDefinition(name));
  WriteProfile(defs, 30);
  CtlRun r = RunCtl({"list"});
  ASSERT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(CountLines(r.out), 1 + names.size()) << r.out;
  for (const char* raw : {"\x1b", "\x07", "\xc2\x9b", "\xe2\x80\xa8", "\xe2\x80\xae", "\xff"})
    EXPECT_FALSE(Contains(r.out, raw)) << r.out;
  for (const char* escaped : {"zeile\\nfalsch.sem", "\\x1B]0;titel\\x07\\x1B[2J.sem", "c1\\u009B31m.sem", "ls\\u2028.sem",
                              "rlo\\u202Emes.sem", "bad\\xFF.sem"})
    EXPECT_TRUE(Contains(r.out, escaped)) << escaped << "\n" << r.out;
  r = RunCtl({"list", "--json"});
  EXPECT_TRUE(Contains(r.out, "\"semaphore\": \"zeile\\u000afalsch.sem\"")) << r.out;
  EXPECT_TRUE(Contains(r.out, "\"semaphore\": \"rlo\\u202emes.sem\"")) << r.out;
  EXPECT_TRUE(Contains(r.out, "\"semaphore\": \"c1\\u009b31m.sem\"")) << r.out;

  WriteFile("kelvrin.log", "alt \x1b[31m rot \xc2\x85 \xe2\x80\xae \\x41\n");
  r = RunCtl({"log"});
  EXPECT_EQ(r.out, "alt \\x1B[31m rot \\u0085 \\u202E \\x41\n");
}

// log -f loses no line when the log rotates several times between two looks: the rest of
// the file read so far comes first, then every newer generation, then the current log.
TEST_F(CtlSafety, LogFollowLosesNoLineWhileTheLogRotatesFast) {
  ulLogSize = 4096;
  RunLogOpen(dir_.c_str());
  RunLogWrite("-", "anfang");
  ASSERT_TRUE(RunLogFlush(5000));
  std::string outFile = dir_ + "/follow.out";
  ASSERT_TRUE(StartFollowing({"log", "-n", "1", "-f"}, outFile));
  ASSERT_TRUE(WaitFor([&] { return Contains(ReadFile(outFile), "anfang\n"); }, 10000)) << ReadFile(outFile);

  // Each batch rotates the log about twice; the next batch waits until the last one was
  // read (the writer keeps three old generations, so nothing is deleted unread).
  const int cBatches = 20, cPerBatch = 100;
  for (int b = 0; b < cBatches; b++) {
    for (int k = 0; k < cPerBatch; k++)
      RunLogWrite("-", "zeile " + std::to_string(b * cPerBatch + k) + " " + std::string(40, 'x'));
    ASSERT_TRUE(RunLogFlush(5000));
    ASSERT_TRUE(WaitFor([&] { return Contains(ReadFile(outFile), " zeile " + std::to_string((b + 1) * cPerBatch - 1) + " "); },
                        10000))
        << "batch " << b << " not read whole";
  }
  std::string out = ReadFile(outFile);
  size_t pos = 0;
  for (int n = 0; n < cBatches * cPerBatch; n++) {
    size_t at = out.find(" zeile " + std::to_string(n) + " ", pos);
    ASSERT_NE(at, std::string::npos) << "line " << n << " missing or out of order";
    pos = at;
  }
  EXPECT_EQ(StopKelvrin(SIGTERM, &pid2), 0);
}

}  // namespace
