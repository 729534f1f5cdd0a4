// Answers of the client-server API as plain values, parsed from JSON without I/O. Each
// parse_* checks the members it needs and fails with ErrorKind::Parse naming the endpoint and
// the member; unknown members are ignored.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/matrix/event.h"
#include "platform/matrix/ids.h"
#include "platform/matrix/json_util.h"
#include "platform/runtime/result.h"

namespace mvx::matrix {

// POST /login
struct LoginResponse {
  UserId user_id;
  std::string device_id;
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::optional<int64_t> expires_in_ms;
};
Result<LoginResponse> parse_login_response(const Json& body);

// GET /account/whoami
struct WhoamiResponse {
  UserId user_id;
  std::optional<std::string> device_id;
  bool is_guest = false;
};
Result<WhoamiResponse> parse_whoami_response(const Json& body);

// POST /refresh, and the OAuth token endpoint's answer to a refresh grant.
struct RefreshResponse {
  std::string access_token;
  std::optional<std::string> refresh_token;  // none: keep using the old one
  std::optional<int64_t> expires_in_ms;
};
Result<RefreshResponse> parse_refresh_response(const Json& body);
Result<RefreshResponse> parse_oauth_token_response(const Json& body);  // expires_in in seconds

// POST /user/{userId}/openid/request_token
struct OpenIdToken {
  std::string access_token;
  std::string token_type;
  std::optional<std::string> matrix_server_name;
  int64_t expires_in = 0;  // seconds
};
Result<OpenIdToken> parse_openid_token(const Json& body);

// GET /rooms/{roomId}/messages
struct MessagesPage {
  std::string start;
  std::optional<std::string> end;  // none: no more events in that direction
  std::vector<Event> chunk;
  std::vector<Event> state;
  size_t skipped = 0;              // malformed events left out of chunk
};
Result<MessagesPage> parse_messages_page(const Json& body);

// GET /profile/{userId}
struct Profile {
  std::optional<std::string> displayname;
  std::optional<std::string> avatar_url;
};
Result<Profile> parse_profile(const Json& body);

// A member that must be a valid id or a string: room_id of createRoom/join, event_id of send,
// content_uri of upload.
Result<RoomId> parse_room_id_member(const Json& body, std::string_view what);
Result<EventId> parse_event_id_member(const Json& body, std::string_view what);

// "mxc://server/media-id", split.
struct MxcUri {
  std::string server_name;
  std::string media_id;
  std::string str() const { return "mxc://" + server_name + "/" + media_id; }
};
Result<MxcUri> parse_mxc_uri(std::string_view uri);

}  // namespace mvx::matrix
