// The saved-room commands through the dispatcher without a homeserver: argument errors come
// first, then the session's.
#include <gtest/gtest.h>

#include "saved/commands.h"
#include "support/dispatch_harness.h"

namespace mvx::saved {
namespace {

TEST(SavedCommands, ArgumentsThenSession) {
  testutil::DispatchHarness h{false};
  register_saved_commands(h.registry);

  auto no_create = h.call("ensure_saved_room", {{"session", "1"}});
  EXPECT_FALSE(no_create.ok);
  EXPECT_NE(no_create.error().find("create"), std::string::npos) << no_create.error();
  EXPECT_FALSE(h.call("ensure_saved_room", {{"create", "yes"}}).ok);
  EXPECT_EQ(h.call("ensure_saved_room", {{"create", false}}).error(), "не залогинен");

  auto no_event = h.call("saved_redact_guarded", {{"roomId", "!r:x"}});
  EXPECT_FALSE(no_event.ok);
  EXPECT_NE(no_event.error().find("eventId"), std::string::npos) << no_event.error();
  EXPECT_EQ(h.call("saved_redact_guarded", {{"roomId", "bad"}, {"eventId", "bad"}}).error(),
            "SAVED_UNKNOWN: не залогинен");
}

}  // namespace
}  // namespace mvx::saved
