#include "core/sha256_backend.h"

namespace qx::core::sha256_detail {

CompressFn hardware_compress() {
  return nullptr;
}

}  // namespace qx::core::sha256_detail
