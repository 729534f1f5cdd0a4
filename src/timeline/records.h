// The records of a chat's message list as the UI receives them: MessageDto with its reaction
// groups and reply target, the inline-button card of a trusted bot, and the call body of a
// call row. Producers fill the structs; to_json() writes them with the key order and the
// presence rules the UI relies on:
//
//   MessageDto m{.id = id, .sender = s, .body = "привет", .ts = ts, .kind = kKindText};
//   app_reply = to_json(m);   // optional keys left out, "replyTo" null, "signed" only when true
//
// Nothing here reads JSON back; every function is pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace mvx::timeline {

using OJson = nlohmann::ordered_json;

// Kinds of a message row.
inline constexpr std::string_view kKindText = "text";
inline constexpr std::string_view kKindImage = "image";
inline constexpr std::string_view kKindMedia = "media";
inline constexpr std::string_view kKindSticker = "sticker";
inline constexpr std::string_view kKindEncrypted = "encrypted";
inline constexpr std::string_view kKindCall = "call";

// Body prefixes of media rows and the placeholders of an unknown reply target.
inline constexpr std::string_view kFilePrefix = "📎 ";
inline constexpr std::string_view kAudioPrefix = "🎤 ";
inline constexpr std::string_view kVideoPrefix = "🎥 ";
inline constexpr std::string_view kReplyUnknownSender = "—";
inline constexpr std::string_view kReplyUnknownBody = "Сообщение";

// One inline button; `data`, `url` and `style` are left out when absent.
struct InlineButtonDto {
  std::string text;
  std::optional<std::string> data;
  std::optional<std::string> url;
  std::optional<std::string> style;
  bool operator==(const InlineButtonDto&) const = default;
};

// An inline-button card: rows of buttons (never an empty row) and the single-use flag.
struct InlineButtonCardDto {
  std::vector<std::vector<InlineButtonDto>> rows;
  bool single_use = false;
  bool operator==(const InlineButtonCardDto&) const = default;
};

// One reaction key on one message; every key is always written.
struct ReactionDto {
  std::string key;
  uint32_t count = 0;
  bool mine = false;
  std::optional<std::string> my_event_id;  // written as null when unknown
  std::vector<std::string> senders;
  bool operator==(const ReactionDto&) const = default;
};

// The target of a reply; `sender` is left out when unknown.
struct ReplyDto {
  std::string event_id;
  std::string sender_name;
  std::string body;
  std::optional<std::string> sender;
  bool operator==(const ReplyDto&) const = default;
};

// One shown message. Members in the order of the JSON keys.
struct MessageDto {
  std::string id;
  std::string sender;
  std::string sender_name;
  std::string body;
  int64_t ts = 0;
  bool mine = false;
  std::string kind;
  std::optional<std::string> utd_session_id;
  std::optional<std::string> formatted_body;  // already sanitised HTML
  std::optional<uint64_t> file_size;
  std::optional<std::string> file_name;
  std::optional<std::string> file_mime;
  std::optional<std::string> blurhash;
  std::optional<uint32_t> media_w;
  std::optional<uint32_t> media_h;
  bool edited = false;
  std::optional<int64_t> edited_ts;
  std::vector<ReactionDto> reactions;
  std::optional<ReplyDto> reply_to;  // written as null when absent
  std::optional<std::string> thread_root;
  std::optional<InlineButtonCardDto> inline_buttons;
  bool signed_publication = false;   // "signed", written only when true
  bool operator==(const MessageDto&) const = default;
};

OJson to_json(const InlineButtonDto& b);
OJson to_json(const InlineButtonCardDto& c);
OJson to_json(const ReactionDto& r);
OJson to_json(const ReplyDto& r);
OJson to_json(const MessageDto& m);
OJson to_json(const std::vector<MessageDto>& list);

// Direction, outcome and duration of one call.
struct CallSummary {
  std::string direction;                // "incoming" or "outgoing"
  std::string outcome;                  // "answered", "missed", "declined", "cancelled"
  std::optional<int64_t> duration_ms;   // none: null in the body
  bool operator==(const CallSummary&) const = default;
};

// The body of a call row: {"direction":…,"durationMs":…|null,"outcome":…} as compact JSON.
std::string call_body(const CallSummary& call);

}  // namespace mvx::timeline
