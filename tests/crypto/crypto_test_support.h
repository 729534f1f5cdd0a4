// Shared pieces of the encryption subsystem's tests: an offline client (nothing listens on
// port 9) and waiting for a condition.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/matrix/client.h"

namespace mvx::crypto::testing {

// Gives tests a real matrix client with a restored session but no homeserver behind it, and a poll
// for conditions that come true on another thread; building the client and restoring its session
// each get a fresh 30-second context.
inline Context test_ctx() { return Context::background().with_timeout(std::chrono::seconds(30)); }

inline std::shared_ptr<matrix::Client> offline_client(const std::filesystem::path& store_dir, const std::string& user_id,
                                                      const std::string& token = "offline-token",
                                                      const std::string& device = "TESTDEVICE") {
  auto client = matrix::Client::build(test_ctx(), {.homeserver_url = "http://127.0.0.1:9", .store_dir = store_dir});
  EXPECT_TRUE(client.ok()) << (client.ok() ? "" : client.error().message);
  // The expectation above only records a failure, so null is returned here and the caller has to
  // assert on the pointer.
  if (!client.ok()) return nullptr;
  auto user = matrix::UserId::parse(user_id);
  EXPECT_TRUE(user.ok());
  auto s = (*client)->restore_session(test_ctx(), matrix::Session{*user, device, token, {}, {}});
  EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().message);
  return *client;
}

template <class P>
bool eventually(P pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last check after the deadline: a condition that came true during the final sleep still
  // counts, and a zero limit still evaluates it once.
  return pred();
}

}  // namespace mvx::crypto::testing
