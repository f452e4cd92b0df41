// The relay cipher through OpenSSL's EVP interface (the Linux build).
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <new>

#include "net/relay_aead.h"

namespace qx::net::detail {

struct AeadState {
  EVP_CIPHER_CTX* ctx = nullptr;
};

void AeadStateFree::operator()(AeadState* state) const {
  EVP_CIPHER_CTX_free(state->ctx);  // cleanses the key schedule it holds
  delete state;
}

AeadHandle aead_new(const AeadKey& key, bool sealing) {
  AeadHandle state(new AeadState{EVP_CIPHER_CTX_new()});
  if (!state->ctx) throw std::bad_alloc();
  // The key is set once here; every record then only sets its nonce.
  const int ok =
      sealing
          ? EVP_EncryptInit_ex(state->ctx, EVP_chacha20_poly1305(), nullptr, key.data(), nullptr)
          : EVP_DecryptInit_ex(state->ctx, EVP_chacha20_poly1305(), nullptr, key.data(), nullptr);
  if (ok != 1) throw std::bad_alloc();
  return state;
}

void aead_seal(AeadState& state, const AeadNonce& nonce, std::span<const std::uint8_t> plain,
               std::uint8_t* out) {
  int produced = 0, tail = 0;
  if (EVP_EncryptInit_ex(state.ctx, nullptr, nullptr, nullptr, nonce.data()) != 1 ||
      EVP_EncryptUpdate(state.ctx, out, &produced, plain.data(), static_cast<int>(plain.size())) !=
          1 ||
      EVP_EncryptFinal_ex(state.ctx, out + produced, &tail) != 1 ||
      EVP_CIPHER_CTX_ctrl(state.ctx, EVP_CTRL_AEAD_GET_TAG, kAeadTagBytes, out + plain.size()) !=
          1) {
    // Encryption with a valid key and nonce cannot fail short of memory trouble inside OpenSSL.
    throw std::bad_alloc();
  }
}

bool aead_open(AeadState& state, const AeadNonce& nonce, std::span<const std::uint8_t> cipher,
               std::span<const std::uint8_t, kAeadTagBytes> tag, std::uint8_t* out) {
  // The tag is only read by OpenSSL, but its control call takes a mutable pointer.
  std::array<std::uint8_t, kAeadTagBytes> tag_copy{};
  std::copy(tag.begin(), tag.end(), tag_copy.begin());
  int produced = 0, tail = 0;
  return EVP_DecryptInit_ex(state.ctx, nullptr, nullptr, nullptr, nonce.data()) == 1 &&
         EVP_CIPHER_CTX_ctrl(state.ctx, EVP_CTRL_AEAD_SET_TAG, kAeadTagBytes, tag_copy.data()) ==
             1 &&
         EVP_DecryptUpdate(state.ctx, out, &produced, cipher.data(),
                           static_cast<int>(cipher.size())) == 1 &&
         // Compares the tag in constant time.
         EVP_DecryptFinal_ex(state.ctx, out + produced, &tail) == 1;
}

void secure_wipe(std::span<std::uint8_t> bytes) {
  OPENSSL_cleanse(bytes.data(), bytes.size());
}

}  // namespace qx::net::detail
