// The relay cipher through libgcrypt (the Windows build: Windows' own BCrypt offers no
// ChaCha20-Poly1305 on the systems the program supports).
#include <gcrypt.h>
#include <windows.h>

#include <mutex>
#include <new>

#include "net/relay_aead.h"

namespace qx::net::detail {
namespace {

void init_library() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Checking the version is what initialises the library; no secure memory pool is needed
    // because keys live in the cipher handles, which libgcrypt wipes when they are closed.
    gcry_check_version(nullptr);
    gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
  });
}

}  // namespace

struct AeadState {
  gcry_cipher_hd_t handle = nullptr;
};

void AeadStateFree::operator()(AeadState* state) const {
  gcry_cipher_close(state->handle);
  delete state;
}

AeadHandle aead_new(const AeadKey& key, bool) {
  init_library();
  AeadHandle state(new AeadState);
  if (gcry_cipher_open(&state->handle, GCRY_CIPHER_CHACHA20, GCRY_CIPHER_MODE_POLY1305, 0) != 0 ||
      gcry_cipher_setkey(state->handle, key.data(), key.size()) != 0) {
    throw std::bad_alloc();
  }
  return state;
}

void aead_seal(AeadState& state, const AeadNonce& nonce, std::span<const std::uint8_t> plain,
               std::uint8_t* out) {
  if (gcry_cipher_setiv(state.handle, nonce.data(), nonce.size()) != 0 ||
      gcry_cipher_final(state.handle) != 0 ||
      gcry_cipher_encrypt(state.handle, out, plain.size(), plain.data(), plain.size()) != 0 ||
      gcry_cipher_gettag(state.handle, out + plain.size(), kAeadTagBytes) != 0) {
    throw std::bad_alloc();
  }
}

bool aead_open(AeadState& state, const AeadNonce& nonce, std::span<const std::uint8_t> cipher,
               std::span<const std::uint8_t, kAeadTagBytes> tag, std::uint8_t* out) {
  // checktag compares in constant time.
  return gcry_cipher_setiv(state.handle, nonce.data(), nonce.size()) == 0 &&
         gcry_cipher_final(state.handle) == 0 &&
         gcry_cipher_decrypt(state.handle, out, cipher.size(), cipher.data(), cipher.size()) == 0 &&
         gcry_cipher_checktag(state.handle, tag.data(), tag.size()) == 0;
}

void secure_wipe(std::span<std::uint8_t> bytes) {
  ::SecureZeroMemory(bytes.data(), bytes.size());
}

}  // namespace qx::net::detail
