/*
 * Summarises a room's latest event and finds the display name of its sender through a process-wide
 * cache. last_of() prefers the local echo to the stored event and leaves the name empty;
 * fill_sender_name() has to run after it, because it reads the sender and is_mine set there. The
 * cache serves one owner at a time behind one mutex, which is not held during the member lookup,
 * so two threads may both look up the same missing name.
 */
#include "sync/forum_last.h"

#include <atomic>
#include <mutex>
#include <unordered_map>

#include "platform/matrix/ids.h"
#include "sync/forum_text.h"
#include "sync/latest_echo.h"
#include "sync/people.h"

namespace mvx::sync {

namespace {

// A member of the wrong type counts as absent, so a malformed event gives null fields instead of
// an exception from get().
std::optional<std::string> str_of(const matrix::Json& obj, std::string_view key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

Json nullable(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

struct SenderEntry {
  // nullopt is a real entry: the lookup was made and found no usable name.
  std::optional<std::string> name;
  std::chrono::steady_clock::time_point written;
};

struct SenderNames {
  std::mutex mu;
  // A write for another owner replaces the whole map, so names learned under one account are not
  // served to the next.
  std::optional<std::pair<std::string, std::unordered_map<std::string, SenderEntry>>> book;  // owner, entries
};

// Allocated once and never deleted, so a thread still running at process exit does not meet a
// destroyed mutex.
SenderNames& sender_names() {
  static auto* s = new SenderNames();
  return *s;
}

std::atomic<uint64_t> g_member_lookups{0};

}  // namespace

Json ForumLastDto::to_json() const {
  Json j = Json::object();
  j["type"] = nullable(type);
  j["msgtype"] = nullable(msgtype);
  j["text"] = nullable(text);
  j["sender"] = nullable(sender);
  j["senderName"] = nullable(sender_name);
  j["isMine"] = is_mine;
  j["ts"] = ts;
  j["eventId"] = nullable(event_id);
  return j;
}

namespace {

void read_content(const matrix::Json& content, ForumLastDto& last) {
  last.msgtype = str_of(content, "msgtype");
  // The cut counts scalar values, not bytes: 300 Cyrillic letters take 600 bytes and are cut to
  // 240 letters, 480 bytes. Without a string body, text stays null.
  if (auto body = str_of(content, "body")) last.text = text::first_chars(*body, kForumTextChars);
}

}  // namespace

int64_t latest_ts(const matrix::sync::RoomInfo& room, std::string_view own_user_id) {
  // Keeps the same preference as last_of(), echo first, because forum_previews() sorts by this
  // time and then shows what last_of() returns.
  if (auto echo = latest_echo_of(own_user_id, room)) return echo->ts;
  return room.latest_event_ts().value_or(0);
}

ForumLastDto last_of(const matrix::sync::RoomInfo& room, std::string_view own_user_id) {
  ForumLastDto last;
  if (auto echo = latest_echo_of(own_user_id, room)) {
    last.type = echo->event_type;
    read_content(echo->content, last);
    last.sender = std::string(own_user_id);
    last.is_mine = true;
    last.ts = echo->ts;
    return last;
  }
  // The decrypted form comes first, since the encrypted one carries neither the clear type nor the
  // body.
  const matrix::Json* ev = room.latest_event_decrypted  ? &*room.latest_event_decrypted
                           : room.latest_event          ? &*room.latest_event
                                                        : nullptr;
  if (!ev) return last;
  // The time is read from the stored event even when the other fields come from the decrypted
  // form; a missing or unusable time gives 0.
  if (room.latest_event) last.ts = matrix::int_member(*room.latest_event, "origin_server_ts").value_or(0);
  if (!ev->is_object()) return last;
  last.type = str_of(*ev, "type");
  last.sender = str_of(*ev, "sender");
  last.event_id = str_of(*ev, "event_id");
  if (auto c = ev->find("content"); c != ev->end()) read_content(*c, last);
  last.is_mine = last.sender && *last.sender == own_user_id;
  return last;
}

// The room is part of the key because a display name belongs to a room membership: one sender may
// have different names in two topics.
std::string sender_name_key(std::string_view room_id, std::string_view sender) {
  std::string key;
  key.reserve(room_id.size() + 1 + sender.size());
  key.append(room_id).push_back('\n');
  key.append(sender);
  return key;
}

SenderNameLookup cached_sender_name(std::string_view owner, const std::string& key) {
  auto& s = sender_names();
  std::lock_guard g(s.mu);
  if (!s.book || s.book->first != owner) return {};
  auto it = s.book->second.find(key);
  if (it == s.book->second.end()) return {};
  const SenderEntry& e = it->second;
  auto age = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - e.written);
  // Age is cut to whole seconds and the limit itself is already too old: a name is served at 599.9
  // s but not at 600 s, an absence not from 60 s on. An expired entry stays in the map until the
  // next write for its key.
  if (age >= (e.name ? kSenderNameTtl : kSenderAbsentTtl)) return {};
  if (!e.name) return {SenderNameLookup::Kind::Absent, {}};
  return {SenderNameLookup::Kind::Name, *e.name};
}

void remember_sender_name(std::string_view owner, const std::string& key, std::optional<std::string> name) {
  auto& s = sender_names();
  std::lock_guard g(s.mu);
  if (!s.book || s.book->first != owner) s.book.emplace(std::string(owner), std::unordered_map<std::string, SenderEntry>{});
  s.book->second.insert_or_assign(key, SenderEntry{std::move(name), std::chrono::steady_clock::now()});
}

void age_sender_name_for_tests(const std::string& key, std::chrono::seconds by) {
  auto& s = sender_names();
  std::lock_guard g(s.mu);
  if (!s.book) return;
  if (auto it = s.book->second.find(key); it != s.book->second.end()) it->second.written -= by;
}

void clear_sender_names_for_tests() {
  auto& s = sender_names();
  std::lock_guard g(s.mu);
  s.book.reset();
}

uint64_t sender_member_lookups() { return g_member_lookups.load(); }

void fill_sender_name(const matrix::sync::RoomInfo& room, std::string_view owner, ForumLastDto& last) {
  // Own messages and events without a sender keep a null name and touch neither the cache nor the
  // member store.
  if (last.is_mine || !last.sender) return;
  const std::string& sender = *last.sender;
  const std::string key = sender_name_key(room.room_id, sender);
  SenderNameLookup cached = cached_sender_name(owner, key);
  if (cached.kind == SenderNameLookup::Kind::Name) {
    last.sender_name = std::move(cached.name);
    return;
  }
  if (cached.kind == SenderNameLookup::Kind::Absent) {
    last.sender_name = localpart(sender);
    return;
  }
  std::optional<std::string> name;
  // A sender that is not a valid user id is not looked up or counted, yet it is remembered as
  // absent below, so it too is answered from the cache for the next minute.
  if (matrix::UserId::parse(sender).ok()) {
    g_member_lookups.fetch_add(1);
    if (auto member = room.member(sender); member && member->display_name) name = clean_display_name(member->display_name);
  }
  remember_sender_name(owner, key, name);
  last.sender_name = name ? *name : localpart(sender);
}

}  // namespace mvx::sync
