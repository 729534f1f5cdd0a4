// How libsecret and GDBus failures are classified.
#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include "platform/keychain/keychain.h"
#include "platform/keychain/secret_errors.h"

namespace mvx::keychain::detail {
namespace {

// One failure as GLib would report it, and the message the mapping must give. "what" just labels
// the row in a failed check.
struct Case {
  const char* what;
  GQuark domain;
  int code;
  const char* message;
  std::string expected;
};

// The expected message is one of the two fixed codes or the text of the error itself. The domain
// alone does not decide: G_IO_ERROR rows are unavailable except G_IO_ERROR_DBUS_ERROR, which
// carries a reply from the service, and SECRET_ERROR rows fall into all three groups.
TEST(SecretErrorsTest, MapsFailuresToTheCodesTheUiActsOn) {
  const std::string locked(kLocked), unavailable(kUnavailable);
  // In rows with a remote error the prefix up to the error name is cut:
  // "GDBus.Error:org.gnome.keyring.Error.Denied: The operation was denied" becomes "The operation
  // was denied". Text without that prefix passes unchanged, and an empty text gets a fixed
  // fallback so that the user does not see a blank error.
  const Case cases[] = {
      {"no bus, no display", G_IO_ERROR, G_IO_ERROR_FAILED, "Cannot autolaunch D-Bus without X11 $DISPLAY",
       unavailable},
      {"bus socket missing", G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Could not connect: No such file or directory",
       unavailable},
      {"connection closed", G_IO_ERROR, G_IO_ERROR_CLOSED, "The connection is closed", unavailable},
      {"nobody provides the name", G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN,
       "GDBus.Error:org.freedesktop.DBus.Error.ServiceUnknown: The name org.freedesktop.secrets was not provided",
       unavailable},
      {"no collection yet", G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT,
       "GDBus.Error:org.freedesktop.DBus.Error.UnknownObject: Object does not exist at path "
       "/org/freedesktop/secrets/collection/login",
       unavailable},
      {"no reply", G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY, "Timeout was reached", unavailable},
      {"no such collection", SECRET_ERROR, SECRET_ERROR_NO_SUCH_OBJECT, "No such secret collection at path: /",
       unavailable},
      {"locked collection", SECRET_ERROR, SECRET_ERROR_IS_LOCKED, "Cannot create an item in a locked collection",
       locked},
      // The service answered and refused: its own words, without the D-Bus name prefix.
      {"access denied", G_DBUS_ERROR, G_DBUS_ERROR_ACCESS_DENIED,
       "GDBus.Error:org.freedesktop.DBus.Error.AccessDenied: Not allowed here", "Not allowed here"},
      {"unmapped remote error", G_IO_ERROR, G_IO_ERROR_DBUS_ERROR,
       "GDBus.Error:org.gnome.keyring.Error.Denied: The operation was denied", "The operation was denied"},
      {"protocol", SECRET_ERROR, SECRET_ERROR_PROTOCOL, "Received invalid secret from the secret storage",
       "Received invalid secret from the secret storage"},
      {"empty text", SECRET_ERROR, SECRET_ERROR_ALREADY_EXISTS, "", "keychain: неизвестная ошибка"},
  };
  for (const auto& c : cases) {
    GError* e = g_error_new_literal(c.domain, c.code, c.message);
    Error mapped = map_secret_error(e);
    EXPECT_EQ(mapped.kind, ErrorKind::Keychain) << c.what;
    EXPECT_EQ(mapped.message, c.expected) << c.what;
    // The mapping reads the error without taking it over, so the test still frees it.
    g_error_free(e);
  }
}

// Both errors carry the same text, so the message cannot be what tells them apart; the refused one
// has a domain of its own. A null error counts as not refused, so callers may pass one without
// checking.
TEST(SecretErrorsTest, RefusedPromptIsRecognised) {
  GError* refused = g_error_new_literal(prompt_refused_quark(), 1, "x");
  GError* other = g_error_new_literal(SECRET_ERROR, SECRET_ERROR_IS_LOCKED, "x");
  EXPECT_TRUE(is_prompt_refused(refused));
  EXPECT_FALSE(is_prompt_refused(other));
  EXPECT_FALSE(is_prompt_refused(nullptr));
  g_error_free(refused);
  g_error_free(other);
}

}  // namespace
}  // namespace mvx::keychain::detail
