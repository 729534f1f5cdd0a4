/*
 * Defines a GObject subclass of SecretService that overrides its prompt methods, so any prompt
 * libsecret tries to run through this proxy ends in an error. Blocking and asynchronous prompts
 * share the same two steps, dismissing and setting the error; the asynchronous one carries the
 * error to its finish method in a GTask. Callers pass the registered type to
 * secret_service_open().
 */
#include "platform/keychain/quiet_service.h"

#include "platform/keychain/secret_errors.h"

namespace mvx::keychain::detail {

namespace {

// GObject needs the parent structure first, in the instance as well as in the class below.
struct QuietService {
  SecretService parent;
};
struct QuietServiceClass {
  SecretServiceClass parent_class;
};

void dismiss(SecretPrompt* prompt) {
  // Fire and forget: nobody waits for the answer, and the service drops the prompt anyway
  // when our connection goes.
  g_dbus_proxy_call(G_DBUS_PROXY(prompt), "Dismiss", g_variant_new("()"), G_DBUS_CALL_FLAGS_NO_AUTO_START,
                    -1, nullptr, nullptr, nullptr);
}

void set_refused(GError** error) {
  g_set_error_literal(error, prompt_refused_quark(), 1, "keychain: требуется подтверждение пользователя");
}

GVariant* refuse_prompt_sync(SecretService*, SecretPrompt* prompt, GCancellable*, const GVariantType*,
                             GError** error) {
  dismiss(prompt);
  set_refused(error);
  return nullptr;
}

void refuse_prompt_async(SecretService* self, SecretPrompt* prompt, const GVariantType*, GCancellable* cancellable,
                         GAsyncReadyCallback callback, gpointer user_data) {
  dismiss(prompt);
  // The task reports to the thread-default main context current at this point, so that context
  // must be iterated for the callback to run.
  GTask* task = g_task_new(self, cancellable, callback, user_data);
  GError* error = nullptr;
  set_refused(&error);
  // Takes ownership of the error, so it is not freed here.
  g_task_return_error(task, error);
  g_object_unref(task);
}

GVariant* refuse_prompt_finish(SecretService*, GAsyncResult* result, GError** error) {
  // The task only ever holds an error, so this returns null and moves that error to the caller.
  return static_cast<GVariant*>(g_task_propagate_pointer(G_TASK(result), error));
}

void quiet_service_class_init(gpointer klass, gpointer) {
  auto* service_class = static_cast<SecretServiceClass*>(klass);
  service_class->prompt_sync = refuse_prompt_sync;
  service_class->prompt_async = refuse_prompt_async;
  // Has to be replaced together with prompt_async, as it expects the GTask created there.
  service_class->prompt_finish = refuse_prompt_finish;
}

}  // namespace

GType quiet_service_get_type() {
  static gsize type_id = 0;
  // Zero means not registered yet. One thread registers while others wait here until
  // g_once_init_leave() publishes the type, because a type name can be registered only once per
  // process.
  if (g_once_init_enter(&type_id)) {
    GType t = g_type_register_static_simple(SECRET_TYPE_SERVICE, g_intern_static_string("MvxQuietSecretService"),
                                            sizeof(QuietServiceClass), quiet_service_class_init,
                                            sizeof(QuietService), nullptr, GTypeFlags(0));
    g_once_init_leave(&type_id, t);
  }
  return static_cast<GType>(type_id);
}

}  // namespace mvx::keychain::detail
