// A user of an integration test: registered on the test homeserver and signed in with a store
// of their own, syncing into their own room store, with a headless application whose session
// is that client and which carries the commands the test registers.
//
//   struct User : testutil::SyncedUser {
//     User(const tesths::Homeserver& hs, const std::string& prefix)
//         : SyncedUser(hs, prefix, {.connection_id = "rooms-test", .timeline_limit = 3}, rooms::register_rooms_commands) {}
//   };
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "platform/matrix/integration_support.h"
#include "platform/matrix/sync/sliding_sync.h"
#include "session/client_access.h"
#include "support/dispatch_harness.h"
#include "support/member_sync.h"
#include "sync/client_sync.h"

namespace mvx::testutil {

struct SyncedUserOptions {
  std::string connection_id;
  uint32_t timeline_limit = 1;
  bool account_data = true;
  // The URL the client talks to the homeserver through (the stack's fault proxy, say).
  std::string via = {};
  // Every member synced, or lazily as the application asks (support/member_sync.h).
  MemberSync members = MemberSync::Full;
};

struct SyncedUser {
  TempDir dir;
  matrix::tesths::SignedIn in;
  std::shared_ptr<matrix::sync::RoomStore> rooms;
  std::shared_ptr<matrix::sync::SlidingSync> ss;
  std::optional<matrix::sync::SlidingSync::Stream> stream;
  DispatchHarness h{false};

  SyncedUser(const matrix::tesths::Homeserver& hs, const std::string& prefix, const SyncedUserOptions& opt,
             const std::function<void(app::CommandRegistry&)>& register_commands) {
    using matrix::sync::SlidingSyncConfig;
    in = matrix::tesths::sign_in_new_user(hs, dir.path() / "store", prefix, {}, opt.via);
    rooms = *mvx::sync::rooms_for(matrix::tesths::test_ctx(), in.client);
    SlidingSyncConfig cfg{.connection_id = opt.connection_id, .poll_timeout = std::chrono::milliseconds(300)};
    cfg.extensions = {.to_device = false, .e2ee = false, .account_data = opt.account_data, .receipts = false};
    cfg.lists.push_back({.name = "all",
                         .batch_size = 100,
                         .timeline_limit = opt.timeline_limit,
                         .required_state = required_state_for(opt.members, {{"*", "*"}})});
    ss = *matrix::sync::SlidingSync::build(matrix::tesths::test_ctx(), rooms, cfg);
    stream.emplace(ss->stream());
    register_commands(h.registry);
    session::set_client(h.state, in.client);
  }
  ~SyncedUser() { session::set_client(h.state, nullptr); }
  SyncedUser(const SyncedUser&) = delete;
  SyncedUser& operator=(const SyncedUser&) = delete;

  matrix::Client& client() { return *in.client; }
  std::string id() const { return in.user.user_id; }
};

}  // namespace mvx::testutil
