#include "platform/keychain/secret_errors.h"

#include <libsecret/secret.h>

#include <string>

#include "platform/keychain/keychain.h"

namespace mvx::keychain::detail {

GQuark prompt_refused_quark() { return g_quark_from_static_string("mvx-keychain-prompt-refused"); }

bool is_prompt_refused(const GError* e) { return e && e->domain == prompt_refused_quark(); }

namespace {

Error locked() { return Error(ErrorKind::Keychain, std::string(kLocked)); }
Error unavailable() { return Error(ErrorKind::Keychain, std::string(kUnavailable)); }

// D-Bus errors that are about reaching the service at all (the bus, the name, the object),
// as opposed to a service that answered and refused.
bool dbus_error_means_unreachable(gint code) {
  switch (code) {
    case G_DBUS_ERROR_FAILED:
    case G_DBUS_ERROR_NO_MEMORY:
    case G_DBUS_ERROR_ACCESS_DENIED:
    case G_DBUS_ERROR_INVALID_ARGS:
    case G_DBUS_ERROR_NOT_SUPPORTED:
    case G_DBUS_ERROR_INVALID_SIGNATURE:
    case G_DBUS_ERROR_PROPERTY_READ_ONLY:
    case G_DBUS_ERROR_LIMITS_EXCEEDED:
      return false;
    default:
      return true;
  }
}

}  // namespace

Error map_secret_error(const GError* e) {
  if (!e) return Error(ErrorKind::Keychain, "keychain: неизвестная ошибка");
  if (e->domain == SECRET_ERROR) {
    if (e->code == SECRET_ERROR_IS_LOCKED) return locked();
    // The collection (or the default alias) does not exist: nothing to store into.
    if (e->code == SECRET_ERROR_NO_SUCH_OBJECT) return unavailable();
  } else if (e->domain == G_DBUS_ERROR) {
    if (dbus_error_means_unreachable(e->code)) return unavailable();
  } else if (e->domain == G_IO_ERROR) {
    // Transport failures (no bus, refused connection, closed connection, no autolaunch).
    // A remote error that GDBus has no mapping for also lands here, as DBUS_ERROR: that one
    // is the service's own answer.
    if (e->code != G_IO_ERROR_DBUS_ERROR) return unavailable();
  }
  std::string text = e->message ? e->message : "";
  if (g_dbus_error_is_remote_error(e)) {
    GError* copy = g_error_copy(e);
    g_dbus_error_strip_remote_error(copy);
    text = copy->message ? copy->message : "";
    g_error_free(copy);
  }
  if (text.empty()) text = "keychain: неизвестная ошибка";
  return Error(ErrorKind::Keychain, std::move(text));
}

}  // namespace mvx::keychain::detail
