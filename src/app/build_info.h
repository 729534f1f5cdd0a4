// Which build is running and whether a newer one exists: the build constants, the
// telemetry identifiers (with the hardware id kept in the keychain) and the version
// manifest check.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/http/http.h"
#include "platform/keychain/keychain.h"
#include "platform/runtime/context.h"
#include "platform/runtime/result.h"

namespace mvx::app {

// The package version ("major.minor.patch").
std::string_view build_version();
// The short commit id (7 lower-case hex digits).
std::string_view build_commit();
// The build time in UTC to the minute: "YYYY-MM-DD HH:MM UTC".
std::string_view build_time();

// {"version", "commit", "buildTime"}.
nlohmann::ordered_json build_info_json();

// Keychain account of the hardware id.
inline constexpr std::string_view kHwIdAccount = "hw-id-v1";

struct TelemetryMetaDto {
  std::string device_id;
  std::string build;
  std::string user_id;
  std::string hw_id;

  // {"deviceId", "build", "userId", "hwId"}.
  nlohmann::ordered_json to_json() const;
};

// The telemetry identifiers. `device_id` and `user_id` are those of the current client (empty
// without one). The hardware id comes from HW_ID_CACHE, else from the keychain item
// "hw-id-v1", made there when missing; `keychain_healthy` false leaves the keychain
// untouched. Never fails: any failure gives an empty hwId and leaves the cache empty.
TelemetryMetaDto telemetry_meta(const Context& ctx, std::string device_id, std::string user_id,
                                keychain::Keychain& keychain,
                                const std::function<bool()>& keychain_healthy);

// Empties HW_ID_CACHE. For tests only.
void reset_hw_id_cache_for_tests();

// Sets the version and variant bits of 16 random bytes and formats them as the canonical
// 36-character lower-case UUID text.
std::string format_uuid_v4(std::array<uint8_t, 16> bytes);
// A random UUID version 4 from the operating system's secure random source.
Result<std::string> random_uuid_v4();

// The answer of the version manifest.
struct UpdateInfo {
  std::string version;
  std::string url;
  std::optional<std::string> notes;

  // {"version", "url", "notes"} with "notes" null when absent.
  nlohmann::ordered_json to_json() const;
};

// Path of the version manifest under its origin.
inline constexpr std::string_view kVersionManifestPath = "/morvex-desktop-version.json";

// Sends a GET to the URL and answers the response whatever its status; an error only when
// nothing was answered.
using ManifestFetch = std::function<Result<http::Response>(const Context&, const std::string& url)>;

// The whole update check (connection, answer and body) ends within this time: a manifest
// host that stalls gives null instead of keeping the task alive.
inline constexpr Millis kUpdateCheckDeadline{30000};

// Fetches and reads the version manifest at `origin` + "/morvex-desktop-version.json", within
// `deadline` (and whatever `ctx` allows). Every failure (transport, time-out, status outside
// 2xx, body not JSON, "version" or "url" missing, empty or not a string) gives nullopt.
std::optional<UpdateInfo> check_desktop_update(const Context& ctx, const ManifestFetch& fetch,
                                               std::string_view origin, Millis deadline = kUpdateCheckDeadline);

// The manifest is a few short fields; a longer answer is not read.
inline constexpr uint64_t kVersionManifestMaxBytes = 64 * 1024;

// A ManifestFetch over an HTTP client: a plain GET that keeps non-2xx answers as responses.
inline ManifestFetch manifest_fetch_via(const http::Client& client) {
  return [&client](const Context& ctx, const std::string& url) {
    http::Request request;
    request.method = "GET";
    request.url = url;
    request.fail_on_status = false;
    request.max_body_bytes = kVersionManifestMaxBytes;
    return client.send(ctx, request);
  };
}

// The UpdateInfo JSON, or null.
nlohmann::ordered_json update_info_json(const std::optional<UpdateInfo>& info);

}  // namespace mvx::app
