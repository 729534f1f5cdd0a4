#include "platform/matrix/e2ee/room_decryptor.h"

#include <algorithm>
#include <cctype>
#include <chrono>

#include <fmt/format.h>

#include "platform/runtime/task.h"

namespace mvx::matrix::e2ee {

namespace {

// A sender's list fetch has ended: a current list needs no more fetching; otherwise the fetch is
// over and its failure time holds off the next one.
template <class Fetches>
void settle_list_fetch(Fetches& fetches, const std::string& sender, bool current) {
  if (current) {
    fetches.erase(sender);
    return;
  }
  auto& fetch = fetches[sender];
  fetch.running = false;
  fetch.failed_at = std::chrono::steady_clock::now();
}

// A withheld code goes into a reason only when it looks like one ("m.unverified").
std::string printable_code(const std::string& code) {
  if (code.empty() || code.size() > 64) return "unknown";
  for (char c : code)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-')) return "unknown";
  return code;
}

StillEncrypted still(std::string_view reason) { return StillEncrypted{std::string(reason)}; }

}  // namespace

std::shared_ptr<RoomDecryptor> RoomDecryptor::create(std::shared_ptr<GroupSessions> sessions,
                                                     std::shared_ptr<UtdHookManager> utd_hook,
                                                     std::shared_ptr<DeviceDirectory> devices,
                                                     ReplayLimits replay_limits) {
  auto out = std::make_shared<RoomDecryptor>(sessions, std::move(utd_hook), std::move(replay_limits));
  out->m_devices = devices;
  out->m_self = out;
  std::weak_ptr<RoomDecryptor> weak = out;
  sessions->on_session_received([weak](const std::string& room, const std::string& session_id) {
    if (auto self = weak.lock()) self->retry_failed(room, session_id);
  });
  // A notice that came after the event (a sync answer's to-device events are handled after its
  // rooms): the waiting events learn the cause.
  sessions->on_withheld_received([weak](const std::string& room, const std::string& session_id) {
    if (auto self = weak.lock()) self->retry_failed(room, session_id);
  });
  return out;
}

void RoomDecryptor::on_late_decryptions(
    std::function<void(const std::string&, const std::string&, const std::vector<std::string>&)> listener) {
  std::lock_guard g(m_mu);
  m_late_listeners.push_back(std::move(listener));
}

DecryptOutcome RoomDecryptor::decrypt_room_event(const Context& ctx, const RoomId& room, const Event& encrypted) {
  if (ctx.done()) return still("decryption cancelled");
  if (encrypted.is_redacted()) return still(kReasonRedacted);
  std::string session_id;
  DecryptOutcome out = decrypt(ctx, room, encrypted, &session_id);
  auto event_id = encrypted.event_id();
  if (std::holds_alternative<Event>(out)) {
    if (auto utd = utd_hook(); utd && event_id) utd->on_decrypted(*event_id);
    return out;
  }
  const auto& reason = std::get<StillEncrypted>(out).reason;
  bool may_arrive = reason == kReasonMissingSession || reason == kReasonUnknownIndex ||
                    reason.starts_with(kReasonWithheldPrefix) || reason == kReasonIndexUnread ||
                    reason == kReasonSenderDevicesPending;
  if (may_arrive && !session_id.empty()) remember_failure(room.str(), session_id, encrypted);
  // A local read failure, or a wait for the sender's devices, is no cause of the message's:
  // nothing is reported for it.
  if (reason == kReasonIndexUnread || reason == kReasonSenderDevicesPending) return out;
  if (auto utd = utd_hook()) utd->on_undecryptable(encrypted, utd_cause_for_reason(reason), room.str());
  return out;
}

DecryptOutcome RoomDecryptor::decrypt(const Context& ctx, const RoomId& room, const Event& encrypted,
                                      std::string* session_id_out) {
  const Json& content = encrypted.content();
  auto algorithm = string_member(content, "algorithm");
  if (algorithm != std::string(kMegolmAlgorithm)) return still(kReasonUnsupported);
  auto session_id = string_member(content, "session_id");
  auto ciphertext = string_member(content, "ciphertext");
  if (!session_id || session_id->empty() || !ciphertext) return still(kReasonBadPayload);
  *session_id_out = *session_id;

  auto decrypted = m_sessions->decrypt(room.str(), *session_id, *ciphertext);
  if (auto* failure = std::get_if<GroupDecryptFailure>(&decrypted)) {
    switch (*failure) {
      case GroupDecryptFailure::MissingSession:
        if (auto notice = m_sessions->withheld(room.str(), *session_id))
          return StillEncrypted{fmt::format("{} ({})", kReasonWithheldPrefix, printable_code(notice->code))};
        return still(kReasonMissingSession);
      case GroupDecryptFailure::UnknownIndex:
        return still(kReasonUnknownIndex);
      case GroupDecryptFailure::BadMessage:
      case GroupDecryptFailure::WrongSender:
        return still(kReasonBadPayload);
    }
  }
  auto& clear = std::get<GroupDecrypted>(decrypted);
  // The deprecated sender_key, when sent, must name the session's device.
  if (auto claimed = string_member(content, "sender_key"); claimed && *claimed != clear.origin.sender_key)
    return still(kReasonBadPayload);

  auto payload = parse_json(crypto::as_text(clear.plaintext), "megolm payload");
  if (!payload || !payload->is_object()) return still(kReasonBadPayload);
  auto type = string_member(*payload, "type");
  const Json* inner_content = object_member(*payload, "content");
  if (!type || type->empty() || !inner_content) return still(kReasonBadPayload);
  if (string_member(*payload, "room_id") != room.str()) return still(kReasonWrongRoom);

  bool bound = false;
  auto info = sender_info(ctx, encrypted.sender().value_or(""), *session_id, clear, bound);
  if (auto* refused = std::get_if<StillEncrypted>(&info)) return std::move(*refused);

  std::string event_id = encrypted.event_id().value_or("");
  int64_t ts = encrypted.origin_server_ts().value_or(0);
  std::string displaced;
  auto fresh = m_replays.first_use(ctx, room.str(), *session_id, clear.message_index, event_id, ts, bound, &displaced);
  if (!fresh) {
    fmt::print(stderr, "[e2ee] could not read a message index, the event waits: {}\n", fresh.error().message);
    return still(kReasonIndexUnread);
  }
  if (!*fresh) return still(kReasonReplay);
  if (!displaced.empty()) {
    std::vector<std::function<void(const std::string&, const std::string&)>> listeners;
    {
      std::lock_guard g(m_mu);
      listeners = m_displaced_listeners;
    }
    for (const auto& l : listeners) l(room.str(), displaced);
  }

  Json out = Json::object();
  out["type"] = *type;
  out["content"] = *inner_content;
  // Other clients send the relation only in the clear; one inside the ciphertext wins.
  if (const Json* relation = object_member(content, "m.relates_to"); relation && !member(*inner_content, "m.relates_to"))
    out["content"]["m.relates_to"] = *relation;
  for (const char* name : {"event_id", "sender", "origin_server_ts", "room_id", "unsigned"})
    if (const Json* v = member(encrypted.json(), name)) out[name] = *v;
  if (!out.contains("room_id")) out["room_id"] = room.str();
  auto event = Event::from_json(std::move(out));
  if (!event) return still(kReasonBadPayload);
  event->set_encryption_info(std::move(std::get<EncryptionInfo>(info)));
  return std::move(*event);
}

std::variant<EncryptionInfo, StillEncrypted> RoomDecryptor::sender_info(const Context& ctx, const std::string& sender,
                                                                        const std::string& session_id,
                                                                        const GroupDecrypted& clear, bool& bound) {
  bound = false;
  const SessionOrigin& origin = clear.origin;
  EncryptionInfo info;
  info.sender = sender;
  info.sender_curve25519 = origin.sender_key;
  info.sender_ed25519 = origin.claimed_ed25519;
  info.session_id = session_id;
  info.message_index = clear.message_index;
  info.key_origin = origin.source;
  if (origin.verified && !origin.sender_user_id.empty()) {
    // Bound to the device that sent the key: only its user speaks with this session.
    if (origin.sender_user_id != sender) return still(kReasonWrongSender);
    info.sender_device_id = origin.sender_device_id;
    info.trust = SenderTrust::Authenticated;
    bound = true;
    return info;
  }
  // Second hand (or stored before the device was kept): the device that holds both keys the
  // session names, when it is the sender's.
  info.trust = SenderTrust::UnknownDevice;
  auto devices = m_devices.lock();
  if (!devices || sender.empty()) return info;
  // Without a claimed ed25519 key only the curve key would name the device, and anyone may
  // publish a device carrying another's curve key: such a session is tied to no device.
  if (origin.claimed_ed25519.empty()) return info;
  auto found = devices->session_device(ctx, sender, origin.sender_key, origin.claimed_ed25519);
  if (!found) return info;
  if (found->kind == SessionDevice::Kind::Unknown) {
    // Nobody we know holds the pair: is it one of the sender's devices we have not listed?
    auto list = sender_list(ctx, *devices, sender);
    if (!list) return still(kReasonSenderDevicesPending);
    if (!*list) return info;  // the list cannot be had: decrypted, tied to no device
    found = devices->session_device(ctx, sender, origin.sender_key, origin.claimed_ed25519);
    if (!found) return info;
    if (found->kind == SessionDevice::Kind::Unknown) return still(kReasonNotSendersDevice);
  }
  switch (found->kind) {
    case SessionDevice::Kind::Unknown:
      return info;
    case SessionDevice::Kind::OtherUser:
      // The keys name a device of someone else: the server relabelled their message (or
      // planted a session under their keys) as the sender's.
      return still(kReasonWrongSender);
    case SessionDevice::Kind::Ambiguous:
      return still(kReasonAmbiguousSender);
    case SessionDevice::Kind::Sender:
      break;
  }
  info.sender_device_id = found->device->device_id;
  info.sender_ed25519 = found->device->ed25519;
  // A session stored as verified before its device was kept came straight from this device.
  info.trust = origin.verified ? SenderTrust::Authenticated : SenderTrust::Unauthenticated;
  bound = true;
  return info;
}

std::optional<bool> RoomDecryptor::sender_list(const Context& ctx, DeviceDirectory& devices, const std::string& sender) {
  if (auto current = devices.list_current(ctx, sender); current && *current) return true;
  {
    std::lock_guard g(m_mu);
    auto& fetch = m_list_fetches[sender];
    if (fetch.running) return std::nullopt;
    if (fetch.failed_at && std::chrono::steady_clock::now() - *fetch.failed_at < kSenderListRetry) return false;
    fetch.running = true;
  }
  if (NoNetworkWaitScope::active()) {
    // Not here: the events of this sender wait and are decrypted again once it is known.
    rt::spawn_blocking([self = m_self, directory = m_devices, sender](const Context& c) {
      bool current = false;
      if (auto d = directory.lock()) {
        const Context bounded = c.with_timeout(kSenderListWait);
        current = d->ensure_fresh(bounded, {sender}).ok() && d->list_current(bounded, sender).value_or(false);
      }
      if (auto me = self.lock()) me->fetched_sender_list(sender, current);
    });
    return std::nullopt;
  }
  const Context bounded = ctx.with_timeout(kSenderListWait);
  const bool current = devices.ensure_fresh(bounded, {sender}).ok() && devices.list_current(bounded, sender).value_or(false);
  std::lock_guard g(m_mu);
  settle_list_fetch(m_list_fetches, sender, current);
  return current;
}

void RoomDecryptor::fetched_sender_list(const std::string& sender, bool current) {
  std::vector<Key> waiting;
  {
    std::lock_guard g(m_mu);
    settle_list_fetch(m_list_fetches, sender, current);
    for (const auto& [key, events] : m_failed)
      if (std::any_of(events.begin(), events.end(), [&](const Event& e) { return e.sender() == sender; }))
        waiting.push_back(key);
  }
  for (const auto& [room, session_id] : waiting) retry_failed(room, session_id);
}

void RoomDecryptor::on_displaced(std::function<void(const std::string&, const std::string&)> listener) {
  std::lock_guard g(m_mu);
  m_displaced_listeners.push_back(std::move(listener));
}

Status RoomDecryptor::prune_replay_records(const Context& ctx) { return m_replays.prune(ctx); }

void RoomDecryptor::remember_failure(const std::string& room, const std::string& session_id, const Event& event) {
  auto id = event.event_id();
  if (!id) return;
  std::lock_guard g(m_mu);
  Key key{room, session_id};
  auto [it, inserted] = m_failed.try_emplace(key);
  if (inserted) {
    m_failed_order.push_back(key);
    if (m_failed_order.size() > kFailedSessions) {
      m_failed.erase(m_failed_order.front());
      m_failed_order.pop_front();
    }
  }
  auto& list = m_failed[key];
  for (const auto& e : list)
    if (e.event_id() == id) return;
  if (list.size() >= kFailuresPerSession) list.erase(list.begin());
  list.push_back(event);
}

void RoomDecryptor::retry_failed(const std::string& room, const std::string& session_id) {
  std::vector<Event> events;
  std::vector<std::function<void(const std::string&, const std::string&, const std::vector<std::string>&)>> listeners;
  {
    std::lock_guard g(m_mu);
    auto it = m_failed.find({room, session_id});
    if (it == m_failed.end()) return;
    events = std::move(it->second);
    m_failed.erase(it);
    m_failed_order.erase(std::remove(m_failed_order.begin(), m_failed_order.end(), Key{room, session_id}),
                         m_failed_order.end());
    listeners = m_late_listeners;
  }
  auto room_id = RoomId::parse(room);
  if (!room_id) return;
  std::vector<std::string> decrypted;
  auto ctx = Context::background().with_timeout(std::chrono::seconds(10));
  for (const auto& e : events) {
    std::string sid;
    auto outcome = decrypt(ctx, *room_id, e, &sid);
    if (auto* still_encrypted = std::get_if<StillEncrypted>(&outcome)) {
      remember_failure(room, session_id, e);
      // A waiting report takes the cause now known (a withheld notice, say); a local read
      // failure or a wait for the sender's devices is no cause of the message's.
      if (still_encrypted->reason == kReasonIndexUnread || still_encrypted->reason == kReasonSenderDevicesPending)
        continue;
      if (auto utd = utd_hook()) utd->on_undecryptable(e, utd_cause_for_reason(still_encrypted->reason), room);
      continue;
    }
    auto id = e.event_id().value_or("");
    if (auto utd = utd_hook()) utd->on_decrypted(id);
    decrypted.push_back(std::move(id));
  }
  if (decrypted.empty()) return;
  for (const auto& l : listeners) l(room, session_id, decrypted);
}

}  // namespace mvx::matrix::e2ee

namespace mvx::matrix::e2ee {

void RoomDecryptor::set_utd_hook(std::shared_ptr<UtdHookManager> hook) {
  std::lock_guard g(m_utd_mu);
  m_utd = std::move(hook);
}

std::shared_ptr<UtdHookManager> RoomDecryptor::utd_hook() const {
  std::lock_guard g(m_utd_mu);
  return m_utd;
}

}  // namespace mvx::matrix::e2ee
