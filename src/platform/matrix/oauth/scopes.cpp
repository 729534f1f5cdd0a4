/*
 * Builds and reads the space-separated scope text of access tokens; both readers split it with
 * tokens() and accept the MSC2967 and the stable form, while matrix_scope writes the former.
 */
#include "platform/matrix/oauth/scopes.h"

#include <vector>

namespace mvx::matrix::oauth {

namespace {
// The pieces point into scope and must not outlive its text.
std::vector<std::string_view> tokens(std::string_view scope) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < scope.size()) {
    size_t j = scope.find(' ', i);
    if (j == std::string_view::npos) j = scope.size();
    // Skips the empty piece between adjacent spaces: "a  b" gives "a" and "b".
    if (j > i) out.push_back(scope.substr(i, j - i));
    i = j + 1;
  }
  return out;
}
}  // namespace

std::string matrix_scope(std::string_view device_id) {
  std::string out(kScopeApi);
  out += ' ';
  out += kScopeDevicePrefix;
  out += device_id;
  return out;
}

std::optional<std::string> device_id_from_scope(std::string_view scope) {
  for (auto t : tokens(scope)) {
    for (auto prefix : {kScopeDevicePrefix, kStableScopeDevicePrefix}) {
      // A bare prefix with no id after it does not count as a device.
      if (t.size() > prefix.size() && t.substr(0, prefix.size()) == prefix)
        return std::string(t.substr(prefix.size()));
    }
  }
  return std::nullopt;
}

bool grants_api(std::string_view scope) {
  for (auto t : tokens(scope))
    if (t == kScopeApi || t == kStableScopeApi) return true;
  return false;
}

}  // namespace mvx::matrix::oauth
