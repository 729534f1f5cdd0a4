// The Secret Service keychain without any session bus to talk to.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "platform/keychain/keychain.h"
#include "support/temp_dir.h"
#include "support/scoped_env.h"

namespace mvx::keychain {
namespace {

using testutil::ScopedEnv;

// Makes all four calls under one ten-second deadline, so a call that hangs uses up the time of
// those after it. An ASSERT leaves just this helper, not the test that called it.
void expect_unavailable(Keychain& kc) {
  auto ctx = Context::background().with_timeout(Millis(10'000));
  auto g = kc.get(ctx, "item");
  ASSERT_FALSE(g.ok());
  EXPECT_EQ(g.error().message, kUnavailable);
  auto s = kc.set(ctx, "item", "secret-value");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message, kUnavailable);
  auto r = kc.remove(ctx, "item");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, kUnavailable);
  EXPECT_EQ(kc.status(ctx), KeychainStatus::Unavailable);
}

TEST(NoBusTest, BusAddressWithNothingListening) {
  mvx::testutil::TempDir dir;
  // The directory is fresh, so nothing can be listening at this path and connecting fails at once.
  std::string address = "unix:path=" + (dir.path() / "no-bus-here").string();
  // Declared before the keychain, so the variable stays changed until the keychain is destroyed.
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", address.c_str());
  auto kc = make_secret_service_keychain("raveda.quorvel.call.desktop.test");
  expect_unavailable(*kc);
}

TEST(NoBusTest, NoBusAddressAndNoDisplay) {
  mvx::testutil::TempDir dir;
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", nullptr);
  // With no address given, GLib would try to launch a bus through X11, which needs a display.
  ScopedEnv display("DISPLAY", nullptr);
  // Nor a bus socket in the runtime directory, which GLib would try next.
  ScopedEnv runtime("XDG_RUNTIME_DIR", dir.path().c_str());
  auto kc = make_secret_service_keychain("raveda.quorvel.call.desktop.test");
  expect_unavailable(*kc);
}

}  // namespace
}  // namespace mvx::keychain
