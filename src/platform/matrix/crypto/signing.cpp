/*
 * Checks and makes Ed25519 signatures through the vodozemac binding, and builds signed JSON
 * objects on top of them. Signing and verifying an object both pass through signable_bytes, so the
 * two sides agree on exactly which bytes are covered. A key is built from its seed, and its public
 * half is derived there rather than supplied. Failures reported by the binding come back as errors
 * carrying its message.
 */
#include "platform/matrix/crypto/signing.h"

#include <fmt/format.h>

#include "platform/matrix/crypto/base64.h"
#include "platform/matrix/crypto/canonical_json.h"
#include "platform/matrix/crypto/primitives.h"
#include "platform/matrix/crypto/vz_call.h"

namespace mvx::matrix::crypto {

using detail::u8;
using detail::VzOut;

Status ed25519_verify(std::string_view public_key_b64, std::span<const uint8_t> message,
                      std::string_view signature_b64) {
  VzOut err;
  if (vz_ed25519_verify(u8(public_key_b64), public_key_b64.size(), message.data(), message.size(),
                        u8(signature_b64), signature_b64.size(), err.out()) != 0)
    return detail::vz_error(err);
  return ok_status();
}

Result<Ed25519SecretKey> Ed25519SecretKey::from_seed(std::span<const uint8_t> seed) {
  // The binding takes the seed as a bare pointer without a length, so a shorter span would be read
  // past its end.
  if (seed.size() != 32) return make_error(fmt::format("an Ed25519 seed must be 32 bytes, not {}", seed.size()));
  VzOut pub, err;
  // Deriving the public key here keeps both members of the key object a matching pair.
  if (vz_ed25519_public_key_from_seed(seed.data(), pub.out(), err.out()) != 0) return detail::vz_error(err);
  return Ed25519SecretKey(to_secret(seed), pub.str());
}

Result<Ed25519SecretKey> Ed25519SecretKey::from_base64(std::string_view seed_b64) {
  auto seed = base64_decode_secret(seed_b64);
  if (!seed) return make_error("the Ed25519 seed is not valid base64");
  return from_seed(*seed);
}

Result<Ed25519SecretKey> Ed25519SecretKey::generate() {
  auto seed = MVX_TRY(random_bytes(32));
  return from_seed(seed);
}

SecretString Ed25519SecretKey::seed_base64() const { return base64_encode_secret(m_seed); }

Result<std::string> Ed25519SecretKey::sign(std::span<const uint8_t> message) const {
  VzOut sig, err;
  // No length goes with the seed; the size check in from_seed, which the other factories also go
  // through, is what makes this call valid.
  if (vz_ed25519_sign_with_seed(m_seed.data(), message.data(), message.size(), sig.out(), err.out()) != 0)
    return detail::vz_error(err);
  return sig.str();
}

namespace {

// Works on a copy, so the caller's object keeps the members erased here. Erasing a missing member
// does nothing, so an object that was never signed gives the same bytes as one already signed, and
// a second signature leaves the first one valid.
Result<std::string> signable_bytes(const nlohmann::json& object) {
  if (!object.is_object()) return make_error("only a JSON object can be signed");
  nlohmann::json copy = object;
  copy.erase("signatures");
  copy.erase("unsigned");
  return canonical_json(copy);
}

}  // namespace

Result<nlohmann::json> sign_json(const nlohmann::json& object, std::string_view user_id, std::string_view key_id,
                                 const JsonSigner& signer) {
  auto bytes = MVX_TRY(signable_bytes(object));
  auto signature = MVX_TRY(signer(bytes));
  nlohmann::json out = object;
  // Indexing a string or number by key would throw in nlohmann::json, hence the check first. That
  // `object` itself is an object is already settled by signable_bytes.
  if (out.contains("signatures") && !out["signatures"].is_object())
    return make_error("the object's \"signatures\" member is not an object");
  // Indexing creates what is missing: an absent "signatures" or user entry starts as null and
  // becomes an object. An existing signature under the same key id is replaced.
  auto& by_user = out["signatures"][std::string(user_id)];
  if (!by_user.is_object()) by_user = nlohmann::json::object();
  by_user[std::string(key_id)] = std::move(signature);
  return out;
}

Result<nlohmann::json> sign_json(const nlohmann::json& object, std::string_view user_id, std::string_view key_id,
                                 const Ed25519SecretKey& key) {
  return sign_json(object, user_id, key_id, [&key](std::string_view bytes) { return key.sign(bytes); });
}

Status verify_json(const nlohmann::json& object, std::string_view user_id, std::string_view key_id,
                   std::string_view public_key_b64) {
  if (!object.is_object()) return make_error("only a JSON object carries signatures");
  auto sigs = object.find("signatures");
  if (sigs == object.end() || !sigs->is_object()) return make_error("the object has no signatures");
  auto by_user = sigs->find(std::string(user_id));
  if (by_user == sigs->end() || !by_user->is_object())
    return make_error(fmt::format("the object has no signature by {}", user_id));
  auto sig = by_user->find(std::string(key_id));
  if (sig == by_user->end() || !sig->is_string())
    return make_error(fmt::format("the object has no signature by {} with key {}", user_id, key_id));
  // The same reduction as in sign_json; the signature found above is not part of the bytes it
  // covers.
  auto bytes = MVX_TRY(signable_bytes(object));
  return ed25519_verify(public_key_b64, as_bytes(bytes), sig->get_ref<const std::string&>());
}

}  // namespace mvx::matrix::crypto
