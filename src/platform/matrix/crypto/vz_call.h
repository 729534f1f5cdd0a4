// Internal to the crypto layer's .cpp files: the glue between the C++ classes and the C ABI
// of the vodozemac binding crate. Never included from a public header.
#pragma once

#include <string>
#include <string_view>

#include "platform/matrix/crypto/secret.h"
#include "platform/runtime/result.h"
#include "vodozemac_ffi.h"

namespace mvx::matrix::crypto::detail {

// A buffer written by the crate; wiped and released when this goes out of scope.
class VzOut {
 public:
  VzOut() = default;
  VzOut(const VzOut&) = delete;
  VzOut& operator=(const VzOut&) = delete;
  ~VzOut() { vz_buf_free(m_buf); }

  VzBuf* out() { return &m_buf; }
  std::string_view view() const { return {reinterpret_cast<const char*>(m_buf.ptr), m_buf.len}; }
  std::string str() const { return std::string(view()); }
  SecretString secret_str() const { return SecretString(view()); }
  SecretBytes secret() const { return SecretBytes(m_buf.ptr, m_buf.ptr + m_buf.len); }

 private:
  VzBuf m_buf{nullptr, 0};
};

inline Error vz_error(const VzOut& err) {
  std::string msg = err.str();
  if (msg.empty()) msg = "the crypto library reported an unknown failure";
  return make_error(std::move(msg));
}

inline const uint8_t* u8(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }

}  // namespace mvx::matrix::crypto::detail
