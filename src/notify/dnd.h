// Do-not-disturb: its state item in account data, and the push rules that carry it to the
// server. While it is on, our own override rules decide what the server pushes: a catch-all
// rule that notifies nothing, and above it one rule per exception (a sender or a room) and,
// with exceptMentions, the mention rules, which notify. Ending it deletes exactly those
// rules, so the rules are as they were before it started; ".m.rule.master" stays the
// app-wide switch's.
//
// Lock order: the write lock of "raveda.quorvel.call.dnd", then the one of
// "raveda.quorvel.call.dnd.exceptions"; the exception edits take both, so an edit never runs
// between the steps of switching do-not-disturb on or off.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app_state.h"
#include "platform/matrix/client.h"
#include "platform/matrix/notification_settings.h"
#include "platform/runtime/context.h"
#include "platform/runtime/result.h"

namespace mvx::notify {

struct DndState {
  bool enabled = false;  // effective: see dnd_state_from
  uint64_t until_ts = 0;
  bool except_mentions = false;
  bool stored_enabled = false;
};
// The item's content as read; `now` decides whether an end time has passed.
DndState dnd_state_from(const std::optional<std::string>& content, uint64_t now);
nlohmann::ordered_json dnd_state_dto(const DndState& s);

struct DndExceptions {
  std::vector<std::string> users;
  std::vector<std::string> rooms;
};
DndExceptions dnd_exceptions_from(const std::optional<std::string>& content);
Result<DndExceptions> read_dnd_exceptions(const Context& ctx, matrix::Client& client, bool prefer_server);
// Removes every entry equal to `id`, keeping the others in order.
void retain_ids_except(std::vector<std::string>& ids, std::string_view id);

// The allow rule of one exception.
matrix::NewPushRule dnd_allow_rule(bool user, const std::string& id);
// The mention rules of exceptMentions for `own_user_id`.
std::vector<matrix::NewPushRule> dnd_mention_rules(const std::string& own_user_id);
matrix::NewPushRule dnd_silence_rule();

// Commands.
Status set_dnd_enabled(const Context& ctx, app::AppState& state, uint64_t duration_ms, bool except_mentions);
Result<bool> disable_dnd(const Context& ctx, app::AppState& state, bool only_if_expired);
Result<DndState> get_dnd_state(const Context& ctx, app::AppState& state, bool prefer_server);

Status change_dnd_exception(const Context& ctx, app::AppState& state, bool user, std::string_view id, bool add);
Result<nlohmann::ordered_json> get_dnd_exceptions(const Context& ctx, app::AppState& state);
Result<nlohmann::ordered_json> dnd_exceptions_resolved(const Context& ctx, app::AppState& state);

}  // namespace mvx::notify
