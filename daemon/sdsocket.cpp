// Datagrams to the service manager's sockets through one socket of our own, opened at the
// first datagram and shared by every thread.
#include "daemon/sdsocket.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <cstddef>
#include <cstring>
#include <mutex>

static int DatagramSocket(void) {
  static std::once_flag once;
  static int fd = -1;
  std::call_once(once, [] { fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0); });
  return fd;
}

bool SendDatagram(const char* pszPath, const void* pData, size_t cbData) {
  struct sockaddr_un sa;
  size_t n = pszPath ? strlen(pszPath) : 0;
  if (n < 2 || n >= sizeof sa.sun_path || (pszPath[0] != '/' && pszPath[0] != '@')) return false;
  int fd = DatagramSocket();
  if (fd < 0) return false;
  memset(&sa, 0, sizeof sa);
  sa.sun_family = AF_UNIX;
  memcpy(sa.sun_path, pszPath, n);
  if (pszPath[0] == '@') sa.sun_path[0] = 0;
  socklen_t len = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + n);
  return sendto(fd, pData, cbData, MSG_NOSIGNAL, reinterpret_cast<struct sockaddr*>(&sa), len) ==
         static_cast<ssize_t>(cbData);
}
