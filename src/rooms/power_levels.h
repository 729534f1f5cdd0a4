// The power-level model of a room and its guarded rewrite.
//
//   auto pl = MVX_TRY(rooms::fetch_power_levels(ctx, client, room));    // refuses empty content
//   int64_t manage = rooms::manage_level_from_pl(pl);
//   MVX_TRY(rooms::update_power_levels_checked(ctx, client, room,
//       /*precondition*/ nullptr,
//       /*change*/ [&](PowerLevelContent& c) { c.set_user(target, manage); },
//       /*confirm*/ [&](const PowerLevelContent& c) { return c.user_level(target) >= manage; }));
//
// PowerLevelContent keeps the server's own JSON object and reads the ten standard fields from
// it (absent ones take the defaults of the Matrix client-server API). Every change patches that
// object, so keys the model does not know (and levels of events it does not touch) survive a
// rewrite. Levels are integers within ±(2^53 − 1).
//
// update_power_levels_checked() is optimistic: each round starts from a fresh read, applies the
// change to it, sends it, reads again and asks the confirmation; at most two rounds. No lock is
// held. Nothing that rewrites power levels starts from a failed or empty read.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/matrix/client.h"
#include "platform/runtime/context.h"
#include "platform/runtime/result.h"

namespace mvx::rooms {

inline constexpr int64_t kMaxLevel = 9007199254740991;  // 2^53 - 1
inline constexpr std::string_view kPowerLevelsType = "m.room.power_levels";
inline constexpr std::string_view kBadLevel = "недопустимый уровень";
inline constexpr std::string_view kEmptyPowerLevels = "права комнаты прочитались пустыми — переписывать их опасно";

class PowerLevelContent {
 public:
  // From an m.room.power_levels content (an object; levels integers or digit strings).
  // Error: the parser's text.
  static Result<PowerLevelContent> parse(const nlohmann::json& content);

  const nlohmann::json& raw() const { return m_raw; }

  int64_t ban() const { return field("ban", 50); }
  int64_t kick() const { return field("kick", 50); }
  int64_t invite() const { return field("invite", 0); }
  int64_t redact() const { return field("redact", 50); }
  int64_t state_default() const { return field("state_default", 50); }
  int64_t events_default() const { return field("events_default", 0); }
  int64_t users_default() const { return field("users_default", 0); }
  std::optional<int64_t> event(std::string_view type) const;
  std::optional<int64_t> user_entry(std::string_view user_id) const;
  // The users entry when `user_id` is a valid user id with one, else users_default.
  int64_t user_level(std::string_view user_id) const;
  const std::map<std::string, int64_t, std::less<>>& users() const { return m_users; }

  // Patches of the server's object.
  void set_field(std::string_view key, int64_t level);
  void set_event(std::string_view type, int64_t level);
  void set_user(std::string_view user_id, int64_t level);
  void remove_user(std::string_view user_id);

 private:
  int64_t field(std::string_view key, int64_t fallback) const;
  nlohmann::json m_raw = nlohmann::json::object();
  std::map<std::string, int64_t, std::less<>> m_fields;
  std::map<std::string, int64_t, std::less<>> m_events;
  std::map<std::string, int64_t, std::less<>> m_users;
};

// A computed level as a protocol level; "недопустимый уровень" outside ±(2^53 − 1).
Result<int64_t> protocol_level(int64_t value);

// The larger of kick and the events entry for m.room.power_levels (state_default without one).
int64_t manage_level_from_pl(const PowerLevelContent& pl);
bool member_is_admin(const std::vector<std::string>& creators, const PowerLevelContent& pl, int64_t manage_level,
                     std::string_view user_id);

// The events map of new groups and channels.
nlohmann::json room_events_power_levels();

// A fresh read through the Matrix client. Errors: "не удалось прочитать права комнаты: …",
// "не удалось разобрать права комнаты: …", and the empty-read refusal.
Result<PowerLevelContent> fetch_power_levels(const Context& ctx, matrix::Client& client, const matrix::RoomId& room);
// The empty-read refusal for a raw content, or the parsed content.
Result<PowerLevelContent> checked_power_levels(const std::optional<nlohmann::json>& content);

using PlPrecondition = std::function<Status(const PowerLevelContent&)>;  // null: none
using PlChange = std::function<void(PowerLevelContent&)>;
using PlConfirmation = std::function<bool(const PowerLevelContent&)>;

inline constexpr std::string_view kPlReadBackFailed =
    "Изменение отправлено, но подтвердить его не удалось. Откройте карточку группы и проверьте права.";
inline constexpr std::string_view kPlRaceLost = "права одновременно менял кто-то ещё — повторите действие";

Status update_power_levels_checked(const Context& ctx, matrix::Client& client, const matrix::RoomId& room,
                                   const PlPrecondition& precondition, const PlChange& change,
                                   const PlConfirmation& confirmation);

// The same over injected read and write (tests and other transports).
using PlRead = std::function<Result<PowerLevelContent>()>;
using PlWrite = std::function<Status(const nlohmann::json&)>;
Status update_power_levels_checked_with(const PlRead& read, const PlWrite& write, const PlPrecondition& precondition,
                                        const PlChange& change, const PlConfirmation& confirmation);

}  // namespace mvx::rooms
