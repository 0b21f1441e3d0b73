// The control socket server: socket creation (mode 0600, stale socket replaced), the listener
// thread that serves every connection at once with its peer check, limits and deadlines, and
// the hand-over to the main thread.
#include "ctl/ctlserver.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/os2.h"

typedef struct _CTLEXCHANGE {
  const CtlMessage* pRequest;
  CtlMessage* pReply;
  BOOL fServed;
} CTLEXCHANGE;

static int fdListen = -1;
static int afdStop[2] = {-1, -1};  // the listener's wake-up at stop: a byte in the pipe
static HWND hwndControl;
static const CTLFRONTEND* pFrontEnd;
static std::atomic<bool> fStopping{false};
static std::atomic<bool> fListenerDone{true};  // the listener has answered and closed everything
static dev_t devSocket;
static ino_t inoSocket;

// A client has this long to send its whole request, and again to take the whole reply.
#define CTL_IO_TIMEOUT_MS 2000
#define CTL_STOP_REPLY_MS 500  // at the end: the time the open connections get for their replies
// Connections open at once: of one user, and in all. Idle clients cannot starve others,
// since every connection is served as its bytes come; these bounds only keep a flood of
// connections from taking every descriptor.
#define CTL_MAX_PER_UID 32
#define CTL_MAX_CONNECTIONS 128

typedef struct _CTLCONN {
  int fd;
  uid_t uid;
  std::chrono::steady_clock::time_point deadline;
  std::string in;
  std::string out;  // the reply; empty while the request is still coming
  size_t cbSent;
} CTLCONN;

static std::string RefusalText(const char* pszResult, const char* pszText) {
  CtlMessage reply = {{"result", pszResult}, {"message", pszText}};
  return EncodeCtlMessage(reply);
}

// Only the instance's own user and root may steer it; *puid the peer's user.
static BOOL PeerAllowed(int fd, uid_t* puid) {
  struct ucred cred;
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return FALSE;
  *puid = cred.uid;
  return cred.uid == 0 || cred.uid == geteuid();
}

// The reply to a whole request: executed on the main thread, which owns the definitions.
static std::string ServeRequest(const std::string& text) {
  CtlMessage request, reply;
  if (!DecodeCtlMessage(text, &request) || request.empty() || request[0].first != "command")
    return RefusalText("usage", "Die Anfrage ist nicht lesbar.");
  if (!IsControlCommand(request[0].second.c_str())) return RefusalText("usage", "Unbekannter Befehl.");
  CTLEXCHANGE x = {&request, &reply, FALSE};
  WinSendMsg(hwndControl, UM_CONTROL, MPFROMP(&x), MPVOID);
  if (!x.fServed) return RefusalText("notrunning", "Kelvrin wird gerade beendet.");
  return EncodeCtlMessage(reply);
}

