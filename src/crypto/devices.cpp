/*
 * Lists the account's devices through the signed-in client and turns them into JSON, latest
 * activity first. Fetching and shaping are apart, so the shaping works on a plain vector.
 */
#include "crypto/devices.h"

#include <algorithm>

#include "app/app_state.h"
#include "session/client_access.h"

namespace mvx::crypto {

using OJson = nlohmann::ordered_json;

OJson devices_dto(std::vector<matrix::Device> devices) {
  // Absent, zero and negative times all rank as 0: times 5, none, 9 come out as 9, 5, none.
  auto seen = [](const matrix::Device& d) {
    return d.last_seen_ts && *d.last_seen_ts > 0 ? static_cast<uint64_t>(*d.last_seen_ts) : uint64_t{0};
  };
  std::stable_sort(devices.begin(), devices.end(),
                   [&](const matrix::Device& a, const matrix::Device& b) { return seen(a) > seen(b); });
  auto out = OJson::array();
  for (auto& d : devices) {
    OJson j;
    j["device_id"] = std::move(d.device_id);
    j["display_name"] = d.display_name ? OJson(*d.display_name) : OJson(nullptr);
    // The raw value goes out, so a 0 stays 0 here although it sorts like an absent time.
    j["last_seen_ts"] = d.last_seen_ts ? OJson(*d.last_seen_ts) : OJson(nullptr);
    j["last_seen_ip"] = d.last_seen_ip ? OJson(*d.last_seen_ip) : OJson(nullptr);
    out.push_back(std::move(j));
  }
  return out;
}

Result<OJson> my_devices(const Context& ctx, app::AppState& state) {
  auto client = MVX_TRY(session::client_from(state));
  auto devices = MVX_TRY(matrix::list_devices(ctx, *client));
  return devices_dto(std::move(devices));
}

}  // namespace mvx::crypto
