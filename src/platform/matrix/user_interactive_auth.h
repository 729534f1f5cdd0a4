// User-interactive authentication for requests that need it (deleting devices, ...), with
// the password stage: the request goes out without "auth"; a 401 answer that carries "flows"
// is the server's challenge, and the request is sent again with an m.login.password stage
// and the challenge's session. Flows needing any other stage end in an error naming them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/matrix/client.h"

namespace mvx::matrix {

inline constexpr std::string_view kPasswordStage = "m.login.password";

struct UiaChallenge {
  std::optional<std::string> session{};
  std::vector<std::vector<std::string>> flows{};  // each flow: its stages in order
  std::vector<std::string> completed{};
  Json params = Json::object();

  // A flow whose stages left to do are just the password stage.
  bool password_completes() const;
};

// The challenge of a 401 answer's body; nothing when the body is not one.
std::optional<UiaChallenge> parse_uia_challenge(std::string_view body);

// Sends `method path` with the JSON body; when the server asks for authentication and a
// password is given, answers the challenge with the password (for the signed-in user) and
// sends again. Without a password the challenge comes back as the 401 error.
Result<Json> request_with_password_auth(const Context& ctx, Client& client, std::string_view method,
                                        std::vector<std::string> path, Json body,
                                        std::optional<std::string_view> password);

}  // namespace mvx::matrix
