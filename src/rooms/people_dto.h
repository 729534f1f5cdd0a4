// UserDto and ContactDto: the records in which a person is handed to the UI (search results,
// blocked users, do-not-disturb exceptions, favourite call contacts, contacts).
//
//   json row = rooms::user_dto("@ann:hs", sync::clean_display_name(name), avatar);
//   // {"user_id": "@ann:hs", "display_name": "Ann" | null, "avatar_url": "mxc://…" | null}
//
// Snake_case keys in this order, every key present, absent values written as null.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace mvx::rooms {

nlohmann::ordered_json user_dto(const std::string& user_id, const std::optional<std::string>& display_name,
                                const std::optional<std::string>& avatar_url);
// UserDto's keys, then "shared_rooms".
nlohmann::ordered_json contact_dto(const std::string& user_id, const std::optional<std::string>& display_name,
                                   const std::optional<std::string>& avatar_url, uint32_t shared_rooms);

}  // namespace mvx::rooms
