// The keychain of the session: the process's keychain handle and its health check.
#pragma once

#include <memory>
#include <string_view>

#include "platform/keychain/keychain.h"

namespace mvx::session::storecrypto {

inline constexpr std::string_view kKeychainService = "raveda.quorvel.call.desktop";

// The process's keychain (the Secret Service for our service name).
keychain::Keychain& keychain();
// Replaces the process's keychain (tests and the headless driver); resets the health cache.
void set_keychain(std::shared_ptr<keychain::Keychain> kc);

// True when the keychain may be used now: the default collection is not reported locked and
// the canary probe (run once per process on its own thread, result cached) succeeded.
bool keychain_healthy();

}  // namespace mvx::session::storecrypto
