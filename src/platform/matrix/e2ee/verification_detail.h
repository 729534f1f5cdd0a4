// Small helpers shared by the files of the verification engine.
#pragma once

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "platform/matrix/e2ee/verification.h"

namespace mvx::matrix::e2ee::verification_detail {

using RState = VerificationRequest::State;
using FState = SasFlow::State;

inline void log_failure(std::string_view what, const Error& e) {
  fmt::print(stderr, "[e2ee] verification: {}: {}\n", what, e.message);
}

// Transaction and device ids longer than this are not real ones.
inline constexpr size_t kMaxIdLength = 255;

inline bool finished(RState s) { return s == RState::Done || s == RState::Cancelled; }

inline std::optional<std::vector<std::string>> string_list(const Json& obj, std::string_view key) {
  const Json* arr = array_member(obj, key);
  if (arr == nullptr) return std::nullopt;
  std::vector<std::string> out;
  for (const Json& v : *arr) {
    if (!v.is_string()) return std::nullopt;
    out.push_back(v.get<std::string>());
  }
  return out;
}

inline bool contains(const std::vector<std::string>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

}  // namespace mvx::matrix::e2ee::verification_detail
