// How a test user's sliding-sync list asks for the rooms' members. The application loads them
// lazily: its room list asks for "m.room.member" "$LAZY" (the members the synced events name),
// so a member who has not spoken in the synced window is not in the local store. The cases
// whose answers are computed from members (sender names, mentions, member lists, direct-chat
// partners, call targets) run both with every member synced and with the application's own
// required state, which is that of the sync service (the default engine) or of the raw engine
// (the fallback, which also lacks "$ME").
//
//   INSTANTIATE_TEST_SUITE_P(Members, MyMemberCases, testutil::kMemberSyncs, testutil::member_sync_name);
//   cfg.lists.push_back({... .required_state = testutil::required_state_for(GetParam(), suite_list)});
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/matrix/sync/sliding_sync.h"
#include "platform/matrix/sync/sync_service.h"
#include "sync/engine_loop.h"

namespace mvx::testutil {

enum class MemberSync {
  Full,     // the suite's own list, with ("m.room.member", "*")
  Service,  // the sync service's room list (lazy members and "$ME")
  Raw,      // the raw engine's list (lazy members only)
};

inline const auto kMemberSyncs = ::testing::Values(MemberSync::Full, MemberSync::Service, MemberSync::Raw);

inline std::string member_sync_name(const ::testing::TestParamInfo<MemberSync>& info) {
  switch (info.param) {
    case MemberSync::Full: return "full";
    case MemberSync::Service: return "lazy_service";
    case MemberSync::Raw: return "lazy_raw";
  }
  return "unknown";
}

inline void PrintTo(MemberSync how, std::ostream* os) {
  *os << (how == MemberSync::Full ? "full" : how == MemberSync::Service ? "lazy_service" : "lazy_raw");
}

// `full` (the suite's own list, every member) or the application's required state.
inline std::vector<matrix::sync::RequiredStateEntry> required_state_for(
    MemberSync how, std::vector<matrix::sync::RequiredStateEntry> full) {
  switch (how) {
    case MemberSync::Full: return full;
    case MemberSync::Service: return matrix::sync::default_room_list_required_state();
    case MemberSync::Raw: return mvx::sync::raw_sliding_config().lists.at(0).required_state;
  }
  return full;
}

}  // namespace mvx::testutil
