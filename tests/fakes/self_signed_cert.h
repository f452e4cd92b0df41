#pragma once

#include <string>
#include <string_view>

namespace qx::testing {

// A certificate and its private key in PEM, made fresh at run time so no key is ever committed.
struct SelfSignedCert {
  std::string cert_pem;
  std::string key_pem;
};

// A self-signed P-256 certificate whose subject alternative names are the given ones, in
// OpenSSL's notation ("DNS:localhost,IP:127.0.0.1"). Throws std::runtime_error on failure.
SelfSignedCert make_self_signed_cert(std::string_view alt_names);

}  // namespace qx::testing
