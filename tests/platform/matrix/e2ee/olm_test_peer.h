// A second in-process Olm account playing the other device in the Olm unit tests: it makes
// outbound sessions to "us" and builds encrypted to-device events the way a peer would.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "e2ee_fakes.h"
#include "platform/matrix/crypto/account.h"
#include "platform/matrix/e2ee/to_device_decoder.h"

namespace mvx::matrix::e2ee::testing {

struct OlmPeer {
  std::string user_id = "@alice:hs";
  std::string device_id = "ALICEDEV";
  crypto::Account account = crypto::Account::create().value();

  OlmIdentity identity() const {
    return {user_id, device_id, account.identity_keys().curve25519, account.identity_keys().ed25519};
  }
  DeviceInfo device_info() const { return account_device_info(account, user_id, device_id); }
  // The payload a well-behaved sender encrypts for `to`.
  Json payload_for(const OlmIdentity& to, std::string type = "m.room_key", Json content = {{"k", "v"}}) const {
    return {{"type", std::move(type)},
            {"content", std::move(content)},
            {"sender", user_id},
            {"sender_device", device_id},
            {"keys", {{"ed25519", account.identity_keys().ed25519}}},
            {"recipient", to.user_id},
            {"recipient_keys", {{"ed25519", to.ed25519}}}};
  }
  // The m.room.encrypted to-device event carrying `message` for `to`.
  Event event_for(const OlmIdentity& to, const crypto::OlmMessage& message, std::string sender = {}) const {
    Json ev = {{"type", "m.room.encrypted"},
               {"sender", sender.empty() ? user_id : sender},
               {"content",
                {{"algorithm", kOlmAlgorithm},
                 {"sender_key", account.identity_keys().curve25519},
                 {"ciphertext", {{to.curve25519, {{"type", static_cast<int>(message.type)}, {"body", message.body}}}}}}}};
    return Event::from_json(std::move(ev)).value();
  }
};

// "Us": an account with one published one-time key and its session list (memory only).
struct OlmSelf {
  crypto::Account account = crypto::Account::create().value();
  OlmSessions sessions{nullptr, crypto::PickleKey{}};
  OlmIdentity id{"@bob:hs", "BOBDEV", account.identity_keys().curve25519, account.identity_keys().ed25519};

  // A one-time key (or, with `fallback`, the fallback key) for a peer to claim.
  std::string claimable_key(bool fallback = false) {
    if (fallback) {
      EXPECT_TRUE(account.generate_fallback_key().ok());
      auto k = account.fallback_key().value();
      EXPECT_TRUE(account.mark_keys_as_published().ok());
      return k.at(0).public_key;
    }
    EXPECT_TRUE(account.generate_one_time_keys(1).ok());
    auto keys = account.one_time_keys().value();
    EXPECT_TRUE(account.mark_keys_as_published().ok());
    return keys.at(0).public_key;
  }
};

}  // namespace mvx::matrix::e2ee::testing
