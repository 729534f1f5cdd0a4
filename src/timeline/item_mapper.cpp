/*
 * Turns live timeline items into chat rows in two passes. map_timeline_items first parses the
 * received JSON that can matter and feeds it to a CallScan, then maps the items in order with the
 * finished scan, since a call's row depends on events that may come later. map_item takes its
 * text, media and reactions from the item itself, and goes to the JSON for calls, buttons, the
 * signed mark and the relations of undecryptable events. An item that should not be shown yields
 * no row.
 */
#include "timeline/item_mapper.h"

#include "sync/channelsign.h"
#include "timeline/html_sanitizer.h"

namespace mvx::timeline {

namespace {

// Parsing runs with exceptions off, so broken JSON gives none, just like absent text or a valid
// value that is not an object, such as "[1]".
std::optional<OJson> parse_object(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  OJson j = OJson::parse(*text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

// The caller still has to set mine and body, which differ between an invite and a call log. A
// negative timestamp becomes 0.
MessageDto call_row_base(const TimelineItem& item) {
  MessageDto m;
  m.id = item.event_id;
  m.sender = item.sender;
  m.kind = kKindCall;
  m.ts = std::max<int64_t>(item.ts, 0);
  return m;
}

// An empty result becomes none, so a message whose HTML was dropped entirely has no formatted body
// and keeps only its plain one.
std::optional<std::string> sanitized(const std::optional<std::string>& html) {
  if (!html) return std::nullopt;
  std::string safe = sanitize_html(*html);
  if (safe.empty()) return std::nullopt;
  return safe;
}

}  // namespace

namespace {

// The mapping of one item whose received JSON is already parsed (none: absent or not JSON).
std::optional<MessageDto> map_item(const TimelineItem& item, const std::optional<OJson>& original,
                                   const ItemMapInput& in, const CallScan& calls) {
  if (item.is_virtual) return std::nullopt;
  if (original) {
    const std::string type = str_or_empty(&*original, "type");
    const OJson* content = obj_member(&*original, "content");
    // These give no row of their own; the invite's row shows how the call went, through the
    // outcome stored under its call_id.
    if (type == kCallAnswer || type == kCallHangup || type == kCallMissed) return std::nullopt;
    if (type == kCallInvite) {
      auto call_id = str_member(content, "call_id");
      if (!call_id || call_id->empty()) return std::nullopt;
      MessageDto m = call_row_base(item);
      m.mine = item.is_own;
      // A call with no known outcome passes null, and the summary is then made from the invite
      // alone.
      auto it = calls.outcomes.find(*call_id);
      m.body = call_body(call_invite_summary(it == calls.outcomes.end() ? nullptr : &it->second, item.is_own));
      return m;
    }
    if (type == kCallLog) {
      // One call can have several log events; only the one the scan chose for this call_id gets a
      // row.
      if (!content || !calls.is_chosen_log(str_or_empty(content, "call_id"), item.event_id)) return std::nullopt;
      auto row = call_log_row(*content, item.sender, in.own_user_id, calls.ringers);
      if (!row) return std::nullopt;
      MessageDto m = call_row_base(item);
      // Follows the direction worked out from the log, not who sent the event.
      m.mine = row->direction == "outgoing";
      m.body = call_body(*row);
      return m;
    }
  }
  // An echo still being sent has no row here. Once the server has accepted it, it is mapped like a
  // remote message and counts as the user's own.
  if (item.is_local && !item.local_sent) return std::nullopt;

  MessageDto m;
  m.id = item.event_id;
  m.sender = item.sender;
  m.sender_name = item.profile_loaded && item.sender_display_name ? *item.sender_display_name : item.sender;
  m.mine = item.is_own || item.is_local;
  m.ts = std::max<int64_t>(item.ts, 0);
  // Polls, redacted items and the remaining kinds end here without a row. Call events were handled
  // above, before this filter could drop them.
  switch (item.content) {
    case ItemContent::Message:
    case ItemContent::Sticker:
    case ItemContent::UnableToDecrypt:
      break;
    default:
      return std::nullopt;
  }
  for (const auto& group : item.reactions) {
    ReactionDto r;
    r.key = group.key;
    for (const auto& s : group.senders) {
      r.senders.push_back(s.sender);
      // An own reaction the server has not confirmed sets mine but leaves my_event_id unset. With
      // senders A and the user, the count is 2 either way.
      if (s.sender == in.own_user_id) {
        r.mine = true;
        if (s.event_id) r.my_event_id = s.event_id;
      }
    }
    r.count = static_cast<uint32_t>(r.senders.size());
    m.reactions.push_back(std::move(r));
  }
  m.thread_root = item.thread_root;

  if (item.content == ItemContent::Message) {
    m.body = item.body;
    m.edited = item.edited;
    const std::string& t = item.msgtype;
    const ItemMedia& md = item.media;
    // Drops a size that does not fit instead of cutting it: 4294967296 would otherwise turn into
    // 0.
    auto fits = [](const std::optional<uint64_t>& v) -> std::optional<uint32_t> {
      if (v && *v <= UINT32_MAX) return static_cast<uint32_t>(*v);
      return std::nullopt;
    };
    if (t == "m.text" || t == "m.emote" || t == "m.notice") {
      m.kind = kKindText;
      m.formatted_body = sanitized(fmt_html(item.format, item.formatted_body));
    } else if (t == "m.image") {
      m.kind = kKindImage;
      m.file_size = md.size;
      m.blurhash = md.blurhash;
      m.media_w = fits(md.w);
      m.media_h = fits(md.h);
    } else if (t == "m.file") {
      m.kind = kKindMedia;
      m.body = std::string(kFilePrefix) + item.body;
      // Falls back to the bare item body, not m.body, which already carries the display prefix.
      m.file_name = md.file_name ? md.file_name : std::optional<std::string>(item.body);
      m.file_size = md.size;
      m.file_mime = md.mimetype;
    } else if (t == "m.audio") {
      m.kind = kKindMedia;
      m.body = std::string(kAudioPrefix) + item.body;
      m.file_size = md.size;
    } else if (t == "m.video") {
      m.kind = kKindMedia;
      m.body = std::string(kVideoPrefix) + item.body;
      m.file_size = md.size;
      m.media_w = fits(md.w);
      m.media_h = fits(md.h);
    } else {
      // Unknown message types are shown as their plain body; formatted HTML is taken over only for
      // the three text types above.
      m.kind = kKindText;
    }
    if (item.reply) {
      ReplyDto r;
      r.event_id = item.reply->event_id;
      // Until the target is loaded only its event id is filled in. A loaded target that is not a
      // message gives an empty body.
      if (item.reply->loaded) {
        const auto& t2 = *item.reply->loaded;
        r.sender_name = t2.sender_display_name ? *t2.sender_display_name : t2.sender;
        r.sender = t2.sender;
        r.body = t2.message_body.value_or("");
      }
      m.reply_to = std::move(r);
    }
  } else if (item.content == ItemContent::Sticker) {
    m.kind = kKindSticker;
    m.body = item.body.empty() ? std::string(kStickerFallbackBody) : item.body;
  } else {
    m.kind = kKindEncrypted;
    m.body = std::string(kLiveUndecryptableBody);
  }

  if (!item.is_local && original) {
    const OJson* content = obj_member(&*original, "content");
    if (m.kind == kKindEncrypted) m.utd_session_id = str_member(content, "session_id");
    // Buttons from the newest edit only when the edit comes from the message's own sender.
    const OJson* button_content = content;
    std::optional<OJson> edit = parse_object(item.latest_edit_json);
    // Another user's edit changes nothing of the message, its buttons included.
    if (edit && str_member(&*edit, "sender") != item.sender) m.edited = false;
    if (edit && str_member(&*edit, "sender") == item.sender) {
      if (const OJson* ec = obj_member(&*edit, "content"); ec && ec->is_object()) {
        const OJson* nc = obj_member(ec, "m.new_content");
        // The edit replaces the original as the source of buttons, so buttons found only in the
        // original are no longer considered. An edit without m.new_content is read from its own
        // content.
        button_content = nc ? nc : ec;
      }
    }
    if (button_content) m.inline_buttons = inline_buttons_for(in.buttons_disabled, item.sender, button_content, in.trusted_bots);
    // An event that cannot be decrypted still has its relations in the clear outer content. The
    // reply gets the target's id with placeholder sender and text, because the target is not
    // looked up here. If the item already names a thread, neither is read.
    if (m.kind == kKindEncrypted && !m.thread_root && content && content->is_object()) {
      m.thread_root = thread_root_from_content(content);
      if (!m.reply_to) {
        auto target = str_member(obj_member(obj_member(content, "m.relates_to"), "m.in_reply_to"), "event_id");
        if (target && !target->empty())
          m.reply_to = ReplyDto{*target, std::string(kReplyUnknownSender), std::string(kReplyUnknownBody), std::nullopt};
      }
    }
    // Reads the original content, not the edit's, so an edit can neither add nor remove the mark.
    if (item.content == ItemContent::Message) m.signed_publication = sync::channelsign::is_signed_content(content);
  }
  return m;
}

// Whether the received JSON can change anything of the row: calls, buttons, the signed mark
// and the clear relations of an undecryptable event. Other items skip the parse, which is most
// of the cost of a plain message. (A key written with \u escapes is not seen: such buttons or
// marks are not shown, which is the safe side.)
bool json_matters(const TimelineItem& item) {
  // An edit always forces the parse, because map_item looks at the edit's sender and buttons only
  // when the original was parsed.
  if (item.content == ItemContent::UnableToDecrypt || item.latest_edit_json) return true;
  // The caller must have checked that original_json is set; map_timeline_items does so just before
  // calling.
  const std::string_view text = *item.original_json;
  return text.find("raveda.quorvel") != std::string_view::npos || text.find("m.call.") != std::string_view::npos ||
         text.find("call.member") != std::string_view::npos;
}

}  // namespace

// Parses the JSON of a remote item without the json_matters shortcut, and relies on the caller's
// scan for call outcomes.
std::optional<MessageDto> ti_event_to_msg(const TimelineItem& item, const ItemMapInput& in, const CallScan& calls) {
  if (item.is_virtual) return std::nullopt;
  return map_item(item, item.is_local ? std::nullopt : parse_object(item.original_json), in, calls);
}

std::vector<MessageDto> map_timeline_items(const std::vector<TimelineItem>& items, const ItemMapInput& in) {
  // Each received JSON is parsed once and serves the call scan and the mapping.
  std::vector<std::optional<OJson>> parsed(items.size());
  CallScan calls;
  for (size_t i = 0; i < items.size(); ++i) {
    const auto& item = items[i];
    // A skipped item keeps an empty slot in parsed, so both passes can use the same index.
    if (item.is_virtual || item.is_local || !item.original_json || !json_matters(item)) continue;
    parsed[i] = parse_object(item.original_json);
    if (!parsed[i] || !str_member(&*parsed[i], "type")) continue;
    calls.add(*parsed[i], in.own_user_id, item.ts);
  }
  // Must run after the last add and before the first map_item: an invite at index 3 may owe its
  // outcome to a hangup at index 9.
  calls.finish();
  std::vector<MessageDto> out;
  out.reserve(items.size());
  for (size_t i = 0; i < items.size(); ++i)
    if (auto m = map_item(items[i], parsed[i], in, calls)) out.push_back(std::move(*m));
  return out;
}

}  // namespace mvx::timeline
