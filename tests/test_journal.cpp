// The run events in the journal: kelvrind, its standard error the stream JOURNAL_STREAM
// names, sends each with its fields to the journal's socket, here a datagram socket of the
// test's mounted over /run/systemd/journal in a private mount namespace. With another
// standard error it sends nothing.
#include <sys/socket.h>
#include <sys/un.h>

#include "observe.h"

namespace {

// Plays the journal's side of the conversation and checks which datagrams reach it.
// StartWithJournal binds the socket, works out the stream name and only then starts the daemon, so
// nothing it sends can arrive before there is a receiver. Receive moves waiting datagrams into
// entries_, and Entry searches that growing list, so the order of arrival does not matter. One
// test expects matching entries, the other an empty list after a complete run.
class Journal : public DaemonTest {
 protected:
  int fd_ = -1;
  std::vector<std::string> entries_;

  void TearDown() override {
    if (fd_ >= 0) close(fd_);
    DaemonTest::TearDown();
  }

  // Takes what is queued without blocking; recv gives -1 once the queue is empty, which ends the
  // loop. One datagram becomes one entry.
  void Receive() {
    char buf[65536];
    ssize_t n;
    while ((n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT)) > 0) entries_.emplace_back(buf, n);
  }

  // The entry with every one of the fields given ("KEY=value" lines) whose MESSAGE starts
  // with message.
  std::string Entry(const std::vector<std::string>& fields, const std::string& message = "") {
    Receive();
    for (const std::string& e : entries_) {
      bool all = ("\n" + e).find("\n" + message) != std::string::npos;
      // The newlines on both sides make a field match a whole line: KELVRIN_SEM=1 is not found in
      // KELVRIN_SEM=12. The one put before e lets its first line match too.
      for (const std::string& f : fields) all = all && ("\n" + e).find("\n" + f + "\n") != std::string::npos;
      if (all) return e;
    }
    return "";
  }

  void StartWithJournal(bool matching) {
    mkdir("journal", 0755);
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd_, 0);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    std::string path = dir_ + "/journal/socket";
    ASSERT_LT(path.size(), sizeof addr.sun_path);
    strcpy(addr.sun_path, path.c_str());
    ASSERT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    WriteFile("kelvrind.err", "");
    struct stat st;
    ASSERT_EQ(stat("kelvrind.err", &st), 0);
    // Device and inode, as in 2049:1234; the other case names 2049:1235, a stream that is not this
    // file. The file has to exist by now to have an inode.
    std::string stream = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino + (matching ? 0 : 1));
    // $0 is the journal folder and $@ the command after it. The tmpfs hides the real /run inside
    // the namespace only, and exec keeps the process id, so signals reach the daemon and not a
    // shell.
    StartDaemon({"JOURNAL_STREAM=" + stream},
                {"unshare", "-m", "sh", "-c",
                 "mount -t tmpfs tmpfs /run && mkdir -p /run/systemd/journal && "
                 "mount --bind \"$0\" /run/systemd/journal && exec \"$@\"",
                 dir_ + "/journal"});
  }
};

TEST_F(Journal, EveryRunEventWithItsFields) {
  WriteProfile({Def(dir_ + "/three.sem", Script("three.sh", "exit 3")), Def(dir_ + "/ok.sem", Script("ok.sh", "exit 0")),
                Def(dir_ + "/broken.sem", dir_ + "/fehlt")},
               1);
  StartWithJournal(true);
  ASSERT_TRUE(WaitFor([&] { return SignalBlocked(SIGTERM); }, 20000)) << Err();
  for (const char* sem : {"three.sem", "ok.sem", "broken.sem"}) WriteFile(sem, "");
  std::string prog3 = "KELVRIN_PROGRAM=" + dir_ + "/three.sh";
  struct Case {
    std::vector<std::string> fields;
    const char* message;  // how MESSAGE starts
  } cases[] = {
      {{"PRIORITY=6", "KELVRIN_SEM=1", "KELVRIN_SEMAPHORE=" + dir_ + "/three.sem", prog3}, "MESSAGE=#1 ausgelöst sem="},
      {{"PRIORITY=6", "KELVRIN_SEM=1", prog3}, "MESSAGE=#1 gestartet pid="},
      {{"PRIORITY=4", "KELVRIN_SEM=1", "KELVRIN_EXIT=3", prog3}, "MESSAGE=#1 beendet pid="},
      {{"PRIORITY=6", "KELVRIN_SEM=2", "KELVRIN_EXIT=0"}, "MESSAGE=#2 beendet pid="},
      {{"PRIORITY=3", "KELVRIN_SEM=3", "KELVRIN_PROGRAM=" + dir_ + "/fehlt"}, "MESSAGE=#3 Startfehler sem="},
  };
  for (const Case& c : cases) {
    std::string entry;
    EXPECT_TRUE(WaitFor([&] { return !(entry = Entry(c.fields, c.message)).empty(); },
                        20000))
        << c.message << "\n" << entries_.size() << " entries; kelvrind: " << Err();
    if (std::string(c.message).find("gestartet") != std::string::npos || std::string(c.message).find("beendet") != std::string::npos) {
      EXPECT_NE(entry.find("\nKELVRIN_PID="), std::string::npos) << entry;
    }
  }
  // The same words as the log's line.
  std::string ended = Entry({"KELVRIN_EXIT=3"});
  // Skips the 8 characters of "MESSAGE=", so the text compared starts at "#1".
  size_t at = ended.find("MESSAGE=") + 8;
  std::string message = ended.substr(at, ended.find('\n', at) - at);
  EXPECT_NE(ReadFile("kelvrin.log").find(" " + message + "\n"), std::string::npos) << message;
  EXPECT_EQ(StopKelvrin(SIGTERM), 0);
}

TEST_F(Journal, NothingWhenTheStreamIsAnother) {
  WriteProfile({Def(dir_ + "/three.sem", Script("three.sh", "exit 3"))}, 1);
  StartWithJournal(false);
  ASSERT_TRUE(WaitFor([&] { return SignalBlocked(SIGTERM); }, 20000)) << Err();
  WriteFile("three.sem", "");
  ASSERT_TRUE(WaitFor([&] { return ReadFile("kelvrin.log").find(" beendet ") != std::string::npos; }, 20000));
  EXPECT_EQ(StopKelvrin(SIGTERM), 0);
  // The daemon has ended, so whatever it sent is already queued and one call is enough.
  Receive();
  EXPECT_TRUE(entries_.empty()) << entries_[0];
}

}  // namespace
