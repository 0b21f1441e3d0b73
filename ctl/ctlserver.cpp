// The control socket server: socket creation (mode 0600, stale socket replaced), the listener
// thread with its peer check and limits, and the hand-over to the main thread.
#include "ctl/ctlserver.h"

#include <errno.h>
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

#include "platform/os2.h"

typedef struct _CTLEXCHANGE {
  const CtlMessage* pRequest;
  CtlMessage* pReply;
  BOOL fServed;
} CTLEXCHANGE;

static int fdListen = -1;
static HWND hwndControl;
static const CTLFRONTEND* pFrontEnd;
static std::atomic<bool> fStopping{false};
static dev_t devSocket;
static ino_t inoSocket;

// A client that connects and sends nothing (or reads nothing) holds the listener at most
// this long.
#define CTL_IO_TIMEOUT_MS 2000

static void SetTimeouts(int fd) {
  struct timeval tv = {CTL_IO_TIMEOUT_MS / 1000, (CTL_IO_TIMEOUT_MS % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

static void SendAll(int fd, const std::string& text) {
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = send(fd, text.data() + off, text.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    off += (size_t)n;
  }
}

static void SendRefusal(int fd, const char* pszResult, const char* pszText) {
  CtlMessage reply = {{"result", pszResult}, {"message", pszText}};
  SendAll(fd, EncodeCtlMessage(reply));
}

// Only the instance's own user and root may steer it.
static BOOL PeerAllowed(int fd) {
  struct ucred cred;
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return FALSE;
  return cred.uid == 0 || cred.uid == geteuid();
}

static void ServeConnection(int fd) {
  std::string text;
  char buf[4096];

  SetTimeouts(fd);
  if (!PeerAllowed(fd)) {
    SendRefusal(fd, "refused", "Zugriff verweigert: nur der Benutzer dieses Kelvrin oder root darf ihn steuern.");
    return;
  }
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      SendRefusal(fd, "usage", "Die Anfrage kam nicht vollständig an.");
      return;
    }
    if (n == 0) break;
    text.append(buf, (size_t)n);
    if (text.size() > CTL_MAX_REQUEST) {
      SendRefusal(fd, "usage", "Die Anfrage ist zu groß.");
      return;
    }
  }
  CtlMessage request, reply;
  if (!DecodeCtlMessage(text, &request) || request.empty() || request[0].first != "command") {
    SendRefusal(fd, "usage", "Die Anfrage ist nicht lesbar.");
    return;
  }
  if (!IsControlCommand(request[0].second.c_str())) {
    SendRefusal(fd, "usage", "Unbekannter Befehl.");
    return;
  }
  CTLEXCHANGE x = {&request, &reply, FALSE};
  WinSendMsg(hwndControl, UM_CONTROL, MPFROMP(&x), MPVOID);
  if (!x.fServed) {
    SendRefusal(fd, "notrunning", "Kelvrin wird gerade beendet.");
    return;
  }
  SendAll(fd, EncodeCtlMessage(reply));
}

static void ListenerThread(int fd) {
  WinInitialize(0);
  for (;;) {
    int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fStopping) {
      if (c >= 0) close(c);
      break;
    }
    if (c < 0) {
      // Out of descriptors or a client that gave up: try again shortly.
      if (errno != EINTR && errno != ECONNABORTED) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    ServeConnection(c);
    close(c);
  }
  close(fd);
}

MRESULT ServeControlMessage(MPARAM mp1, MPARAM) {
  CTLEXCHANGE* px = (CTLEXCHANGE*)PVOIDFROMMP(mp1);
  BOOL fChanged;
  if (!px) return 0;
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
  devSocket = st.st_dev;
  inoSocket = st.st_ino;
  hwndControl = hwndTarget;
  pFrontEnd = pfe;
  fStopping = false;
  fdListen = fd;
  std::thread(ListenerThread, fd).detach();
  return TRUE;
}

void StopControlServer(void) {
  struct stat st;
  if (fdListen < 0) return;
  fStopping = true;
  // Wakes the listener from accept; it closes the descriptor itself.
  shutdown(fdListen, SHUT_RDWR);
  fdListen = -1;
  if (stat(CTL_SOCKET_NAME, &st) == 0 && st.st_dev == devSocket && st.st_ino == inoSocket) unlink(CTL_SOCKET_NAME);
}
