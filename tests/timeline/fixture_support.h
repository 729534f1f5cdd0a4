// Loading the captured event fixtures of the timeline tests.
#pragma once

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace mvx::timeline::testing {

inline nlohmann::ordered_json load_fixture(const std::string& name) {
  std::ifstream in(std::string(MVX_TIMELINE_FIXTURES) + "/" + name);
  std::stringstream ss;
  ss << in.rdbuf();
  return nlohmann::ordered_json::parse(ss.str());
}

}  // namespace mvx::timeline::testing
