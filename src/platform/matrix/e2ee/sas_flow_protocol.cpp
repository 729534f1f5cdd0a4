/*
 * Builds and checks the messages of one SAS verification; sending them is left to the caller. The
 * starting side goes through start, on_accept and on_key, the other side through from_their_start,
 * accept_content and on_key. on_key replaces m_sas with m_established, and the short strings and
 * MACs can be computed only after that. Faults in received messages come back as
 * verification_error with a cancel code, while make_error reports a call our own side made at the
 * wrong time.
 */
#include "platform/matrix/e2ee/sas_flow_protocol.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "platform/matrix/crypto/base64.h"
#include "platform/matrix/crypto/canonical_json.h"
#include "platform/matrix/crypto/primitives.h"
#include "platform/matrix/e2ee/verification_detail.h"
#include "platform/matrix/e2ee/verification_messages.h"

namespace mvx::matrix::e2ee {

namespace {

using verification_detail::contains;
using verification_detail::string_list;

// This order is the one we offer and also the order of each agreed list.
const std::vector<std::string>& our_sas_methods() {
  static const std::vector<std::string> methods{std::string(kSasDecimal), std::string(kSasEmoji)};
  return methods;
}

// The SAS methods both sides know, in our order.
std::vector<std::string> common_sas_methods(const std::vector<std::string>& theirs) {
  std::vector<std::string> out;
  // Looping over our list rather than theirs drops unknown names and duplicates: emoji named twice
  // beside an unknown method gives emoji once.
  for (const auto& m : our_sas_methods())
    if (contains(theirs, m)) out.push_back(m);
  return out;
}

// Unpadded base64 of SHA-256(key || canonical JSON of the start content).
Result<std::string> commitment_of(std::string_view public_key, const Json& start_content) {
  auto canonical = crypto::canonical_json(start_content);
  if (!canonical) return verification_error(kCancelInvalidMessage, "the start message is not canonical JSON");
  // The key is hashed as the text that the key message carries, not as decoded bytes. Both sides
  // must do the same or the digests differ.
  std::string input(public_key);
  input += *canonical;
  auto digest = MVX_TRY(crypto::sha256(crypto::as_bytes(input)));
  return crypto::base64_encode(digest);
}

std::string join_sorted(std::vector<std::string> ids) {
  // Both sides must MAC the same string whatever order the ids came in, so "ed25519:B" and
  // "ed25519:A" become "ed25519:A,ed25519:B".
  std::sort(ids.begin(), ids.end());
  std::string out;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i != 0) out += ',';
    out += ids[i];
  }
  return out;
}

crypto::SasParty party(const SasPartyIds& ids, std::string_view public_key) {
  return crypto::SasParty{ids.user_id, ids.device_id, public_key};
}

}  // namespace

Result<SasProtocol> SasProtocol::start(SasPartyIds us, SasPartyIds them, std::string transaction_id) {
  SasProtocol p;
  auto sas = MVX_TRY(crypto::Sas::create());
  p.m_our_key = sas.public_key();
  p.m_sas = std::make_unique<crypto::Sas>(std::move(sas));
  p.m_we_started = true;
  // on_key hashes this JSON again to check the commitment, so the start content that is sent has
  // to be exactly this. A field added or changed on the way out would make the commitment fail.
  p.m_start = Json{{"from_device", us.device_id},
                   {"method", kSasMethod},
                   {"transaction_id", transaction_id},
                   {"key_agreement_protocols", Json::array({kSasKeyAgreement})},
                   {"hashes", Json::array({kSasHash})},
                   {"message_authentication_codes", Json::array({kSasMacV2})},
                   {"short_authentication_string", our_sas_methods()}};
  // The moves come last because m_start above still reads us.device_id and transaction_id.
  p.m_us = std::move(us);
  p.m_them = std::move(them);
  p.m_txn = std::move(transaction_id);
  return p;
}

