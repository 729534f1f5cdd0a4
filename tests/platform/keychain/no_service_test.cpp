// The Secret Service keychain on a session bus without a keyring (run under with-bare-bus.sh):
// nothing provides the service, or a provider that never answers.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "platform/keychain/keychain.h"

namespace mvx::keychain {
namespace {

constexpr const char* kSecretsName = "org.freedesktop.secrets";

Context bounded() { return Context::background().with_timeout(Millis(10'000)); }

TEST(NoSecretServiceTest, EveryCallIsUnavailable) {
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

// Owns the secrets name on a connection of its own and swallows every method call sent to
// it, so callers wait for an answer that never comes (until D-Bus gives up after 25 s).
class SilentService {
 public:
  SilentService() {
    GError* e = nullptr;
    m_conn = g_dbus_connection_new_for_address_sync(
        std::getenv("DBUS_SESSION_BUS_ADDRESS"),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &e);
    if (!m_conn) {
      ADD_FAILURE() << e->message;
      g_error_free(e);
      return;
    }
    GVariant* r = g_dbus_connection_call_sync(m_conn, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "RequestName",
                                              g_variant_new("(su)", kSecretsName, 4u /* DO_NOT_QUEUE */),
                                              G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &e);
    if (!r) {
      ADD_FAILURE() << e->message;
      g_error_free(e);
      return;
    }
    guint32 reply = 0;
    g_variant_get(r, "(u)", &reply);
    g_variant_unref(r);
    EXPECT_EQ(reply, 1u) << "could not become the primary owner of " << kSecretsName;
    m_filter = g_dbus_connection_add_filter(m_conn, &SilentService::swallow, nullptr, nullptr);
  }
  ~SilentService() {
    if (!m_conn) return;
    if (m_filter) g_dbus_connection_remove_filter(m_conn, m_filter);
    g_dbus_connection_close_sync(m_conn, nullptr, nullptr);
    g_object_unref(m_conn);
  }

 private:
  static GDBusMessage* swallow(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer) {
    if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
      g_object_unref(message);
      return nullptr;
    }
    return message;
  }

  GDBusConnection* m_conn = nullptr;
  guint m_filter = 0;
};

TEST(NoSecretServiceTest, DeadlineStopsACallTheServiceNeverAnswers) {
  SilentService silent;
  auto kc = make_secret_service_keychain("raveda.quorvel.call.desktop.test");
  auto ctx = Context::background().with_timeout(Millis(200));
  auto g = kc->get(ctx, "item");
  ASSERT_FALSE(g.ok());
  EXPECT_EQ(g.error().kind, ErrorKind::Timeout) << g.error().message;

  auto s = kc->set(Context::background().with_timeout(Millis(200)), "item", "v");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().kind, ErrorKind::Timeout) << s.error().message;
  EXPECT_EQ(kc->status(Context::background().with_timeout(Millis(200))), KeychainStatus::Unavailable);
}

TEST(NoSecretServiceTest, CancellationStopsACallTheServiceNeverAnswers) {
  SilentService silent;
  auto kc = make_secret_service_keychain("raveda.quorvel.call.desktop.test");
  auto ctx = Context::background().with_cancel();
  std::thread canceller([&] {
    std::this_thread::sleep_for(Millis(100));
    ctx.cancel();
  });
  auto r = kc->remove(ctx, "item");
  canceller.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ErrorKind::Cancelled) << r.error().message;
}

}  // namespace
}  // namespace mvx::keychain
