/*
 * Sends a request and, when it fails with a 401 carrying an authentication challenge, answers with
 * the password and sends it once more. request_with_password_auth drives this: parse_uia_challenge
 * reads the error body, then password_completes decides whether the password alone can finish some
 * flow. Nothing is kept between calls.
 */
#include "platform/matrix/user_interactive_auth.h"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "platform/matrix/api_paths.h"

namespace mvx::matrix {

// Completed stages are set aside in each flow. With "a" completed, the flow {a, m.login.password}
// leaves one stage and passes, while {m.login.password, b} leaves two and does not. A flow with
// nothing left does not count either.
bool UiaChallenge::password_completes() const {
  for (const auto& flow : flows) {
    std::vector<std::string> left;
    for (const auto& stage : flow)
      if (std::find(completed.begin(), completed.end(), stage) == completed.end()) left.push_back(stage);
    if (left.size() == 1 && left.front() == kPasswordStage) return true;
  }
  return false;
}

std::optional<UiaChallenge> parse_uia_challenge(std::string_view body) {
  auto parsed = parse_json(body, "authentication");
  if (!parsed) return std::nullopt;
  const Json* flows = array_member(*parsed, "flows");
  // The "flows" array is what marks a challenge; without it the caller hands back the original
  // 401.
  if (flows == nullptr) return std::nullopt;
  UiaChallenge out;
  out.session = string_member(*parsed, "session");
  for (const Json& flow : *flows) {
    const Json* stages = array_member(flow, "stages");
    if (stages == nullptr) continue;
    std::vector<std::string> names;
    for (const Json& s : *stages)
      if (s.is_string()) names.push_back(s.get<std::string>());
    out.flows.push_back(std::move(names));
  }
  if (const Json* done = array_member(*parsed, "completed"))
    for (const Json& s : *done)
      if (s.is_string()) out.completed.push_back(s.get<std::string>());
  if (const Json* params = object_member(*parsed, "params")) out.params = *params;
  return out;
}

Result<Json> request_with_password_auth(const Context& ctx, Client& client, std::string_view method,
                                        std::vector<std::string> path, Json body,
                                        std::optional<std::string_view> password) {
  if (!body.is_object()) return Error(ErrorKind::Generic, "matrix client: the request body must be an object");
  // Neither path nor body is moved here, because the second request needs both again.
  auto first = client.request(ctx, method, path, {}, body);
  if (first || !password) return first;
  const Error& e = first.error();
  if (e.kind != ErrorKind::Http || e.http_status != 401) return first;
  auto challenge = parse_uia_challenge(e.body);
  if (!challenge) return first;
  if (!challenge->password_completes()) {
    // Gathers the stages of all flows for the message, naming a stage shared by several flows
    // once.
    std::vector<std::string> stages;
    for (const auto& flow : challenge->flows)
      for (const auto& stage : flow)
        if (std::find(stages.begin(), stages.end(), stage) == stages.end()) stages.push_back(stage);
    return Error(ErrorKind::Generic,
                 fmt::format("the server asks for authentication stages this client cannot answer ({})",
                             fmt::join(stages, ", ")));
  }
  UserId user = MVX_TRY(detail::own_user(client));
  Json auth = {{"type", kPasswordStage},
               {"identifier", {{"type", "m.id.user"}, {"user", user.str()}}},
               {"password", std::string(*password)}};
  if (challenge->session) auth["session"] = *challenge->session;
  // Replaces any "auth" the caller's body already had. A second failure is returned as it is, with
  // no further attempt.
  body["auth"] = std::move(auth);
  return client.request(ctx, method, std::move(path), {}, std::move(body));
}

}  // namespace mvx::matrix
