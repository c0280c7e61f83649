// SHA-256 and HMAC-SHA-256 (internal): the keyed digest that makes a credential unforgeable without the
// machine's key.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace trellis::security::detail {

std::array<uint8_t, 32> sha256(std::string_view data);
std::array<uint8_t, 32> hmacSha256(std::string_view key, std::string_view message);
std::string hex(const uint8_t* bytes, size_t n);
// Compares without stopping at the first difference.
bool equalConstantTime(std::string_view a, std::string_view b);

}  // namespace trellis::security::detail
