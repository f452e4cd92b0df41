#pragma once

namespace qx::core {

// Windows sockets work only after WSAStartup; the first call makes it, once per process, and
// every later one reports how that went. Only the Windows build defines it.
bool winsock_ready();

}  // namespace qx::core
