/*
 * Builds the call list from recent room events without storing anything. Up to eight workers fetch
 * one page per joined room and reduce it to call rows; the rows are then grouped by call id, and
 * each group yields at most one record. Groups with a ringing membership or a call log are judged
 * by those, the others by the older invite, answer and hang-up events. Records are sorted and cut
 * to the limit before profile names are fetched, so only listed calls cost a profile request.
 */
#include "calls/history.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>

#include "app/app_state.h"
#include "calls/call_state.h"
#include "platform/matrix/account_actions.h"
#include "platform/matrix/ids.h"
#include "platform/matrix/room_actions.h"
#include "platform/runtime/task.h"
#include "rooms/rooms_common.h"
#include "session/client_access.h"
#include "sync/client_sync.h"
#include "sync/people.h"

namespace mvx::calls {

namespace {

using nlohmann::json;

constexpr std::string_view kInvite = "m.call.invite.v2";
constexpr std::string_view kAnswer = "m.call.answer.v2";
constexpr std::string_view kHangup = "m.call.hangup.v2";
constexpr std::string_view kLog = "raveda.quorvel.call.log.v1";
constexpr std::string_view kMissed = "raveda.quorvel.call.missed";

// The filter for the whole history: an event type missing here never reaches the grouping,
// whatever the later steps could do with it.
bool kept_type(std::string_view t) {
  return t == kCallMemberType || t == kLegacyCallMemberType || t == kLog || t == kMissed || t == kInvite ||
         t == kAnswer || t == kHangup;
}
bool is_membership(std::string_view t) { return t == kCallMemberType || t == kLegacyCallMemberType; }

// A missing key, a non-string value and a non-object all read as empty, so callers need just one
// test for event content of any shape.
std::string string_or_empty(const json& obj, std::string_view key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Only a JSON boolean true counts; the string "true" or the number 1 reads as false.
bool is_true(const json& obj, std::string_view key) {
  if (!obj.is_object()) return false;
  auto it = obj.find(key);
  return it != obj.end() && it->is_boolean() && it->get<bool>();
}

bool rings(const CallEventRow& r) {
  return is_membership(r.type) && string_or_empty(r.content, "org_quorvel_notify") == "ring";
}

std::string first_other_sender(const std::vector<const CallEventRow*>& group, const std::string& me) {
  for (const auto* r : group)
    if (r->sender != me) return r->sender;
  return {};
}

// Without an invite there is no record, since direction and time both come from it. The rows are
// newest first, so the first invite met is the newest in the page.
std::optional<CallRecordDto> from_legacy(const std::vector<const CallEventRow*>& group, const std::string& me) {
  const CallEventRow* invite = nullptr;
  for (const auto* r : group)
    if (r->type == kInvite) {
      invite = r;
      break;
    }
  if (!invite) return std::nullopt;
  CallRecordDto rec;
  rec.direction = invite->sender == me ? "outgoing" : "incoming";
  rec.ts = invite->origin_ts;
  std::optional<int64_t> answer;
  const CallEventRow* hangup = nullptr;
  bool missed = false;
  for (const auto* r : group) {
    // The earliest answer and the latest hang-up are kept, so repeated signals from several
    // devices stretch the call rather than shorten it.
    if (r->type == kAnswer) answer = answer ? std::min(*answer, r->origin_ts) : r->origin_ts;
    if (r->type == kHangup && (!hangup || r->origin_ts >= hangup->origin_ts)) hangup = r;
    if (r->type == kMissed) missed = true;
  }
  if (answer && hangup) {
    rec.outcome = "answered";
    // An answer at 1000 and a hang-up at 61000 give 60000 ms; a hang-up stamped before the answer
    // gives 0, not a negative length.
    rec.duration_ms = std::max<int64_t>(0, hangup->origin_ts - *answer);
  } else if (answer) {
    // Answered, but with no hang-up in the page: the length is unknown and stays unset.
    rec.outcome = "answered";
  } else if (missed) {
    rec.outcome = "missed";
  } else if (rec.direction == "incoming") {
    // An unanswered incoming call is declined only if the last hang-up is mine; a hang-up by the
    // caller, or none at all, makes it missed.
    rec.outcome = hangup && hangup->sender == me ? "declined" : "missed";
  } else {
    rec.outcome = "cancelled";
  }
  rec.counterpart_user_id = first_other_sender(group, me);
  return rec;
}

}  // namespace

nlohmann::ordered_json CallRecordDto::to_json() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["callId"] = call_id;
  j["ts"] = ts;
  j["direction"] = direction;
  j["outcome"] = outcome;
  // An unknown length is written as null, so the key is present in every row.
  j["durationMs"] = duration_ms ? nlohmann::ordered_json(*duration_ms) : nlohmann::ordered_json(nullptr);
  j["counterpartUserId"] = counterpart_user_id;
  j["roomId"] = room_id;
  j["roomName"] = room_name;
  j["isGroup"] = is_group;
  return j;
}

std::optional<CallEventRow> call_event_row(const json& event) {
  if (!event.is_object()) return std::nullopt;
  std::string type = string_or_empty(event, "type");
  if (!kept_type(type)) return std::nullopt;
  auto cit = event.find("content");
  const json content = cit == event.end() ? json(nullptr) : *cit;
  std::string call_id = string_or_empty(content, "call_id");
  // Rows are grouped by call id, so an event without one is useless here. This also drops
  // memberships cleared to an empty object.
  if (call_id.empty()) return std::nullopt;
  CallEventRow row;
  row.call_id = std::move(call_id);
  row.type = std::move(type);
  row.sender = string_or_empty(event, "sender");
  row.origin_ts = json_int64(event, "origin_server_ts").value_or(0);
  row.content = content;
  return row;
}

// All rows of the group must share one call id, as it is read from the first row only.
std::optional<CallRecordDto> call_record_from_group(const std::vector<const CallEventRow*>& group,
                                                    const RoomCallScan& scan, const std::string& me) {
  if (group.empty()) return std::nullopt;
  const std::string& call_id = group.front()->call_id;
  // The call still running in the room is left out, since its outcome is not known yet.
  if (!scan.current_call_id.empty() && scan.current_call_id == call_id) return std::nullopt;

  const CallEventRow* ring = nullptr;
  std::vector<const CallEventRow*> logs;
  for (const auto* r : group) {
    // The earliest ring decides the caller and the start, so a repeated ring does not move the
    // call forward in time.
    if (rings(*r) && (!ring || r->origin_ts < ring->origin_ts)) ring = r;
    if (r->type == kLog) logs.push_back(r);
  }

  std::optional<CallRecordDto> rec;
  if (ring || !logs.empty()) {
    std::string caller = ring ? ring->sender : std::string();
    // 0 stands for "start not known yet" until a log supplies one.
    int64_t started = ring ? ring->origin_ts : 0;
    int64_t ended = 0;
    bool answered = false, declined = false;
    for (const auto* l : logs) {
      const std::string log_caller = string_or_empty(l->content, "caller_id");
      bool counts = false;
      if (!caller.empty()) {
        counts = (l->sender == caller || l->sender == me) && (log_caller.empty() || log_caller == caller);
      } else if (log_caller.empty()) {
        // With no ring and no caller named, the log's sender is taken as the caller. Later logs
        // are then checked against that choice by the branch above.
        caller = l->sender;
        counts = true;
      } else if (log_caller == l->sender || log_caller == me || l->sender == me) {
        caller = log_caller;
        counts = true;
      }
      if (!counts) continue;
      const int64_t s = json_int64(l->content, "started_ts").value_or(l->origin_ts);
      const int64_t e = json_int64(l->content, "ended_ts").value_or(l->origin_ts);
      // Start times below 1 are ignored. Two counted logs of 4000 to 60000 and 5000 to 64000,
      // without a ring, give start 4000 and end 64000, so 60000 ms if answered.
      if (s >= 1) started = started == 0 ? s : std::min(started, s);
      ended = std::max(ended, e);
      if (is_true(l->content, "answered")) answered = true;
      if (is_true(l->content, "declined")) declined = true;
    }
    // Reached when there was no ring and no log counted: nobody can be named as the caller, so the
    // call is not listed.
    if (caller.empty()) return std::nullopt;
    rec.emplace();
    rec->direction = caller == me ? "outgoing" : "incoming";
    if (answered) {
      rec->outcome = "answered";
      // The length stays unset unless the end lies after a known start.
      if (started > 0 && ended > started) rec->duration_ms = ended - started;
    } else if (rec->direction == "incoming") {
      rec->outcome = declined ? "declined" : "missed";
    } else {
      rec->outcome = "cancelled";
    }
    // For an outgoing call the other side is whoever else sent a row; if nobody did, it stays
    // empty and no name is looked up later.
    rec->counterpart_user_id = rec->direction == "incoming" ? caller : first_other_sender(group, me);
    rec->ts = started;
  } else {
    rec = from_legacy(group, me);
    if (!rec) return std::nullopt;
  }
  rec->call_id = call_id;
  rec->room_id = scan.room_id;
  rec->room_name = scan.room_name;
  rec->is_group = scan.is_group;
  return rec;
}

// The groups hold pointers into each scan's rows, so the scans must stay unchanged while this
// runs. Grouping is per room: the same call id in two rooms gives two records.
std::vector<CallRecordDto> derive_call_records(const std::vector<RoomCallScan>& scans, const std::string& me) {
  std::vector<CallRecordDto> out;
  for (const auto& scan : scans) {
    // Groups in order of first appearance, rows in page order inside each.
    std::vector<std::string> order;
    std::map<std::string, std::vector<const CallEventRow*>, std::less<>> groups;
    for (const auto& r : scan.rows) {
      auto [it, fresh] = groups.try_emplace(r.call_id);
      if (fresh) order.push_back(r.call_id);
      it->second.push_back(&r);
    }
    for (const auto& id : order)
      if (auto rec = call_record_from_group(groups[id], scan, me)) out.push_back(std::move(*rec));
  }
  // Records with equal times keep the order in which they were derived.
  std::stable_sort(out.begin(), out.end(), [](const CallRecordDto& a, const CallRecordDto& b) { return a.ts > b.ts; });
  return out;
}

namespace {

// Returns nothing for a bad room id, a failed request or a page without call rows, so one failing
// room leaves its calls out but does not fail the whole history.
std::optional<RoomCallScan> scan_room(const Context& ctx, matrix::Client& client, const matrix::sync::Room& room,
                                      const std::string& me) {
  auto id = matrix::RoomId::parse(room.id());
  if (!id.ok()) return std::nullopt;
  matrix::MessagesOptions opts;
  opts.dir = matrix::Direction::Backward;
  opts.limit = static_cast<int>(kHistoryPageEvents);
  auto page = matrix::get_messages(ctx, client, *id, opts);
  if (!page.ok()) return std::nullopt;
  RoomCallScan scan;
  for (const auto& te : page->chunk) {
    json ev = te.effective().json();
    // A decrypted event may carry only its cleartext part; the envelope holds the rest.
    for (const char* k : {"sender", "origin_server_ts"})
      if (ev.is_object() && !ev.contains(k) && te.event.json().contains(k)) ev[k] = te.event.json()[k];
    if (auto row = call_event_row(ev)) scan.rows.push_back(std::move(*row));
  }
  if (scan.rows.empty()) return std::nullopt;
  scan.room_id = room.id();
  const auto& info = room.info();
  // Two active members are a one-to-one call, three or more a group.
  scan.is_group = info.active_members_count() > 2;
  auto name = room.display_name();
  scan.room_name = name.text.empty() ? room.id() : name.text;
  const uint64_t now = rooms::now_unix_ms();
  if (rtc_call_view(info, now).active) scan.current_call_id = room_call_dto(info, me, now).call_id;
  return scan;
}

}  // namespace

Result<nlohmann::ordered_json> call_history(const Context& ctx, app::AppState& state, std::optional<uint32_t> limit) {
  auto client = MVX_TRY(session::client_from(state));
  auto uid = client->user_id();
  const std::string me = uid ? uid->str() : std::string();
  const size_t keep = limit.value_or(kHistoryDefaultLimit);
  nlohmann::ordered_json out = nlohmann::ordered_json::array();

  std::vector<matrix::sync::Room> rooms;
  // If the room store cannot be had, the list stays empty and the command returns an empty array
  // rather than an error.
  if (auto store = sync::rooms_for(ctx, client); store.ok())
    for (auto& r : (*store)->joined_rooms()) {
      if (r.summary()->is_space() || sync::room_source(r)) continue;
      rooms.push_back(std::move(r));
    }

  // At most eight scans at a time; results are taken in the order the scans finish.
  std::vector<RoomCallScan> scans;
  std::mutex mu;
  // Workers draw room indexes from this shared counter, so each room is taken by one worker only;
  // the mutex is needed just for the result list.
  std::atomic<size_t> next{0};
  std::vector<rt::Task<void>> workers;
  const size_t n = std::min(kHistoryScansInFlight, rooms.size());
  for (size_t w = 0; w < n; ++w)
    workers.push_back(rt::spawn(
        [&](const Context& c) {
          for (size_t i = next++; i < rooms.size() && !c.done(); i = next++)
            if (auto scan = scan_room(c, *client, rooms[i], me)) {
              std::lock_guard g(mu);
              scans.push_back(std::move(*scan));
            }
        },
        ctx));
  // The workers use this function's locals by reference, so they are joined even when ctx has
  // ended; returning earlier would leave them with dangling references.
  for (auto& w : workers) (void)w.join(Context::background());
  // Checked after the join: an ended context makes the workers stop early, and a partial history
  // must not pass for a full one.
  MVX_TRY(ctx.check());

  std::vector<CallRecordDto> records = derive_call_records(scans, me);
  // Cutting before the name lookups bounds the profile requests by the limit.
  if (records.size() > keep) records.resize(keep);

  // Names, once per counterpart for this call of the command.
  std::map<std::string, std::optional<std::string>, std::less<>> names;
  for (auto& rec : records) {
    if (rec.counterpart_user_id.empty()) continue;
    auto it = names.find(rec.counterpart_user_id);
    if (it == names.end()) {
      std::optional<std::string> name;
      if (auto user = matrix::UserId::parse(rec.counterpart_user_id); user.ok())
        if (auto profile = matrix::get_profile(ctx.with_timeout(std::chrono::seconds(15)), *client, *user);
            profile.ok())
          name = sync::clean_display_name(profile->displayname);
      // A failed lookup is remembered as well, so a counterpart with many calls costs one request
      // at most.
      it = names.emplace(rec.counterpart_user_id, std::move(name)).first;
    }
    // The profile name wins; without one the room name stays if it is usable as a display name,
    // and otherwise the local part of the user id is shown.
    if (it->second) {
      rec.room_name = *it->second;
    } else if (!sync::clean_display_name(rec.room_name)) {
      rec.room_name = matrix::localpart(rec.counterpart_user_id);
    }
  }
  for (const auto& rec : records) out.push_back(rec.to_json());
  return out;
}

}  // namespace mvx::calls
