// The own profile (display name, avatar, login provider), bios and presence of anyone.
//
// Display name and avatar go through the Matrix client; the custom profile fields ("bio",
// "quorvel_provider") and presence are direct requests to the homeserver origin, each bounded
// by 15 s. Reads about other users are quiet: whatever fails reads as null.
//
// Presence: the program's own word for "online" is "raveda". The homeserver knows only the
// Matrix states, so "raveda" is sent as "online" and "online" is reported back as "raveda".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/runtime/context.h"
#include "platform/runtime/result.h"

namespace mvx::app {
struct AppState;
}

namespace mvx::rooms {

inline constexpr std::string_view kProviderField = "quorvel_provider";
inline constexpr std::string_view kBioField = "bio";
inline constexpr size_t kBioMaxChars = 140;

Result<nlohmann::ordered_json> my_profile(const Context& ctx, app::AppState& state);
Status set_display_name(const Context& ctx, app::AppState& state, const std::string& name,
                        const std::optional<std::string>& expect_user, const std::optional<std::string>& session);
Status set_avatar(const Context& ctx, app::AppState& state, std::string_view mime_type, const std::string& bytes,
                  const std::optional<std::string>& session);
Status remove_avatar(const Context& ctx, app::AppState& state, const std::optional<std::string>& session);

// "google" when the localpart ends with ".g", else "vandrel_sso".
std::string fallback_provider(std::string_view user_id);
Result<std::optional<std::string>> auth_provider_of(const Context& ctx, app::AppState& state, std::string_view user_id);
Status set_my_auth_provider(const Context& ctx, app::AppState& state, const std::optional<std::string>& session);

// Trimmed, then cut to 140 code points.
std::string bio_to_write(std::string_view text);
Result<std::optional<std::string>> bio_of(const Context& ctx, app::AppState& state, std::string_view user_id);
Result<std::optional<std::string>> my_bio(const Context& ctx, app::AppState& state);
Status set_my_bio(const Context& ctx, app::AppState& state, std::string_view text,
                  const std::optional<std::string>& session);

// The state sent for the UI's word: "raveda" (and anything unknown) as "online".
std::string presence_to_server(std::string_view ui_state);
// PresenceInfo from the homeserver's presence object ("online" read as "raveda").
nlohmann::ordered_json presence_info(const nlohmann::json& body);
Result<nlohmann::ordered_json> user_presence(const Context& ctx, app::AppState& state, std::string_view user_id);
Result<bool> set_my_presence(const Context& ctx, app::AppState& state, std::string_view presence,
                             const std::optional<std::string>& status_msg, const std::optional<std::string>& session);

}  // namespace mvx::rooms
