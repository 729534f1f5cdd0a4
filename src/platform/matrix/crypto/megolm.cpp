/*
 * Wraps the two ends of a Megolm group session, each a handle owned by a C-style library, in
 * move-only classes. Factories obtain a raw handle and pass it to adopt(), which takes ownership
 * and caches the session id. Each library call reports success as 0 and fills either its output or
 * an error that becomes the Result. Operations returning a Result first refuse an object that was
 * moved from, whose handle is null.
 */
#include "platform/matrix/crypto/megolm.h"

#include <utility>

#include "platform/matrix/crypto/vz_call.h"

namespace mvx::matrix::crypto {

using detail::u8;
using detail::VzOut;

namespace {
// Handle is a private nested type that cannot be named here, so auto* deduces it. It is only a
// label for the pointer: the object behind it is always the library's own type.
VzGroupSession* out_raw(auto* h) { return reinterpret_cast<VzGroupSession*>(h); }
VzInboundGroupSession* in_raw(auto* h) { return reinterpret_cast<VzInboundGroupSession*>(h); }
}  // namespace

// ---------------------------------------------------------------------------------------------
// Outbound

Result<MegolmOutbound> MegolmOutbound::adopt(Handle* h) {
  // Take ownership before the first call that can fail: if the id cannot be read, the destructor
  // of s frees the handle.
  MegolmOutbound s(h);
  VzOut id, err;
  if (vz_group_session_id(out_raw(h), id.out(), err.out()) != 0) return detail::vz_error(err);
  s.m_session_id = id.str();
  return s;
}

Result<MegolmOutbound> MegolmOutbound::create() {
  VzGroupSession* g = nullptr;
  VzOut err;
  if (vz_group_new(&g, err.out()) != 0) return detail::vz_error(err);
  return adopt(reinterpret_cast<Handle*>(g));
}

Result<MegolmOutbound> MegolmOutbound::unpickle(std::string_view pickle, const PickleKey& key) {
  VzGroupSession* g = nullptr;
  VzOut err;
  // The pickle key goes across without a length, so its size must be the one the library expects.
  // It must also be the key given to pickle().
  if (vz_group_unpickle(u8(pickle), pickle.size(), key.data(), &g, err.out()) != 0) return detail::vz_error(err);
  return adopt(reinterpret_cast<Handle*>(g));
}

MegolmOutbound::MegolmOutbound(MegolmOutbound&& o) noexcept
    : m_h(std::exchange(o.m_h, nullptr)), m_session_id(std::move(o.m_session_id)) {}

MegolmOutbound& MegolmOutbound::operator=(MegolmOutbound&& o) noexcept {
  if (this != &o) {
    // Free the old session before its pointer is overwritten, or it would leak. The
    // self-assignment test keeps this from freeing the very handle that is about to be taken.
    vz_group_free(out_raw(m_h));
    m_h = std::exchange(o.m_h, nullptr);
    m_session_id = std::move(o.m_session_id);
  }
  return *this;
}

// A moved-from session gets here with a null handle, so the free function is called with null in
// normal use.
MegolmOutbound::~MegolmOutbound() { vz_group_free(out_raw(m_h)); }

uint32_t MegolmOutbound::message_index() const { return vz_group_message_index(out_raw(m_h)); }

// Megolm's ratchet only runs forward, so a key opens messages from its own index on. Taken after
// messages 0, 1 and 2, it starts at 3 and cannot open those three; to share a message, take the
// key before encrypting it.
Result<SecretString> MegolmOutbound::session_key() const {
  if (m_h == nullptr) return make_error("the group session was moved from");
  VzOut key, err;
  if (vz_group_session_key(out_raw(m_h), key.out(), err.out()) != 0) return detail::vz_error(err);
  return key.secret_str();
}

// Not const: each message uses up one index and advances the ratchet in the handle. A pickle made
// earlier still holds the old position.
Result<std::string> MegolmOutbound::encrypt(std::span<const uint8_t> plaintext) {
  if (m_h == nullptr) return make_error("the group session was moved from");
  VzOut ct, err;
  if (vz_group_encrypt(out_raw(m_h), plaintext.data(), plaintext.size(), ct.out(), err.out()) != 0)
    return detail::vz_error(err);
  return ct.str();
}

Result<std::string> MegolmOutbound::pickle(const PickleKey& key) const {
  if (m_h == nullptr) return make_error("the group session was moved from");
  VzOut out, err;
  if (vz_group_pickle(out_raw(m_h), key.data(), out.out(), err.out()) != 0) return detail::vz_error(err);
  return out.str();
}

// ---------------------------------------------------------------------------------------------
// Inbound

Result<MegolmInbound> MegolmInbound::adopt(Handle* h) {
  // As on the outbound side, s owns the handle before the id is read.
  MegolmInbound s(h);
  VzOut id, err;
  if (vz_inbound_session_id(in_raw(h), id.out(), err.out()) != 0) return detail::vz_error(err);
  s.m_session_id = id.str();
  return s;
}

Result<MegolmInbound> MegolmInbound::from_session_key(std::string_view session_key) {
  VzInboundGroupSession* s = nullptr;
  VzOut err;
  if (vz_inbound_from_session_key(u8(session_key), session_key.size(), &s, err.out()) != 0)
    return detail::vz_error(err);
  return adopt(reinterpret_cast<Handle*>(s));
}

// Kept apart from from_session_key() because the formats differ: an exported key carries no
// signature by the sender's session.
Result<MegolmInbound> MegolmInbound::from_exported_key(std::string_view exported_key) {
  VzInboundGroupSession* s = nullptr;
  VzOut err;
  if (vz_inbound_from_exported_key(u8(exported_key), exported_key.size(), &s, err.out()) != 0)
    return detail::vz_error(err);
  return adopt(reinterpret_cast<Handle*>(s));
}

Result<MegolmInbound> MegolmInbound::unpickle(std::string_view pickle, const PickleKey& key) {
  VzInboundGroupSession* s = nullptr;
  VzOut err;
  if (vz_inbound_unpickle(u8(pickle), pickle.size(), key.data(), &s, err.out()) != 0) return detail::vz_error(err);
  return adopt(reinterpret_cast<Handle*>(s));
}

MegolmInbound::MegolmInbound(MegolmInbound&& o) noexcept
    : m_h(std::exchange(o.m_h, nullptr)), m_session_id(std::move(o.m_session_id)) {}

MegolmInbound& MegolmInbound::operator=(MegolmInbound&& o) noexcept {
  if (this != &o) {
    vz_inbound_free(in_raw(m_h));
    m_h = std::exchange(o.m_h, nullptr);
    m_session_id = std::move(o.m_session_id);
  }
  return *this;
}

MegolmInbound::~MegolmInbound() { vz_inbound_free(in_raw(m_h)); }

uint32_t MegolmInbound::first_known_index() const { return vz_inbound_first_known_index(in_raw(m_h)); }

// Returns the index beside the plaintext, since the caller needs both to notice a repeated
// message.
Result<MegolmDecrypted> MegolmInbound::decrypt(std::string_view ciphertext) {
  if (m_h == nullptr) return make_error("the group session was moved from");
  VzOut pt, err;
  uint32_t index = 0;
  if (vz_inbound_decrypt(in_raw(m_h), u8(ciphertext), ciphertext.size(), pt.out(), &index, err.out()) != 0)
    return detail::vz_error(err);
  return MegolmDecrypted{pt.secret(), index};
}

// A higher index shares less: exporting at 5 gives the receiver nothing for messages 0 to 4.
Result<SecretString> MegolmInbound::export_at(uint32_t index) {
  if (m_h == nullptr) return make_error("the group session was moved from");
  VzOut key, err;
  if (vz_inbound_export_at(in_raw(m_h), index, key.out(), err.out()) != 0) return detail::vz_error(err);
  return key.secret_str();
}

// The text is a snapshot for unpickle() with the same key; the session itself stays usable.
Result<std::string> MegolmInbound::pickle(const PickleKey& key) const {
  if (m_h == nullptr) return make_error("the group session was moved from");
  VzOut out, err;
  if (vz_inbound_pickle(in_raw(m_h), key.data(), out.out(), err.out()) != 0) return detail::vz_error(err);
  return out.str();
}

}  // namespace mvx::matrix::crypto
