/*
 * Turns each trust operation into a homeserver request through one shared Client and reduces the
 * answer to a status, a version string or JSON. When the server knows no backup or no stored keys,
 * the reads answer an empty result and a delete counts as done, while other failures reach the
 * caller unchanged. Uploading cross-signing keys can take two requests: the 401 answer to the
 * first carries a challenge, which the callback, for instance one built by password_uia(), turns
 * into the "auth" object of the second.
 */
#include "platform/matrix/e2ee/cross_signing_api.h"

#include <fmt/format.h>

#include "platform/matrix/account_actions.h"
#include "platform/matrix/api_paths.h"

namespace mvx::matrix::e2ee {

namespace {

using matrix::detail::v3;

// All three conditions must hold. A 404 with a different errcode, or with none, stays an error, so
// a wrong route or a proxy's own 404 page is not taken for "there is no backup".
bool is_not_found(const Error& e) {
  return e.kind == ErrorKind::Http && e.http_status == 404 && e.errcode == "M_NOT_FOUND";
}

}  // namespace

UiaCallback password_uia(std::string user_id, std::string password) {
  // Both strings move into the closure, so the callback may outlive this call; the password stays
  // in memory as long as a copy of the callback does.
  return [user_id = std::move(user_id), password = std::move(password)](const UiaChallenge& c) -> Result<Json> {
    // Checked before the "auth" object is built, so the password is not sent when it could not
    // finish the authentication anyway.
    if (!c.password_completes())
      return Error(ErrorKind::Generic, "the server asks for authentication stages other than the password");
    Json auth = {{"type", kPasswordStage},
                 {"identifier", {{"type", "m.id.user"}, {"user", user_id}}},
                 {"password", password}};
    if (c.session) auth["session"] = *c.session;
    return auth;
  };
}

Result<std::optional<Json>> ClientTrustApi::get_account_data(const Context& ctx, std::string_view type) {
  return matrix::get_account_data(ctx, *m_client, type);
}

Status ClientTrustApi::put_account_data(const Context& ctx, std::string_view type, const Json& content) {
  return matrix::set_account_data(ctx, *m_client, type, content);
}

Status ClientTrustApi::upload_cross_signing_keys(const Context& ctx, const Json& body, const UiaCallback& auth) {
  auto path = v3({"keys", "device_signing", "upload"});
  // The first attempt goes out without "auth". `path` is passed as an lvalue because the second
  // request needs it again and moves it.
  auto first = m_client->request(ctx, "POST", path, {}, body);
  if (first) return ok_status();
  const Error& e = first.error();
  // An empty `auth` must stop here, since calling an empty std::function throws.
  if (e.kind != ErrorKind::Http || e.http_status != 401 || !auth) return std::move(first).error();
  auto challenge = parse_uia_challenge(e.body);
  // A 401 whose body is no challenge answers the original error, not the parse failure, so the
  // caller sees what the server said.
  if (!challenge) return std::move(first).error();
  Json with_auth = body;
  with_auth["auth"] = MVX_TRY(auth(*challenge));
  // There is one retry: a second 401, such as for a wrong password, goes back to the caller as an
  // error.
  MVX_TRY(m_client->request(ctx, "POST", std::move(path), {}, std::move(with_auth)));
  return ok_status();
}

Status ClientTrustApi::upload_signatures(const Context& ctx, const Json& body) {
  Json answer = MVX_TRY(m_client->request(ctx, "POST", v3({"keys", "signatures", "upload"}), {}, body));
  // A request that succeeds can still carry refused signatures in its body, so the status alone
  // does not decide.
  if (const Json* failures = object_member(answer, "failures"); failures != nullptr && !failures->empty()) {
    std::string what;
    for (const auto& [user, keys] : failures->items()) {
      // Entries of another shape add nothing to the text, but the upload still fails, because
      // `failures` is not empty.
      if (!keys.is_object()) continue;
      for (const auto& [key_id, failure] : keys.items()) {
        if (!what.empty()) what += ", ";
        what += fmt::format("{} {}: {}", user, key_id, string_member(failure, "errcode").value_or("refused"));
      }
    }
    return Error(ErrorKind::Generic, fmt::format("the server refused signatures ({})", what));
  }
  return ok_status();
}

Result<std::optional<Json>> ClientTrustApi::get_backup_version(const Context& ctx) {
  auto answer = m_client->request(ctx, "GET", v3({"room_keys", "version"}));
  if (!answer) {
    if (is_not_found(answer.error())) return std::optional<Json>();
    return std::move(answer).error();
  }
  if (!answer->is_object()) return Error(ErrorKind::Parse, "key backup: the version answer is not an object");
  return std::optional<Json>(std::move(answer).value());
}

Result<std::string> ClientTrustApi::create_backup_version(const Context& ctx, const Json& body) {
  Json answer = MVX_TRY(m_client->request(ctx, "POST", v3({"room_keys", "version"}), {}, body));
  return require_string(answer, "version", "key backup");
}

Status ClientTrustApi::delete_backup_version(const Context& ctx, const std::string& version) {
  auto answer = m_client->request(ctx, "DELETE", v3({"room_keys", "version", version}));
  // A version that is already gone counts as deleted, so repeating the call succeeds.
  if (!answer && !is_not_found(answer.error())) return std::move(answer).error();
  return ok_status();
}

Status ClientTrustApi::put_room_keys(const Context& ctx, const std::string& version, const Json& body) {
  MVX_TRY(m_client->request(ctx, "PUT", v3({"room_keys", "keys"}), {{"version", version}}, body));
  return ok_status();
}

Result<Json> ClientTrustApi::get_room_keys(const Context& ctx, const std::string& version,
                                           const std::optional<std::string>& room_id) {
  auto path = room_id ? v3({"room_keys", "keys", *room_id}) : v3({"room_keys", "keys"});
  auto answer = m_client->request(ctx, "GET", std::move(path), {{"version", version}});
  if (!answer) {
    if (is_not_found(answer.error())) return Json::object();
    return std::move(answer).error();
  }
  if (!answer->is_object()) return Error(ErrorKind::Parse, "key backup: the keys answer is not an object");
  return std::move(answer).value();
}

}  // namespace mvx::matrix::e2ee
