// The rules of a forward that need no sending: what is stripped from the source content, the
// forwarded-from header and record, the encrypted-media decision, the re-keyed content of an
// attachment re-uploaded as a plain file, and the destination's encryption read fresh.
//
//   forward_strip_source_fields(content);
//   add_forwarded_from(content, FromPair{sender_id, name});        // header + record
//   auto action = MVX_TRY(forward_media_action(has_media, is_media, dst, has_keys));
//
// A forward never keeps a "raveda.quorvel.forwarded_from" of the source's own content: the
// record is always ours (replaced when a pair is known, removed when none is), so a forwarded
// message cannot carry a forged origin.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/matrix/client.h"
#include "platform/matrix/sync/room_store.h"
#include "platform/runtime/context.h"
#include "platform/runtime/result.h"
#include "saved/copies.h"

namespace mvx::saved {

inline constexpr std::string_view kForwardedFromKey = "raveda.quorvel.forwarded_from";
inline constexpr std::string_view kSignedKey = "raveda.quorvel.signed";

// Removes "m.relates_to", "m.new_content", "m.mentions" and the signed mark from an object.
void forward_strip_source_fields(Json& content);
bool forward_msgtype_is_media(const Json& content);
// "file" is an object, or "info"."thumbnail_file" is one.
bool content_has_encrypted_media(const Json& content);
// A copy without the encrypted parts ("file" replaced by url, the encrypted thumbnail dropped).
Result<Json> forward_plain_rekey_content(const Json& content, const std::optional<std::string>& url);

// Who a forwarded message came from: the id and the name to show.
struct FromPair {
  std::string sender_id;
  std::string name;
};
// The pair for a forward of `event` by `me` (see the forward's rules): the attribution first,
// none for one's own message, else the member's cleaned display name or the localpart.
std::optional<FromPair> forward_from_pair(const Json& event, std::string_view me,
                                          const std::optional<FromPair>& attribution,
                                          const matrix::sync::RoomStore* rooms, std::string_view source_room);
// Adds the header to text bodies and sets the forwarded-from record; with no pair (or an empty
// label) any record the content brought along is removed.
void add_forwarded_from(Json& content, const std::optional<FromPair>& pair);

enum class MediaAction { SendAsIs, Reupload };
// The decision table for encrypted media; a refusal comes back as the error.
Result<MediaAction> forward_media_action(bool has_media, bool is_media, DestEncryption dst, bool has_keys);

// GET the destination's m.room.encryption (8 s): true when encrypted with megolm, false when the
// room has none (M_NOT_FOUND); other answers are failures. A room that `rooms` (the store, when
// there is one) holds as encrypted is encrypted whatever the server answers: nothing is asked.
Result<bool> dst_encryption_fresh(const Context& ctx, matrix::Client& client, std::string_view room,
                                  const matrix::sync::RoomStore* rooms);

// The source room's name for a saved copy: its computed name cleaned, else its m.room.name
// cleaned, else "Чат".
std::string saved_source_room_name(const matrix::sync::Room* room);

// Up to three pages of the source event's edits (oldest first), each page within 8 s; none
// when a page fails, times out, or a fourth page would be needed.
std::optional<std::vector<Json>> saved_fetch_edits(const Context& ctx, matrix::Client& client,
                                                   const std::string& room, const std::string& event);

}  // namespace mvx::saved
