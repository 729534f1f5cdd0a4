// A keychain in memory with call counters and switchable failures.
#pragma once

#include <map>
#include <string>

#include "platform/keychain/keychain.h"

namespace mvx::app::test {

// Keeps secrets in a plain map that tests can fill and inspect directly. Nothing here locks, so
// calls from several threads need outside ordering.
class LocalFakeKeychain : public keychain::Keychain {
 public:
  Result<std::optional<std::string>> get(const Context&, std::string_view account) override {
    // Counted before the failure switch is looked at, so refused reads show up in the counter too.
    ++gets;
    if (fail_get) return Error(ErrorKind::Keychain, std::string(keychain::kLocked));
    auto it = items.find(std::string(account));
    // A missing item is a success holding an empty optional, distinct from the locked error above.
    if (it == items.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  Status set(const Context&, std::string_view account, std::string_view secret) override {
    ++sets;
    if (fail_set) return Error(ErrorKind::Keychain, "write refused");
    items[std::string(account)] = std::string(secret);
    return ok_status();
  }
  Status remove(const Context&, std::string_view account) override {
    // Removing an absent account also succeeds.
    items.erase(std::string(account));
    return ok_status();
  }
  keychain::KeychainStatus status(const Context&) override {
    return keychain::KeychainStatus::Available;
  }

  // Leaves out remove and status, which keep no counters.
  int calls() const { return gets + sets; }

  std::map<std::string, std::string> items;
  int gets = 0;
  int sets = 0;
  bool fail_get = false;
  bool fail_set = false;
};

}  // namespace mvx::app::test
