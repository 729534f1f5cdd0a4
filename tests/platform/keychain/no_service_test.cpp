// The Secret Service keychain on a session bus without a keyring (run under with-bare-bus.sh):
// nothing provides the service, or a provider that never answers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "bus_squatter.h"
#include "platform/keychain/keychain.h"

namespace mvx::keychain {
namespace {

constexpr const char* kSecretsName = "org.freedesktop.secrets";

// The clock starts when the context is made, so each call builds its own and gets the full ten
// seconds.
Context bounded() { return Context::background().with_timeout(Millis(10'000)); }

TEST(NoSecretServiceTest, EveryCallIsUnavailable) {
  // Without a bus the calls below would be unavailable too, but for the reason no_bus_test.cpp
  // covers. The check makes sure there is a bus and just the service is absent.
  ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "run under with-bare-bus.sh";
  auto kc = make_secret_service_keychain("raveda.quorvel.call.desktop.test");
  auto g = kc->get(bounded(), "item");
  ASSERT_FALSE(g.ok());
  EXPECT_EQ(g.error().message, kUnavailable);
  EXPECT_EQ(g.error().kind, ErrorKind::Keychain);
  auto s = kc->set(bounded(), "item", "secret-value");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message, kUnavailable);
  auto r = kc->remove(bounded(), "item");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, kUnavailable);
  EXPECT_EQ(kc->status(bounded()), KeychainStatus::Unavailable);
}

TEST(NoSecretServiceTest, DeadlineStopsACallTheServiceNeverAnswers) {
  testing::BusSquatter silent(kSecretsName);
  // If the name were not ours, the calls would fail for lack of a provider and the deadline would
  // not be tested.
  ASSERT_EQ(silent.error(), "");
  auto kc = make_secret_service_keychain("raveda.quorvel.call.desktop.test");
  auto ctx = Context::background().with_timeout(Millis(200));
  auto g = kc->get(ctx, "item");
  ASSERT_FALSE(g.ok());
  EXPECT_EQ(g.error().kind, ErrorKind::Timeout) << g.error().message;

  auto s = kc->set(Context::background().with_timeout(Millis(200)), "item", "v");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().kind, ErrorKind::Timeout) << s.error().message;
  // status() has no error to carry the timeout, so running out of time reads as Unavailable.
  EXPECT_EQ(kc->status(Context::background().with_timeout(Millis(200))), KeychainStatus::Unavailable);
}

TEST(NoSecretServiceTest, CancellationStopsACallTheServiceNeverAnswers) {
  testing::BusSquatter silent(kSecretsName);
  ASSERT_EQ(silent.error(), "");
  auto kc = make_secret_service_keychain("raveda.quorvel.call.desktop.test");
  auto ctx = Context::background().with_cancel();
  // The delay gives remove() time to send its request and start waiting before the cancel comes.
  std::thread canceller([&] {
    std::this_thread::sleep_for(Millis(100));
    ctx.cancel();
  });
  auto r = kc->remove(ctx, "item");
  // Joined before the first ASSERT: returning early with a joinable thread would end the process
  // through std::terminate.
  canceller.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ErrorKind::Cancelled) << r.error().message;
  // A cancel that came before the request was sent would give the same error kind. The counted
  // call shows that the request had reached the silent service.
  EXPECT_GT(silent.calls(), 0);
}

}  // namespace
}  // namespace mvx::keychain
