// URLs of the client-server API: percent-encoding of path segments and query values.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mvx::matrix {

using Query = std::vector<std::pair<std::string, std::string>>;

// Percent-encodes one path segment or query component: every byte outside A-Z, a-z, 0-9,
// '-', '.', '_' and '~' becomes %XX with upper-case hex digits (so '/', '@', ':', '!', '$',
// '#', '%' and ' ' are always encoded).
std::string pct_encode(std::string_view text);

// base (without trailing '/') + "/" + each segment encoded + "?" + encoded query.
std::string build_url(std::string_view base, const std::vector<std::string>& segments, const Query& query = {});

}  // namespace mvx::matrix
