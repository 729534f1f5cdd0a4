#include "platform/keychain/secret_call.h"

#include <limits>

#include "platform/keychain/secret_errors.h"

namespace mvx::keychain::detail {

SecretCall::SecretCall(const Context& ctx) : m_ctx(ctx) {
  m_main = g_main_context_new();
  g_main_context_push_thread_default(m_main);
  m_cancellable = g_cancellable_new();
  if (auto left = ctx.remaining()) {
    auto ms = std::min<long long>(left->count(), std::numeric_limits<guint>::max());
    if (ms <= 0) {
      m_timed_out = true;
      g_cancellable_cancel(m_cancellable);
    } else {
      m_timer = g_timeout_source_new(static_cast<guint>(ms));
      g_source_set_callback(m_timer, &SecretCall::on_deadline, this, nullptr);
      g_source_attach(m_timer, m_main);
    }
  }
  // cancel() may run on any thread; g_cancellable_cancel is safe there. The guard is dropped
  // before the cancellable goes, and dropping it waits for a callback in flight.
  GCancellable* c = m_cancellable;
  m_cancel_guard = ctx.on_cancel([c] { g_cancellable_cancel(c); });
}

SecretCall::~SecretCall() {
  m_cancel_guard.reset();
  if (m_timer) {
    if (!g_source_is_destroyed(m_timer)) g_source_destroy(m_timer);
    g_source_unref(m_timer);
  }
  // Objects released during the call leave idle callbacks (destroy notifications of signal
  // subscriptions and the like) queued on this context; run them so nothing is leaked.
  for (int i = 0; i < 1000 && g_main_context_iteration(m_main, FALSE); ++i) {
  }
  g_object_unref(m_cancellable);
  g_main_context_pop_thread_default(m_main);
  g_main_context_unref(m_main);
}

Status SecretCall::stopped() const {
  if (m_ctx.cancelled()) return cancelled_error();
  if (m_timed_out || m_ctx.expired()) return timeout_error();
  return {};
}

Error SecretCall::fail(const GError* e) const {
  if (g_cancellable_is_cancelled(m_cancellable) ||
      (e && g_error_matches(e, G_IO_ERROR, G_IO_ERROR_CANCELLED))) {
    auto s = stopped();
    return s.ok() ? cancelled_error() : s.error();
  }
  return map_secret_error(e);
}

void SecretCall::on_ready(GObject*, GAsyncResult* result, gpointer user_data) {
  *static_cast<GAsyncResult**>(user_data) = G_ASYNC_RESULT(g_object_ref(result));
}

gboolean SecretCall::on_deadline(gpointer self) {
  auto* call = static_cast<SecretCall*>(self);
  call->m_timed_out = true;
  g_cancellable_cancel(call->m_cancellable);
  return G_SOURCE_REMOVE;
}

}  // namespace mvx::keychain::detail
