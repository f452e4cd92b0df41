#pragma once

#include "core/white_space.h"

namespace qx::account {

using core::is_white_space;
using core::trim_white_space;

}  // namespace qx::account
