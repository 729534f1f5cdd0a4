/*
 * Builds the JSON records that describe a person to the UI. Both builders start from an empty
 * ordered object and let one helper append the three keys they share, so the common part stays
 * identical. The contact record then adds its count through the reference the helper returns.
 */
#include "rooms/people_dto.h"

namespace mvx::rooms {

using nlohmann::ordered_json;

namespace {
ordered_json or_null(const std::optional<std::string>& v) { return v ? ordered_json(*v) : ordered_json(nullptr); }


// The keys are distinct and in order: appended without the per-key search of operator[].
ordered_json::object_t& user_keys(ordered_json& j, const std::string& user_id,
                                  const std::optional<std::string>& display_name,
                                  const std::optional<std::string>& avatar_url, size_t reserve) {
  // get_ref throws when j holds another JSON type, so a caller must pass an object already.
  auto& o = j.get_ref<ordered_json::object_t&>();
  o.reserve(reserve);
  o.emplace_back("user_id", user_id);
  o.emplace_back("display_name", or_null(display_name));
  o.emplace_back("avatar_url", or_null(avatar_url));
  return o;
}

}  // namespace

ordered_json user_dto(const std::string& user_id, const std::optional<std::string>& display_name,
                      const std::optional<std::string>& avatar_url) {
  ordered_json j = ordered_json::object();
  user_keys(j, user_id, display_name, avatar_url, 3);
  return j;
}

ordered_json contact_dto(const std::string& user_id, const std::optional<std::string>& display_name,
                         const std::optional<std::string>& avatar_url, uint32_t shared_rooms) {
  ordered_json j = ordered_json::object();
  // Four is the three shared keys plus this one, so the append fits the reserved space.
  user_keys(j, user_id, display_name, avatar_url, 4).emplace_back("shared_rooms", shared_rooms);
  return j;
}

}  // namespace mvx::rooms
