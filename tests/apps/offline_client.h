// A client with a restored session and no homeserver behind it (nothing it sends is answered),
// for command tests whose paths end before any request.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "platform/matrix/client.h"
#include "platform/runtime/context.h"

namespace mvx::apps::testing {

inline std::shared_ptr<matrix::Client> offline_client(const std::filesystem::path& dir, const std::string& user) {
  auto c = matrix::Client::build(Context::background(), {.homeserver_url = "http://127.0.0.1:1", .store_dir = dir});
  if (!c.ok()) return nullptr;
  matrix::Session s{*matrix::UserId::parse(user), "DEV", "tok", std::nullopt, std::nullopt};
  if (!(*c)->restore_session(Context::background(), s).ok()) return nullptr;
  return *c;
}

}  // namespace mvx::apps::testing
