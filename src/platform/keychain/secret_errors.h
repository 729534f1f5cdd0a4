// How Secret Service failures become keychain errors.
//
// Internal to the keychain layer (and its tests).
#pragma once

#include <gio/gio.h>

#include "platform/runtime/result.h"

namespace mvx::keychain::detail {

// The error domain of a password prompt that we refused to show. Seeing it means the service
// wanted user interaction (unlocking, or creating a collection) to go on.
GQuark prompt_refused_quark();

bool is_prompt_refused(const GError* e);

// Maps a failure of the service: a locked collection or item is "KEYCHAIN_LOCKED"; no bus, no
// provider of the service, or no such collection is "KEYCHAIN_UNAVAILABLE"; anything else keeps
// the error's own text (a remote error without its D-Bus name prefix). Cancellation is the
// caller's business and must be handled before.
Error map_secret_error(const GError* e);

}  // namespace mvx::keychain::detail
