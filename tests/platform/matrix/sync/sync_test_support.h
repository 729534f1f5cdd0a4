// Shared pieces of the sync layer's unit tests: fixtures captured from the test homeserver, a
// client over a temporary store with a restored session (no request made), and answers built
// by hand.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "platform/matrix/client.h"
#include "platform/matrix/sync/room_store.h"
#include "platform/matrix/sync/sync_response.h"
#include "support/temp_dir.h"

namespace mvx::matrix::sync::testing {

inline std::string fixture(const std::string& name) {
  return testutil::read_file(std::filesystem::path(MVX_SYNC_FIXTURES) / name);
}

inline SlidingSyncResponse parsed_fixture(const std::string& name) {
  auto r = parse_sliding_sync_response(fixture(name));
  EXPECT_TRUE(r.ok()) << name << ": " << (r.ok() ? "" : r.error().message);
  return r.ok() ? std::move(r).value() : SlidingSyncResponse{};
}

inline SlidingSyncResponse parsed(const std::string& text) {
  auto r = parse_sliding_sync_response(text);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
  return r.ok() ? std::move(r).value() : SlidingSyncResponse{};
}

inline Context ctx() { return Context::background().with_timeout(std::chrono::seconds(20)); }

// A client signed in as `user` (restored, no request) over `dir`, talking to `url`.
inline std::shared_ptr<Client> restored_client(const std::filesystem::path& dir, const std::string& user,
                                               const std::string& url = "http://127.0.0.1:9") {
  auto c = Client::build(ctx(), {.homeserver_url = url, .store_dir = dir});
  EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error().message);
  if (!c.ok()) return nullptr;
  Session s{.user_id = *UserId::parse(user), .device_id = "DEV", .access_token = "token", .refresh_token = std::nullopt, .oauth = std::nullopt};
  auto st = (*c)->restore_session(ctx(), s);
  EXPECT_TRUE(st.ok()) << (st.ok() ? "" : st.error().message);
  return *c;
}

inline std::shared_ptr<RoomStore> open_rooms(std::shared_ptr<Client> client) {
  auto r = RoomStore::open(ctx(), std::move(client));
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
  return r.ok() ? *r : nullptr;
}

inline ApplyResult apply_ok(RoomStore& rooms, SlidingSyncResponse response, ApplySettings settings = {}) {
  auto r = rooms.apply(ctx(), std::move(response), settings);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
  return r.ok() ? std::move(r).value() : ApplyResult{};
}

inline constexpr const char* kRoom1 = "!RwEGWNTpC8ouqBkAAiGS6YRAB7pSEU0dKJgWKvRvhHQ";  // "Test room"
inline constexpr const char* kDmRoom = "!zeLHERoaRDrZZ0d5iUxuJQl6Rn5ILMVpSKX4GCToWXs";
inline constexpr const char* kAlice = "@alice1:localhost";
inline constexpr const char* kBob = "@bob1:localhost";

}  // namespace mvx::matrix::sync::testing
