// Wiped buffers for key material and decrypted plaintext.
//
// SecretBytes and SecretString keep their bytes in heap storage that is overwritten before
// it is released (also when the buffer grows and moves), so secrets do not linger in freed
// memory. SecretString deliberately has no small-string buffer: a std::string keeps short
// texts inside the object, where no allocator sees them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace mvx::matrix::crypto {

// Overwrites `n` bytes at `p` in a way the optimiser cannot drop.
void wipe(void* p, std::size_t n) noexcept;

template <class T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() noexcept = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}  // NOLINT(implicit)
  T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept {
    wipe(p, n * sizeof(T));
    std::allocator<T>{}.deallocate(p, n);
  }
  template <class U>
  bool operator==(const WipingAllocator<U>&) const noexcept { return true; }
};

using Bytes = std::vector<uint8_t>;
using SecretBytes = std::vector<uint8_t, WipingAllocator<uint8_t>>;

class SecretString {
 public:
  SecretString() = default;
  explicit SecretString(std::string_view s) : m_chars(s.begin(), s.end()) {}
  SecretString(const char* p, std::size_t n) : m_chars(p, p + n) {}

  std::string_view view() const { return {m_chars.data(), m_chars.size()}; }
  const char* data() const { return m_chars.data(); }
  std::size_t size() const { return m_chars.size(); }
  bool empty() const { return m_chars.empty(); }
  void append(std::string_view s) { m_chars.insert(m_chars.end(), s.begin(), s.end()); }
  void push_back(char c) { m_chars.push_back(c); }
  void clear() noexcept {
    wipe(m_chars.data(), m_chars.size());
    m_chars.clear();
  }
  bool operator==(const SecretString& o) const { return view() == o.view(); }
  bool operator==(std::string_view o) const { return view() == o; }

 private:
  std::vector<char, WipingAllocator<char>> m_chars;
};

inline SecretBytes to_secret(std::span<const uint8_t> b) { return SecretBytes(b.begin(), b.end()); }
inline std::span<const uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
inline std::string_view as_text(std::span<const uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// The 32-byte key that encrypts pickles of Olm and Megolm objects (kept by the caller, e.g.
// derived from the store key).
using PickleKey = std::array<uint8_t, 32>;

}  // namespace mvx::matrix::crypto
