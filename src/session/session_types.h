// Types of the session subsystem that the application state holds.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace mvx::session {

// The device-grant or QR sign-in in progress.
struct PendingQr {};

// The browser OpenID Connect sign-in in progress, with the session epoch it started under.
struct PendingOauth {
  uint64_t auth_epoch = 0;
};

// Where the QR sign-in of a signed-in device receives the check code.
using CheckCodeSender = std::function<void(std::string)>;

using StoreKey = std::array<uint8_t, 32>;

// The encrypted per-user key-value store (opened with the store key on first use).
struct SecureKv {
  std::mutex migrated_mu;
  std::set<std::string> migrated;       // mail cache databases whose legacy rows were moved
  std::mutex store_key_mu;
  std::optional<StoreKey> store_key;
  std::atomic<uint64_t> epoch{0};
};

}  // namespace mvx::session
