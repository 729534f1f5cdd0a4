/*
 * Feeds arbitrary bytes to the sliding-sync parser, folds every room it yields into a fresh
 * RoomInfo, and calls the model's computed getters. A body that does not parse ends the run with
 * 0. A record that fails the JSON round trip aborts the process, so the failure stops whoever
 * drives the target.
 */
#include "sync_fuzz_target.h"

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "platform/matrix/sync/room_info.h"
#include "platform/matrix/sync/room_update.h"
#include "platform/matrix/sync/sync_response.h"

using namespace mvx::matrix;
using namespace mvx::matrix::sync;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto parsed = parse_sliding_sync_response(body);
  if (!parsed.ok()) return 0;
  const std::string own = "@alice1:localhost";
  EventResolver pass = [](const RoomId&, Event e) { return TimelineEvent{std::move(e), std::nullopt, std::nullopt}; };
  for (auto& room : parsed->rooms) {
    RoomInfo info;
    RoomUpdate update(room.room_id);
    // The update must be built before this call, because the room it takes its id from is moved
    // away here.
    apply_room(info, std::move(room), {.own_user_id = own, .required_state_covers_encryption = true}, pass, update);
    // Map ids are ignored on purpose of coverage: each room receives the account data and receipts
    // of all rooms, so extension ids matching no room still get applied.
    for (const auto& [id, events] : parsed->extensions.room_account_data) apply_room_account_data(info, events);
    for (const auto& [id, ev] : parsed->extensions.receipts) apply_receipts(info, ev);
    recompute_unread(info, own);
    (void)info.display_name(own);
    (void)info.power_levels();
    (void)info.tags();
    (void)info.marked_unread();
    (void)info.encryption_state();
    (void)info.members();
    (void)info.creators();
    (void)info.inviter(own);
    (void)info.latest_event_ts();
    // What the store keeps of a room reads back as the same room.
    const auto kept = info.to_json();
    auto back = RoomInfo::from_json(kept);
    if (!back.ok()) {
      std::fprintf(stderr, "sync fuzz: a kept room does not read back: %s\n", back.error().message.c_str());
      std::abort();
    }
    if (back->to_json() != kept) {
      std::fprintf(stderr, "sync fuzz: a kept room reads back changed\n");
      std::abort();
    }
    (void)back->display_name(own);
  }
  return 0;
}
