// The auth stand-in and its delegated homeserver (tests/infra/auth_standin) as the C++ tests
// see them: where they run, and the stand-in's test controls.
#pragma once

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/http/http.h"
#include "platform/runtime/context.h"
#include "platform/runtime/result.h"

namespace mvx::testutil {

struct DelegatedStack {
  std::string standin_url;     // no trailing '/'
  std::string homeserver_url;  // no trailing '/'
  std::string server_name;
  std::string secret;          // the homeserver's shared secret with the stand-in

  // The stack named by MORVEX_TEST_DELEGATED_DIR (nothing when it is not set).
  static Result<DelegatedStack> from_env();

  // POST/GET/DELETE <standin>/__test/<path>; answers the parsed body (error on non-2xx).
  Result<nlohmann::json> control(const std::string& method, const std::string& path,
                                 const nlohmann::json& body = nlohmann::json::object()) const;

  // Approves the pending device code named by its verification URI (or user code) as `user`.
  Status approve_device(const std::string& verification_uri_or_user_code, const std::string& user,
                        bool deny = false) const;
  // Signs `user` in on the authorization page: answers the redirect URI with code and state.
  Result<std::string> authorize(const std::string& authorization_url, const std::string& user,
                                bool deny = false) const;
  // Phone login: `phone` belongs to `user` and the right code is `code`.
  Status add_phone_user(const std::string& phone, const std::string& user, const std::string& code,
                        const nlohmann::json& extra = nlohmann::json::object()) const;
  Status set_config(const nlohmann::json& config) const;
  Status add_fault(const nlohmann::json& rule) const;
  Status clear_faults() const;
  // Requests the stand-in saw (method, path, form pairs or json); clear_requests() empties it.
  Result<nlohmann::json> requests() const;
  Status clear_requests() const;

  std::string user_id(const std::string& localpart) const { return "@" + localpart + ":" + server_name; }
};

// A name no other test uses: prefix + random lower-case suffix.
std::string unique_localpart(const std::string& prefix);

}  // namespace mvx::testutil