Result<SasProtocol> SasProtocol::from_their_start(SasPartyIds us, SasPartyIds them, std::string transaction_id,
                                                  const Json& start_content) {
  auto method = string_member(start_content, "method");
  if (!method) return verification_error(kCancelInvalidMessage, "the start message has no method");
  // A missing method is an invalid message, but a method we do not know is a valid one we cannot
  // serve, hence the different cancel codes. The lists below are treated the same way.
  if (*method != kSasMethod) return verification_error(kCancelUnknownMethod, "unsupported verification method");
  auto agreements = string_list(start_content, "key_agreement_protocols");
  auto hashes = string_list(start_content, "hashes");
  auto macs = string_list(start_content, "message_authentication_codes");
  auto sas_methods = string_list(start_content, "short_authentication_string");
  if (!agreements || !hashes || !macs || !sas_methods)
    return verification_error(kCancelInvalidMessage, "the start message lacks its method lists");
  auto common = common_sas_methods(*sas_methods);
  // We support one key agreement, one hash and one MAC, so each must appear in their lists. Only
  // the SAS methods are a real choice, and one in common is enough.
  if (!contains(*agreements, kSasKeyAgreement) || !contains(*hashes, kSasHash) || !contains(*macs, kSasMacV2) ||
      common.empty())
    return verification_error(kCancelUnknownMethod, "no SAS methods in common");

  SasProtocol p;
  auto sas = MVX_TRY(crypto::Sas::create());
  p.m_our_key = sas.public_key();
  p.m_sas = std::make_unique<crypto::Sas>(std::move(sas));
  p.m_we_started = false;
  // Kept as received, including fields we do not know, since the commitment must cover the same
  // content the starting side hashes.
  p.m_start = start_content;
  p.m_sas_methods = std::move(common);
  p.m_emoji = contains(p.m_sas_methods, kSasEmoji);
  p.m_decimal = contains(p.m_sas_methods, kSasDecimal);
  p.m_us = std::move(us);
  p.m_them = std::move(them);
  p.m_txn = std::move(transaction_id);
  return p;
}

Result<Json> SasProtocol::accept_content() const {
  if (m_we_started) return make_error("the starting side does not accept");
  // The commitment fixes our key before we have seen theirs, so neither side can pick a key to
  // steer the short string.
  auto commitment = MVX_TRY(commitment_of(m_our_key, m_start));
  return Json{{"transaction_id", m_txn},
              {"method", kSasMethod},
              {"key_agreement_protocol", kSasKeyAgreement},
              {"hash", kSasHash},
              {"message_authentication_code", kSasMacV2},
              {"short_authentication_string", m_sas_methods},
              {"commitment", commitment}};
}

Result<Json> SasProtocol::on_accept(const Json& content) {
  if (!m_we_started) return verification_error(kCancelUnexpectedMessage, "accept sent to the accepting side");
  auto method = string_member(content, "method");
  auto agreement = string_member(content, "key_agreement_protocol");
  auto hash = string_member(content, "hash");
  auto mac = string_member(content, "message_authentication_code");
  auto sas_methods = string_list(content, "short_authentication_string");
  auto commitment = string_member(content, "commitment");
  if (!agreement || !hash || !mac || !sas_methods || !commitment || commitment->empty())
    return verification_error(kCancelInvalidMessage, "the accept message is incomplete");
  // The method field may be absent, but when present it must be ours. The other three must be
  // exactly what start() offered.
  if ((method && *method != kSasMethod) || *agreement != kSasKeyAgreement || *hash != kSasHash || *mac != kSasMacV2)
    return verification_error(kCancelUnknownMethod, "the accept chose a method we did not offer");
  auto common = common_sas_methods(*sas_methods);
  // Unequal sizes mean their list held something that common_sas_methods dropped. If they chose
  // emoji and an unknown method, common has 1 entry against 2, and the accept is refused; a
  // repeated name fails too.
  if (common.empty() || common.size() != sas_methods->size())
    return verification_error(kCancelUnknownMethod, "the accept chose a SAS method we did not offer");
  m_sas_methods = std::move(common);
  m_emoji = contains(m_sas_methods, kSasEmoji);
  m_decimal = contains(m_sas_methods, kSasDecimal);
  // Held until their key arrives. Our own key is handed out only now, when the other side is
  // already bound to its key.
  m_commitment = *commitment;
  return key_content();
}

Json SasProtocol::key_content() const { return Json{{"transaction_id", m_txn}, {"key", m_our_key}}; }

Status SasProtocol::on_key(const Json& content) {
  // The key can be set once. Replacing it later would change the strings the user may already be
  // comparing.
  if (m_established || !m_sas) return verification_error(kCancelUnexpectedMessage, "a second key message");
  auto key = string_member(content, "key");
  if (!key || key->empty()) return verification_error(kCancelInvalidMessage, "the key message has no key");
  // Only the starting side received a commitment, so only it has one to check. An empty
  // m_commitment means that on_accept has not succeeded yet.
  if (m_we_started) {
    if (m_commitment.empty()) return verification_error(kCancelUnexpectedMessage, "a key before the accept");
    auto expected = MVX_TRY(commitment_of(*key, m_start));
    auto given = crypto::base64_decode(m_commitment);
    auto wanted = crypto::base64_decode(expected);
    // A commitment that does not decode is treated like one that differs.
    if (!given || !wanted || !crypto::constant_time_equal(*given, *wanted))
      return verification_error(kCancelMismatchedCommitment, "the key does not match the commitment");
  }
  auto established = m_sas->set_their_key(*key);
  if (!established) return verification_error(kCancelInvalidMessage, "the key message holds no valid key");
  m_established = std::make_unique<crypto::EstablishedSas>(std::move(established).value());
  // m_established has taken over, and the key pair is not needed again. A failure above returns
  // before m_established and m_their_key are set.
  m_sas.reset();
  m_their_key = *key;
  return ok_status();
}

