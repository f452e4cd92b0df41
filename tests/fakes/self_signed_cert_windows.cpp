#include <stdexcept>

#include "fakes/self_signed_cert.h"

namespace qx::testing {

// Certificates are made with OpenSSL, which the Windows build does not have.
SelfSignedCert make_self_signed_cert(std::string_view) {
  throw std::runtime_error("self-signed certificates are made only in the Linux build");
}

}  // namespace qx::testing
