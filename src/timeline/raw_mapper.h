// The raw mapper of paged history: the events of a fetched stretch of a room (raw or
// decrypted event JSON, newest first, as the server pages them backwards) become the message
// rows of the chat view, oldest first.
//
//   RawMapInput in{.own_user_id = me, .buttons_disabled = encrypted};
//   in.name_of = [&](const std::string& sender) { return member_name(room, sender); };
//   std::vector<MessageDto> rows = map_raw_events(events, in);
//
// Reactions, edits, calls and replies resolve only within the stretch. An edit counts only
// when it comes from the sender of the message it edits, for its text as for its buttons.
// Formatted bodies leave sanitised. Pure: no state and no input/output besides name_of.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "timeline/records.h"

namespace mvx::timeline {

inline constexpr std::string_view kRawUndecryptableBody = "🔒 зашифровано";

struct RawMapInput {
  std::string own_user_id;
  bool buttons_disabled = false;
  std::vector<std::string> trusted_bots;  // user ids whose inline buttons are shown
  // The name shown for a sender (called once per distinct sender). Default: the user id.
  std::function<std::string(const std::string&)> name_of;
};

// The rows of `events` (newest first). Events that are not JSON objects are passed over.
std::vector<MessageDto> map_raw_events(const std::vector<OJson>& events, const RawMapInput& in);

// Whether the event counts toward a history page being worth showing: a message or an
// encrypted event (edits included).
bool is_displayable_raw(const OJson& event);

}  // namespace mvx::timeline
