// The operating system's cryptographic random source, and hexadecimal text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/error.h"

namespace qv {

Result<std::string> randomBytes(size_t n);
std::string hexLower(std::string_view bytes);

}  // namespace qv
