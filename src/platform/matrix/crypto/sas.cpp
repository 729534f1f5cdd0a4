/*
 * Wraps the vz_ library's SAS handles in two move-only owners and prepares the values both sides
 * compare. Sas::create() makes the key pair, set_their_key() turns it and the peer's key into an
 * EstablishedSas, and that object derives bytes and MACs. A nonzero library return becomes an
 * error built from the err buffer. The free functions at the end turn derived bytes into emoji
 * indices or decimals and build the info texts, which both devices must form identically to get
 * equal results.
 */
#include "platform/matrix/crypto/sas.h"

#include <utility>

#include <fmt/format.h>

#include "platform/matrix/crypto/vz_call.h"

namespace mvx::matrix::crypto {

using detail::u8;
using detail::VzOut;

namespace {
// Taking auto* lets these helpers accept the private Handle types without naming them.
VzSas* sas_raw(auto* h) { return reinterpret_cast<VzSas*>(h); }
VzEstablishedSas* est_raw(auto* h) { return reinterpret_cast<VzEstablishedSas*>(h); }
}  // namespace

EstablishedSas::EstablishedSas(EstablishedSas&& o) noexcept : m_h(std::exchange(o.m_h, nullptr)) {}
// The self-move check matters: without it the handle would be freed and the dangling pointer then
// stored back into m_h.
EstablishedSas& EstablishedSas::operator=(EstablishedSas&& o) noexcept {
  if (this != &o) {
    vz_established_sas_free(est_raw(m_h));
    m_h = std::exchange(o.m_h, nullptr);
  }
  return *this;
}
EstablishedSas::~EstablishedSas() { vz_established_sas_free(est_raw(m_h)); }

Result<Bytes> EstablishedSas::generate_bytes(std::string_view info, std::size_t count) const {
  if (m_h == nullptr) return make_error("the SAS was moved from");
  VzOut out, err;
  if (vz_established_sas_bytes(est_raw(m_h), u8(info), info.size(), count, out.out(), err.out()) != 0)
    return detail::vz_error(err);
  auto b = out.secret();
  return Bytes(b.begin(), b.end());
}

Result<std::string> EstablishedSas::calculate_mac(std::string_view input, std::string_view info) const {
  if (m_h == nullptr) return make_error("the SAS was moved from");
  VzOut out, err;
  if (vz_established_sas_calculate_mac(est_raw(m_h), u8(input), input.size(), u8(info), info.size(), out.out(),
                                       err.out()) != 0)
    return detail::vz_error(err);
  return out.str();
}

Status EstablishedSas::verify_mac(std::string_view input, std::string_view info, std::string_view mac) const {
  if (m_h == nullptr) return make_error("the SAS was moved from");
  VzOut err;
  if (vz_established_sas_verify_mac(est_raw(m_h), u8(input), input.size(), u8(info), info.size(), u8(mac),
                                    mac.size(), err.out()) != 0)
    return detail::vz_error(err);
  return ok_status();
}

Result<Sas> Sas::create() {
  VzSas* s = nullptr;
  VzOut err;
  if (vz_sas_new(&s, err.out()) != 0) return detail::vz_error(err);
  // Takes ownership before the next library call, so the handle is freed by ~Sas() if reading the
  // public key fails.
  Sas sas(reinterpret_cast<Handle*>(s));
  VzOut pub;
  if (vz_sas_public_key(s, pub.out(), err.out()) != 0) return detail::vz_error(err);
  sas.m_public_key = pub.str();
  return sas;
}

Sas::Sas(Sas&& o) noexcept : m_h(std::exchange(o.m_h, nullptr)), m_public_key(std::move(o.m_public_key)) {}
Sas& Sas::operator=(Sas&& o) noexcept {
  if (this != &o) {
    vz_sas_free(sas_raw(m_h));
    m_h = std::exchange(o.m_h, nullptr);
    m_public_key = std::move(o.m_public_key);
  }
  return *this;
}
Sas::~Sas() { vz_sas_free(sas_raw(m_h)); }

Result<EstablishedSas> Sas::set_their_key(std::string_view their_public_key) {
  if (m_h == nullptr) return make_error("the SAS was moved from");
  VzEstablishedSas* e = nullptr;
  VzOut err;
  if (vz_sas_set_their_key(sas_raw(m_h), u8(their_public_key), their_public_key.size(), &e, err.out()) != 0)
    return detail::vz_error(err);
  // The new object owns e, while this Sas keeps its own handle until it is destroyed or assigned
  // to.
  return EstablishedSas(reinterpret_cast<EstablishedSas::Handle*>(e));
}

// Six bytes form a 48-bit number; the shifts run 42, 36, ... 6, so the lowest six bits go unused.
// FF 00 00 00 00 00 gives 63, 48, then zeros.
std::array<uint8_t, 7> sas_emoji_indices(std::span<const uint8_t> b) {
  std::array<uint8_t, 7> out{};
  if (b.size() < 6) return out;
  // The first 42 bits, in groups of 6, most significant first.
  uint64_t v = 0;
  for (std::size_t i = 0; i < 6; ++i) v = (v << 8) | b[i];
  for (std::size_t i = 0; i < 7; ++i) out[i] = static_cast<uint8_t>((v >> (42 - 6 * i)) & 63);
  return out;
}

// Five bytes form a 40-bit number; the shifts are 27, 14 and 1, so the last bit goes unused. FF 00
// 00 00 00 gives 8160, 0, 0 and thus 9160, 1000, 1000. Adding 1000 keeps each number at four
// digits.
std::array<uint16_t, 3> sas_decimals(std::span<const uint8_t> b) {
  std::array<uint16_t, 3> out{};
  if (b.size() < 5) return out;
  // The first 39 bits, in groups of 13, each plus 1000.
  uint64_t v = 0;
  for (std::size_t i = 0; i < 5; ++i) v = (v << 8) | b[i];
  for (std::size_t i = 0; i < 3; ++i) out[i] = static_cast<uint16_t>(((v >> (27 - 13 * i)) & 0x1fff) + 1000);
  return out;
}

// The order follows who started, not who is local: a device that accepted must pass the other
// party first, or the two sides derive different bytes.
std::string sas_bytes_info(const SasParty& starting, const SasParty& accepting, std::string_view transaction_id) {
  return fmt::format("MATRIX_KEY_VERIFICATION_SAS|{}|{}|{}|{}|{}|{}|{}", starting.user_id, starting.device_id,
                     starting.public_key, accepting.user_id, accepting.device_id, accepting.public_key,
                     transaction_id);
}

// Unlike the bytes info, the fields are joined without separators. To check a received MAC, pass
// the peer as sender.
std::string sas_mac_info(const SasParty& sender, const SasParty& receiver, std::string_view transaction_id,
                         std::string_view key_id) {
  return fmt::format("MATRIX_KEY_VERIFICATION_MAC{}{}{}{}{}{}", sender.user_id, sender.device_id, receiver.user_id,
                     receiver.device_id, transaction_id, key_id);
}

}  // namespace mvx::matrix::crypto