Result<std::string> SasProtocol::sas_bytes_info() const {
  if (!m_established) return make_error("the keys are not exchanged yet");
  // The starting side always comes first, whoever computes this. If A started, both A and B build
  // the info as A then B; with any other order the two screens would show different strings.
  if (m_we_started) return crypto::sas_bytes_info(party(m_us, m_our_key), party(m_them, m_their_key), m_txn);
  return crypto::sas_bytes_info(party(m_them, m_their_key), party(m_us, m_our_key), m_txn);
}

// Does not look at m_emoji, so the caller decides whether the emoji method was agreed. Before the
// key exchange it returns the error from sas_bytes_info.
Result<std::array<uint8_t, 7>> SasProtocol::emoji_indices() const {
  auto info = MVX_TRY(sas_bytes_info());
  auto bytes = MVX_TRY(m_established->emoji_bytes(info));
  return crypto::sas_emoji_indices(bytes);
}

Result<std::array<uint16_t, 3>> SasProtocol::decimals() const {
  auto info = MVX_TRY(sas_bytes_info());
  auto bytes = MVX_TRY(m_established->decimal_bytes(info));
  return crypto::sas_decimals(bytes);
}

Result<Json> SasProtocol::mac_content(const std::map<std::string, std::string>& keys) const {
  if (!m_established) return make_error("the keys are not exchanged yet");
  Json mac = Json::object();
  std::vector<std::string> ids;
  for (const auto& [key_id, public_key] : keys) {
    // The sender of the MAC comes first and the receiver second. check_mac swaps the two, so both
    // sides build the same info for one message, and a MAC of ours sent back to us does not verify
    // as theirs.
    auto info = crypto::sas_mac_info(party(m_us, ""), party(m_them, ""), m_txn, key_id);
    mac[key_id] = MVX_TRY(m_established->calculate_mac(public_key, info));
    ids.push_back(key_id);
  }
  // This extra MAC covers the joined id list, so an entry added to or removed from the mac object
  // is noticed even if the remaining MACs are right.
  auto list_info = crypto::sas_mac_info(party(m_us, ""), party(m_them, ""), m_txn, "KEY_IDS");
  auto keys_mac = MVX_TRY(m_established->calculate_mac(join_sorted(ids), list_info));
  return Json{{"transaction_id", m_txn}, {"mac", std::move(mac)}, {"keys", std::move(keys_mac)}};
}

// Returns the ids whose keys were proven. Ids missing from known are skipped, not refused: for A
// and B with only B known the result is [B]. The list can therefore be empty on success, and the
// caller must look at which ids it holds.
Result<std::vector<std::string>> SasProtocol::check_mac(const Json& content,
                                                        const std::map<std::string, std::string>& known) const {
  if (!m_established) return verification_error(kCancelUnexpectedMessage, "a MAC before the keys");
  const Json* mac = object_member(content, "mac");
  auto keys_mac = string_member(content, "keys");
  if (mac == nullptr || !keys_mac) return verification_error(kCancelInvalidMessage, "the MAC message is incomplete");
  std::vector<std::string> ids;
  for (const auto& [key_id, value] : mac->items()) {
    // Checking every entry here is what lets the get<std::string>() below run without throwing.
    if (!value.is_string()) return verification_error(kCancelInvalidMessage, "a MAC that is not a string");
    ids.push_back(key_id);
  }
  auto list_info = crypto::sas_mac_info(party(m_them, ""), party(m_us, ""), m_txn, "KEY_IDS");
  // The list is checked before the single keys, so no entry is used until the set of ids is known
  // to be the one they sent.
  if (!m_established->verify_mac(join_sorted(ids), list_info, *keys_mac))
    return verification_error(kCancelKeyMismatch, "the MAC of the key list does not match");
  std::vector<std::string> verified;
  for (const auto& key_id : ids) {
    auto it = known.find(key_id);
    if (it == known.end()) continue;
    auto info = crypto::sas_mac_info(party(m_them, ""), party(m_us, ""), m_txn, key_id);
    // One wrong MAC fails the whole message, even when earlier keys had already matched.
    if (!m_established->verify_mac(it->second, info, (*mac)[key_id].get<std::string>()))
      return verification_error(kCancelKeyMismatch, fmt::format("the MAC of key {} does not match", key_id));
    verified.push_back(key_id);
  }
  return verified;
}

}  // namespace mvx::matrix::e2ee
