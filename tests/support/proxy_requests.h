// Waiting on a fault proxy's request list (tests/infra/fault_proxy.py): the shared stack's, or
// a PrivateProxy's. The shared list also holds other tests' requests: match on what only this
// test's request has, such as a fault it set.
//
//   ASSERT_TRUE(wait_for_proxy_request(m_hs.proxy_url, [](const json& r) { return held_by_proxy(r, "/_matrix/client/v3/user/"); }));
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/matrix/integration_support.h"
#include "support/wait_until.h"

namespace mvx::testutil {

// Waits for a request in the request list of the fault proxy at `proxy_url` that `match` takes
// (method, path without query, fault, and "status" once answered).
inline bool wait_for_proxy_request(const std::string& proxy_url, const std::function<bool(const nlohmann::json&)>& match,
                                   std::chrono::milliseconds deadline = std::chrono::seconds(60)) {
  return wait_until([&] {
    auto seen = matrix::tesths::proxy_requests(matrix::tesths::test_ctx(), proxy_url);
    if (!seen.ok() || !seen->contains("requests")) return false;
    for (const auto& r : (*seen)["requests"])
      if (match(r)) return true;
    return false;
  }, deadline, std::chrono::milliseconds(20));
}

// A request the proxy holds back by a "delay" fault, whose path starts with `prefix`.
inline bool held_by_proxy(const nlohmann::json& request, const std::string& prefix) {
  return request.value("fault", nlohmann::json()) == "delay" && !request.contains("status") &&
         request.value("path", "").starts_with(prefix);
}

}  // namespace mvx::testutil
