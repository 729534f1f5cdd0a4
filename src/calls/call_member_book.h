// The book of the user's published call memberships.
#pragma once

#include <map>
#include <string>

namespace mvx::calls {

struct CallMemberBook {
  std::map<std::string, std::string> by_room;  // room id -> membership state key
};

}  // namespace mvx::calls
