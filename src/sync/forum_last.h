// ForumLastDto: the summary of a forum topic's latest event, and the process-wide cache of
// sender display names shared by the forum screens (topics and message pages).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/matrix/sync/room_store.h"

namespace mvx::sync {

using Json = nlohmann::ordered_json;

inline constexpr size_t kForumTextChars = 240;

struct ForumLastDto {
  std::optional<std::string> type;
  std::optional<std::string> msgtype;
  std::optional<std::string> text;
  std::optional<std::string> sender;
  std::optional<std::string> sender_name;
  bool is_mine = false;
  int64_t ts = 0;
  std::optional<std::string> event_id;

  // Every key present, absent values as null.
  Json to_json() const;
};

// The summary of the room's latest event: the message this device is sending into it, or sent
// or failed to send while no newer remote event came (latest_echo.h), as the own message
// without event id; else the latest event as the store tracks it (the decrypted form when the
// client decrypted it). senderName is left null.
ForumLastDto last_of(const matrix::sync::RoomInfo& room, std::string_view own_user_id);
// The time of that latest event (ms; 0 when not known).
int64_t latest_ts(const matrix::sync::RoomInfo& room, std::string_view own_user_id);

// --- SENDER_NAMES ---
inline constexpr std::chrono::seconds kSenderNameTtl{600};
inline constexpr std::chrono::seconds kSenderAbsentTtl{60};

struct SenderNameLookup {
  enum class Kind { Miss, Absent, Name };
  Kind kind = Kind::Miss;
  std::string name;
};

// "<room id>\n<sender>".
std::string sender_name_key(std::string_view room_id, std::string_view sender);
SenderNameLookup cached_sender_name(std::string_view owner, const std::string& key);
void remember_sender_name(std::string_view owner, const std::string& key, std::optional<std::string> name);
// Backdates an entry (tests of the expiry).
void age_sender_name_for_tests(const std::string& key, std::chrono::seconds by);
void clear_sender_names_for_tests();

// Sets `last.sender_name` for a message of someone else: the cached name, else the member's
// cleaned display name from the local store (never syncing the member list), else the
// sender's localpart.
void fill_sender_name(const matrix::sync::RoomInfo& room, std::string_view owner, ForumLastDto& last);
// Member lookups made by fill_sender_name() in this process (cache misses).
uint64_t sender_member_lookups();

}  // namespace mvx::sync
