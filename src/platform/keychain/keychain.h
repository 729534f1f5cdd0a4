// Keychain: generic-password items of one service, addressed by account name.
//
// The real back end is the Secret Service (libsecret); tests use FakeKeychain. Reads tell a
// missing item apart from a locked collection, so callers can fail closed.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/runtime/context.h"
#include "platform/runtime/result.h"

namespace mvx::keychain {

// Error texts the UI acts on.
inline constexpr std::string_view kLocked = "KEYCHAIN_LOCKED";
inline constexpr std::string_view kUnavailable = "KEYCHAIN_UNAVAILABLE";

enum class KeychainStatus { Available, Locked, Unavailable };

class Keychain {
 public:
  virtual ~Keychain() = default;
  // The item's secret, nullopt when there is no such item. A locked collection is an error
  // with the text "KEYCHAIN_LOCKED", a missing service "KEYCHAIN_UNAVAILABLE".
  // A locked collection still lists its items: reading a name it does not hold answers
  // nullopt even while locked. An empty secret is a value, not a missing item.
  virtual Result<std::optional<std::string>> get(const Context& ctx, std::string_view account) = 0;
  // Creates or replaces the item. Never prompts: a locked collection is "KEYCHAIN_LOCKED".
  virtual Status set(const Context& ctx, std::string_view account, std::string_view secret) = 0;
  // Deletes the item without reading its secret; deleting a missing item succeeds, deleting
  // an item of a locked collection is "KEYCHAIN_LOCKED".
  virtual Status remove(const Context& ctx, std::string_view account) = 0;
  // Whether the default collection can be used now (not locked, service present). A call
  // that fails or is stopped by its context answers Unavailable.
  virtual KeychainStatus status(const Context& ctx) = 0;
};

// The Secret Service back end for the given service name. Items carry the attributes
// "service" and "account" and are written to the default collection. Safe to call from any
// thread; each call is bounded by its context (cancellation and deadline).
std::unique_ptr<Keychain> make_secret_service_keychain(std::string service);

}  // namespace mvx::keychain
