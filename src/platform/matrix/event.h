// Events as the server sends them: a thin wrapper over the event's JSON with typed accessors
// that never throw. Accessors answer empty values when a member is missing or has the wrong
// type; from_json() only insists on what every event has (an object with a string "type").
//
// TimelineEvent is a room event on its way to the timeline: the event as received plus, for
// an encrypted one, either the decrypted event or the reason it is still encrypted.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/matrix/encryption_info.h"
#include "platform/matrix/json_util.h"
#include "platform/runtime/result.h"

namespace mvx::matrix {

inline constexpr std::string_view kEncryptedEventType = "m.room.encrypted";

class Event {
 public:
  static Result<Event> from_json(Json raw);

  const Json& json() const { return m_raw; }
  const std::string& type() const { return m_type; }
  std::optional<std::string> event_id() const { return string_member(m_raw, "event_id"); }
  std::optional<std::string> sender() const { return string_member(m_raw, "sender"); }
  std::optional<std::string> room_id() const { return string_member(m_raw, "room_id"); }
  std::optional<std::string> state_key() const { return string_member(m_raw, "state_key"); }
  std::optional<int64_t> origin_server_ts() const { return int_member(m_raw, "origin_server_ts"); }
  // "content" when it is an object, else an empty object.
  const Json& content() const;
  // "unsigned" when it is an object, else an empty object.
  const Json& unsigned_data() const;
  // content.msgtype / content.body of message events.
  std::optional<std::string> msgtype() const { return string_member(content(), "msgtype"); }
  std::optional<std::string> body() const { return string_member(content(), "body"); }
  // unsigned.transaction_id: set on the sender's own events.
  std::optional<std::string> transaction_id() const { return string_member(unsigned_data(), "transaction_id"); }

  bool is_state() const { return state_key().has_value(); }
  bool is_encrypted() const { return m_type == kEncryptedEventType; }
  // A redacted event carries unsigned.redacted_because.
  bool is_redacted() const { return object_member(unsigned_data(), "redacted_because") != nullptr; }

  // Set by the decryptor on the cleartext events it answers (who sent it, from which device,
  // how the key reached us); null on every event that was not decrypted here.
  const EncryptionInfo* encryption_info() const { return m_encryption.get(); }
  void set_encryption_info(EncryptionInfo info) {
    m_encryption = std::make_shared<const EncryptionInfo>(std::move(info));
  }

 private:
  Event(Json raw, std::string type) : m_raw(std::move(raw)), m_type(std::move(type)) {}
  Json m_raw;
  std::string m_type;
  std::shared_ptr<const EncryptionInfo> m_encryption;
};

// Parses every element of a JSON array of events; elements that are not events are skipped
// (and counted in *skipped when given), so one malformed event does not hide the others.
std::vector<Event> parse_events(const Json* array, size_t* skipped = nullptr);

struct TimelineEvent {
  Event event;                           // as received
  std::optional<Event> decrypted;        // the cleartext event, once decrypted
  std::optional<std::string> utd_reason; // set while an encrypted event stays encrypted

  // The event to show: the decrypted one when there is one, else the one received.
  const Event& effective() const { return decrypted ? *decrypted : event; }
  // The decrypted event's sender device and trust; null while encrypted or when not encrypted.
  const EncryptionInfo* encryption_info() const { return decrypted ? decrypted->encryption_info() : nullptr; }
  bool unable_to_decrypt() const { return utd_reason.has_value(); }
};

}  // namespace mvx::matrix
