/*
 * Takes over a bus name and drops the method calls that reach it. The constructor opens the
 * connection, installs the filter and requests the name in that order, and stops at the first
 * failure with the reason in m_error. The filter runs on another thread and shares the atomic
 * m_calls with the test. The destructor undoes whatever the constructor got done.
 */
#include "bus_squatter.h"

#include <cstdlib>

namespace mvx::keychain::testing {

BusSquatter::BusSquatter(const std::string& name) {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!address) {
    m_error = "no DBUS_SESSION_BUS_ADDRESS";
    return;
  }
  GError* e = nullptr;
  // Not g_bus_get_sync: that connection is shared by the whole process, so the filter and the
  // close would hit its other users.
  m_conn = g_dbus_connection_new_for_address_sync(
      address,
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &e);
  if (!m_conn) {
    m_error = e->message;
    g_error_free(e);
    return;
  }
  // Swallow before owning the name, so no call slips through in between.
  m_filter = g_dbus_connection_add_filter(m_conn, &BusSquatter::swallow, this, nullptr);
  GVariant* r = g_dbus_connection_call_sync(m_conn, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                            "org.freedesktop.DBus", "RequestName",
                                            g_variant_new("(su)", name.c_str(), 4u /* DO_NOT_QUEUE */),
                                            G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &e);
  if (!r) {
    m_error = e->message;
    g_error_free(e);
    return;
  }
  guint32 reply = 0;
  g_variant_get(r, "(u)", &reply);
  g_variant_unref(r);
  // With DO_NOT_QUEUE a name that already has an owner gives reply 3 instead of a place in the
  // queue.
  if (reply != 1) m_error = "not the primary owner of " + name;
}

BusSquatter::~BusSquatter() {
  if (!m_conn) return;
  if (m_filter) g_dbus_connection_remove_filter(m_conn, m_filter);
  g_dbus_connection_close_sync(m_conn, nullptr, nullptr);
  g_object_unref(m_conn);
}

GDBusMessage* BusSquatter::swallow(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer self) {
  // Runs on the GDBus worker thread. Calls from the bus itself (e.g. a Ping after owning
  // the name) are answered as usual.
  if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL &&
      g_strcmp0(g_dbus_message_get_sender(message), "org.freedesktop.DBus") != 0) {
    static_cast<BusSquatter*>(self)->m_calls++;
    // A filter owns the message it is given; returning null drops it, so the reference must be
    // released here.
    g_object_unref(message);
    return nullptr;
  }
  return message;
}

}  // namespace mvx::keychain::testing
