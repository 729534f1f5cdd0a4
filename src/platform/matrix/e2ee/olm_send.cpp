// Sending to devices: /keys/claim for devices without an Olm session, Olm encryption of the
// payload per device, and /sendToDevice in batches.
#include <atomic>
#include <iostream>

#include <fmt/format.h>

#include "platform/matrix/crypto/primitives.h"
#include "platform/matrix/e2ee/olm_machine_impl.h"

namespace mvx::matrix::e2ee {

namespace {

// Counts device messages, not users: 250 devices go out as three requests of 100, 100 and 50.
constexpr size_t kMessagesPerRequest = 100;
// Goes to the server in the claim body, as the time it may wait for other homeservers. It does not
// limit the local request.
constexpr int64_t kKeyRequestTimeoutMs = 10000;

}  // namespace

// The counter is shared by the whole process and follows a fixed 16 hex digits, so two ids made in
// one run differ even if their random parts were equal. The server uses the id to recognise a
// repeated request.
std::string OlmMachine::Impl::next_txn_id() {
  static std::atomic<uint64_t> counter{0};
  std::array<uint8_t, 8> r{};
  (void)crypto::fill_random(r);
  uint64_t v = 0;
  for (auto b : r) v = (v << 8) | b;
  return fmt::format("mvxe2ee{:016x}{}", v, counter.fetch_add(1));
}

// Must be entered without olm_mu, which is taken here twice and released during the request. A
// device that yields no session is added to `failures` and the call still succeeds; an error is
// returned only when the session store or the request fails.
Status OlmMachine::Impl::claim_sessions(const Context& ctx, const std::vector<DeviceInfo>& all_devices,
                                        std::vector<DeviceFailure>& failures) {
  std::lock_guard claiming(claim_mu);
  // A send that claimed while this one waited may have made the sessions already.
  std::vector<DeviceInfo> devices;
  {
    std::lock_guard g(olm_mu);
    for (const auto& d : all_devices)
      if (MVX_TRY(sessions.peer(ctx, d.curve25519))->empty()) devices.push_back(d);
  }
  if (devices.empty()) return ok_status();
  Json wanted = Json::object();
  // Devices of one user share an inner object, so two devices of the same user become two entries
  // under one user id.
  for (const auto& d : devices) wanted[d.user_id][d.device_id] = "signed_curve25519";
  Json body = {{"one_time_keys", wanted}, {"timeout", kKeyRequestTimeoutMs}};
  auto answer = MVX_TRY(client->request(ctx, "POST", {"_matrix", "client", "v3", "keys", "claim"}, {}, body));
  const Json* claimed = object_member(answer, "one_time_keys");
  std::vector<std::string> changed_peers;
  {
    std::lock_guard g(olm_mu);
    for (const auto& d : devices) {
      const Json* of_user = claimed ? object_member(*claimed, d.user_id) : nullptr;
      const Json* of_device = of_user ? object_member(*of_user, d.device_id) : nullptr;
      // A device or user absent from the answer and a key that does not pass verification both end
      // as nullopt. That costs only this device its message; the loop goes on with the others.
      std::optional<std::string> otk = of_device ? verified_one_time_key(*of_device, d) : std::nullopt;
      if (!otk) {
        failures.push_back({{d.user_id, d.device_id}, "m.no_olm", "no one-time key could be claimed"});
        continue;
      }
      auto session = account.create_outbound_session(d.curve25519, *otk);
      if (!session) {
        failures.push_back({{d.user_id, d.device_id}, "m.no_olm", "no Olm session could be made"});
        continue;
      }
      // The new session lands at the front of the peer's list, which is where olm_content_locked
      // takes its session from.
      MVX_TRY(sessions.add(ctx, d.curve25519, std::move(*session)));
      changed_peers.push_back(d.curve25519);
    }
    std::vector<CryptoStore::Write> writes;
    for (const auto& peer : changed_peers) {
      auto w = MVX_TRY(sessions.writes_for(peer));
      writes.insert(writes.end(), w.begin(), w.end());
    }
    if (!writes.empty()) MVX_TRY(store.write(ctx, writes));
  }
  return ok_status();
}

// Needs a session to exist already. Encrypting advances that session in memory only, so the caller
// has to store the peer's sessions before it sends the result. The recipient fields tie the
// plaintext to one device, which lets the receiver refuse a message that was encrypted for someone
// else.
Result<Json> OlmMachine::Impl::olm_content_locked(const Context& ctx, const DeviceInfo& device, std::string_view type,
                                                  const Json& content) {
  auto* list = MVX_TRY(sessions.peer(ctx, device.curve25519));
  if (list->empty()) return make_error("no Olm session");
  Json payload = {{"type", type},
                  {"content", content},
                  {"sender", self.user_id},
                  {"sender_device", self.device_id},
                  {"keys", {{"ed25519", self.ed25519}}},
                  {"recipient", device.user_id},
                  {"recipient_keys", {{"ed25519", device.ed25519}}}};
  crypto::SecretString plain(dump_json(payload));
  auto message = MVX_TRY(list->front().session.encrypt(plain.view()));
  // Index 0 is the session just used, so this renews its time and leaves the order alone.
  sessions.touch(device.curve25519, 0);
  // The ciphertext is keyed by the recipient's Curve25519 key, and `type` tells the receiver
  // whether this is a pre-key message that can open a new session.
  return Json{{"algorithm", kOlmAlgorithm},
              {"sender_key", self.curve25519},
              {"ciphertext", {{device.curve25519, {{"type", static_cast<int>(message.type)}, {"body", message.body}}}}}};
}

// Filters the devices, claims missing sessions, encrypts, stores the sessions and then sends. The
// returned list names devices that were skipped with a reason. With three devices, one lacking
// identity keys and one without a claimable key, one message goes out and two failures come back
// in a successful result.
Result<std::vector<DeviceFailure>> OlmMachine::Impl::send_encrypted(const Context& ctx,
                                                                   const std::vector<DeviceInfo>& devices,
                                                                   std::string_view type, const Json& content) {
  std::vector<DeviceFailure> failures;
  std::vector<DeviceInfo> targets;
  for (const auto& d : devices) {
    // This device itself is dropped silently and does not count as a failure.
    if (d.user_id == self.user_id && d.device_id == self.device_id) continue;
    if (d.curve25519.empty() || d.ed25519.empty()) {
      failures.push_back({{d.user_id, d.device_id}, "m.no_olm", "the device has no identity keys"});
      continue;
    }
    targets.push_back(d);
  }
  std::vector<DeviceInfo> without_session;
  {
    // The lock ends with this block because claim_sessions takes claim_mu and then olm_mu; holding
    // olm_mu here would break the lock order and lock the same mutex twice.
    std::lock_guard g(olm_mu);
    for (const auto& d : targets) {
      auto* list = MVX_TRY(sessions.peer(ctx, d.curve25519));
      if (list->empty()) without_session.push_back(d);
    }
  }
  if (!without_session.empty()) MVX_TRY(claim_sessions(ctx, without_session, failures));

  std::map<std::string, std::map<std::string, Json>> messages;
  {
    std::lock_guard g(olm_mu);
    std::vector<std::string> used;
    for (const auto& d : targets) {
      // Devices that failed while claiming already have an entry, so they are passed over here and
      // not reported a second time.
      bool failed = std::any_of(failures.begin(), failures.end(), [&](const DeviceFailure& f) {
        return f.device.user_id == d.user_id && f.device.device_id == d.device_id;
      });
      if (failed) continue;
      auto c = olm_content_locked(ctx, d, type, content);
      if (!c) {
        failures.push_back({{d.user_id, d.device_id}, "m.no_olm", "Olm encryption failed"});
        continue;
      }
      messages[d.user_id][d.device_id] = std::move(*c);
      used.push_back(d.curve25519);
    }
    // The ratchets moved: keep their new state before anything goes out.
    std::vector<CryptoStore::Write> writes;
    for (const auto& peer : used) {
      auto w = MVX_TRY(sessions.writes_for(peer));
      writes.insert(writes.end(), w.begin(), w.end());
    }
    // If this write fails, nothing is sent. Sending first could let a restart load the older
    // ratchet state and encrypt a new message with a key already used.
    if (!writes.empty()) MVX_TRY(store.write(ctx, writes));
  }
  if (!messages.empty()) MVX_TRY(send_plain(ctx, kEncryptedEventType, messages));
  return failures;
}

// Sends the content as given, one batch after another. The first failing batch ends the call,
// while batches before it have already reached the server. A user's devices may be split over two
// batches.
Status OlmMachine::Impl::send_plain(const Context& ctx, std::string_view type,
                                    const std::map<std::string, std::map<std::string, Json>>& messages) {
  Json batch = Json::object();
  size_t in_batch = 0;
  auto flush = [&]() -> Status {
    // Covers an empty input, and a total that is an exact multiple of the batch size: after 100
    // messages the loop has flushed, and the closing flush sends nothing.
    if (in_batch == 0) return ok_status();
    Json body = {{"messages", std::move(batch)}};
    batch = Json::object();
    in_batch = 0;
    auto r = client->request(ctx, "PUT", {"_matrix", "client", "v3", "sendToDevice", std::string(type), next_txn_id()},
                             {}, body);
    if (!r) return std::move(r).error();
    return ok_status();
  };
  for (const auto& [user, by_device] : messages) {
    for (const auto& [device, content] : by_device) {
      batch[user][device] = content;
      if (++in_batch >= kMessagesPerRequest) MVX_TRY(flush());
    }
  }
  return flush();
}

}  // namespace mvx::matrix::e2ee
