/*
 * Reads and rewrites a room's pinned list through the homeserver's state endpoint; between calls
 * only a table of per-room locks is kept. Reads and writes share one fetch and one strict parser,
 * so unreadable content becomes an error, not an empty list that a write could send back. A read
 * reports that error as an unknown list with its reason, while a write stops. A write takes the
 * room's lock before fetching and holds it until the request has ended.
 */
#include "timeline/pinned.h"

#include <algorithm>
#include <iostream>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "timeline/timeline_common.h"

namespace mvx::timeline {

namespace {

constexpr auto kPinnedTimeout = std::chrono::milliseconds(30000);
constexpr size_t kLockTableSweep = 64;

// `mu` guards the map and is held just for a lookup, while the mutexes inside stay locked across
// network requests. Shared ownership keeps a caller's mutex alive if its entry is swept.
struct LockTable {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<rt::AsyncMutex<>>> locks;
};
LockTable& lock_table() {
  static auto* t = new LockTable();  // never destroyed: tasks may outlive static teardown
  return *t;
}

std::vector<std::string> state_path(const matrix::RoomId& room) {
  return {"_matrix", "client", "v3", "rooms", room.str(), "state", "m.room.pinned_events", ""};
}

OJson pinned_dto(bool known, const std::vector<std::string>& ids, std::optional<std::string> reason) {
  OJson j = OJson::object();
  j["known"] = known;
  j["ids"] = ids;
  j["reason"] = reason ? OJson(*reason) : OJson(nullptr);
  return j;
}

bool valid_event_id(const std::string& id) { return matrix::EventId::parse(id).ok(); }

}  // namespace

// Nothing means rejected, an empty list means no pins. {"pinned":["$a"]} gives one id and {} gives
// none, but {"pinned":["$a",1]} is rejected whole: skipping the bad element would make a later
// write delete it unnoticed.
std::optional<std::vector<std::string>> parse_pinned(const matrix::Json& content) {
  if (!content.is_object()) return std::nullopt;
  if (auto it = content.find("pinned"); it != content.end()) {
    if (!it->is_array()) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& v : *it) {
      if (!v.is_string()) return std::nullopt;
      out.push_back(v.get<std::string>());
    }
    return out;
  }
  // A whole event where its content was expected.
  if (auto c = content.find("content"); c != content.end() && c->is_object() && c->contains("pinned"))
    return std::nullopt;
  // Without this test an event whose content has no "pinned" would reach the last return and read
  // as "no pins".
  if (content.contains("type") && content.contains("content")) return std::nullopt;
  return std::vector<std::string>{};  // e.g. the empty content of a cleared or redacted event
}

Result<std::vector<std::string>> fetch_pinned(const Context& ctx, matrix::Client& client, const matrix::RoomId& room) {
  matrix::ApiRequest req;
  req.method = "GET";
  req.path = state_path(room);
  req.timeout = kPinnedTimeout;
  auto resp = client.send(ctx, req);
  if (!resp.ok()) {
    if (resp.error().errcode == "M_NOT_FOUND") return std::vector<std::string>{};
    return std::move(resp).error();
  }
  matrix::Json content = matrix::Json::parse(resp->body, nullptr, false);
  if (content.is_discarded()) return make_error(std::string(kPinnedNotJson));
  auto list = parse_pinned(content);
  if (!list) return make_error(std::string(kPinnedBadShape));
  return std::move(*list);
}

std::shared_ptr<rt::AsyncMutex<>> pinned_write_lock(const std::string& room_id) {
  auto& t = lock_table();
  std::lock_guard g(t.mu);
  // A count of 1 means that just the table holds the mutex. Copies out of the table are made under
  // `t.mu`, so that count cannot grow during the sweep. With 65 entries of which 3 are in use, 3
  // remain before the requested room is looked up.
  if (t.locks.size() > kLockTableSweep)
    std::erase_if(t.locks, [](const auto& entry) { return entry.second.use_count() == 1; });
  auto& slot = t.locks[room_id];
  if (!slot) slot = std::make_shared<rt::AsyncMutex<>>();
  return slot;
}

size_t pinned_write_lock_count() {
  auto& t = lock_table();
  std::lock_guard g(t.mu);
  return t.locks.size();
}

Result<OJson> room_pinned(const Context& ctx, app::AppState& state, std::string_view room_id) {
  auto r = MVX_TRY(timeline_room(ctx, state, room_id));
  auto list = fetch_pinned(ctx, *r.client, r.id);
  if (!list.ok()) {
    std::cerr << fmt::format("[pinned] состав неизвестен для {}: {}\n", room_id, list.error().message);
    return pinned_dto(false, {}, list.error().message);
  }
  return pinned_dto(true, *list, std::nullopt);
}

Result<OJson> set_pinned(const Context& ctx, app::AppState& state, std::string_view room_id,
                         const std::vector<std::string>& event_ids, bool pin, const std::optional<std::string>& session) {
  auto r = MVX_TRY(timeline_room(ctx, state, room_id, session));
  if (r.room.membership() != matrix::sync::Membership::Joined)
    return make_error("комната не активна — закрепления недоступны");
  if (event_ids.empty()) return make_error("список пуст — нечего закреплять или откреплять");
  // Ids to unpin are not checked, so a malformed id already in the list can still be removed by
  // name.
  if (pin)
    for (const auto& id : event_ids)
      if (!valid_event_id(id)) return make_error(fmt::format("непригодный идентификатор события ({})", id));

  auto lock = pinned_write_lock(r.id.str());
  // Held from before the fetch until return; fetching first would let two writers start from the
  // same old list.
  auto guard = MVX_TRY(lock->lock(ctx));

  auto current = fetch_pinned(ctx, *r.client, r.id);
  if (!current.ok())
    return make_error(
        fmt::format("не удалось прочитать состав закреплённых, попробуйте позже: {}", current.error().message));
  std::vector<std::string> next = *current;
  for (const auto& id : event_ids) {
    if (pin) {
      if (std::find(next.begin(), next.end(), id) == next.end()) next.push_back(id);
    } else {
      std::erase(next, id);
    }
  }
  // A malformed id already in the list stops a pin, whereas an unpin drops it and goes on.
  if (pin) {
    for (const auto& id : next)
      if (!valid_event_id(id))
        return make_error(fmt::format("в составе закреплённых непригодный идентификатор ({}) — запись отменена", id));
  } else {
    std::erase_if(next, [](const std::string& id) {
      if (valid_event_id(id)) return false;
      std::cerr << fmt::format("[pinned] выброшен непригодный идентификатор из состава: {}\n", id);
      return true;
    });
  }
  // Pinning what is pinned or unpinning what is absent sends no request.
  if (next == *current) return pinned_dto(true, next, std::nullopt);

  matrix::ApiRequest req;
  req.method = "PUT";
  req.path = state_path(r.id);
  req.timeout = kPinnedTimeout;
  matrix::Json body = matrix::Json::object();
  body["pinned"] = next;
  req.body = matrix::dump_json(body);
  // The lock wait and the fetch take time, so the session is checked again right before the write.
  MVX_TRY(still_installed(state, r.nonce));
  MVX_TRY(r.client->send(ctx, req));
  return pinned_dto(true, next, std::nullopt);
}

}  // namespace mvx::timeline
