// Owns a well-known name on the session bus, on a connection of its own, and swallows every
// method call sent to it: callers wait for an answer that never comes. Counts the calls.
#pragma once

#include <gio/gio.h>

#include <atomic>
#include <string>

namespace mvx::keychain::testing {

class BusSquatter {
 public:
  explicit BusSquatter(const std::string& name);
  ~BusSquatter();
  BusSquatter(const BusSquatter&) = delete;
  BusSquatter& operator=(const BusSquatter&) = delete;

  // Empty when the name is ours, else what went wrong.
  const std::string& error() const { return m_error; }
  int calls() const { return m_calls.load(); }

 private:
  static GDBusMessage* swallow(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer self);

  GDBusConnection* m_conn = nullptr;
  guint m_filter = 0;
  std::string m_error;
  std::atomic<int> m_calls{0};
};

}  // namespace mvx::keychain::testing
