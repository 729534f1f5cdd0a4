#include "rooms/people_dto.h"

namespace mvx::rooms {

using nlohmann::ordered_json;

namespace {
ordered_json or_null(const std::optional<std::string>& v) { return v ? ordered_json(*v) : ordered_json(nullptr); }
}  // namespace

ordered_json user_dto(const std::string& user_id, const std::optional<std::string>& display_name,
                      const std::optional<std::string>& avatar_url) {
  ordered_json j = ordered_json::object();
  j["user_id"] = user_id;
  j["display_name"] = or_null(display_name);
  j["avatar_url"] = or_null(avatar_url);
  return j;
}

ordered_json contact_dto(const std::string& user_id, const std::optional<std::string>& display_name,
                         const std::optional<std::string>& avatar_url, uint32_t shared_rooms) {
  ordered_json j = user_dto(user_id, display_name, avatar_url);
  j["shared_rooms"] = shared_rooms;
  return j;
}

}  // namespace mvx::rooms
