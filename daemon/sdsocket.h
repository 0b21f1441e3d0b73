// Datagrams to the service manager's sockets (its notify socket, the journal's), written to
// the protocol systemd documents, so that kelvrind needs no library for them.
#pragma once

#include <cstddef>

// Sends one datagram to the AF_UNIX datagram socket at pszPath (a leading '@' names an
// abstract socket); FALSE when there is no such socket or it did not take the datagram.
bool SendDatagram(const char* pszPath, const void* pData, size_t cbData);
