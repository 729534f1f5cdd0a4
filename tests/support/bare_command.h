// A command with its answer to a call without arguments and without a client: the argument
// error for the first key it requires, or "не залогинен" for one that requires none (an empty
// key).
#pragma once

#include <string>

#include <fmt/format.h>

namespace mvx::testutil {

struct BareCommand {
  std::string name;
  std::string first_key;
  std::string bare_answer() const {
    if (first_key.empty()) return "не залогинен";
    return fmt::format("invalid args `{0}` for command `{1}`: command {1} missing required key {0}", first_key, name);
  }
};

}  // namespace mvx::testutil
