#include <winsock2.h>

#include "core/winsock_ready.h"

namespace qx::core {

bool winsock_ready() {
  // Never paired with WSACleanup: sockets may live until the process ends.
  static const bool ready = [] {
    WSADATA data{};
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return ready;
}

}  // namespace qx::core
