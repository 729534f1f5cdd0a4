// Assertions and steps shared by the encryption tests on the test homeserver.
//
//   MVX_ASSERT_OK(ev, device->send_text(step(), room, "hi"));   // binds the value or fails
//   MVX_ASSERT_STATUS(device->wait_joined(step(), room));       // fails with the error text
#pragma once

#include <chrono>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>

#include "platform/matrix/integration_support.h"

// Evaluates `expr` (a Result) and binds its value to `var`; otherwise fails the test with the
// error's text.
#define MVX_ASSERT_OK(var, expr)                                  \
  auto var##_result = (expr);                                     \
  ASSERT_TRUE(var##_result.ok()) << var##_result.error().message; \
  auto var = std::move(var##_result).value()

// Evaluates `expr` (a Status), failing the test with the expression and the error's text.
#define MVX_ASSERT_STATUS(expr)                                    \
  do {                                                             \
    auto st_ = (expr);                                             \
    ASSERT_TRUE(st_.ok()) << #expr << ": " << st_.error().message; \
  } while (0)

namespace mvx::matrix::e2ee::testdev {

// The Context of one step of a test: each gets its own deadline.
inline Context step(std::chrono::seconds limit = std::chrono::seconds(30)) { return tesths::test_ctx(limit); }

// The homeserver fixture with a way to register fresh users.
class E2eeHomeserverTest : public tesths::HomeserverTest {
 protected:
  // A fresh user (an empty one, with the test failed, when registration fails).
  tesths::TestUser new_user(std::string_view prefix) {
    auto u = tesths::register_user(step(), m_hs, prefix);
    EXPECT_TRUE(u.ok()) << (u.ok() ? "" : u.error().message);
    return u.ok() ? *u : tesths::TestUser{};
  }
};

}  // namespace mvx::matrix::e2ee::testdev
