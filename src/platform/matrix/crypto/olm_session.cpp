/*
 * Wraps one Olm session, held as a handle of a C-style library, in a move-only class. A handle
 * enters through adopt(), which owns it from then on and caches the session id; unpickle() is the
 * way in shown here. Library calls return 0 on success, and any other value turns the filled error
 * into the Result. The handle carries the ratchet state that encrypting and decrypting change.
 */
#include "platform/matrix/crypto/olm_session.h"

#include <utility>

#include "platform/matrix/crypto/vz_call.h"

namespace mvx::matrix::crypto {

using detail::u8;
using detail::VzOut;

namespace {
VzSession* session_raw(auto* h) { return reinterpret_cast<VzSession*>(h); }
}  // namespace

Result<OlmSession> OlmSession::adopt(Handle* h) {
  // s owns the handle from here, so a failure to read the id frees it on return.
  OlmSession s(h);
  VzOut id, err;
  if (vz_session_id(session_raw(h), id.out(), err.out()) != 0) return detail::vz_error(err);
  s.m_session_id = id.str();
  return s;
}

Result<OlmSession> OlmSession::unpickle(std::string_view pickle, const PickleKey& key) {
  VzSession* s = nullptr;
  VzOut err;
  if (vz_session_unpickle(u8(pickle), pickle.size(), key.data(), &s, err.out()) != 0) return detail::vz_error(err);
  return adopt(reinterpret_cast<Handle*>(s));
}

OlmSession::OlmSession(OlmSession&& o) noexcept
    : m_h(std::exchange(o.m_h, nullptr)), m_session_id(std::move(o.m_session_id)) {}

OlmSession& OlmSession::operator=(OlmSession&& o) noexcept {
  if (this != &o) {
    // Release the current session before taking over the other one; after the exchange only this
    // object will free it.
    vz_session_free(session_raw(m_h));
    m_h = std::exchange(o.m_h, nullptr);
    m_session_id = std::move(o.m_session_id);
  }
  return *this;
}

OlmSession::~OlmSession() { vz_session_free(session_raw(m_h)); }

// Advances the ratchet, so a pickle taken before this call no longer matches the session.
Result<OlmMessage> OlmSession::encrypt(std::span<const uint8_t> plaintext) {
  if (m_h == nullptr) return make_error("the Olm session was moved from");
  uint32_t type = 0;
  VzOut body, err;
  if (vz_session_encrypt(session_raw(m_h), plaintext.data(), plaintext.size(), &type, body.out(), err.out()) != 0)
    return detail::vz_error(err);
  // The cast relies on the library numbering its message types as the enum does: 0 for a pre-key
  // message, 1 for a normal one.
  return OlmMessage{static_cast<OlmMessageType>(type), body.str()};
}

Result<SecretBytes> OlmSession::decrypt(const OlmMessage& message) {
  if (m_h == nullptr) return make_error("the Olm session was moved from");
  VzOut pt, err;
  if (vz_session_decrypt(session_raw(m_h), static_cast<uint32_t>(message.type), u8(message.body), message.body.size(),
                         pt.out(), err.out()) != 0)
    return detail::vz_error(err);
  return pt.secret();
}

Result<bool> OlmSession::matches_inbound(std::string_view pre_key_body, std::string_view their_identity_key) const {
  if (m_h == nullptr) return make_error("the Olm session was moved from");
  int32_t matches = 0;
  VzOut err;
  // The library wants the identity key first, the reverse of this method's parameters. Both are
  // pointer and length pairs, so a swap would still compile. Without an identity key, the length
  // passed is 0.
  if (vz_session_matches_pre_key(session_raw(m_h), u8(their_identity_key), their_identity_key.size(), u8(pre_key_body),
                                 pre_key_body.size(), &matches, err.out()) != 0)
    return detail::vz_error(err);
  return matches != 0;
}

Result<std::string> OlmSession::pickle(const PickleKey& key) const {
  if (m_h == nullptr) return make_error("the Olm session was moved from");
  VzOut out, err;
  if (vz_session_pickle(session_raw(m_h), key.data(), out.out(), err.out()) != 0) return detail::vz_error(err);
  return out.str();
}

}  // namespace mvx::matrix::crypto
