/*
 * Turns an encrypted to-device event into a checked event in two steps. decrypt_olm_event picks
 * the ciphertext addressed to this device's Curve25519 key, tries the peer's sessions and, for a
 * pre-key message that matches none of them, starts a new inbound session. check_olm_payload then
 * parses that plaintext and compares the identities it names with the event's sender, this device
 * and the sender's known device. Both stop at the first failed check and report it as a
 * ToDeviceDrop, leaving their optional result empty.
 */
#include "platform/matrix/e2ee/to_device_decoder.h"

namespace mvx::matrix::e2ee {

std::string_view drop_reason(ToDeviceDrop d) {
  switch (d) {
    case ToDeviceDrop::None: return "ok";
    case ToDeviceDrop::Malformed: return "malformed encrypted event";
    case ToDeviceDrop::NotForThisDevice: return "no ciphertext for this device";
    case ToDeviceDrop::Replay: return "replayed message";
    case ToDeviceDrop::Undecryptable: return "no session decrypts it";
    case ToDeviceDrop::BadPayload: return "malformed payload";
    case ToDeviceDrop::SenderMismatch: return "payload sender differs from the event sender";
    case ToDeviceDrop::RecipientMismatch: return "payload recipient is not this user";
    case ToDeviceDrop::RecipientKeyMismatch: return "payload recipient key is not this device's";
    case ToDeviceDrop::DeviceKeyMismatch: return "sender keys differ from the sender's device";
    case ToDeviceDrop::ClearKeyEvent: return "key event sent unencrypted";
  }
  // Reached only for a value outside the cases above; without a default label the compiler can
  // warn when a new enumerator has no text.
  return "dropped";
}

bool must_be_encrypted(std::string_view type) {
  // Whole names are compared, so a longer type such as `m.room_key.withheld` does not match.
  return type == "m.room_key" || type == "m.forwarded_room_key" || type == "m.secret.send";
}

OlmDecryptOutcome decrypt_olm_event(const Context& ctx, const Event& event, const OlmIdentity& self,
                                    crypto::Account& account, OlmSessions& sessions) {
  OlmDecryptOutcome out;
  const Json& content = event.content();
  auto sender = event.sender();
  auto algorithm = string_member(content, "algorithm");
  auto sender_key = string_member(content, "sender_key");
  const Json* ciphertexts = object_member(content, "ciphertext");
  if (!sender || !algorithm || *algorithm != kOlmAlgorithm || !sender_key || sender_key->empty() || !ciphertexts) {
    out.drop = ToDeviceDrop::Malformed;
    return out;
  }
  // Set before the remaining checks so that every later failure still hands the key to the caller.
  out.sender_key = *sender_key;
  const Json* mine = object_member(*ciphertexts, self.curve25519);
  if (!mine) {
    out.drop = ToDeviceDrop::NotForThisDevice;
    return out;
  }
  auto type = int_member(*mine, "type");
  auto body = string_member(*mine, "body");
  // Only 0 and 1 may pass, because the mapping below turns everything but 0 into Normal: a type 2
  // would otherwise be tried as a normal message.
  if (!type || (*type != 0 && *type != 1) || !body || body->empty()) {
    out.drop = ToDeviceDrop::Malformed;
    return out;
  }
  crypto::OlmMessage message{*type == 0 ? crypto::OlmMessageType::PreKey : crypto::OlmMessageType::Normal, *body};
  out.pre_key = message.type == crypto::OlmMessageType::PreKey;

  auto peer = sessions.peer(ctx, *sender_key);
  if (!peer) {
    out.drop = ToDeviceDrop::Undecryptable;
    return out;
  }
  auto& list = **peer;
  for (size_t i = 0; i < list.size(); ++i) {
    if (out.pre_key) {
      // A pre-key message belongs to exactly one session; if that one no longer decrypts it,
      // it was seen before and must not start a second session (with a fallback key it could).
      auto matches = list[i].session.matches_inbound(message.body, *sender_key);
      // An error while matching counts as no match, so the search goes on with the next session.
      if (!matches || !*matches) continue;
      auto plain = list[i].session.decrypt(message);
      if (!plain) {
        out.drop = ToDeviceDrop::Replay;
        return out;
      }
      sessions.touch(*sender_key, i);
      out.decrypted = OlmDecrypted{*sender, *sender_key, std::move(*plain), false};
      return out;
    }
    // Nothing is asked beforehand about which session a normal message belongs to: they are tried
    // in list order, and a failed attempt just moves on to the next.
    auto plain = list[i].session.decrypt(message);
    if (plain) {
      sessions.touch(*sender_key, i);
      out.decrypted = OlmDecrypted{*sender, *sender_key, std::move(*plain), false};
      return out;
    }
  }
  // Only a pre-key message can start a session. A normal one ends here, also when the peer has no
  // sessions at all.
  if (!out.pre_key) {
    out.drop = ToDeviceDrop::Undecryptable;
    return out;
  }
  auto inbound = account.create_inbound_session(*sender_key, message.body);
  if (!inbound) {
    out.drop = ToDeviceDrop::Undecryptable;
    return out;
  }
  // The plaintext is handed out only after the new session has been added. If adding fails, the
  // message counts as undecryptable although its plaintext was already there.
  auto added = sessions.add(ctx, *sender_key, std::move(inbound->session));
  if (!added) {
    out.drop = ToDeviceDrop::Undecryptable;
    return out;
  }
  out.decrypted = OlmDecrypted{*sender, *sender_key, std::move(inbound->plaintext), true};
  return out;
}

PayloadOutcome check_olm_payload(const OlmDecrypted& decrypted, const OlmIdentity& self, const DeviceLookup& lookup) {
  PayloadOutcome out;
  auto parsed = parse_json(crypto::as_text(decrypted.plaintext), "to-device payload");
  if (!parsed || !parsed->is_object()) {
    out.drop = ToDeviceDrop::BadPayload;
    return out;
  }
  const Json& payload = *parsed;
  auto type = string_member(payload, "type");
  const Json* content = object_member(payload, "content");
  auto sender = string_member(payload, "sender");
  auto recipient = string_member(payload, "recipient");
  const Json* recipient_keys = object_member(payload, "recipient_keys");
  const Json* keys = object_member(payload, "keys");
  auto claimed_ed = keys ? string_member(*keys, "ed25519") : std::nullopt;
  // An empty claimed ed25519 key is refused like a missing one, and a payload that is itself of
  // the encrypted type is not unwrapped a second time.
  if (!type || type->empty() || !content || !claimed_ed || claimed_ed->empty() ||
      *type == kEncryptedEventType) {
    out.drop = ToDeviceDrop::BadPayload;
    return out;
  }
  // Here and in the next two checks a missing field fails exactly like a differing one, so a
  // payload cannot skip a check by leaving the field out.
  if (!sender || *sender != decrypted.sender) {
    out.drop = ToDeviceDrop::SenderMismatch;
    return out;
  }
  if (!recipient || *recipient != self.user_id) {
    out.drop = ToDeviceDrop::RecipientMismatch;
    return out;
  }
  auto recipient_ed = recipient_keys ? string_member(*recipient_keys, "ed25519") : std::nullopt;
  if (!recipient_ed || *recipient_ed != self.ed25519) {
    out.drop = ToDeviceDrop::RecipientKeyMismatch;
    return out;
  }
  auto claimed_device = string_member(payload, "sender_device");
  std::optional<DeviceInfo> device;
  // An empty lookup is allowed and leaves the device unknown. An unknown device is no reason to
  // drop: the event goes out with `sender_device` unset, and then its ed25519 key is only what the
  // payload claimed.
  if (lookup) device = lookup(decrypted.sender, decrypted.sender_key, claimed_device);
  if (device) {
    // Either the device that owns the session key, or the device the payload names: both
    // must agree with what the payload claims.
    if (device->curve25519 != decrypted.sender_key || device->ed25519 != *claimed_ed ||
        (claimed_device && *claimed_device != device->device_id)) {
      out.drop = ToDeviceDrop::DeviceKeyMismatch;
      return out;
    }
  }
  ToDeviceEvent ev;
  ev.type = *type;
  ev.content = *content;
  ev.sender = decrypted.sender;
  ev.encrypted = true;
  ev.sender_curve25519 = decrypted.sender_key;
  ev.sender_ed25519 = *claimed_ed;
  ev.sender_device = std::move(device);
  out.event = std::move(ev);
  return out;
}

}  // namespace mvx::matrix::e2ee
