// Helpers shared by the database layer's tests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/db/database.h"

namespace mvx::db::testing {

// Builds repeatable keys and reads raw files for the tests: make_key() sets byte i to seed + 7i
// modulo 256, so seed 3 gives 3, 10, 17, and different seeds differ in every byte.
inline Key make_key(std::uint8_t seed) {
  Key k{};
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(seed + i * 7);
  return k;
}

inline OpenOptions keyed(const Key& key) {
  OpenOptions o;
  o.key = key;
  return o;
}

// A file that can't be opened gives an empty string, not an error.
inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The length is explicit because the 16-byte header ends in a NUL, which a length taken from the C
// string would drop.
inline constexpr std::string_view kPlainMagic{"SQLite format 3\0", 16};

}  // namespace mvx::db::testing
