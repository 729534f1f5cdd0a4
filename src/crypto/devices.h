// The account's devices for the UI: every device the homeserver lists, this one included,
// most recently seen first (a device never seen comes last; ties keep the server's order).
#pragma once

#include <vector>

#include <nlohmann/json.hpp>

#include "platform/matrix/device_actions.h"
#include "platform/runtime/context.h"
#include "platform/runtime/result.h"

namespace mvx::app {
struct AppState;
}

namespace mvx::crypto {

// DeviceDto objects (snake_case keys, null for absent values), sorted as above.
nlohmann::ordered_json devices_dto(std::vector<matrix::Device> devices);

Result<nlohmann::ordered_json> my_devices(const Context& ctx, app::AppState& state);

}  // namespace mvx::crypto
