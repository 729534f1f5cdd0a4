// An entry-level mutator for fuzz targets that read ZIP archives: besides libFuzzer's own byte
// mutations it writes whole ZIP records (local and central headers, the end record, the ZIP64
// end record and its locator) and the boundary values their counts and offsets are read from
// (0xFFFF, 0xFFFFFFFF, offsets near 2^64), over or into the input, and puts a ZIP64 trailer at
// its end. Byte mutations alone rarely line up a signature with the fields that a directory
// walk trusts.
//
//   size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t max, unsigned seed) {
//     return mvx::testutil::zip::mutate(data, size, max, seed);
//   }
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t max_size);

namespace mvx::testutil::zip {

inline void put16(std::string& s, uint16_t v) {
  s += static_cast<char>(v & 0xff);
  s += static_cast<char>(v >> 8);
}
inline void put32(std::string& s, uint32_t v) {
  put16(s, static_cast<uint16_t>(v & 0xffff));
  put16(s, static_cast<uint16_t>(v >> 16));
}
inline void put64(std::string& s, uint64_t v) {
  put32(s, static_cast<uint32_t>(v & 0xffffffff));
  put32(s, static_cast<uint32_t>(v >> 32));
}

// The end record: `count` entries in a directory of `size` bytes at `offset`.
inline std::string end_record(uint16_t count, uint32_t size, uint32_t offset) {
  std::string s;
  put32(s, 0x06054b50);
  put16(s, 0);
  put16(s, 0);
  put16(s, count);
  put16(s, count);
  put32(s, size);
  put32(s, offset);
  put16(s, 0);
  return s;
}
// The ZIP64 locator, pointing at a ZIP64 end record at `offset`.
inline std::string zip64_locator(uint64_t offset) {
  std::string s;
  put32(s, 0x07064b50);
  put32(s, 0);
  put64(s, offset);
  put32(s, 1);
  return s;
}
inline std::string zip64_end_record(uint64_t count, uint64_t offset) {
  std::string s;
  put32(s, 0x06064b50);
  put64(s, 44);
  put16(s, 45);
  put16(s, 45);
  put32(s, 0);
  put32(s, 0);
  put64(s, count);
  put64(s, count);
  put64(s, 46);
  put64(s, offset);
  return s;
}
// A central directory header for `name`.
inline std::string central_header(const std::string& name) {
  std::string s;
  put32(s, 0x02014b50);
  for (int i = 0; i < 12; ++i) put16(s, 0);
  put16(s, static_cast<uint16_t>(name.size()));
  for (int i = 0; i < 8; ++i) put16(s, 0);
  s.resize(46, '\0');
  return s + name;
}

inline size_t mutate(uint8_t* data, size_t size, size_t max_size, unsigned seed) {
  std::mt19937_64 rng(seed);
  auto pick = [&](uint64_t n) { return n == 0 ? 0 : rng() % n; };
  const uint64_t far[] = {0xffffffffffffffffull, 0xffffffffffffffc0ull, 0x8000000000000000ull, 0xffffffffull,
                          static_cast<uint64_t>(size)};
  std::vector<std::string> tokens = {
      end_record(0xffff, 0xffffffff, 0xffffffff),
      end_record(static_cast<uint16_t>(pick(4)), static_cast<uint32_t>(pick(size + 1)), static_cast<uint32_t>(pick(size + 1))),
      zip64_locator(far[pick(std::size(far))]),
      zip64_end_record(far[pick(std::size(far))], far[pick(std::size(far))]),
      central_header(std::string("a\0b", 3)),
      central_header("imsmanifest.xml"),
      std::string("PK\x03\x04", 4),
      std::string("PK\x01\x02", 4),
      std::string("PK\x05\x06", 4),
      std::string("\xff\xff\xff\xff", 4),
      std::string(8, '\xff'),
  };
  std::string s(reinterpret_cast<const char*>(data), size);
  switch (pick(5)) {
    case 0:
    case 1:
      return LLVMFuzzerMutate(data, size, max_size);
    case 2: {  // a record written over the input
      const std::string& t = tokens[pick(tokens.size())];
      const size_t at = pick(s.size() + 1);
      s.replace(at, std::min(t.size(), s.size() - at), t);
      break;
    }
    case 3: {  // a record put into it
      const std::string& t = tokens[pick(tokens.size())];
      s.insert(pick(s.size() + 1), t);
      break;
    }
    default:  // a ZIP64 trailer at the end: the locator right before an end record that defers to it
      s += zip64_locator(far[pick(std::size(far))]);
      s += end_record(0xffff, 0xffffffff, 0xffffffff);
      break;
  }
  if (s.size() > max_size) s.resize(max_size);
  std::memcpy(data, s.data(), s.size());
  return s.size();
}

}  // namespace mvx::testutil::zip
