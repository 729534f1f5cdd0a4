// Events as the server sends them: a thin wrapper over the event's JSON with typed accessors
// that never throw. Accessors answer empty values when a member is missing or has the wrong
// type; from_json() only insists on what every event has (an object with a string "type").
//
// An event may also be kept as its compact JSON text (from_checked_text, for parsers that have
// read the text already): its tree is built the first time something reads it, and the text
// is then let go. Until then type(), state_key(), is_state() and append_json_text() answer
// without building it, and so do event_id(), sender(), origin_server_ts() and is_redacted()
// (TextHeads: handed over by the parser, else read from the text on first use by a parse
// that builds no tree). Copies share the text and the tree; reading is safe from any thread.
//
// TimelineEvent is a room event on its way to the timeline: the event as received plus, for
// an encrypted one, either the decrypted event or the reason it is still encrypted.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/matrix/encryption_info.h"
#include "platform/matrix/json_util.h"
#include "platform/runtime/result.h"

namespace mvx::matrix {

class JsonView;
class JsonViewParser;

inline constexpr std::string_view kEncryptedEventType = "m.room.encrypted";

// An event that stayed encrypted and whose relation, which travels in the clear, makes it an
// edit ("m.replace") or a reaction ("m.annotation"). Once read it folds into the event it
// relates to; until then it is shown nowhere: no timeline row, no preview, no unread message.
inline bool is_undecryptable_edit_or_reaction(std::string_view type, std::optional<std::string_view> rel_type) {
  return type == kEncryptedEventType && (rel_type == "m.replace" || rel_type == "m.annotation");
}

// What Event's members read, over an event's tree: "content" when it is an object (else an
// empty object), and whether it carries unsigned.redacted_because.
const Json& event_content(const Json& event);
bool event_is_redacted(const Json& event);

class Event {
 public:
  // What the tree's accessors would answer for members of the event's top level, read by the
  // parser that keeps the event as text: string members (nothing unless a string), the
  // integer timestamp, and whether "unsigned" is an object with an object "redacted_because"
  // (of duplicate keys the last counts, as in the tree).
  struct TextHeads {
    std::optional<std::string> event_id;
    std::optional<std::string> sender;
    std::optional<int64_t> origin_server_ts;
    bool redacted = false;
  };

  // The heads of a value simdjson parsed; nothing when it is no object.
  static std::optional<TextHeads> heads_of(const simdjson::dom::element& value);

  static Result<Event> from_json(Json raw);
  // `text`: the compact JSON text of an object whose "type" is `type` and whose "state_key"
  // is `state_key` (a string, else nothing), as the caller has just parsed it; `heads`, when
  // given, are the values of that text's members.
  static Event from_checked_text(std::string type, std::optional<std::string> state_key, std::string text,
                                 std::optional<TextHeads> heads = std::nullopt);

  const Json& json() const { return m_text ? text_tree() : m_raw; }
  const std::string& type() const { return m_type; }
  std::optional<std::string> event_id() const;
  std::optional<std::string> sender() const;
  std::optional<std::string> room_id() const { return string_member(json(), "room_id"); }
  std::optional<std::string> state_key() const;
  std::optional<int64_t> origin_server_ts() const;
  // "content" when it is an object, else an empty object.
  const Json& content() const;
  // "unsigned" when it is an object, else an empty object.
  const Json& unsigned_data() const;
  // content.msgtype / content.body of message events.
  std::optional<std::string> msgtype() const { return string_member(content(), "msgtype"); }
  std::optional<std::string> body() const { return string_member(content(), "body"); }
  // unsigned.transaction_id: set on the sender's own events.
  std::optional<std::string> transaction_id() const { return string_member(unsigned_data(), "transaction_id"); }

  bool is_state() const;
  bool is_encrypted() const { return m_type == kEncryptedEventType; }
  // A redacted event carries unsigned.redacted_because.
  bool is_redacted() const;

  // Set by the decryptor on the cleartext events it answers (who sent it, from which device,
  // how the key reached us); null on every event that was not decrypted here.
  const EncryptionInfo* encryption_info() const { return m_encryption.get(); }
  void set_encryption_info(EncryptionInfo info) {
    m_encryption = std::make_shared<const EncryptionInfo>(std::move(info));
  }

  // Appends the event's JSON text (dump_json of json(), or the text it was kept as).
  void append_json_text(std::string& out) const;
  // For a reader that looks at the event once and keeps nothing: json() when the event has its
  // tree, else a tree parsed from its text into `scratch`, which the event does not keep.
  const Json& peek_json(std::optional<Json>& scratch) const;
  // The same without building a tree: a view of json() when the event has its tree, else of
  // its text parsed into `parser`, valid until that parser parses again (see json_view.h).
  // The heads are read from that parse when they were not known yet.
  JsonView peek_view(JsonViewParser& parser) const;

 private:
  class Text;
  Event(Json raw, std::string type) : m_raw(std::move(raw)), m_type(std::move(type)) {}
  const Json& text_tree() const;
  const TextHeads* heads() const;
  Json m_raw;  // null while the event is kept as text
  std::string m_type;
  std::shared_ptr<const Text> m_text;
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
