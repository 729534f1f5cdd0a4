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
  m_cancel_source = g_cancellable_source_new(m_cancellable);
  // A cancellable source calls back with the cancellable first (GCancellableSourceFunc).
  g_source_set_callback(m_cancel_source, reinterpret_cast<GSourceFunc>(reinterpret_cast<void (*)()>(&SecretCall::on_wake)),
                        nullptr, nullptr);
  g_source_attach(m_cancel_source, m_main);
}

SecretCall::~SecretCall() {
  m_cancel_guard.reset();
  for (GSource* src : {m_timer, m_cancel_source}) {
    if (!src) continue;
    if (!g_source_is_destroyed(src)) g_source_destroy(src);
    g_source_unref(src);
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

GObjectPtr<GAsyncResult> SecretCall::wait(Slot* slot) {
  // How long a stopped operation may take to wind down before it is given up on. GDBus
  // finishes a cancelled call at once; this only guards against an operation that never
  // reports back once cancelled.
  constexpr guint kGraceMs = 2000;
  GSource* grace = nullptr;
  bool grace_over = false;
  while (!slot->result && !grace_over) {
    if (!grace && g_cancellable_is_cancelled(m_cancellable)) {
      grace = g_timeout_source_new(kGraceMs);
      g_source_set_callback(
          grace, [](gpointer over) -> gboolean {
            *static_cast<bool*>(over) = true;
            return G_SOURCE_REMOVE;
          },
          &grace_over, nullptr);
      g_source_attach(grace, m_main);
    }
    g_main_context_iteration(m_main, TRUE);
  }
  if (grace) {
    if (!g_source_is_destroyed(grace)) g_source_destroy(grace);
    g_source_unref(grace);
  }
  if (!slot->result) {
    slot->abandoned = true;
    return nullptr;
  }
  GObjectPtr<GAsyncResult> result(slot->result);
  delete slot;
  return result;
}

void SecretCall::on_ready(GObject*, GAsyncResult* result, gpointer user_data) {
  auto* slot = static_cast<Slot*>(user_data);
  if (slot->abandoned) {
    delete slot;
    return;
  }
  slot->result = G_ASYNC_RESULT(g_object_ref(result));
}

gboolean SecretCall::on_wake(GCancellable*, gpointer) {
  // Only there to wake the blocking iteration; run() looks at the cancellable itself.
  return G_SOURCE_REMOVE;
}

gboolean SecretCall::on_deadline(gpointer self) {
  auto* call = static_cast<SecretCall*>(self);
  call->m_timed_out = true;
  g_cancellable_cancel(call->m_cancellable);
  return G_SOURCE_REMOVE;
}

}  // namespace mvx::keychain::detail
