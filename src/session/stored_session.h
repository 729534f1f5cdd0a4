// StoredSession: the session kept in the keychain item "session-v1", the tokens that let the
// next start resume without signing in. Compact JSON in one of two forms:
//   OAuth:  {"client_id": text, "user": S, "issuer": text, "token_endpoint": text}
//   native: {"native_user": S}
// where S = {"user_id", "device_id", "access_token", "refresh_token"?} ("refresh_token" left
// out when there is none). The OAuth form also carries the issuer and token endpoint that the
// client needs to renew OAuth tokens; readers that do not know them ignore them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/matrix/client_fwd.h"
#include "platform/matrix/session.h"
#include "platform/runtime/result.h"

namespace mvx::app {
class AppHandle;
}

namespace mvx::session {

struct StoredSession {
  matrix::Session session;  // oauth set: the OAuth form

  bool is_oauth() const { return session.is_oauth(); }
  std::string to_json() const;
  // The OAuth form first, then the native form; a value of neither form fails with the JSON
  // reader's text.
  static Result<StoredSession> parse(const std::string& text);
};

// (user id, device id) of a session JSON; also the older shape with both inside a "meta"
// object of the session.
std::optional<std::pair<std::string, std::string>> session_identity_from_json(const std::string& text);

enum class Tri { Yes, No, Unknown };
// Whether the stored session names exactly this user and device (unknown: none given, nothing
// stored, or no identity in it).
Tri stored_session_matches(app::AppHandle& app, const std::optional<std::pair<std::string, std::string>>& identity);

// Writes the client's current session to "session-v1" unless AUTH_EPOCH moved away from
// `epoch` ("вход перезапущен — повторите") or the keychain fails its probe; skips an unchanged
// write; deletes the legacy "session.json". Failures are logged ("[session] persist: ...",
// "[storecrypto] persist session не удался ...") and also answered, so sign-ins can report them.
Status persist_session(app::AppHandle& app, matrix::Client& client, uint64_t epoch);

}  // namespace mvx::session
