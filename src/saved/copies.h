// Saved copies: the rules of the message the user keeps in "Избранное". A copy is a new
// m.room.message built from the source's latest text, with everything that belongs to the
// source room stripped (replies, threads, mentions, edit relations, encryption keys) and the
// origin recorded under "raveda.quorvel.saved_source".
//
//   auto meta = SavedSourceMeta{.room_id = src, .room_name = name, .sender_id = sender, ...};
//   Json copy = MVX_TRY(saved::build_saved_content("m.room.message", content, meta, new_url, relates_to));
//
// Every function here works on its arguments only. No copy can carry attachment key material:
// build_saved_content ends with saved_assert_no_secrets, and a plan that would need a key in
// the copy is refused (saved_attachment_plan).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/matrix/json_util.h"
#include "platform/runtime/result.h"
#include "saved/verdict.h"

namespace mvx::saved {

inline constexpr std::string_view kSavedSourceKey = "raveda.quorvel.saved_source";
inline constexpr std::string_view kNotSaveable = "Этот тип сообщения нельзя сохранить в Избранное";
inline constexpr std::string_view kLatestEditUnknown =
    "Не удалось получить последнюю редакцию сообщения — повторите позже";
inline constexpr std::string_view kSavedRoomEncryptionChanged =
    "Шифрование Избранного изменилось — повторите сохранение";
inline constexpr std::string_view kEncryptionUnknown = "Не удалось проверить шифрование чата — повторите";

struct SavedSourceMeta {
  std::string room_id;
  std::string room_name;
  std::optional<std::string> room_avatar;
  std::string sender_id;
  std::optional<std::string> sender_name;
  int64_t orig_ts = 0;
  Json to_json() const;
};

// What is known about the latest edit of the source message.
struct EditsFromTimeline {
  bool edited = false;
  std::optional<Json> latest_edit;
};
struct EditsFetched {
  std::optional<std::vector<Json>> edits;  // oldest first; none when not read completely
};
using SavedEditSource = std::variant<std::monostate, EditsFromTimeline, EditsFetched>;

// Reupload: decrypted and uploaded plain (a room that is not encrypted); ReuploadEncrypted:
// decrypted and uploaded again under a new key (a saved room found encrypted).
enum class AttachmentPlan { Text, Plain, Reupload, ReuploadEncrypted, EncryptedThumbnailOnly };
enum class DestEncryption { Encrypted, NotEncrypted, Unknown };
enum class SendGate { Go, StaleSession, NotSolo, NotConfirmed };

// The saved copy's msgtype, or the refusal text.
Result<std::string> saved_target_msgtype(std::optional<std::string_view> event_type, const Json& content);
bool is_media_msgtype(std::string_view msgtype);
Result<AttachmentPlan> saved_attachment_plan(std::string_view target, const Json& content, DestEncryption dest);
// Copies the named fields: "mimetype" when a string, the others when numbers.
void saved_copy_fields(Json& target, const Json& source, const std::vector<std::string_view>& names);
std::string saved_clean_name(std::string_view text);
Status saved_assert_no_secrets(const Json& value);
// The plain and HTML bodies of a text content, without the quote of the message it replies to
// when it is a reply (`rel`: its relation) or its HTML holds an mx-reply element. The HTML may
// come back empty.
struct TextParts {
  std::string body;
  std::optional<std::string> html;
};
TextParts reply_stripped_text(const Json& content, const Json* rel);
Result<Json> build_saved_content(std::optional<std::string_view> event_type, const Json& content,
                                 const SavedSourceMeta& meta, const std::optional<std::string>& url,
                                 const std::optional<Json>& relates_to);

// The latest "m.new_content" of the source, none when it has no edit to apply, or a failure.
Result<std::optional<Json>> saved_latest_edit_content(const Json& event, const SavedEditSource& source);
bool saved_edit_targets(const Json& edit, std::string_view event_id, std::string_view sender);
bool saved_event_has_edit_hint(const Json& event);
bool saved_timeline_source_trusted(bool edited, const std::optional<Json>& latest_edit, const Json& fetched);

// Just before a copy is sent the saved room's encryption is read again where the copy depends
// on it: a plain re-upload (only into a room still not encrypted), a file encrypted again (only
// into one still encrypted) and any copy of a client without an encryption engine (it could
// only send in clear). With an engine the event is encrypted whenever the room is.
bool saved_final_read_needed(AttachmentPlan plan, bool has_engine);
struct FinalRefusal {
  std::string text;
  bool forget_reupload = false;  // the remembered plain re-upload is of no use any more
};
// What that read (`encrypted_now`, its failure text as the error) allows: nothing stands in
// the way, or the refusal.
std::optional<FinalRefusal> saved_final_encryption_check(AttachmentPlan plan, bool has_engine,
                                                         const Result<bool>& encrypted_now);

// The last check before a copy is sent; a failure text comes back as the error.
Result<SendGate> saved_send_gate(const SavedVerdict& first, bool session_current,
                                 const std::optional<Result<SavedVerdict>>& second);

}  // namespace mvx::saved
