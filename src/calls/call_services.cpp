/*
 * Works out whom a call rings, obtains the URL and token for its media server, and installs the
 * push rule that makes an incoming call sound. For the targets, one function gathers the session
 * and room state and another filters that snapshot, falling back to the peer when the state can't
 * be read or nobody is left. The media credentials take two requests in a fixed order, since the
 * second carries the OpenID answer of the first. The push rule is written under the do-not-disturb
 * lock, because its place depends on whether the silence rule exists.
 */
#include "calls/call_services.h"

#include <algorithm>
#include <iostream>
#include <set>

#include <fmt/format.h>

#include "app/app_state.h"
#include "app/error_mappers.h"
#include "calls/call_state.h"
#include "calls/membership.h"
#include "notify/notify_common.h"
#include "platform/matrix/client.h"
#include "platform/matrix/ids.h"
#include "rooms/direct_http.h"
#include "session/account_data.h"
#include "session/client_access.h"

namespace mvx::calls {

namespace {

using nlohmann::json;

bool is_peer(const std::optional<std::string>& peer) { return peer && !peer->empty() && peer->starts_with('@'); }

// The peer alone, or nothing; never the caller.
std::vector<std::string> peer_fallback(const std::optional<std::string>& peer, std::string_view me) {
  if (is_peer(peer) && *peer != me) return {*peer};
  return {};
}

}  // namespace

// With a readable snapshot the result follows the snapshot's member order, and `explicit_users`
// only narrows it: an explicit user who is neither joined nor invited is left out. The caller is
// excluded on every path.
std::vector<std::string> ring_targets(std::string_view room_id, std::string_view me,
                                      const Result<rooms::StateSnapshot>& snapshot,
                                      const std::optional<std::string>& peer,
                                      const std::optional<std::vector<std::string>>& explicit_users) {
  // An empty list counts as no choice at all; taken literally, it would filter out every member.
  const bool has_explicit = explicit_users && !explicit_users->empty();
  if (!snapshot.ok()) {
    std::cerr << fmt::format("[call] {}: состав для адресатов не прочитан: {}\n", room_id, snapshot.error().message);
    if (has_explicit) {
      // The caller's own choice, as given, except the caller.
      std::vector<std::string> out;
      for (const auto& u : *explicit_users)
        if (u != me) out.push_back(u);
      return out;
    }
    return peer_fallback(peer, me);
  }

  std::optional<rooms::PowerLevelContent> levels = rooms::snapshot_power_levels(*snapshot);
  // The level a member needs to send a call membership of their own: the event's own entry, or
  // else the state default. With no entry and a default of 50, a member at 0 is not rung and one
  // at 50 is. Without power levels the check in the loop is skipped.
  const int64_t required =
      levels ? levels->event(kCallMemberType).value_or(levels->state_default()) : 0;
  std::set<std::string, std::less<>> filter;
  if (has_explicit) filter.insert(explicit_users->begin(), explicit_users->end());

  std::vector<std::string> out;
  std::set<std::string, std::less<>> seen;
  for (const auto& m : rooms::members_from_snapshot(*snapshot)) {
    if (m.user_id == me || m.user_id.empty() || !m.user_id.starts_with('@')) continue;
    if (m.membership != "join" && m.membership != "invite") continue;
    if (has_explicit && !filter.contains(m.user_id)) continue;
    if (levels && levels->user_level(m.user_id) < required) continue;
    if (seen.contains(m.user_id)) continue;
    // Tested after every other filter, so the list is reported as cut only when one more distinct,
    // eligible member turns up; exactly `kMaxRingTargets` of them pass without the message.
    if (out.size() == kMaxRingTargets) {
      std::cerr << fmt::format("[call] {}: адресатов больше {} — список усечён\n", room_id, kMaxRingTargets);
      break;
    }
    seen.insert(m.user_id);
    out.push_back(m.user_id);
  }
  // This also covers an explicit list that matched nobody. The peer is taken without the
  // membership and power checks above.
  if (out.empty()) return peer_fallback(peer, me);
  return out;
}

// Only a missing session fails here. A snapshot that could not be read is passed on as it is,
// since `ring_targets` has its own answer for that case.
Result<std::vector<std::string>> call_targets(const Context& ctx, app::AppState& state, const std::string& room_id,
                                              const std::optional<std::string>& peer,
                                              const std::optional<std::vector<std::string>>& explicit_users) {
  auto client = MVX_TRY(session::client_from(state));
  auto uid = client->user_id();
  const std::string me = uid ? uid->str() : std::string();
  auto snapshot = rooms::room_state_snapshot(ctx, state, room_id);
  return ring_targets(room_id, me, snapshot, peer, explicit_users);
}

// The base address, session, token and user id are all checked before the first request goes out.
// Of the final answer only `url` and `jwt` are passed on, and both must be strings.
Result<nlohmann::ordered_json> livekit_jwt(const Context& ctx, app::AppState& state, const std::string& room_id) {
  const std::string base = MVX_TRY(checked_livekit_credentials_base());
  auto client = MVX_TRY(session::client_from(state));
  auto token = client->access_token();
  if (!token) return make_error(std::string(rooms::kNoToken));
  auto user = client->user_id();
  if (!user) return make_error("нет user_id");
  const std::string device = client->device_id().value_or("");

  http::Client http = rooms::one_shot_http();
  const std::string openid_url = MVX_TRY(rooms::direct_url({"user", user->str(), "openid", "request_token"}));
  auto openid_req = rooms::direct_request("POST", openid_url, *token, "{}");
  auto openid = MVX_TRY(rooms::direct_send(ctx, http, std::move(openid_req)));
  if (!rooms::direct_ok(openid)) return make_error(fmt::format("openid HTTP {}", openid.status));
  auto openid_token = MVX_TRY(openid.json());

  // The homeserver's whole OpenID answer goes in as an object, not just a token string taken from
  // it.
  json body = {{"room", room_id}, {"openid_token", std::move(openid_token)}, {"device_id", device}};
  // Built by hand rather than with `direct_request`, which is given the account's access token:
  // this service gets the OpenID token alone.
  http::Request lk;
  lk.method = "POST";
  lk.url = base + "/sfu/get";
  lk.body = body.dump();
  auto answer = MVX_TRY(rooms::direct_send(ctx, http, std::move(lk)));
  if (!rooms::direct_ok(answer)) return make_error(fmt::format("lk-jwt HTTP {}", answer.status));
  auto doc = MVX_TRY(answer.json());
  // The object check also covers the `jwt` lookup below, which runs only once `doc` is known to be
  // an object.
  auto url = doc.is_object() ? doc.find("url") : doc.end();
  if (!doc.is_object() || url == doc.end() || !url->is_string()) return make_error("lk-jwt: нет url");
  auto jwt = doc.find("jwt");
  if (jwt == doc.end() || !jwt->is_string()) return make_error("lk-jwt: нет jwt");
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["url"] = url->get<std::string>();
  out["jwt"] = jwt->get<std::string>();
  return out;
}

// A push rule applies only when all its conditions match, so a membership event that says
// "silent", or whose targets lack this user, does not ring through it. The highlight tweak is set
// to false, so the event sounds without being marked as a highlight.
json incoming_call_rule(std::string_view user_id) {
  return {
      {"conditions",
       json::array({{{"kind", "event_match"}, {"key", "type"}, {"pattern", kCallMemberType}},
                    {{"kind", "event_match"}, {"key", "content.org_quorvel_notify"}, {"pattern", "ring"}},
                    {{"kind", "event_property_contains"}, {"key", "content.org_quorvel_targets"},
                     {"value", user_id}}})},
      {"actions", json::array({"notify", {{"set_tweak", "sound"}, {"value", "ring"}},
                               {{"set_tweak", "highlight"}, {"value", false}}})},
  };
}

Status install_call_member_push_rule(const Context& ctx, app::AppState& state) {
  auto client = MVX_TRY(session::client_from(state));
  auto user = client->user_id();
  if (!user) return make_error(std::string(rooms::kNoSession));
  auto token = client->access_token();
  if (!token) return make_error(std::string(rooms::kNoToken));
  // Do-not-disturb adds and deletes its silence rule under this lock; holding it, the rule
  // seen here is the one the call rule is placed against.
  auto lock = session::account_data_write_lock(*client, notify::kDndType);
  auto guard = MVX_TRY(lock->lock(ctx.with_timeout(notify::kRequestDeadline)));
  // A URL that can't be built comes back as the same kind of error as a failed send, so callers
  // need one check for both. An HTTP status is not turned into an error here; each caller judges
  // it.
  auto send = [&](std::string method, std::string_view rule_id, std::string_view query,
                  std::optional<std::string> body) {
    auto url = rooms::direct_url({"pushrules", "global", "override", rule_id}, query);
    if (!url) return Result<http::Response>(std::move(url).error());
    auto req = rooms::direct_request(std::move(method), std::move(*url), *token, std::move(body));
    req.timeout = rooms::kDirectRequestTimeout;
    return rooms::direct_send(ctx, rooms::membership_http(), std::move(req));
  };
  // A call rings through do-not-disturb only where one of its exceptions lets the sender or the
  // room through: while the silence rule is on the server, the call rule goes right below it
  // (switching do-not-disturb on puts the silence rule above every rule it finds).
  auto silence = MVX_TRY(send("GET", notify::kDndSilenceRule, {}, std::nullopt));
  // Any status outside the accepted ones reads as "no silence rule", and the PUT then names no
  // place.
  const bool below_silence = rooms::direct_ok(silence);
  const std::string body = incoming_call_rule(user->str()).dump();
  // Percent-encoded because the rule id becomes a query value here.
  const std::string after = "?after=" + app::pct(notify::kDndSilenceRule);
  auto resp = MVX_TRY(send("PUT", kIncomingCallRuleId, below_silence ? std::string_view(after) : "", body));
  // The silence rule may have gone in the meantime (do-not-disturb ended on another device):
  // the placement is refused with 404, or, by Synapse, with 400. A 400 is taken for that only
  // when the silence rule is indeed gone; the rule then goes in without a place.
  if (below_silence && (resp.status == 404 || resp.status == 400)) {
    // A 404 settles the matter without another request, while a 400 costs one more GET. If that
    // GET finds the silence rule still there, `resp` keeps its 400 and the check below reports
    // "HTTP 400".
    const bool silence_gone = resp.status == 404 || MVX_TRY(send("GET", notify::kDndSilenceRule, {}, std::nullopt)).status == 404;
    if (silence_gone) resp = MVX_TRY(send("PUT", kIncomingCallRuleId, {}, body));
  }
  if (!rooms::direct_ok(resp)) return make_error(fmt::format("HTTP {}", resp.status));
  return ok_status();
}

}  // namespace mvx::calls
