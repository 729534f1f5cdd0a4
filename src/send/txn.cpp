/*
 * Makes transaction ids in two ways: from kernel randomness, or from the clock plus a shared
 * atomic counter.
 */
#include "send/txn.h"

#include <sys/random.h>

#include <array>

#include <fmt/format.h>

#include "app/file_util.h"

namespace mvx::send {

std::string random_txn() {
  std::array<unsigned char, 16> b{};
  size_t got = 0;
  while (got < b.size()) {
    // getrandom may deliver fewer bytes than asked, so each round continues at offset got.
    ssize_t n = getrandom(b.data() + got, b.size() - got, 0);
    if (n > 0) got += static_cast<size_t>(n);
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (unsigned char c : b) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

std::string or_new_txn(const std::optional<std::string>& txn) {
  if (txn && !txn->empty()) return *txn;
  return random_txn();
}

std::string next_txn() {
  // Relaxed order is enough: the atomic add alone makes the numbers distinct, and no other data
  // depends on it.
  const uint64_t n = TXN_COUNTER.fetch_add(1, std::memory_order_relaxed);
  return fmt::format("mvx{}-{}", app::unix_millis_now(), n);
}

}  // namespace mvx::send
