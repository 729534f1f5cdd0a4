// Real homeserver answers captured into fixtures/ (MVX_MATRIX_FIXTURES is set by CMake).
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "support/temp_dir.h"

namespace mvx::matrix::fixtures {

inline std::string fixture_text(const std::string& name) {
  return ::mvx::testutil::read_file(std::string(MVX_MATRIX_FIXTURES) + "/" + name);
}

inline nlohmann::json fixture_json(const std::string& name) { return nlohmann::json::parse(fixture_text(name)); }

}  // namespace mvx::matrix::fixtures
