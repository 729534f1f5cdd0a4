// Shared pieces of the storage tests: a fixed store key handed out by the key source, and an
// offline Matrix client (restored session, no homeserver behind it) for the client slot.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "app/app_state.h"
#include "platform/matrix/client.h"
#include "session/securekv.h"
#include "session/store_key_source.h"

namespace mvx::session::testing_support {

inline StoreKey fixed_key(uint8_t seed = 7) {
  StoreKey key{};
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(seed + i * 13);
  return key;
}

inline void use_fixed_store_key(uint8_t seed = 7) {
  set_store_key_source([seed](const Context&) -> Result<StoreKey> { return fixed_key(seed); });
}

inline Context test_ctx() { return Context::background().with_timeout(std::chrono::seconds(20)); }

// A client of `user_id` that never reaches a server (nothing listens on port 9).
inline std::shared_ptr<matrix::Client> offline_client(const std::filesystem::path& store_dir,
                                                      const std::string& user_id) {
  auto client = matrix::Client::build(test_ctx(), {.homeserver_url = "http://127.0.0.1:9", .store_dir = store_dir});
  EXPECT_TRUE(client.ok()) << (client.ok() ? "" : client.error().message);
  if (!client.ok()) return nullptr;
  if (!user_id.empty()) {
    auto user = matrix::UserId::parse(user_id);
    EXPECT_TRUE(user.ok());
    auto s = (*client)->restore_session(test_ctx(), matrix::Session{*user, "TESTDEVICE", "offline-token", {}, {}});
    EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().message);
  }
  return *client;
}

inline void install_client(app::AppState& state, std::shared_ptr<matrix::Client> client, uint64_t generation = 1) {
  *state.client_slot.lock() = app::ClientSlot{generation, std::move(client)};
}

}  // namespace mvx::session::testing_support
