// The Telegram portal status of a room on the real homeserver: the bridge's state event is
// set on the room, the client syncs it with the room list's own required state (both sync
// engines' lists, the bridge event long past the timeline window), and `tg_portal_status` asks the portal stand-in for the chat it names.
#include <gtest/gtest.h>

#include "apps/commands.h"
#include "platform/matrix/integration_support.h"
#include "platform/matrix/room_actions.h"
#include "platform/matrix/sync/sliding_sync.h"
#include "platform/matrix/sync/sync_service.h"
#include "platform/settings/settings.h"
#include "session/client_access.h"
#include "support/dispatch_harness.h"
#include "support/standin_process.h"
#include "sync/client_sync.h"
#include "sync/engine_loop.h"

namespace mvx::apps {
namespace {

using namespace matrix;
using matrix::tesths::test_ctx;
using nlohmann::json;

TEST(PortalStatusIntegration, TheBridgeStateSyncedFromTheHomeserverNamesThePortal) {
  auto hs = tesths::homeserver_from_env();
  ASSERT_TRUE(hs.ok()) << hs.error().message;
  testutil::StandinProcess portal{"portal_standin/standin.py"};
  ASSERT_FALSE(portal.url().empty());
  auto s = settings::defaults();
  s.homeserver_url = portal.url();  // the server origin of the portal endpoints
  settings::set_current(s);

  const std::vector<std::pair<const char*, std::vector<matrix::sync::RequiredStateEntry>>> lists = {
      {"raw", mvx::sync::raw_sliding_config().lists.at(0).required_state},
      {"service", matrix::sync::default_room_list_required_state()},
  };
  for (const auto& [engine, required_state] : lists) {
    SCOPED_TRACE(engine);
    testutil::TempDir dir;
    auto in = tesths::sign_in_new_user(*hs, dir.path() / "store", std::string("pt_") + engine);
    ASSERT_TRUE(in.client);
    CreateRoomOptions o;
    o.preset = RoomPreset::PrivateChat;
    o.initial_state.push_back({"m.bridge", "telegram/-100777",
                               {{"bridgebot", "@telegrambot:hs"},
                                {"protocol", {{"id", "telegram"}, {"displayname", "Telegram"}}},
                                {"channel", {{"id", "-100777"}, {"displayname", "Отдел продаж"}}}}});
    auto room = create_room(test_ctx(), *in.client, o);
    ASSERT_TRUE(room.ok()) << room.error().message;
    // Later messages, so that the bridge event is found in the room's state, not in the timeline.
    for (int i = 0; i < 3; ++i)
      ASSERT_TRUE(send_message_event(test_ctx(), *in.client, *room, "m.room.message", fmt::format("m{}", i),
                                     {{"msgtype", "m.text"}, {"body", "сообщение"}})
                      .ok());
    CreateRoomOptions plain;
    plain.preset = RoomPreset::PrivateChat;
    auto other = create_room(test_ctx(), *in.client, plain);
    ASSERT_TRUE(other.ok());

    auto rooms = *mvx::sync::rooms_for(test_ctx(), in.client);
    matrix::sync::SlidingSyncConfig cfg{.connection_id = std::string("portal-") + engine,
                                .poll_timeout = std::chrono::milliseconds(300)};
    cfg.extensions = {.to_device = false, .e2ee = false, .account_data = false, .receipts = false};
    cfg.lists.push_back({.name = "all", .batch_size = 100, .timeline_limit = 1, .required_state = required_state});
    auto ss = matrix::sync::SlidingSync::build(test_ctx(), rooms, cfg);
    ASSERT_TRUE(ss.ok());
    auto stream = (*ss)->stream();
    for (int i = 0; i < 40 && !(rooms->room(room->str()) && rooms->room(other->str())); ++i)
      ASSERT_TRUE(stream.next(test_ctx()).ok());
    ASSERT_TRUE(rooms->room(room->str()));

    testutil::DispatchHarness h{false};
    register_apps_commands(h.registry);
    session::set_client(h.state, in.client);
    auto a = h.call("tg_portal_status", {{"roomId", room->str()}}, {}, std::chrono::seconds(60));
    ASSERT_TRUE(a.ok) << a.error();
    ASSERT_TRUE(a.value.is_string()) << a.value.dump() << ": the synced room holds no bridge state";
    EXPECT_EQ(json::parse(a.value.get<std::string>()), (json{{"portal", "-100777"}, {"state", "linked"}}));
    auto none = h.call("tg_portal_status", {{"roomId", other->str()}}, {}, std::chrono::seconds(60));
    ASSERT_TRUE(none.ok) << none.error();
    EXPECT_TRUE(none.value.is_null());
    session::set_client(h.state, nullptr);
  }
  auto seen = http::Client().get_json(test_ctx(), portal.url() + "/__test/seen");
  ASSERT_TRUE(seen.ok());
  ASSERT_EQ(seen->size(), 2u);
  for (const auto& r : *seen) EXPECT_EQ(r["path"], "/api/tg-groups/v1/portal-status/-100777");
  settings::set_current(settings::defaults());
}

}  // namespace
}  // namespace mvx::apps
