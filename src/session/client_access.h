// Access to the one Matrix client of the session.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <string_view>

#include "platform/matrix/client_fwd.h"
#include "platform/runtime/result.h"

namespace mvx::app {
struct AppState;
}

namespace mvx::session {

inline constexpr std::string_view kNotSignedIn = "не залогинен";

// The current client, or the error "не залогинен" when none is installed.
Result<std::shared_ptr<matrix::Client>> client_from(app::AppState& state);

// The device id and user id of the current client; empty texts without one.
std::pair<std::string, std::string> client_ids(app::AppState& state);

}  // namespace mvx::session
