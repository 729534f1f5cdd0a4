// A room store for the forum tests: a client with a restored session (no homeserver) whose
// RoomStore is registered for it, fed with sliding-sync answers built from small parts.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/matrix/client.h"
#include "platform/matrix/sync/room_store.h"
#include "platform/matrix/sync/sync_response.h"
#include "support/temp_dir.h"
#include "sync/client_sync.h"

namespace mvx::sync::testing {

using J = nlohmann::json;

// The 20 seconds start at each call, so every operation gets its own deadline instead of sharing
// one for the whole test.
inline Context ctx() { return Context::background().with_timeout(std::chrono::seconds(20)); }

inline constexpr const char* kMe = "@me:hs.test";
inline constexpr const char* kBob = "@bob:hs.test";
inline constexpr const char* kCarol = "@carol:hs.test";

inline J ev(const std::string& type, const J& content, const std::string& sender, int64_t ts,
            const std::string& id = "") {
  // One counter serves the whole test program, so generated ids ("$e1", "$e2") never repeat. Tests
  // pass an id only when they need to name the event later.
  static std::atomic<int> seq{0};
  return J{{"type", type}, {"content", content}, {"sender", sender}, {"origin_server_ts", ts},
           {"event_id", id.empty() ? "$e" + std::to_string(++seq) : id}};
}
inline J state(const std::string& type, const std::string& key, const J& content, const std::string& sender = kMe) {
  J e = ev(type, content, sender, 1000);
  // The presence of state_key, even an empty one, is what makes an event a state event in Matrix.
  e["state_key"] = key;
  return e;
}
// The user is also the sender, whatever the membership. Without a name the displayname key is left
// out rather than set to null.
inline J member(const std::string& user, const std::string& membership = "join",
                std::optional<std::string> name = std::nullopt) {
  J c{{"membership", membership}};
  if (name) c["displayname"] = *name;
  return state("m.room.member", user, c, user);
}
inline J create(bool space = false, const std::string& creator = kMe) {
  J c{{"room_version", "10"}};
  if (space) c["type"] = "m.space";
  return state("m.room.create", "", c, creator);
}
inline J text_msg(const std::string& sender, const std::string& body, int64_t ts, const std::string& id = "") {
  return ev("m.room.message", J{{"msgtype", "m.text"}, {"body", body}}, sender, ts, id);
}
// The default content has a via list and so makes a live child. Tests pass other content for
// removed or odd entries.
inline J child(const std::string& room_id, const J& content = J{{"via", J::array({"hs.test"})}}) {
  return state("m.space.child", room_id, content);
}

// One room of an answer: its required state and timeline (oldest first).
struct RoomSeed {
  std::string id{};
  std::vector<J> state{};
  std::vector<J> timeline{};
  int64_t unread = 0;  // notification_count
  // Without a value no account data is sent for the room; an empty object would still send an
  // m.tag event.
  std::optional<J> tags{};
  std::optional<int64_t> bump{};
};

class StoreFixture {
 public:
  // GoogleTest's ASSERT macros cannot be used in a constructor, so each step of the setup is
  // checked with EXPECT.
  explicit StoreFixture(const std::string& user = kMe, const std::string& url = "http://127.0.0.1:9") {
    auto c = matrix::Client::build(ctx(), {.homeserver_url = url, .store_dir = m_dir.path()});
    EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error().message);
    client = *c;
    matrix::Session s{.user_id = *matrix::UserId::parse(user), .device_id = "DEV", .access_token = "token",
                      .refresh_token = std::nullopt, .oauth = std::nullopt};
    EXPECT_TRUE(client->restore_session(ctx(), s).ok());
    auto r = rooms_for(ctx(), client);
    EXPECT_TRUE(r.ok());
    rooms = *r;
  }
  // The destructor body runs before the members are destroyed, so the client pointer is still
  // valid for this lookup.
  ~StoreFixture() { forget_client_sync(client.get()); }

  // Each call sends a complete answer with the next pos ("1", "2") and marks every room as
  // initial, so a seed describes the room afresh and not as a change.
  void apply(const std::vector<RoomSeed>& seeds) {
    J rooms_json = J::object();
    J account = J::object();
    for (const auto& s : seeds) {
      J r{{"initial", true}, {"required_state", s.state}, {"timeline", s.timeline},
          {"notification_count", s.unread}, {"highlight_count", 0}};
      if (s.bump) r["bump_stamp"] = *s.bump;
      rooms_json[s.id] = r;
      if (s.tags) account[s.id] = J::array({J{{"type", "m.tag"}, {"content", J{{"tags", *s.tags}}}}});
    }
    J answer{{"pos", std::to_string(++m_pos)}, {"rooms", rooms_json}};
    // Tags travel in the account_data extension, keyed by room id, and not inside the room's own
    // entry.
    if (!account.empty()) answer["extensions"] = J{{"account_data", J{{"global", J::array()}, {"rooms", account}}}};
    auto parsed = matrix::sync::parse_sliding_sync_response(answer.dump());
    ASSERT_TRUE(parsed.ok()) << parsed.error().message;
    auto applied = rooms->apply(ctx(), std::move(parsed).value(), {.required_state_covers_encryption = true});
    ASSERT_TRUE(applied.ok()) << applied.error().message;
  }

  // Declared before client so that it is destroyed after it: the client's store lives in this
  // directory.
  testutil::TempDir m_dir;
  std::shared_ptr<matrix::Client> client;
  std::shared_ptr<matrix::sync::RoomStore> rooms;

 private:
  int m_pos = 0;
};

// A joined room of `me` with the given extra state.
inline RoomSeed joined(const std::string& id, std::vector<J> extra = {}, std::vector<J> timeline = {},
                       bool space = false) {
  // The create event and my own join always come first; a test adds only what sets its room apart.
  RoomSeed s{.id = id, .state = {create(space), member(kMe)}, .timeline = std::move(timeline)};
  for (auto& e : extra) s.state.push_back(std::move(e));
  return s;
}

}  // namespace mvx::sync::testing
