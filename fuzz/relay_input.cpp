// Feeds arbitrary bytes to everything that reads what the relay or the peer sends through it:
// the control-message reader, the handshake frame check and the record opener. Besides not
// crashing, a record that opens must be the one this side would have sealed, and a refused
// record must leave no plaintext behind.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "net/relay_crypto.h"
#include "net/relay_messages.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  (void)qx::net::relay_event_from_text(std::string_view(reinterpret_cast<const char*>(data), size));
  (void)qx::net::parse_handshake_frame(input);

  qx::net::RelayKey key{};
  const qx::net::NoncePrefix prefix{'Q', 'X', 'R', '1'};
  qx::net::RelayOpener opener(key, prefix);
  qx::net::Bytes plain{1, 2, 3};
  if (opener.open_into(input, plain)) {
    qx::net::RelaySealer sealer(key, prefix);
    const qx::net::Bytes again = sealer.seal(plain);
    if (again.size() != size || !std::equal(again.begin(), again.end(), data)) __builtin_trap();
  } else if (!plain.empty()) {
    __builtin_trap();
  }
  return 0;
}
