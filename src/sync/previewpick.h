// Edit resolution for the last-message preview. History is read newest first, so an edit
// ("m.replace") is met before the message it edits: PendingEdits remembers the newest edit of
// each message, answers a message's edited text when the message is reached, and, when the
// loaded history holds edits but none of their messages, builds a plain text message from the
// newest usable edit. Works on event JSON only.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/matrix/json_util.h"

namespace mvx::sync::previewpick {

using matrix::Json;

// origin_server_ts as a signed 64-bit integer; anything else (absent, fractional, above the
// signed range) is 0.
int64_t event_ts(const Json& event);

// The id of the event that this event replaces ("m.replace" with a non-empty event_id).
std::optional<std::string> replace_target(const Json& event);

struct Edit {
  std::string sender;
  std::string event_id;
  std::optional<std::string> body;  // m.new_content.body of an "m.room.message" edit
  int64_t ts = 0;
};

struct PendingEdits {
  std::vector<std::string> order;                // edit targets, first noted first
  std::map<std::string, Edit, std::less<>> edits;  // target -> its first (newest) edit
  std::set<std::string, std::less<>> gone;       // redacted or empty messages (filled by the caller)

  void note(const Json& event);
  // The newest edited text of this message, by its own author only.
  std::optional<std::string> body_for(const Json& event) const;
  // A stand-alone "m.text" message made of the newest usable edit.
  std::optional<Json> fallback_event() const;
};

}  // namespace mvx::sync::previewpick
