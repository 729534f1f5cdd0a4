// Users of the timeline's homeserver tests: each signed in on its own store, with its own
// sliding-sync connection driven by the test (sync_until), a headless application whose client
// slot holds it and the timeline commands registered; and a room two of them share.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "platform/matrix/integration_support.h"
#include "platform/matrix/room_actions.h"
#include "platform/matrix/sync/sliding_sync.h"
#include "session/client_access.h"
#include "support/dispatch_harness.h"
#include "support/member_sync.h"
#include "sync/client_sync.h"
#include "timeline/commands.h"
#include "timeline/live.h"

namespace mvx::timeline::testing {

using matrix::tesths::test_ctx;
using OJ = nlohmann::ordered_json;

// Members are destroyed in reverse order, so dir comes first on purpose: the store's directory
// goes only after the client, the room store and the sync connection are gone.
struct User {
  testutil::TempDir dir;
  matrix::tesths::SignedIn in;
  std::shared_ptr<matrix::sync::RoomStore> rooms;
  std::shared_ptr<matrix::sync::SlidingSync> ss;
  std::optional<matrix::sync::SlidingSync::Stream> stream;
  testutil::DispatchHarness h{false};
  int txn = 0;

  // With url_override a test can route this user's traffic through another address, such as the
  // fault proxy. The members argument chooses between syncing every member and the lazy set.
  User(const matrix::tesths::Homeserver& hs, const std::string& prefix, const std::string& url_override = {},
       testutil::MemberSync members = testutil::MemberSync::Full) {
    using namespace matrix::sync;
    in = matrix::tesths::sign_in_new_user(hs, dir.path() / "store", prefix, {}, url_override);
    rooms = *mvx::sync::rooms_for(test_ctx(), in.client);
    SlidingSyncConfig cfg{.connection_id = "timeline-test", .poll_timeout = std::chrono::milliseconds(300)};
    // With to_device off, this connection brings no room keys, since those travel as to-device
    // messages.
    cfg.extensions = {.to_device = false, .e2ee = false, .account_data = true, .receipts = true};
    cfg.lists.push_back({.name = "all", .batch_size = 100, .timeline_limit = 1,
                         .required_state = testutil::required_state_for(
                             members, {{"m.room.encryption", ""}, {"m.room.power_levels", ""},
                                       {"m.room.create", ""}, {"m.room.member", "*"}})});
    ss = *SlidingSync::build(test_ctx(), rooms, cfg);
    stream.emplace(ss->stream());
    register_timeline_commands(h.registry);
    session::set_client(h.state, in.client);
  }
  // The body runs before any member is destroyed, so the timeline is torn down while its client
  // and room store still exist.
  ~User() {
    teardown_active_timeline(Context::background(), h.state);
    session::set_client(h.state, nullptr);
  }

  matrix::Client& client() { return *in.client; }
  std::string id() const { return in.user.user_id; }
  // Needs a client in the slot. Tests pass the value as "session", and a command given a different
  // one answers with STALE_SESSION.
  std::string nonce() { return std::to_string(session::client_from_with_nonce(h.state)->first); }

  // Checks before each poll, so a condition already met costs no request. With polls of up to 300
  // ms, 60 idle rounds last about 18 s; a failed poll ends the wait at once.
  bool sync_until(const std::function<bool()>& done) {
    for (int i = 0; i < 60; ++i) {
      if (done()) return true;
      if (!stream->next(test_ctx()).ok()) return false;
    }
    // The last poll may have brought what was missing.
    return done();
  }
  bool knows(const matrix::RoomId& room) {
    return sync_until([&] {
      auto r = rooms->room(room.str());
      // Being in the store is not enough: an invited user can hold the room before joining it.
      return r && r->membership() == matrix::sync::Membership::Joined;
    });
  }
  std::string send(const matrix::RoomId& room, matrix::Json content, std::string type = "m.room.message") {
    // Each send needs a fresh transaction id; the homeserver takes a repeated one for a retry and
    // returns the earlier event.
    auto id = matrix::send_message_event(test_ctx(), client(), room, type, "t" + std::to_string(++txn), content);
    EXPECT_TRUE(id.ok()) << id.error().message;
    // On failure the test is marked as failed but goes on, with an empty id.
    return id.ok() ? id->str() : std::string();
  }
  std::string text(const matrix::RoomId& room, const std::string& body) {
    return send(room, {{"msgtype", "m.text"}, {"body", body}});
  }
  testutil::Answer call(const std::string& cmd, OJ args) { return h.call(cmd, std::move(args), {}, std::chrono::seconds(60)); }
};

// A private room made by `a`, which `b` joins; both have synced it.
inline matrix::RoomId shared_room(User& a, User& b, bool encrypted = false) {
  matrix::CreateRoomOptions opt;
  opt.preset = matrix::RoomPreset::PrivateChat;
  // The private preset admits only invited users, so the join below depends on this invite.
  opt.invite = {*matrix::UserId::parse(b.id())};
  // Set in the initial state, so the room is encrypted before its first message.
  if (encrypted) opt.initial_state.push_back({"m.room.encryption", "", {{"algorithm", "m.megolm.v1.aes-sha2"}}});
  auto room = matrix::create_room(test_ctx(), a.client(), opt);
  EXPECT_TRUE(room.ok()) << room.error().message;
  EXPECT_TRUE(matrix::join_room(test_ctx(), b.client(), room->str()).ok());
  EXPECT_TRUE(a.knows(*room));
  EXPECT_TRUE(b.knows(*room));
  return *room;
}

// The pointer leads into rows, so the command's answer must stay alive while it is used; null if
// no row matches.
inline const OJ* row_with_body(const OJ& rows, const std::string& body) {
  for (const auto& r : rows)
    if (r["body"] == body) return &r;
  return nullptr;
}

}  // namespace mvx::timeline::testing
