/*
 * Changes the state of the Secret Service directly, through libsecret for locking and through
 * plain D-Bus calls for the alias and for unlocking. The functions block until the service answers
 * and turn a GError into returned text instead of throwing. Unlocking builds on the alias lookup:
 * it resolves the default collection to a path, opens a session, sends the password under that
 * session and closes it again.
 */
#include "keyring_control.h"

#include <libsecret/secret.h>

#include <cstdlib>
#include <cstring>

namespace mvx::keychain::testing {

namespace {

constexpr const char* kName = "org.freedesktop.secrets";
constexpr const char* kPath = "/org/freedesktop/secrets";
constexpr const char* kServiceIface = "org.freedesktop.Secret.Service";

// Consumes the error: copies its text and frees it, so the caller must not touch it afterwards. A
// null error gives "error", which keeps a failure without details from looking like the empty
// success string.
std::string take(GError* e) {
  std::string s = e && e->message ? e->message : "error";
  if (e) g_error_free(e);
  return s;
}

// Returns a reference to the process-wide session connection. Callers unref it but must not close
// it, since other code in the process may be using it.
GDBusConnection* bus(GError** e) { return g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, e); }

}  // namespace

std::string lock_default_collection() {
  GError* e = nullptr;
  SecretService* svc = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &e);
  if (!svc) return take(e);
  SecretCollection* coll = secret_collection_for_alias_sync(svc, SECRET_COLLECTION_DEFAULT,
                                                            SECRET_COLLECTION_NONE, nullptr, &e);
  std::string out;
  if (!coll) {
    out = e ? take(e) : "no default collection";
  } else {
    // A one-element list on the stack saves an allocation; it must not be passed to g_list_free.
    // The lock call returns how many objects it locked, so anything but 1 is a failure, even when
    // no error is set.
    GList objects{coll, nullptr, nullptr};
    if (secret_service_lock_sync(svc, &objects, nullptr, nullptr, &e) != 1) out = e ? take(e) : "not locked";
    g_object_unref(coll);
  }
  g_object_unref(svc);
  return out;
}

// A path and an error text come back through the same string. An object path starts with '/', and
// that is what unlock_default_collection checks to tell them apart.
std::string default_collection_path() {
  GError* e = nullptr;
  GDBusConnection* c = bus(&e);
  if (!c) return take(e);
  GVariant* r = g_dbus_connection_call_sync(c, kName, kPath, kServiceIface, "ReadAlias", g_variant_new("(s)", "default"),
                                            G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &e);
  g_object_unref(c);
  if (!r) return take(e);
  const char* path = nullptr;
  // "&o" borrows the string from the reply, so it has to be copied before the reply is released.
  g_variant_get(r, "(&o)", &path);
  std::string out = path;
  g_variant_unref(r);
  return out;
}

std::string set_default_alias(const std::string& path) {
  GError* e = nullptr;
  GDBusConnection* c = bus(&e);
  if (!c) return take(e);
  GVariant* r = g_dbus_connection_call_sync(c, kName, kPath, kServiceIface, "SetAlias",
                                            g_variant_new("(so)", "default", path.c_str()), nullptr,
                                            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &e);
  g_object_unref(c);
  if (!r) return take(e);
  g_variant_unref(r);
  return {};
}

std::string unlock_default_collection() {
  const char* pw = std::getenv("MVX_TEST_KEYRING_PASSWORD");
  if (!pw) return "MVX_TEST_KEYRING_PASSWORD is not set (run under with-keyring.sh)";
  std::string collection = default_collection_path();
  if (collection.empty() || collection[0] != '/') return "no default collection: " + collection;
  GError* e = nullptr;
  GDBusConnection* c = bus(&e);
  if (!c) return take(e);
  // A "plain" session: the password travels unencrypted over the private test bus.
  GVariant* r = g_dbus_connection_call_sync(c, kName, kPath, kServiceIface, "OpenSession",
                                            g_variant_new("(sv)", "plain", g_variant_new_string("")),
                                            G_VARIANT_TYPE("(vo)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &e);
  if (!r) {
    g_object_unref(c);
    return take(e);
  }
  const char* session = nullptr;
  GVariant* output = nullptr;
  // The session path is borrowed from the reply and must be copied before the unref. The variant
  // in output is a reference of its own and is released separately.
  g_variant_get(r, "(v&o)", &output, &session);
  std::string session_path = session;
  g_variant_unref(output);
  g_variant_unref(r);

  // The parameters are empty because a plain session has no cipher that would need them.
  GVariant* params = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1);
  // strlen leaves out the terminating NUL, so exactly the bytes of the password are sent.
  GVariant* value = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, pw, std::strlen(pw), 1);
  // "@" takes over the floating references of params and value, and the call below takes over
  // secret in the same way, so none of them is unreferenced here.
  GVariant* secret = g_variant_new("(o@ay@ays)", session_path.c_str(), params, value, "text/plain");
  r = g_dbus_connection_call_sync(c, kName, kPath, "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface",
                                  "UnlockWithMasterPassword",
                                  g_variant_new("(o@(oayays))", collection.c_str(), secret), nullptr,
                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &e);
  std::string out;
  if (!r)
    out = take(e);
  else
    g_variant_unref(r);
  // Closed whether or not the unlock worked. A failure to close is ignored so that it cannot hide
  // the unlock result in out.
  GVariant* closed = g_dbus_connection_call_sync(c, kName, session_path.c_str(), "org.freedesktop.Secret.Session",
                                                 "Close", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
                                                 nullptr);
  if (closed) g_variant_unref(closed);
  g_object_unref(c);
  return out;
}

}  // namespace mvx::keychain::testing
