// Test helpers that act on the session's Secret Service behind the keychain's back: lock and
// unlock the default collection, move the default alias. Used inside with-keyring.sh.
#pragma once

#include <string>

namespace mvx::keychain::testing {

// Locks the default collection; empty on success, else the error text.
std::string lock_default_collection();
// Unlocks the default collection with the keyring password from MVX_TEST_KEYRING_PASSWORD
// (set by with-keyring.sh), without any prompt.
std::string unlock_default_collection();
// The object path of the collection behind the "default" alias ("/" when none).
std::string default_collection_path();
// Points the "default" alias at the given collection path ("/" removes the alias).
std::string set_default_alias(const std::string& path);

}  // namespace mvx::keychain::testing
