// The live-item mapper: the items of a live room timeline, as the live timeline hands them
// over (the facts below, filled from the Matrix layer), become the message rows of the chat.
//
//   std::vector<TimelineItem> items = ...;               // oldest first, as the timeline holds them
//   auto rows = map_timeline_items(items, {.own_user_id = me, .buttons_disabled = encrypted});
//
// The item model carries only what the mapping reads. The received JSON of a remote item (and
// that of its newest edit) is kept as text and parsed here. Pure: no state, no input/output.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "timeline/content_readers.h"
#include "timeline/records.h"

namespace mvx::timeline {

inline constexpr std::string_view kLiveUndecryptableBody = "🔒 Зашифрованное сообщение";
inline constexpr std::string_view kStickerFallbackBody = "Стикер";

// Content of an item as the live timeline classifies it.
enum class ItemContent { NotMessageLike, Message, Sticker, Poll, Redacted, UnableToDecrypt, Other };

struct ItemMedia {
  std::optional<std::string> file_name;
  std::optional<uint64_t> size;
  std::optional<std::string> mimetype;
  std::optional<uint64_t> w;
  std::optional<uint64_t> h;
  std::optional<std::string> blurhash;
};

struct ItemReplyTarget {
  std::string sender;
  std::optional<std::string> sender_display_name;
  std::optional<std::string> message_body;  // set when the target is a message
};

struct ItemReply {
  std::string event_id;
  std::optional<ItemReplyTarget> loaded;  // none: the target has not been loaded
};

struct ItemReactionSender {
  std::string sender;
  std::optional<std::string> event_id;  // known once the server has the reaction
};

struct ItemReactionGroup {
  std::string key;
  std::vector<ItemReactionSender> senders;  // in the order they reacted
};

struct TimelineItem {
  bool is_virtual = false;             // day divider, read marker, start of the timeline
  bool is_local = false;               // an echo of the user's own send
  bool local_sent = false;             // a local echo that the server has accepted
  std::string event_id;                // remote: its id; local: the id once sent
  std::optional<std::string> original_json;     // remote: the event as received
  std::optional<std::string> latest_edit_json;  // remote: the newest edit as received
  std::string sender;
  bool profile_loaded = false;
  std::optional<std::string> sender_display_name;  // from the loaded profile
  bool is_own = false;
  int64_t ts = 0;

  ItemContent content = ItemContent::NotMessageLike;
  std::string msgtype;                 // "m.text", "m.image", …; unknown types as sent
  // The body and edited flag as the newest edit of the sender itself left them; an edit by
  // anyone else must not have changed them (the mapper also clears `edited` then).
  std::string body;                    // message or sticker body
  std::optional<std::string> format;
  std::optional<std::string> formatted_body;
  bool edited = false;
  ItemMedia media;
  std::optional<ItemReply> reply;
  std::optional<std::string> thread_root;
  std::vector<ItemReactionGroup> reactions;
};

struct ItemMapInput {
  std::string own_user_id;
  bool buttons_disabled = false;
  std::vector<std::string> trusted_bots;
};

// The rows of the items, in item order; skipped items have no row.
std::vector<MessageDto> map_timeline_items(const std::vector<TimelineItem>& items, const ItemMapInput& in);
// One item with the batch's call maps (CallScan already finished).
std::optional<MessageDto> ti_event_to_msg(const TimelineItem& item, const ItemMapInput& in, const CallScan& calls);

}  // namespace mvx::timeline
