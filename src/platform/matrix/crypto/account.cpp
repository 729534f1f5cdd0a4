/*
 * Wraps the vz_account C functions in a move-only object that owns one raw handle. A non-zero
 * status becomes a Result error built from the err buffer, and the other output buffers are read
 * only after that check. Creating and unpickling both end in adopt(), which also caches the
 * identity keys, so device_keys() can use them without asking the library again. For uploads, keys
 * are listed from the library, wrapped in JSON and signed through sign_json(), which calls back
 * into sign() on the same handle.
 */
#include "platform/matrix/crypto/account.h"

#include <utility>

#include <fmt/format.h>

#include "platform/matrix/crypto/vz_call.h"

namespace mvx::matrix::crypto {

using detail::u8;
using detail::VzOut;

namespace {

// Account::Handle is private, so this free function takes auto* instead of naming it. The cast
// undoes the one made in create() and unpickle().
VzAccount* account_raw(auto* h) { return reinterpret_cast<VzAccount*>(h); }

// Turns {"AAAAAAAAAAE": "<key>"} into one OneTimeKey per member. Parsing is asked not to throw, so
// bad text shows up as a discarded value. One value that is not a string fails the whole list,
// while an empty object gives an empty vector.
Result<std::vector<OneTimeKey>> parse_key_map(std::string_view text) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return make_error("unexpected one-time key list from the crypto library");
  std::vector<OneTimeKey> out;
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (!it.value().is_string()) return make_error("unexpected one-time key list from the crypto library");
    out.push_back({it.key(), it.value().get<std::string>()});
  }
  return out;
}

}  // namespace

// The Account is built before the library call so that it already owns the handle: if reading the
// identity keys fails, its destructor frees h.
Result<Account> Account::adopt(Handle* h) {
  Account a(h);
  VzOut curve, ed, err;
  if (vz_account_identity_keys(account_raw(h), curve.out(), ed.out(), err.out()) != 0) return detail::vz_error(err);
  a.m_identity = {curve.str(), ed.str()};
  return a;
}

Result<Account> Account::create() {
  VzAccount* a = nullptr;
  VzOut err;
  if (vz_account_new(&a, err.out()) != 0) return detail::vz_error(err);
  return adopt(reinterpret_cast<Handle*>(a));
}

Result<Account> Account::unpickle(std::string_view pickle, const PickleKey& key) {
  VzAccount* a = nullptr;
  VzOut err;
  if (vz_account_unpickle(u8(pickle), pickle.size(), key.data(), &a, err.out()) != 0) return detail::vz_error(err);
  return adopt(reinterpret_cast<Handle*>(a));
}

// Nulling the source's handle keeps its destructor from freeing the one that moved here.
Account::Account(Account&& o) noexcept : m_h(std::exchange(o.m_h, nullptr)), m_identity(std::move(o.m_identity)) {}

// The old handle is freed before the new one is taken. Without the self check, assigning an
// account to itself would free the handle and then keep using it.
Account& Account::operator=(Account&& o) noexcept {
  if (this != &o) {
    vz_account_free(account_raw(m_h));
    m_h = std::exchange(o.m_h, nullptr);
    m_identity = std::move(o.m_identity);
  }
  return *this;
}

Account::~Account() { vz_account_free(account_raw(m_h)); }

// Expands to an early return of an error, so it fits only functions whose return type can be made
// from make_error().
#define MVX_ACCOUNT_LIVE() \
  if (m_h == nullptr) return make_error("the account was moved from")

Result<std::string> Account::sign(std::span<const uint8_t> message) const {
  MVX_ACCOUNT_LIVE();
  VzOut sig, err;
  if (vz_account_sign(account_raw(m_h), message.data(), message.size(), sig.out(), err.out()) != 0)
    return detail::vz_error(err);
  return sig.str();
}

std::size_t Account::max_number_of_one_time_keys() const { return vz_account_max_number_of_one_time_keys(account_raw(m_h)); }

Status Account::generate_one_time_keys(std::size_t count) {
  MVX_ACCOUNT_LIVE();
  VzOut err;
  if (vz_account_generate_one_time_keys(account_raw(m_h), count, err.out()) != 0) return detail::vz_error(err);
  return ok_status();
}

Result<std::vector<OneTimeKey>> Account::one_time_keys() const {
  MVX_ACCOUNT_LIVE();
  VzOut out, err;
  if (vz_account_one_time_keys(account_raw(m_h), out.out(), err.out()) != 0) return detail::vz_error(err);
  // The parsed keys are copies, so they outlive the buffer that the view points into.
  return parse_key_map(out.view());
}

Status Account::generate_fallback_key() {
  MVX_ACCOUNT_LIVE();
  VzOut err;
  if (vz_account_generate_fallback_key(account_raw(m_h), err.out()) != 0) return detail::vz_error(err);
  return ok_status();
}

// Failure and "there was none" travel separately: the status code reports errors, and the flag
// becomes the answer. False is therefore a normal result.
Result<bool> Account::forget_fallback_key() {
  MVX_ACCOUNT_LIVE();
  VzOut err;
  int32_t forgotten = 0;
  if (vz_account_forget_fallback_key(account_raw(m_h), &forgotten, err.out()) != 0) return detail::vz_error(err);
  return forgotten != 0;
}

