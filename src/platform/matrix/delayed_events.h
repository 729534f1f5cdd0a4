// Delayed events: a message or state event the server sends later, unless cancelled first;
// restarting resets the timer (a call's "I am gone" state that fires when the client stops
// refreshing it). Served under org.matrix.msc4140; the limits are in /capabilities
// ("org.matrix.msc4140.delayed_events": max_delay_ms, max_scheduled).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/matrix/client.h"

namespace mvx::matrix {

// PUT /rooms/{room}/send/{type}/{txn}?org.matrix.msc4140.delay=ms; answers the delay id.
Result<std::string> send_delayed_message_event(const Context& ctx, Client& client, const RoomId& room,
                                               std::string_view type, std::string_view txn_id, const Json& content,
                                               std::chrono::milliseconds delay);
// PUT /rooms/{room}/state/{type}/{state_key}?org.matrix.msc4140.delay=ms; answers the delay id.
Result<std::string> send_delayed_state_event(const Context& ctx, Client& client, const RoomId& room,
                                             std::string_view type, std::string_view state_key, const Json& content,
                                             std::chrono::milliseconds delay);

enum class DelayedEventAction { Send, Cancel, Restart };

// POST /_matrix/client/unstable/org.matrix.msc4140/delayed_events/{delay_id} {"action": ...}
Status update_delayed_event(const Context& ctx, Client& client, std::string_view delay_id, DelayedEventAction action);

struct DelayedEvent {
  std::string delay_id{};
  std::optional<RoomId> room_id{};
  std::string type{};
  std::optional<std::string> state_key{};      // set for state events
  std::chrono::milliseconds delay{0};
  std::optional<int64_t> running_since_ms;   // when the timer was last (re)started
  Json content = Json::object();
};

// GET /_matrix/client/unstable/org.matrix.msc4140/delayed_events: the own scheduled events.
Result<std::vector<DelayedEvent>> list_delayed_events(const Context& ctx, Client& client);
Result<std::vector<DelayedEvent>> parse_delayed_events(const Json& body);

}  // namespace mvx::matrix
