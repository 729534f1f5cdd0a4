// Synthetic rooms for the room-list tests: a client with a restored session (no request made)
// whose RoomStore is filled from a sliding-sync answer built here, room by room.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/matrix/client.h"
#include "platform/matrix/sync/room_store.h"
#include "platform/matrix/sync/sync_response.h"
#include "support/temp_dir.h"
#include "sync/client_sync.h"
#include "sync/people.h"

namespace mvx::sync::testing {

using nlohmann::json;

inline Context tctx() { return Context::background().with_timeout(std::chrono::seconds(20)); }

inline const std::string kServer = "test.example";
inline std::string uid(const std::string& local) { return "@" + local + ":" + kServer; }
inline std::string rid(const std::string& local) { return "!" + local + ":" + kServer; }

inline json state_ev(const std::string& type, const std::string& key, json content, const std::string& sender) {
  static int n = 0;
  return {{"type", type}, {"state_key", key}, {"content", std::move(content)}, {"sender", sender},
          {"event_id", "$s" + std::to_string(++n)}, {"origin_server_ts", 1000}};
}

inline json member_ev(const std::string& user, const std::string& membership = "join",
                      std::optional<std::string> name = std::nullopt) {
  json c = {{"membership", membership}};
  if (name) c["displayname"] = *name;
  return state_ev("m.room.member", user, c, user);
}

// One room of the synthetic answer.
struct RoomSpec {
  std::string id{};
  std::vector<std::string> joined{};  // user ids; the first is the creator
  std::vector<json> extra_state{};
  std::vector<json> timeline{};
  std::optional<std::string> name{};
  std::optional<int64_t> bump{};
  int64_t notif = 0;
  int64_t highlight = 0;
  std::optional<json> heroes{};
  std::optional<json> tags{};       // "m.tag" content "tags" object
  std::optional<json> power_levels{};
  bool space = false;
  bool encrypted = false;

  json to_json() const {
    json st = json::array();
    json create = {{"room_version", "10"}};
    if (space) create["type"] = "m.space";
    st.push_back(state_ev("m.room.create", "", create, joined.empty() ? uid("nobody") : joined[0]));
    for (const auto& u : joined) st.push_back(member_ev(u));
    if (name) st.push_back(state_ev("m.room.name", "", {{"name", *name}}, joined[0]));
    if (power_levels) st.push_back(state_ev("m.room.power_levels", "", *power_levels, joined[0]));
    if (encrypted) st.push_back(state_ev("m.room.encryption", "", {{"algorithm", "m.megolm.v1.aes-sha2"}}, joined[0]));
    for (const auto& e : extra_state) st.push_back(e);
    json r = {{"initial", true}, {"required_state", st}, {"timeline", timeline},
              {"joined_count", joined.size()}, {"invited_count", 0},
              {"notification_count", notif}, {"highlight_count", highlight}};
    if (bump) r["bump_stamp"] = *bump;
    if (heroes) r["heroes"] = *heroes;
    return r;
  }
};

inline json sync_answer(const std::vector<RoomSpec>& rooms, json global_account_data = json::array()) {
  json out = {{"pos", "1"}, {"rooms", json::object()}};
  json room_ad = json::object();
  for (const auto& r : rooms) {
    out["rooms"][r.id] = r.to_json();
    if (r.tags) room_ad[r.id] = json::array({{{"type", "m.tag"}, {"content", {{"tags", *r.tags}}}}});
  }
  out["extensions"] = {{"account_data", {{"global", global_account_data}, {"rooms", room_ad}}}};
  return out;
}

inline PeopleConfig test_people(const std::string& origin = "https://" + kServer) {
  PeopleConfig c;
  c.homeserver_origin = origin;
  c.bridge_bot_ids = {uid("telegrambot"), uid("whatsappbot")};
  c.notice_room_extra_bot_id = uid("servicebot");
  c.bot_account_ids = {uid("telegrambot"), uid("whatsappbot"), uid("servicebot"), uid("helperbot")};
  c.extra_non_human_ids = {uid("registry")};
  c.discovery_exempt_viewers = {uid("auditor")};
  return c;
}

// A client of `own` over a temporary store, talking to `url`, with the rooms applied.
struct Fixture {
  testutil::TempDir dir;
  std::shared_ptr<matrix::Client> client;
  std::shared_ptr<matrix::sync::RoomStore> rooms;

  explicit Fixture(const std::string& own = uid("me"), const std::string& url = "http://127.0.0.1:9") {
    auto c = matrix::Client::build(tctx(), {.homeserver_url = url, .store_dir = dir.path() / "store"});
    EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error().message);
    client = *c;
    matrix::Session s{.user_id = *matrix::UserId::parse(own), .device_id = "DEV", .access_token = "token",
                      .refresh_token = std::nullopt, .oauth = std::nullopt};
    EXPECT_TRUE(client->restore_session(tctx(), s).ok());
    auto r = sync::rooms_for(tctx(), client);  // the per-client store the commands use
    EXPECT_TRUE(r.ok());
    rooms = *r;
  }

  void apply(const json& answer) {
    auto parsed = matrix::sync::parse_sliding_sync_json(answer);
    ASSERT_TRUE(parsed.ok()) << parsed.error().message;
    auto r = rooms->apply(tctx(), std::move(parsed).value(), {});
    ASSERT_TRUE(r.ok()) << r.error().message;
  }
  void apply(const std::vector<RoomSpec>& specs, json global = json::array()) { apply(sync_answer(specs, global)); }

  matrix::sync::Room room(const std::string& id) const {
    auto r = rooms->room(id);
    EXPECT_TRUE(r.has_value()) << id;
    return *r;
  }
};

}  // namespace mvx::sync::testing