Result<std::vector<OneTimeKey>> Account::fallback_key() const {
  MVX_ACCOUNT_LIVE();
  VzOut out, err;
  if (vz_account_fallback_key(account_raw(m_h), out.out(), err.out()) != 0) return detail::vz_error(err);
  return parse_key_map(out.view());
}

// Belongs after the upload: one_time_keys() and fallback_key() list only unmarked keys, so marking
// first would leave the signed key objects with nothing to send.
Status Account::mark_keys_as_published() {
  MVX_ACCOUNT_LIVE();
  VzOut err;
  if (vz_account_mark_keys_as_published(account_raw(m_h), err.out()) != 0) return detail::vz_error(err);
  return ok_status();
}

// For device DEV, key id AAAAAAAAAAE ends up under "signed_curve25519:AAAAAAAAAAE", signed with
// key id "ed25519:DEV". No keys gives an empty object, and one failed signature abandons the whole
// result.
Result<nlohmann::json> Account::signed_keys(const std::vector<OneTimeKey>& keys, bool fallback,
                                            std::string_view user_id, std::string_view device_id) const {
  std::string key_id = fmt::format("ed25519:{}", device_id);
  nlohmann::json out = nlohmann::json::object();
  for (const auto& k : keys) {
    nlohmann::json obj = {{"key", k.public_key}};
    // Set before signing so that the signature covers the flag; adding it afterwards would make
    // verification fail.
    if (fallback) obj["fallback"] = true;
    out[fmt::format("signed_curve25519:{}", k.key_id)] = MVX_TRY(sign_json(obj, user_id, key_id, *this));
  }
  return out;
}

Result<nlohmann::json> Account::signed_one_time_keys(std::string_view user_id, std::string_view device_id) const {
  auto keys = MVX_TRY(one_time_keys());
  return signed_keys(keys, false, user_id, device_id);
}

Result<nlohmann::json> Account::signed_fallback_keys(std::string_view user_id, std::string_view device_id) const {
  auto keys = MVX_TRY(fallback_key());
  return signed_keys(keys, true, user_id, device_id);
}

Result<nlohmann::json> Account::device_keys(std::string_view user_id, std::string_view device_id) const {
  // nlohmann::json reads a brace list as an object when each element is a pair starting with a
  // string. That makes "keys" an object, while "algorithms", a list of plain strings, stays an
  // array.
  nlohmann::json obj = {
      {"algorithms", {kOlmAlgorithm, kMegolmAlgorithm}},
      {"device_id", device_id},
      {"keys",
       {{fmt::format("curve25519:{}", device_id), m_identity.curve25519},
        {fmt::format("ed25519:{}", device_id), m_identity.ed25519}}},
      {"user_id", user_id},
  };
  return sign_json(obj, user_id, fmt::format("ed25519:{}", device_id), *this);
}

Result<OlmSession> Account::create_outbound_session(std::string_view their_identity_key,
                                                    std::string_view their_one_time_key) {
  MVX_ACCOUNT_LIVE();
  VzSession* s = nullptr;
  VzOut err;
  if (vz_account_create_outbound_session(account_raw(m_h), u8(their_identity_key), their_identity_key.size(),
                                         u8(their_one_time_key), their_one_time_key.size(), &s, err.out()) != 0)
    return detail::vz_error(err);
  return OlmSession::adopt(reinterpret_cast<OlmSession::Handle*>(s));
}

// Creating the session also decrypts its first message, so both come back together. The call
// changes the account: a pickle taken earlier still contains the one-time key used up here.
Result<InboundSession> Account::create_inbound_session(std::string_view their_identity_key,
                                                       std::string_view pre_key_body) {
  MVX_ACCOUNT_LIVE();
  VzSession* s = nullptr;
  VzOut pt, err;
  if (vz_account_create_inbound_session(account_raw(m_h), u8(their_identity_key), their_identity_key.size(),
                                        u8(pre_key_body), pre_key_body.size(), &s, pt.out(), err.out()) != 0)
    return detail::vz_error(err);
  auto session = MVX_TRY(OlmSession::adopt(reinterpret_cast<OlmSession::Handle*>(s)));
  // The plaintext leaves through secret(), not str(), so that it is held as SecretBytes.
  return InboundSession{std::move(session), pt.secret()};
}

Result<std::string> Account::pickle(const PickleKey& key) const {
  MVX_ACCOUNT_LIVE();
  VzOut out, err;
  if (vz_account_pickle(account_raw(m_h), key.data(), out.out(), err.out()) != 0) return detail::vz_error(err);
  return out.str();
}

Result<nlohmann::json> sign_json(const nlohmann::json& object, std::string_view user_id, std::string_view key_id,
                                 const Account& account) {
  // Passing a callable selects the sign_json overload that takes a signing function; passing the
  // account itself would call this function again.
  return sign_json(object, user_id, key_id, [&account](std::string_view bytes) { return account.sign(bytes); });
}

}  // namespace mvx::matrix::crypto
