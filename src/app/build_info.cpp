/*
 * Reports what this build is, identifies the installation for telemetry, and reads the update
 * manifest. telemetry_meta() combines caller-supplied ids with a hardware id that is kept in the
 * keychain and cached for the process under a mutex. That id is made on first need by
 * random_uuid_v4(), which fills 16 bytes from the kernel and has format_uuid_v4() shape them.
 * Keychain and manifest failures are not raised as errors: they become an empty id or an absent
 * update.
 */
#include "app/build_info.h"

#include <sys/random.h>

#include <cerrno>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "app/build_constants.h"

namespace mvx::app {
namespace {

// HW_ID_CACHE: the hardware id once it has been read or made in this process.
struct HwIdCache {
  std::mutex mutex;
  std::optional<std::string> value;
};

HwIdCache HW_ID_CACHE;

// The hardware id for telemetry, or "" when it cannot be had. Holds the cache lock across
// the keychain calls so that at most one caller makes the id.
std::string hardware_id(const Context& ctx, keychain::Keychain& keychain,
                        const std::function<bool()>& keychain_healthy) {
  auto& cache = HW_ID_CACHE;
  // The mutex is not recursive, so neither the health callback nor the keychain may call back into
  // telemetry_meta() on this thread.
  std::lock_guard lock(cache.mutex);
  if (cache.value) return *cache.value;
  // Asked only when nothing is cached; an unset callback counts as unhealthy. Failures from here
  // on return "" without caching, so a later call tries again.
  if (!keychain_healthy || !keychain_healthy()) return {};

  auto stored = keychain.get(ctx, kHwIdAccount);
  if (!stored.ok()) return {};
  if (stored->has_value()) {
    // An empty item is left as it is and not cached.
    if ((*stored)->empty()) return {};
    cache.value = **stored;
    return *cache.value;
  }

  auto made = random_uuid_v4();
  if (!made.ok()) return {};
  if (!keychain.set(ctx, kHwIdAccount, *made).ok()) return {};
  // Reads the item back so that the cached id is what the keychain really holds; an id that did
  // not persist is never reported.
  auto read_back = keychain.get(ctx, kHwIdAccount);
  if (!read_back.ok() || !read_back->has_value() || (*read_back)->empty()) return {};
  cache.value = **read_back;
  return *cache.value;
}

}  // namespace

std::string_view build_version() { return MORVEX_BUILD_VERSION; }
std::string_view build_commit() { return MORVEX_BUILD_COMMIT; }
std::string_view build_time() { return MORVEX_BUILD_TIME_TEXT; }

nlohmann::ordered_json build_info_json() {
  nlohmann::ordered_json j;
  j["version"] = std::string(build_version());
  j["commit"] = std::string(build_commit());
  j["buildTime"] = std::string(build_time());
  return j;
}

nlohmann::ordered_json TelemetryMetaDto::to_json() const {
  nlohmann::ordered_json j;
  j["deviceId"] = device_id;
  j["build"] = build;
  j["userId"] = user_id;
  j["hwId"] = hw_id;
  return j;
}

TelemetryMetaDto telemetry_meta(const Context& ctx, std::string device_id, std::string user_id,
                                keychain::Keychain& keychain,
                                const std::function<bool()>& keychain_healthy) {
  TelemetryMetaDto dto;
  dto.device_id = std::move(device_id);
  // This field carries the build time text, not the version or commit.
  dto.build = std::string(build_time());
  dto.user_id = std::move(user_id);
  dto.hw_id = hardware_id(ctx, keychain, keychain_healthy);
  return dto;
}

// Clears only the process cache; an id already in the keychain is found again by the next call.
void reset_hw_id_cache_for_tests() {
  auto& cache = HW_ID_CACHE;
  std::lock_guard lock(cache.mutex);
  cache.value.reset();
}

std::string format_uuid_v4(std::array<uint8_t, 16> b) {
  // Sets the version nibble to 4 and, in byte 8, the two variant bits to binary 10: 0xAB becomes
  // 0x4B and 0xFF becomes 0xBF. The array is passed by value, so the caller's bytes stay as they
  // were.
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < b.size(); ++i) {
    // Hyphens before these bytes give groups of 8-4-4-4-12 digits: 32 digits and 4 hyphens make
    // the 36 reserved.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += fmt::format("{:02x}", b[i]);
  }
  return out;
}

Result<std::string> random_uuid_v4() {
  std::array<uint8_t, 16> bytes{};
  size_t got = 0;
  // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
  // continues from the bytes already received.
  while (got < bytes.size()) {
    const ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Captures errno before formatting, which could overwrite it.
      const std::error_code ec(errno, std::generic_category());
      return Error(ErrorKind::Io, fmt::format("getrandom: {}", ec.message()));
    }
    got += static_cast<size_t>(n);
  }
  return format_uuid_v4(bytes);
}

nlohmann::ordered_json UpdateInfo::to_json() const {
  nlohmann::ordered_json j;
  j["version"] = version;
  j["url"] = url;
  j["notes"] = notes ? nlohmann::ordered_json(*notes) : nlohmann::ordered_json(nullptr);
  return j;
}

// Returns nullopt alike for a missing fetcher, a failed request, a status outside 200 to 299 and
// an unusable manifest. The version found is not compared with build_version(), so a result means
// that a manifest was read, not that it is newer.
std::optional<UpdateInfo> check_desktop_update(const Context& ctx, const ManifestFetch& fetch,
                                               std::string_view origin, Millis deadline) {
  if (!fetch) return std::nullopt;
  while (!origin.empty() && origin.back() == '/') origin.remove_suffix(1);
  const std::string url = fmt::format("{}{}", origin, kVersionManifestPath);

  auto response = fetch(ctx.with_timeout(deadline), url);
  if (!response.ok()) return std::nullopt;
  if (response->status < 200 || response->status > 299) return std::nullopt;

  // With exceptions off, malformed JSON comes back as a discarded value, which the next line turns
  // into "no update".
  const auto manifest = nlohmann::json::parse(response->body, nullptr, /*allow_exceptions=*/false);
  if (manifest.is_discarded() || !manifest.is_object()) return std::nullopt;

  // Treats a member of the wrong type as missing, since get<std::string>() would throw on it.
  auto text_member = [&](const char* key) -> std::optional<std::string> {
    auto it = manifest.find(key);
    if (it == manifest.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  UpdateInfo info;
  info.version = text_member("version").value_or("");
  info.url = text_member("url").value_or("");
  if (info.version.empty() || info.url.empty()) return std::nullopt;
  // Notes are optional: if missing or not a string they become null in the JSON, while an empty
  // string is kept.
  info.notes = text_member("notes");
  return info;
}

nlohmann::ordered_json update_info_json(const std::optional<UpdateInfo>& info) {
  return info ? info->to_json() : nlohmann::ordered_json(nullptr);
}

}  // namespace mvx::app
