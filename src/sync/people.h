// People and room-origin rules shared by every subsystem: which messenger bridge a room comes
// from, whether an account is a bridge puppet, a bot or another non-human account, who the
// other person of a direct chat is, and how user names are shown.
//
// Everything here is a pure function of its arguments, the installation's people settings
// and the client's local room state, except the process-wide room-source cache written by
// room_source_deep(). Nothing makes a request; nothing fails.
//
// Threads: every function may be called from any thread; the cache's mutex is held only for
// one lookup or one store.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/matrix/sync/room_store.h"

namespace mvx::sync {

// The installation's lists of special accounts (lower-case ids) and the homeserver origin.
struct PeopleConfig {
  std::string homeserver_origin;                  // "https://host[:port]"
  std::vector<std::string> bridge_bot_ids;        // the Telegram and WhatsApp bridge bots
  std::string notice_room_extra_bot_id;           // a service bot allowed in a notice room
  std::vector<std::string> bot_account_ids;
  std::vector<std::string> extra_non_human_ids;
  std::vector<std::string> discovery_exempt_viewers;
  bool operator==(const PeopleConfig&) const = default;
};

// The configuration in force: the one set with set_people_config(), else one derived from the
// installation settings (homeserver URL; bot accounts from "hardcodedBotAccounts"; bridge bots
// "@telegrambot:" / "@whatsappbot:" on the homeserver's host).
PeopleConfig people_config();
void set_people_config(PeopleConfig config);
// Back to the configuration derived from the installation settings.
void reset_people_config();

// ":" + the homeserver origin without its scheme ("https://" then "http://" prefixes removed).
std::string home_server_suffix();

// The first bridge source (telegram, whatsapp, email, signal, in that order) whose puppet
// prefix begins one of the ids that end with the home-server suffix.
std::optional<std::string> source_from_ids(const std::vector<std::string>& ids);

// The bridge a room comes from, from its heroes, else from the cache (any age). Never waits.
std::optional<std::string> room_source(const matrix::sync::Room& room);
// As room_source(), but a cached "none" older than 300 s is looked at again: for a named room
// the joined members in the local store decide, and the outcome is cached.
std::optional<std::string> room_source_deep(const matrix::sync::Room& room);
// The same with the room's heroes already at hand (room.heroes()), for per-room loops.
std::optional<std::string> room_source_deep(const matrix::sync::Room& room,
                                            const std::vector<matrix::sync::RoomHero>& heroes);

// The other person of a direct chat, or nothing.
std::optional<std::string> dm_peer_user_id(const matrix::sync::Room& room, std::string_view own);
std::optional<std::string> dm_peer_user_id(const matrix::sync::Room& room, std::string_view own,
                                           const std::vector<matrix::sync::RoomHero>& heroes);

bool is_bridge_ghost(std::string_view user_id);
bool is_bot_account(std::string_view user_id);
bool is_non_human_member(std::string_view user_id);
bool hidden_from_people_discovery(std::string_view viewer, std::string_view candidate);

// The trimmed name; nothing for no name, a blank one, or one shaped like a user id.
std::optional<std::string> clean_display_name(const std::optional<std::string>& name);
// The text between the leading "@"s and the first ":" (all of it without a colon).
std::string localpart(std::string_view user_id);

// Unicode lower-casing (ICU, root locale): every script; bytes that are not UTF-8 are kept.
std::string lower_text(std::string_view text);

// The room-source cache's generation: it moves on whenever an entry is added, changes its
// source, or the cache is cleared (so an answer derived from it can tell it is stale);
// refreshing an entry's age does not.
uint64_t room_source_cache_generation();

// What moved the generation on after `since`: the rooms whose entries were added or changed
// their source, or `all` when the cache was cleared since (every entry may have changed).
struct RoomSourceChanges {
  bool all = false;
  std::vector<std::string> room_ids;
};
RoomSourceChanges room_source_cache_changes_since(uint64_t since);

// The clock the cache's ages and the room list's kept rows are measured on: the steady clock
// unless a test installs its own to step over the 300 s; an empty function restores it.
using RoomSourceClock = std::function<std::chrono::steady_clock::time_point()>;
void set_room_source_clock(RoomSourceClock clock);
std::chrono::steady_clock::time_point room_source_now();

// --- the room-source cache (tests) ---
void room_source_cache_put(const std::string& room_id, std::optional<std::string> source,
                           std::chrono::steady_clock::time_point stored_at);
void room_source_cache_clear();

}  // namespace mvx::sync
