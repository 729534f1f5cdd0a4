// Small helpers shared by the action files: API path prefixes and the signed-in user.
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

#include "platform/matrix/client.h"

namespace mvx::matrix::detail {

inline std::vector<std::string> api_path(std::initializer_list<std::string> prefix,
                                         std::initializer_list<std::string> rest) {
  std::vector<std::string> out = {"_matrix", "client"};
  out.insert(out.end(), prefix.begin(), prefix.end());
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

// /_matrix/client/v3/...
inline std::vector<std::string> v3(std::initializer_list<std::string> rest) { return api_path({"v3"}, rest); }
// /_matrix/client/v1/...
inline std::vector<std::string> v1(std::initializer_list<std::string> rest) { return api_path({"v1"}, rest); }

inline Result<UserId> own_user(const Client& client) {
  auto user = client.user_id();
  if (!user) return Error(ErrorKind::Generic, "matrix client: not signed in");
  return *user;
}

inline bool is_not_found(const Error& e) {
  return e.kind == ErrorKind::Http && e.http_status == 404;
}

// Every element of a JSON array of events as an unresolved TimelineEvent; malformed events
// are counted in *skipped.
inline std::vector<TimelineEvent> unresolved_events(const Json* array, size_t* skipped) {
  std::vector<TimelineEvent> out;
  for (auto& ev : parse_events(array, skipped)) out.push_back(TimelineEvent{std::move(ev), std::nullopt, std::nullopt});
  return out;
}

// Resolves (decrypts) events that parse_* left unresolved.
inline void resolve_all(const Context& ctx, const Client& client, const RoomId& room, std::vector<TimelineEvent>& events) {
  for (auto& te : events) te = client.resolve_event(ctx, room, std::move(te.event));
}


}  // namespace mvx::matrix::detail
