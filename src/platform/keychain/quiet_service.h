// A Secret Service proxy that never shows a password prompt.
//
// Internal to the keychain layer. libsecret runs a prompt whenever the service asks for one
// (unlocking a collection, creating the default collection). With a display, that opens a
// window and a blocking call waits for the user; without one it fails after a detour through
// the prompter. This proxy refuses every prompt at once with an error of
// prompt_refused_quark() and dismisses the prompt on the service side.
#pragma once

#include <libsecret/secret.h>

namespace mvx::keychain::detail {

GType quiet_service_get_type();

}  // namespace mvx::keychain::detail
