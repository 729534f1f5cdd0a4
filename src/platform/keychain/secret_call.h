// One blocking keychain call over the asynchronous libsecret API.
//
// Internal to the keychain layer. Each call gets a private GLib main context, pushed as the
// thread's default for its lifetime, and a GCancellable that is cancelled when the caller's
// Context is cancelled or its deadline passes. Operations are started asynchronously and the
// private context is iterated until they finish, so a call works on any thread (whatever main
// context that thread runs) and is stopped by cancellation or deadline even when the service
// never answers.
#pragma once

#include <gio/gio.h>

#include <atomic>
#include <memory>

#include "platform/runtime/context.h"
#include "platform/runtime/result.h"

namespace mvx::keychain::detail {

struct GObjectUnref {
  void operator()(gpointer p) const {
    if (p) g_object_unref(p);
  }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct GErrorFree {
  void operator()(GError* e) const {
    if (e) g_error_free(e);
  }
};
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;

class SecretCall {
 public:
  explicit SecretCall(const Context& ctx);
  ~SecretCall();
  SecretCall(const SecretCall&) = delete;
  SecretCall& operator=(const SecretCall&) = delete;

  GCancellable* cancellable() const { return m_cancellable; }

  // The caller's context error when the call was cancelled or ran out of time, ok otherwise.
  Status stopped() const;

  // Starts an operation with start(cancellable, callback, user_data) and runs the private
  // context until its callback has come. Returns the result for the matching _finish().
  template <class Start>
  GObjectPtr<GAsyncResult> run(Start&& start) {
    GAsyncResult* result = nullptr;
    start(m_cancellable, &SecretCall::on_ready, &result);
    while (!result) g_main_context_iteration(m_main, TRUE);
    return GObjectPtr<GAsyncResult>(result);
  }

  // The error to answer for a failed operation: the context's "cancelled: "/"timeout: " error
  // when the call was stopped, else the mapped service error.
  Error fail(const GError* e) const;

 private:
  static void on_ready(GObject* source, GAsyncResult* result, gpointer user_data);
  static gboolean on_deadline(gpointer self);

  Context m_ctx;
  GMainContext* m_main = nullptr;
  GCancellable* m_cancellable = nullptr;
  GSource* m_timer = nullptr;
  std::atomic<bool> m_timed_out{false};
  Context::CallbackGuard m_cancel_guard;
};

}  // namespace mvx::keychain::detail
