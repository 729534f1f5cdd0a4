/*
 * Turns decoded JSON answers into value types, without I/O or shared state. The parsers of whole
 * answers first check that the body is an object, then take required members through helpers whose
 * error ends the parse, and read optional members into std::optional or a default. Ids go through
 * their own type's parse(), whose message is wrapped with the endpoint and member name. The media
 * URI parser works on plain text instead of JSON and reports the first rule that is broken.
 */
#include "platform/matrix/responses.h"

#include <fmt/format.h>

namespace mvx::matrix {

namespace {

// `what` and the JSON type go into the message, e.g. "login: the answer is a string, not an
// object".
Status require_object(const Json& body, std::string_view what) {
  if (!body.is_object()) return Error(ErrorKind::Parse, fmt::format("{}: the answer is a {}, not an object", what, body.type_name()));
  return ok_status();
}

// A missing member is reported by require_string(); a string that is there but is no valid user id
// gets the id parser's own message behind the endpoint and member name.
Result<UserId> require_user_id(const Json& body, std::string_view what) {
  std::string text = MVX_TRY(require_string(body, "user_id", what));
  auto id = UserId::parse(text);
  if (!id) return Error(ErrorKind::Parse, fmt::format("{}: \"user_id\": {}", what, id.error().message));
  return std::move(id).value();
}

// Compares ASCII ranges directly, so the result does not depend on the locale as std::isalnum
// would.
bool is_media_id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

}  // namespace

Result<LoginResponse> parse_login_response(const Json& body) {
  constexpr std::string_view kWhat = "login";
  MVX_TRY(require_object(body, kWhat));
  // Each member into a local first: an early return out of a braced initializer would leak
  // the members already built.
  UserId user = MVX_TRY(require_user_id(body, kWhat));
  std::string device = MVX_TRY(require_string(body, "device_id", kWhat));
  std::string token = MVX_TRY(require_string(body, "access_token", kWhat));
  // The two optional members start empty and are filled in below, since their absence does not
  // fail the login.
  LoginResponse out{std::move(user), std::move(device), std::move(token), std::nullopt, std::nullopt};
  out.refresh_token = string_member(body, "refresh_token");
  out.expires_in_ms = int_member(body, "expires_in_ms");
  return out;
}

Result<WhoamiResponse> parse_whoami_response(const Json& body) {
  constexpr std::string_view kWhat = "whoami";
  MVX_TRY(require_object(body, kWhat));
  UserId user = MVX_TRY(require_user_id(body, kWhat));
  WhoamiResponse out{std::move(user), string_member(body, "device_id"), false};
  // An answer without the member counts as a regular account.
  out.is_guest = bool_member(body, "is_guest").value_or(false);
  return out;
}

Result<RefreshResponse> parse_refresh_response(const Json& body) {
  constexpr std::string_view kWhat = "token refresh";
  MVX_TRY(require_object(body, kWhat));
  std::string token = MVX_TRY(require_string(body, "access_token", kWhat));
  RefreshResponse out{std::move(token), string_member(body, "refresh_token"), int_member(body, "expires_in_ms")};
  return out;
}

Result<RefreshResponse> parse_oauth_token_response(const Json& body) {
  constexpr std::string_view kWhat = "OAuth token refresh";
  MVX_TRY(require_object(body, kWhat));
  std::string token = MVX_TRY(require_string(body, "access_token", kWhat));
  RefreshResponse out{std::move(token), string_member(body, "refresh_token"), std::nullopt};
  // Seconds become milliseconds, e.g. 3600 gives 3600000. A negative value, or one so large that
  // the multiplication could overflow int64_t, leaves expires_in_ms empty, just as if the server
  // had sent no lifetime.
  if (auto s = int_member(body, "expires_in"); s && *s >= 0 && *s < INT64_MAX / 1000) out.expires_in_ms = *s * 1000;
  return out;
}

Result<OpenIdToken> parse_openid_token(const Json& body) {
  constexpr std::string_view kWhat = "OpenID token";
  MVX_TRY(require_object(body, kWhat));
  OpenIdToken out;
  out.access_token = MVX_TRY(require_string(body, "access_token", kWhat));
  out.token_type = string_member(body, "token_type").value_or("Bearer");
  out.matrix_server_name = string_member(body, "matrix_server_name");
  // A missing lifetime becomes 0, so callers cannot tell it from a 0 that the server sent.
  out.expires_in = int_member(body, "expires_in").value_or(0);
  return out;
}

Result<MessagesPage> parse_messages_page(const Json& body) {
  constexpr std::string_view kWhat = "messages";
  MVX_TRY(require_object(body, kWhat));
  MessagesPage out;
  out.start = MVX_TRY(require_string(body, "start", kWhat));
  out.end = string_member(body, "end");
  const Json* chunk = member(body, "chunk");
  if (chunk == nullptr || !chunk->is_array())
    return Error(ErrorKind::Parse, "messages: the answer has no \"chunk\" array");
  out.chunk = parse_events(chunk, &out.skipped);
  // Malformed state events are counted into a local that is dropped, which keeps out.skipped a
  // count for `chunk` alone.
  size_t skipped_state = 0;
  out.state = parse_events(array_member(body, "state"), &skipped_state);
  return out;
}

// Both members are optional, so an empty object parses to a Profile with neither set.
Result<Profile> parse_profile(const Json& body) {
  MVX_TRY(require_object(body, "profile"));
  return Profile{string_member(body, "displayname"), string_member(body, "avatar_url")};
}

Result<RoomId> parse_room_id_member(const Json& body, std::string_view what) {
  std::string text = MVX_TRY(require_string(body, "room_id", what));
  auto id = RoomId::parse(text);
  if (!id) return Error(ErrorKind::Parse, fmt::format("{}: \"room_id\": {}", what, id.error().message));
  return std::move(id).value();
}

Result<EventId> parse_event_id_member(const Json& body, std::string_view what) {
  std::string text = MVX_TRY(require_string(body, "event_id", what));
  auto id = EventId::parse(text);
  if (!id) return Error(ErrorKind::Parse, fmt::format("{}: \"event_id\": {}", what, id.error().message));
  return std::move(id).value();
}

Result<MxcUri> parse_mxc_uri(std::string_view uri) {
  constexpr std::string_view kScheme = "mxc://";
  auto fail = [&](std::string_view why) {
    return Error(ErrorKind::Parse, fmt::format("invalid media URI: {}", why));
  };
  if (uri.substr(0, kScheme.size()) != kScheme) return fail("does not start with mxc://");
  std::string_view rest = uri.substr(kScheme.size());
  size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return fail("no media id");
  MxcUri out{std::string(rest.substr(0, slash)), std::string(rest.substr(slash + 1))};
  if (auto s = validate_server_name(out.server_name); !s) return fail("bad server name");
  // Needs its own test, because the loop below accepts an empty id without looking at a single
  // character.
  if (out.media_id.empty()) return fail("empty media id");
  for (char c : out.media_id)
    if (!is_media_id_char(c)) return fail("the media id holds a character outside A-Z, a-z, 0-9, '_' and '-'");
  return out;
}

}  // namespace mvx::matrix
