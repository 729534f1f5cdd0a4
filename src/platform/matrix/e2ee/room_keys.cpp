/*
 * Moves room keys from to-device events into the group session store and asks our other devices
 * for missing ones. handle_to_device picks a handler by event type; the handlers drop whatever
 * fails a check with an ok status, so an error means that storing failed. request_room_key records
 * each request in m_sessions, on_forwarded_room_key accepts a key only against such a record, and
 * the record goes away once a key for that session was added.
 */
#include "platform/matrix/e2ee/room_keys.h"

#include <fmt/format.h>

#include "platform/matrix/crypto/base64.h"
#include "platform/matrix/crypto/primitives.h"
#include "platform/matrix/ids.h"

namespace mvx::matrix::e2ee {

RoomKeyHandler::RoomKeyHandler(std::shared_ptr<GroupSessions> sessions, std::shared_ptr<OwnDevice> own,
                               std::shared_ptr<DeviceDirectory> directory, std::shared_ptr<ToDeviceSender> sender,
                               TrustedOwnDevice is_trusted_own_device, RoomFilter in_room)
    : m_sessions(std::move(sessions)), m_own(std::move(own)), m_directory(std::move(directory)),
      m_sender(std::move(sender)), m_is_trusted_own_device(std::move(is_trusted_own_device)),
      m_in_room(std::move(in_room)) {}

// This entry point has no way to report a storage failure, so a caller that must know about one
// uses handle_to_device.
void RoomKeyHandler::on_to_device(const Context& ctx, const ToDeviceEvent& event) {
  (void)handle_to_device(ctx, event);
}

Status RoomKeyHandler::handle_to_device(const Context& ctx, const ToDeviceEvent& event) {
  if (event.type == "m.room_key") return on_room_key(ctx, event);
  if (event.type == "m.forwarded_room_key") return on_forwarded_room_key(ctx, event);
  if (event.type == "m.room_key.withheld") return on_withheld(ctx, event);
  return ok_status();
}

// Ties the event to one device: the user and both keys on the device record must equal those the
// event carries. The tests for empty keys matter because two empty strings are equal, so a record
// without a key would otherwise match an event without one.
bool RoomKeyHandler::from_checked_device(const ToDeviceEvent& event) const {
  if (!event.encrypted || !event.sender_device) return false;
  const DeviceInfo& d = *event.sender_device;
  return d.user_id == event.sender && !d.curve25519.empty() && d.curve25519 == event.sender_curve25519 &&
         !d.ed25519.empty() && d.ed25519 == event.sender_ed25519;
}

Status RoomKeyHandler::on_room_key(const Context& ctx, const ToDeviceEvent& event) {
  if (!from_checked_device(event)) return ok_status();
  const Json& c = event.content;
  auto algorithm = string_member(c, "algorithm");
  auto room_id = string_member(c, "room_id");
  auto session_id = string_member(c, "session_id");
  auto session_key = string_member(c, "session_key");
  // An absent algorithm compares unequal to the string, so this one test rejects both a missing
  // and a foreign algorithm.
  if (algorithm != std::string(kMegolmAlgorithm) || !room_id || !session_id || !session_key) return ok_status();
  if (!RoomId::parse(*room_id).ok()) return ok_status();
  if (m_in_room && !m_in_room(*room_id)) return ok_status();
  auto session = crypto::MegolmInbound::from_session_key(*session_key);
  // The id comes from the key itself here, so a key cannot be filed under the id of another
  // session.
  if (!session || session->session_id() != *session_id) return ok_status();
  SessionOrigin origin;
  origin.room_id = *room_id;
  origin.sender_key = event.sender_curve25519;
  origin.claimed_ed25519 = event.sender_ed25519;
  // The sender key was taken from the encrypted channel and matched to a device by
  // from_checked_device, not read from the content. A forwarded key gets false, since its origin
  // is only what the forwarder says.
  origin.verified = true;
  origin.sender_user_id = event.sender_device->user_id;
  origin.sender_device_id = event.sender_device->device_id;
  origin.source = RoomKeyOrigin::Direct;
  auto added = m_sessions->add_session(ctx, std::move(*session), origin);
  if (!added.ok()) {
    fmt::print(stderr, "[e2ee] could not store a room key: {}\n", added.error().message);
    return std::move(added).error();
  }
  // When the store reports that nothing was added, the pending request stays, so a forwarded key
  // can still answer it.
  if (*added) (void)m_sessions->remove_key_request(ctx, *room_id, *session_id);
  return ok_status();
}

Status RoomKeyHandler::on_forwarded_room_key(const Context& ctx, const ToDeviceEvent& event) {
  if (!from_checked_device(event)) return ok_status();
  const DeviceInfo& from = *event.sender_device;
  // The forwarder must be our own user but not this very device.
  if (event.sender != m_own->user_id() || from.device_id == m_own->device_id()) return ok_status();
  if (!m_is_trusted_own_device || !m_is_trusted_own_device(from)) return ok_status();
  const Json& c = event.content;
  auto algorithm = string_member(c, "algorithm");
  auto room_id = string_member(c, "room_id");
  auto session_id = string_member(c, "session_id");
  auto session_key = string_member(c, "session_key");
  auto sender_key = string_member(c, "sender_key");
  if (algorithm != std::string(kMegolmAlgorithm) || !room_id || !session_id || !session_key || !sender_key) return ok_status();
  auto request = m_sessions->key_request(*room_id, *session_id);
  // A request recorded with an empty sender key accepts whichever one the answer names; otherwise
  // the two must be equal.
  if (!request || (!request->sender_key.empty() && request->sender_key != *sender_key)) return ok_status();
  auto session = crypto::MegolmInbound::from_exported_key(*session_key);
  if (!session || session->session_id() != *session_id) return ok_status();
  SessionOrigin origin;
  origin.room_id = *room_id;
  origin.sender_key = *sender_key;
  // This is the forwarder's claim and nothing here checks it; a missing value is stored as empty.
  origin.claimed_ed25519 = string_member(c, "sender_claimed_ed25519_key").value_or("");
  if (const Json* chain = array_member(c, "forwarding_curve25519_key_chain"))
    for (const auto& k : *chain)
      if (k.is_string()) origin.forwarding_chain.push_back(k.get<std::string>());
  // The device that handed us the key goes last: a chain of [A, B] received from C is stored as
  // [A, B, C].
  origin.forwarding_chain.push_back(event.sender_curve25519);
  origin.verified = false;
  origin.source = RoomKeyOrigin::Forwarded;
  auto added = m_sessions->add_session(ctx, std::move(*session), origin);
  if (!added.ok()) {
    fmt::print(stderr, "[e2ee] could not store a forwarded room key: {}\n", added.error().message);
    return std::move(added).error();
  }
  if (!*added) return ok_status();
  (void)m_sessions->remove_key_request(ctx, *room_id, *session_id);
  if (m_sender) {
    std::map<std::string, std::map<std::string, Json>> messages;
    // "*" addresses every device of our user, as the request did, and the request_id tells them
    // which request to forget. The send result is ignored because the key is already stored.
    messages[m_own->user_id()]["*"] = Json{{"action", "request_cancellation"},
                                           {"request_id", request->request_id},
                                           {"requesting_device_id", m_own->device_id()}};
    (void)m_sender->send_plain(ctx, "m.room_key_request", messages);
  }
  return ok_status();
}

Status RoomKeyHandler::on_withheld(const Context& ctx, const ToDeviceEvent& event) {
  const Json& c = event.content;
  auto room_id = string_member(c, "room_id");
  auto session_id = string_member(c, "session_id");
  auto sender_key = string_member(c, "sender_key");
  auto code = string_member(c, "code");
  if (!room_id || !session_id || !sender_key || !code) return ok_status();  // m.no_olm notices name no session
  if (string_member(c, "algorithm") != std::string(kMegolmAlgorithm)) return ok_status();
  // A notice about a session we already hold would change nothing useful, so it is dropped before
  // any device lookup.
  if (m_sessions->has_session(*room_id, *session_id)) return ok_status();
  // Only the device that made the session speaks for it. The notice may be the first we hear
  // of that device (a sender we do not track yet): its owner's devices are asked for then.
  auto device = m_directory->device_by_curve25519(ctx, event.sender, *sender_key);
  // Only a lookup that worked and found nothing leads to a refresh and one more lookup. A lookup
  // that failed is not tried again.
  if (device.ok() && !*device && m_directory->ensure_fresh(ctx, {event.sender}).ok())
    device = m_directory->device_by_curve25519(ctx, event.sender, *sender_key);
  if (!device.ok() || !*device) return ok_status();
  WithheldNotice notice{*code, string_member(c, "reason").value_or("")};
  // The reason is free text from the other side, so its stored size is bounded: of 300 bytes the
  // first 256 remain.
  if (notice.reason.size() > 256) notice.reason.resize(256);
  auto st = m_sessions->set_withheld(ctx, *room_id, *session_id, *sender_key, notice);
  if (!st.ok()) fmt::print(stderr, "[e2ee] could not store a withheld notice: {}\n", st.error().message);
  return st;
}

Status RoomKeyHandler::request_room_key(const Context& ctx, const std::string& room_id, const std::string& session_id,
                                        const std::string& sender_key) {
  // Returning ok for a session that is held or already asked for lets callers repeat this call for
  // the same session without sending again.
  if (m_sessions->has_session(room_id, session_id) || m_sessions->key_request(room_id, session_id))
    return ok_status();
  if (!m_sender) return Error("room key request: no to-device sender");
  // Twelve bytes encode to 16 base64 characters with no padding.
  auto id = MVX_TRY(crypto::random_bytes(12));
  GroupSessions::KeyRequest request{crypto::base64_encode(id), room_id, session_id, sender_key};
  // The record has to exist before the message leaves. An answer that arrived earlier would find
  // no request in on_forwarded_room_key and be dropped.
  MVX_TRY(m_sessions->add_key_request(ctx, request));
  std::map<std::string, std::map<std::string, Json>> messages;
  messages[m_own->user_id()]["*"] = Json{{"action", "request"},
                                         {"body",
                                          {{"algorithm", kMegolmAlgorithm},
                                           {"room_id", room_id},
                                           {"sender_key", sender_key},
                                           {"session_id", session_id}}},
                                         {"request_id", request.request_id},
                                         {"requesting_device_id", m_own->device_id()}};
  return m_sender->send_plain(ctx, "m.room_key_request", messages);
}

}  // namespace mvx::matrix::e2ee
