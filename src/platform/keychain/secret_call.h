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
  // context until its callback has come. Returns the result for the matching _finish(), or
  // null when the call was stopped and the operation did not finish within a short grace
  // period after that (the caller then answers fail(nullptr)).
  template <class Start>
  GObjectPtr<GAsyncResult> run(Start&& start) {
    auto* slot = new Slot;
    start(m_cancellable, &SecretCall::on_ready, slot);
    return wait(slot);
  }

  // The error to answer for a failed operation: the context's "cancelled: "/"timeout: " error
  // when the call was stopped, else the mapped service error.
  Error fail(const GError* e) const;

 private:
  // Where an operation's callback leaves its result. Owned by run() until the callback has
  // come; an operation given up on owns it and frees it when its callback comes after all.
  struct Slot {
    GAsyncResult* result = nullptr;
    bool abandoned = false;
  };

  GObjectPtr<GAsyncResult> wait(Slot* slot);
  static void on_ready(GObject* source, GAsyncResult* result, gpointer user_data);
  static gboolean on_deadline(gpointer self);
  static gboolean on_wake(GCancellable*, gpointer);

  Context m_ctx;
  GMainContext* m_main = nullptr;
  GCancellable* m_cancellable = nullptr;
  GSource* m_timer = nullptr;
  GSource* m_cancel_source = nullptr;  // wakes the context when the cancellable fires
  std::atomic<bool> m_timed_out{false};
  Context::CallbackGuard m_cancel_guard;
};

}  // namespace mvx::keychain::detail
