/*
 * Converts a client session to the stored JSON text and back, and puts the client's current
 * session into the key store. Saving runs from persist_session through to_json, then past the
 * epoch check and a comparison with the last saved text. Reading has two depths: parse rebuilds a
 * whole session, while session_identity_from_json takes out just the user and device ids, which
 * stored_session_matches compares with the caller's pair.
 */
#include "session/stored_session.h"

#include <iostream>

#include <nlohmann/json.hpp>

#include "app/app_handle.h"
#include "platform/matrix/client.h"
#include "session/auth_epoch.h"
#include "session/local_files.h"
#include "session/storecrypto.h"

namespace mvx::session {

namespace {

using OJson = nlohmann::ordered_json;

// The ordered JSON type writes keys in the order they are set here. That order is part of the text
// persist_session compares with the last saved one, so moving a line makes an unchanged session
// look changed.
OJson user_json(const matrix::Session& s) {
  OJson u = OJson::object();
  u["user_id"] = s.user_id.str();
  u["device_id"] = s.device_id;
  u["access_token"] = s.access_token;
  // Without a refresh token the key is left out instead of being written as null.
  if (s.refresh_token) u["refresh_token"] = *s.refresh_token;
  return u;
}

Result<matrix::Session> user_from(const nlohmann::json& u) {
  if (!u.is_object()) return Error(ErrorKind::Parse, "invalid type: expected a session object");
  return matrix::Session::from_json(u);
}

}  // namespace

std::string StoredSession::to_json() const {
  OJson out = OJson::object();
  if (session.oauth) {
    out["client_id"] = session.oauth->client_id;
    out["user"] = user_json(session);
    out["issuer"] = session.oauth->issuer;
    out["token_endpoint"] = session.oauth->token_endpoint;
  } else {
    out["native_user"] = user_json(session);
  }
  return out.dump();
}

Result<StoredSession> StoredSession::parse(const std::string& text) {
  // With exceptions switched off, bad input comes back as a discarded value that has to be tested
  // before use.
  auto doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded()) return Error(ErrorKind::Parse, "stored session: invalid JSON");
  if (doc.is_object()) {
    auto cid = doc.find("client_id");
    auto user = doc.find("user");
    // A string client_id together with a user selects the OAuth form; issuer and token_endpoint
    // are optional and keep their defaults if missing or not strings. If the user does not read as
    // a session, control falls through to native_user instead of failing here.
    if (cid != doc.end() && cid->is_string() && user != doc.end()) {
      auto s = user_from(*user);
      if (s) {
        matrix::OAuthSessionInfo info;
        info.client_id = cid->get<std::string>();
        if (auto it = doc.find("issuer"); it != doc.end() && it->is_string()) info.issuer = it->get<std::string>();
        if (auto it = doc.find("token_endpoint"); it != doc.end() && it->is_string())
          info.token_endpoint = it->get<std::string>();
        s->oauth = std::move(info);
        return StoredSession{std::move(s).value()};
      }
    }
    if (auto native = doc.find("native_user"); native != doc.end()) {
      auto s = user_from(*native);
      if (s) {
        // The form is chosen by the outer key, so any OAuth part the reader may have set is
        // dropped; otherwise to_json would write this session back in the OAuth form.
        s->oauth.reset();
        return StoredSession{std::move(s).value()};
      }
    }
  }
  return Error(ErrorKind::Parse, "data did not match any variant of untagged enum StoredSession");
}

std::optional<std::pair<std::string, std::string>> session_identity_from_json(const std::string& text) {
  auto doc = nlohmann::json::parse(text, nullptr, false);
  // A discarded parse result is not an object either, so this one test covers broken JSON as well
  // as arrays, numbers and null.
  if (!doc.is_object()) return std::nullopt;
  const nlohmann::json* s = nullptr;
  // Looser than parse: client_id is not required, and a user that is not an object gives way to
  // native_user.
  if (auto it = doc.find("user"); it != doc.end() && it->is_object()) s = &*it;
  else if (auto it2 = doc.find("native_user"); it2 != doc.end() && it2->is_object()) s = &*it2;
  if (!s) return std::nullopt;
  const nlohmann::json* src = s;
  if (auto meta = s->find("meta"); meta != s->end() && meta->is_object()) src = &*meta;
  auto uid = src->find("user_id");
  auto did = src->find("device_id");
  if (uid == src->end() || did == src->end() || !uid->is_string() || !did->is_string()) return std::nullopt;
  return std::pair<std::string, std::string>(uid->get<std::string>(), did->get<std::string>());
}

Tri stored_session_matches(app::AppHandle& app, const std::optional<std::pair<std::string, std::string>>& identity) {
  if (!identity) return Tri::Unknown;
  auto json = storecrypto::load_session_json(session_path(app.data_dir()));
  if (!json) return Tri::Unknown;
  auto stored = session_identity_from_json(*json);
  if (!stored) return Tri::Unknown;
  // Both parts must be equal: the same user on another device gives No, not Unknown.
  return *stored == *identity ? Tri::Yes : Tri::No;
}

Status persist_session(app::AppHandle& app, matrix::Client& client, uint64_t epoch) {
  auto session = client.session();
  if (!session) return make_error("нет сессии для сохранения");
  const std::string json = StoredSession{*session}.to_json();
  // Tested right before the write, so a session belonging to an earlier epoch does not overwrite
  // what a newer sign-in stored.
  if (current_auth_epoch() != epoch) {
    std::cerr << "[session] persist: стейл-эпоха перед записью — не пишу\n";
    return make_error(kSigninRestarted);
  }
  if (storecrypto::last_session_json() == json) return ok_status();
  Status s = storecrypto::save_session_json(json);
  if (!s) {
    std::cerr << "[storecrypto] persist session не удался (не сохранена): " << s.error().message << "\n";
    return s;
  }
  std::error_code ec;
  // Reached only after a successful save, so a failed one leaves the old file in place. The error
  // code keeps remove from throwing, and its result is ignored.
  std::filesystem::remove(session_path(app.data_dir()), ec);
  return ok_status();
}

}  // namespace mvx::session
