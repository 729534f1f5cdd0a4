// `url_preview`: the homeserver's link preview (its Open Graph fields) for one link, with the
// preview picture downloaded from the homeserver's media store and inlined as a data URL.
// The request and the picture download are each bounded by a time-out.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/matrix/json_util.h"
#include "platform/runtime/context.h"
#include "platform/runtime/result.h"
#include "timeline/records.h"

namespace mvx::app {
struct AppState;
}

namespace mvx::timeline {

inline constexpr size_t kPreviewImageMaxBytes = 4194304;

// The picture's type from its first bytes.
std::string_view sniff_image_type(std::string_view bytes);

// The preview from the endpoint's answer and the downloaded picture (none: no mxc picture
// named; an error: its download failed). Null when there is nothing to show.
OJson link_preview_json(std::string_view url, const matrix::Json& og, const std::optional<Result<std::string>>& image);

Result<OJson> url_preview(const Context& ctx, app::AppState& state, std::string_view url);

}  // namespace mvx::timeline
