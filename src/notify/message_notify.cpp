/*
 * Decides whether one timeline event deserves a notice and builds the text of that notice.
 * message_notify_handler reads the clock and hands the event to message_notify_payload, which
 * returns nothing as soon as one of its tests fails. An event that passes has its edit class
 * settled by edit_notify, then its visible text picked, its mention flag worked out by is_mention
 * and its title chosen from the room's kind. These functions keep no state between calls, so the
 * result depends on the room snapshot, the event, the user id and the time passed in.
 */
#include "notify/message_notify.h"

#include <limits>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "app/app_handle.h"
#include "notify/notify_common.h"
#include "platform/matrix/ids.h"
#include "platform/matrix/json_util.h"
#include "sync/channelsign.h"
#include "sync/notifications.h"
#include "sync/people.h"
#include "sync/roomlist.h"

namespace mvx::notify {

namespace {

using nlohmann::json;
namespace ms = matrix::sync;

const json* relation_of(const json& content) { return matrix::object_member(content, "m.relates_to"); }

bool is_replacement(const json& content) {
  const json* rel = relation_of(content);
  return rel && matrix::string_member(*rel, "rel_type") == "m.replace";
}

// Letters and numbers of every script count, so a Cyrillic letter joins a word just as a Latin one
// does. Punctuation such as '-' or '.' does not, which makes it a word boundary for
// localpart_mention_match.
bool word_char(UChar32 c) {
  return c == '_' || u_hasBinaryProperty(c, UCHAR_ALPHABETIC) ||
         u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

// The view may point into `storage`, so the caller must keep that string alive and unchanged while
// it uses the result. Only "m.text" shows its own body; the other types get a fixed label.
std::string_view body_text_for(const json& shown, std::string& storage) {
  auto msgtype = matrix::string_member(shown, "msgtype").value_or("");
  if (msgtype == "m.text") {
    storage = matrix::string_member(shown, "body").value_or("");
    return storage;
  }
  if (msgtype == "m.audio") return "🎤 Аудио";
  if (msgtype == "m.file") return "📎 Файл";
  if (msgtype == "m.image") return "📷 Фото";
  if (msgtype == "m.video") return "🎥 Видео";
  return "Новое сообщение";
}

bool contains_text(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

// The display name of a member event stored in the room, read without building the member.
std::optional<std::string> stored_display_name(const ms::RoomInfo& room, std::string_view user_id) {
  const matrix::Event* ev = room.state_event("m.room.member", user_id);
  if (!ev) return std::nullopt;
  return matrix::string_member(ev->content(), "displayname");
}

// When "m.mentions" is present it decides alone: an empty object gives false even if the text
// contains the user's name. Only without it is the text searched, first for the full user id, then
// for the localpart and the stored display name as whole words. With no `own`, only a room mention
// can give true.
bool is_mention(const json& content, const json& shown, std::string_view body, const ms::RoomInfo& room,
                const std::optional<std::string>& own) {
  if (const json* mentions = matrix::object_member(content, "m.mentions")) {
    if (own)
      if (const json* ids = matrix::array_member(*mentions, "user_ids"))
        for (const auto& id : *ids)
          if (id.is_string() && id.get_ref<const std::string&>() == *own) return true;
    return matrix::bool_member(*mentions, "room").value_or(false);
  }
  if (!own) return false;
  // Both sides of each comparison below are lowered, because the searches themselves compare bytes
  // exactly.
  const std::string me = sync::lower_text(*own);
  const std::string lower_body = sync::lower_text(body);
  auto msgtype = matrix::string_member(shown, "msgtype").value_or("");
  if (msgtype == "m.text" || msgtype == "m.notice" || msgtype == "m.emote")
    if (auto formatted = matrix::string_member(shown, "formatted_body"))
      if (contains_text(sync::lower_text(*formatted), me)) return true;
  if (contains_text(lower_body, me)) return true;
  if (localpart_mention_match(lower_body, sync::lower_text(sync::localpart(*own)))) return true;
  auto name = stored_display_name(room, *own);
  // A member without a display name cannot be matched by one, so the search ends here.
  if (!name || name->empty()) return false;
  return localpart_mention_match(lower_body, sync::lower_text(*name));
}

// The room's display name: the one kept with this snapshot when the room list already made
// it, else computed (only the name, not the whole summary).
std::string room_display_name(const ms::Room& room, const std::string& own) {
  auto kept = room.info().summary_memo.get(own);
  std::string name = kept ? kept->display_name.text : room.info().display_name(own).text;
  return name.empty() ? std::string("Morvex") : name;
}

}  // namespace

// A mention of the user is looked for before a room mention, so an edit carrying both is
// EditMentionsUser and does not depend on the sender's power level. An edit without "m.mentions"
// is silent; its text is not searched.
EditNotify edit_notify(const json& content, const std::optional<std::string>& user_id) {
  if (!is_replacement(content)) return EditNotify::NotAnEdit;
  if (matrix::string_member(content, "msgtype") == "m.notice") return EditNotify::SilentEdit;
  const json* mentions = matrix::object_member(content, "m.mentions");
  if (!mentions) return EditNotify::SilentEdit;
  if (user_id)
    if (const json* ids = matrix::array_member(*mentions, "user_ids"))
      for (const auto& id : *ids)
        if (id.is_string() && id.get_ref<const std::string&>() == *user_id) return EditNotify::EditMentionsUser;
  if (matrix::bool_member(*mentions, "room").value_or(false)) return EditNotify::EditMentionsRoom;
  return EditNotify::SilentEdit;
}

bool sender_may_notify_room(const ms::RoomInfo& room, std::string_view sender) {
  // A room whose power levels cannot be had falls back to the levels that hold without such an
  // event, which depend on the creators and the room version. A level equal to the required one is
  // enough: 50 against 50 passes.
  auto levels = room.power_levels();
  ms::PowerLevels pl = levels.ok() ? std::move(levels).value()
                                   : ms::PowerLevels::without_event(
                                         room.creators(), ms::room_version_privileges_creators(room.room_version()));
  const ms::PowerLevel level = pl.user_level(sender);
  return level.unlimited || level.value >= pl.notifications_room;
}

// Looks at each hit and accepts the first with no word character on either side. For "bot" in
// "robots, @bot!" the hit at 2 fails because of the 'o' before it, the search resumes at 5, and
// the hit at 9 passes between '@' and '!'. The comparison is case-sensitive, so callers lower both
// strings first.
bool localpart_mention_match(std::string_view text, std::string_view name) {
  if (name.empty()) return false;
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto len = static_cast<int32_t>(text.size());
  size_t from = 0;
  while (true) {
    size_t at = text.find(name, from);
    if (at == std::string_view::npos) return false;
    const size_t end = at + name.size();
    bool before_ok = true;
    if (at > 0) {
      int32_t i = static_cast<int32_t>(at);
      UChar32 c;
      // Steps back over one whole UTF-8 character, since the byte before the hit may be just the
      // tail of a letter. Malformed bytes give a negative value and count as a boundary.
      U8_PREV(s, 0, i, c);
      before_ok = c == '@' || c < 0 || !word_char(c);
    }
    bool after_ok = true;
    if (end < text.size()) {
      int32_t i = static_cast<int32_t>(end);
      UChar32 c;
      U8_NEXT(s, i, len, c);
      after_ok = c < 0 || !word_char(c);
    }
    if (before_ok && after_ok) return true;
    from = end;
  }
}

// With now 100000, an origin of 99000 gives 1000, and an origin of 105000 gives -5000, which is
// raised to 0. A far negative origin would overflow the subtraction and gives the largest age
// instead.
int64_t notify_age_ms(uint64_t now_ms, int64_t origin_server_ts) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  const int64_t now = now_ms > static_cast<uint64_t>(kMax) ? kMax : static_cast<int64_t>(now_ms);
  int64_t age = 0;
  if (__builtin_sub_overflow(now, origin_server_ts, &age)) return origin_server_ts < 0 ? kMax : 0;
  return std::max<int64_t>(age, 0);
}

std::optional<nlohmann::ordered_json> message_notify_payload(const ms::Room& room, const matrix::TimelineEvent& te,
                                                             const std::optional<std::string>& own, uint64_t now) {
  const matrix::Event& ev = te.effective();
  // When the effective event is not the original one, a redaction of either suppresses the notice.
  if (ev.is_redacted() || (&ev != &te.event && te.event.is_redacted())) return std::nullopt;
  const std::string sender = ev.sender().value_or("");
  if (own && *own == sender) return std::nullopt;
  // Old events (history brought by a sync) go before anything reads the event's content.
  const int64_t age = notify_age_ms(now, ev.origin_server_ts().value_or(0));
  // An age of exactly 60000 still passes. An event without a timestamp was given origin 0 above,
  // so under a normal clock it is dropped here.
  if (age > kNotifyMaxAgeMs) return std::nullopt;
  const json& content = ev.content();
  EditNotify edit = edit_notify(content, own);
  const ms::RoomInfo& info = room.info();
  // A room mention in an edit counts only from a sender allowed to notify the room; otherwise the
  // edit turns silent and is dropped by the next line.
  if (edit == EditNotify::EditMentionsRoom && !sender_may_notify_room(info, sender)) edit = EditNotify::SilentEdit;
  if (edit == EditNotify::SilentEdit) return std::nullopt;

  const json* new_content = nullptr;
  if (edit != EditNotify::NotAnEdit) {
    new_content = matrix::object_member(content, "m.new_content");
  }
  // An edit shows its replacement text. One without "m.new_content" falls back to the outer
  // content.
  const json& shown = new_content ? *new_content : content;

  std::string storage;
  const std::string body_text(body_text_for(shown, storage));
  // Mentions are read from the outer content even for an edit, while the formatted text comes from
  // `shown`. The body is passed before its line breaks are flattened.
  const bool mention = is_mention(content, shown, body_text, info, own);
  std::string body = body_text;
  std::replace(body.begin(), body.end(), '\n', ' ');

  // Stays empty when the event is absent or does not parse, and channel_publication_of then gets a
  // null pointer.
  std::optional<ms::PowerLevels> levels;
  if (const matrix::Event* pl_event = info.state_event("m.room.power_levels")) {
    if (auto parsed = ms::PowerLevels::from_content(pl_event->content()); parsed.ok()) levels = std::move(*parsed);
  }
  const std::optional<bool> ordinary = sync::channelsign::channel_publication_of(levels ? &*levels : nullptr, sender);
  const bool is_signed = sync::channelsign::is_signed_content(matrix::object_member(ev.json(), "content"));

  std::string title;
  bool prefix = false;
  // Three cases: no answer gives a plain title without a prefix, true titles the notice with the
  // room's display name and names the sender unless the chat is direct, and false names the sender
  // only for signed content.
  if (!ordinary) {
    title = sync::room_explicit_name(room).value_or("Чат");
  } else if (*ordinary) {
    title = room_display_name(room, own.value_or(""));
    prefix = !room.is_direct();
  } else {
    title = sync::room_explicit_name(room).value_or("Канал");
    prefix = is_signed;
  }
  if (prefix) {
    auto name = stored_display_name(info, sender);
    body = (name && !name->empty() ? *name : sync::localpart(sender)) + ": " + body;
  }

  std::string event_id = ev.event_id().value_or("");
  // A notice about an edit carries the id of the message it replaces, not the id of the edit
  // event.
  if (edit == EditNotify::EditMentionsUser || edit == EditNotify::EditMentionsRoom) {
    if (const json* rel = relation_of(content))
      if (auto replaced = matrix::string_member(*rel, "event_id")) event_id = *replaced;
  }

  // Five distinct keys in their order: appended without the key search of operator[].
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  auto& fields = out.get_ref<nlohmann::ordered_json::object_t&>();
  fields.reserve(5);
  fields.emplace_back("roomId", room.id());
  fields.emplace_back("eventId", std::move(event_id));
  fields.emplace_back("title", std::move(title));
  fields.emplace_back("body", std::move(body));
  fields.emplace_back("isMention", mention);
  return out;
}

void message_notify_handler(app::AppHandle& app, const std::optional<std::string>& own, const ms::Room& room,
                            const matrix::TimelineEvent& event) {
  auto payload = message_notify_payload(room, event, own, now_ms());
  // Previews of messages are for the main window's page only.
  if (payload) app.emit_to("main", "message-notify", *payload);
}

}  // namespace mvx::notify
