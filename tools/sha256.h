// SHA-256 of a byte string (FIPS 180-4).
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace ostrel_gen {

// The 32-byte digest of `bytes`.
std::array<std::uint8_t, 32> sha256(std::string_view bytes);

} // namespace ostrel_gen