// Reads what the client sent; once it has shut its side, the request is served. FALSE when
// the connection is done with (closed by the client early, or a read error).
static BOOL ReadRequest(CTLCONN* pc) {
  char buf[4096];
  for (;;) {
    ssize_t n = recv(pc->fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return TRUE;
    if (n < 0) return FALSE;
    if (n == 0) break;
    pc->in.append(buf, (size_t)n);
    if (pc->in.size() > CTL_MAX_REQUEST) {
      pc->out = RefusalText("usage", "Die Anfrage ist zu groß.");
      break;
    }
  }
  if (pc->out.empty()) pc->out = ServeRequest(pc->in);
  pc->in.clear();
  pc->deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(CTL_IO_TIMEOUT_MS);
  return TRUE;
}

// Sends what the client takes now; FALSE once all is sent or the client is gone.
static BOOL WriteReply(CTLCONN* pc) {
  while (pc->cbSent < pc->out.size()) {
    ssize_t n = send(pc->fd, pc->out.data() + pc->cbSent, pc->out.size() - pc->cbSent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return TRUE;
    if (n <= 0) return FALSE;
    pc->cbSent += (size_t)n;
  }
  return FALSE;
}

// A new connection: refused at once when the peer may not steer this instance or has too
// many open, else served as its bytes come.
static void Accept(int fd, std::vector<CTLCONN>* pconns) {
  int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (c < 0) {
    // Out of descriptors: the pending client waits in the backlog until one is free.
    if (errno == EMFILE || errno == ENFILE) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return;
  }
  CTLCONN conn = {c, (uid_t)-1, std::chrono::steady_clock::now() + std::chrono::milliseconds(CTL_IO_TIMEOUT_MS),
                  std::string(), std::string(), 0};
  if (!PeerAllowed(c, &conn.uid)) {
    conn.out = RefusalText("refused", "Zugriff verweigert: nur der Benutzer dieses Kelvrin oder root darf ihn steuern.");
  } else {
    size_t cSameUid = 0;
    for (const CTLCONN& other : *pconns) cSameUid += other.uid == conn.uid;
    if (cSameUid >= CTL_MAX_PER_UID || pconns->size() >= CTL_MAX_CONNECTIONS)
      conn.out = RefusalText("refused", "Zu viele offene Verbindungen zu diesem Kelvrin; bitte später erneut versuchen.");
  }
  if (!conn.out.empty() && !WriteReply(&conn)) {
    close(c);
    return;
  }
  pconns->push_back(std::move(conn));
}

// One thread serves every connection: each is read and answered as its bytes come, with a
// deadline of its own, so a client that sends nothing holds up no one but itself.
static void ListenerThread(int fd, int fdStop) {
  std::vector<CTLCONN> conns;
  std::vector<struct pollfd> pfds;
  WinInitialize(0);
  while (!fStopping) {
    auto now = std::chrono::steady_clock::now();
    int msWait = -1;
    for (size_t k = 0; k < conns.size();) {
      if (conns[k].deadline <= now) {
        // Too slow to send its request, or to take its reply.
        if (conns[k].out.empty()) {
          conns[k].out = RefusalText("usage", "Die Anfrage kam nicht vollständig an.");
          (void)WriteReply(&conns[k]);
        }
        close(conns[k].fd);
        conns.erase(conns.begin() + (long)k);
        continue;
      }
      long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(conns[k].deadline - now).count() + 1;
      if (msWait < 0 || ms < msWait) msWait = (int)ms;
      k++;
    }
    pfds.clear();
    pfds.push_back({fdStop, POLLIN, 0});
    pfds.push_back({fd, (short)(conns.size() < CTL_MAX_CONNECTIONS + 1 ? POLLIN : 0), 0});
    for (const CTLCONN& conn : conns) pfds.push_back({conn.fd, (short)(conn.out.empty() ? POLLIN : POLLOUT), 0});
    int n = poll(pfds.data(), pfds.size(), msWait);
    if (n < 0 && errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (n <= 0 || fStopping) continue;
    // Connections first (their order in pfds is theirs in conns), then new ones.
    for (size_t k = conns.size(); k-- > 0;) {
      short rev = pfds[k + 2].revents;
      if (!rev) continue;
      BOOL fKeep = conns[k].out.empty() ? ReadRequest(&conns[k]) : TRUE;
      if (fKeep && !conns[k].out.empty()) fKeep = WriteReply(&conns[k]);
      if (!fKeep) {
        close(conns[k].fd);
        conns.erase(conns.begin() + (long)k);
      }
    }
    if (pfds[1].revents & POLLIN) Accept(fd, &conns);
  }
  // The instance ends: every open connection still gets its answer, so that no client is left
  // to guess. One whose request was not served yet is told so ("notrunning": it was not
  // applied, and the client hands it to the next instance); one whose reply is under way gets
  // the rest of it, within a short bound.
  close(fd);
  close(fdStop);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(CTL_STOP_REPLY_MS);
  for (CTLCONN& conn : conns) {
    if (conn.out.empty()) conn.out = RefusalText("notrunning", "Kelvrin wird gerade beendet.");
    while (WriteReply(&conn)) {
      long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      struct pollfd pfd = {conn.fd, POLLOUT, 0};
      if (ms <= 0 || poll(&pfd, 1, (int)ms) <= 0) break;
    }
    close(conn.fd);
  }
  fListenerDone = true;
}

MRESULT ServeControlMessage(MPARAM mp1, MPARAM) {
  CTLEXCHANGE* px = (CTLEXCHANGE*)PVOIDFROMMP(mp1);
  BOOL fChanged;
  if (!px) return 0;
  // A request whose client has given up waiting is never applied: the client reported it
  // as not done, and a retry must not do it twice. Checked here, on the thread that
  // applies it, since the process may have been stopped anywhere before.
  if (CtlRequestExpired(*px->pRequest)) {
    *px->pReply = {{"result", "refused"},
                   {"message", "Die Anfrage kam erst nach ihrer Frist an und wurde nicht ausgeführt."}};
    px->fServed = TRUE;
    return (MRESULT)1;
  }
  ExecuteControlRequest(*px->pRequest, px->pReply, pFrontEnd, &fChanged);
  px->fServed = TRUE;
  return (MRESULT)1;
}

BOOL StartControlServer(HWND hwndTarget, const CTLFRONTEND* pfe) {
  struct stat st;
  char szTempDir[] = CTL_SOCKET_NAME ".XXXXXX";
  std::string tempSocket;
  struct sockaddr_un addr;
  int fd;

  if (fdListen >= 0) return TRUE;
  // This process holds the claim, so the name is its own: a socket there is a dead
  // instance's, and any other file (a link, a file someone put there) is replaced just the
  // same, never followed. Only a folder of that name stays, and the instance runs without.
  if (lstat(CTL_SOCKET_NAME, &st) == 0 && S_ISDIR(st.st_mode)) {
    fprintf(stderr, "Kelvrin: %s ist ein Verzeichnis; die Steuerung über kelvrinctl ist nicht möglich.\n",
            CTL_SOCKET_NAME);
    return FALSE;
  }
  // Bound in a private folder, made owner-only there and renamed into place: never reachable
  // with other permissions, and a stale socket is replaced in one step. The names are
  // relative to the folder, so its path may be of any length.
  if (!mkdtemp(szTempDir)) {
    fprintf(stderr, "Kelvrin: Steuer-Socket kann nicht angelegt werden: %s\n", strerror(errno));
    return FALSE;
  }
  tempSocket = std::string(szTempDir) + "/s";
  fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  snprintf(addr.sun_path, sizeof addr.sun_path, "%s", tempSocket.c_str());
  if (fd < 0 || bind(fd, (struct sockaddr*)&addr, sizeof addr) != 0 || chmod(tempSocket.c_str(), 0600) != 0 ||
      listen(fd, 16) != 0 || rename(tempSocket.c_str(), CTL_SOCKET_NAME) != 0 || stat(CTL_SOCKET_NAME, &st) != 0) {
    fprintf(stderr, "Kelvrin: Steuer-Socket kann nicht angelegt werden: %s\n", strerror(errno));
    if (fd >= 0) close(fd);
    unlink(tempSocket.c_str());
    rmdir(szTempDir);
    return FALSE;
  }
  rmdir(szTempDir);
  if (pipe2(afdStop, O_CLOEXEC) != 0) {
    fprintf(stderr, "Kelvrin: Steuer-Socket kann nicht angelegt werden: %s\n", strerror(errno));
    close(fd);
    unlink(CTL_SOCKET_NAME);
    return FALSE;
  }
  devSocket = st.st_dev;
  inoSocket = st.st_ino;
  hwndControl = hwndTarget;
  pFrontEnd = pfe;
  fStopping = false;
  fListenerDone = false;
  fdListen = fd;
  std::thread(ListenerThread, fd, afdStop[0]).detach();
  return TRUE;
}

void StopControlServer(void) {
  struct stat st;
  if (fdListen < 0) return;
  fStopping = true;
  // Wakes the listener from its poll; it closes the descriptors itself.
  (void)!write(afdStop[1], "", 1);
  close(afdStop[1]);
  fdListen = -1;
  // Until the listener has answered every open connection: the process must not end under
  // it. A request it is handing over meanwhile is served here (the messages sent to this
  // thread), so that it gets its real answer.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(CTL_STOP_REPLY_MS + 500);
  while (!fListenerDone && std::chrono::steady_clock::now() < deadline) {
    QMSG qmsg;
    WinPeekMsg(0, &qmsg, NULLHANDLE, 0, 0, PM_NOREMOVE);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (stat(CTL_SOCKET_NAME, &st) == 0 && st.st_dev == devSocket && st.st_ino == inoSocket) unlink(CTL_SOCKET_NAME);
}
