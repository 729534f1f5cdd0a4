// Last-message previews of the room list: for each room, its newest message that has something
// to show, read from the room's history on the homeserver (a short page, more only when
// nothing loaded can be shown), decrypted when possible, with edits applied and redacted or
// empty messages skipped; media and encrypted messages as fixed labels, group rooms with the
// sender's name; for direct chats, whether the peer has read the user's own last message.
//
// Two process-wide memos keep the list from asking too often: rooms whose history the server
// refused (forbidden, for 540 s or until the room has new activity) and rooms in which a deep
// search found nothing (barren, while the room's recency stamp is unchanged).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/dispatcher.h"
#include "platform/matrix/client.h"
#include "platform/matrix/sync/room_store.h"

namespace mvx::sync {

inline constexpr std::string_view kEncryptedLabel = "🔒 Зашифровано";

struct PreviewDto {
  std::string id;
  std::string preview;
  int64_t ts = 0;
  std::optional<std::string> last_event_id;
  std::optional<std::string> utd_event_id;
  std::optional<std::string> utd_session_id;
  int64_t my_last_ts = 0;
  int64_t peer_hwm_ts = 0;
  std::optional<std::string> my_last_event_id;
  bool mine = false;

  app::Json to_json() const;
};

// content.session_id when it is a text.
std::optional<std::string> utd_session_id_of(const matrix::Json* content);

// At least one event may be worth showing: it parses, is not redacted, has a non-empty object
// content and is not an edit, nor a reaction that could not be read.
bool page_has_candidate(const std::vector<matrix::Json>& events);

// One room's preview; nothing leaves the room out. `full` off is the light mode of the
// direct-chat commands: one page, edits unresolved, no read marks.
std::optional<PreviewDto> fetch_preview_inner(const Context& ctx, matrix::Client& client,
                                              const matrix::sync::RoomStore& rooms, std::string_view room, bool full);

// Previews of the rooms, at most 8 in flight, in finishing order.
app::Json room_previews(const Context& ctx, matrix::Client& client, const matrix::sync::RoomStore& rooms,
                        const std::vector<std::string>& room_ids);

// --- memos ---
// Sync start: moves the generation and empties the forbidden memo, then empties the barren one.
void preview_memos_reset();
// A redaction arrived in the room.
void preview_barren_forget(std::string_view room_id);
size_t preview_forbidden_size();
bool preview_forbidden_contains(std::string_view room_id);
bool preview_barren_contains(std::string_view room_id);
// Tests: an entry stored `age_s` seconds ago.
void preview_forbidden_put_aged(const std::string& room_id, std::optional<int64_t> stamp, int age_s);

}  // namespace mvx::sync
