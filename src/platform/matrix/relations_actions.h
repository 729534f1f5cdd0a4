// Events around and related to an event: /context, /relations (with rel_type, event type and
// recursion) and the thread list /threads. Events handed back pass through
// Client::resolve_event(); the parse_* functions leave them unresolved.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/matrix/client.h"
#include "platform/matrix/room_actions.h"

namespace mvx::matrix {

inline constexpr std::string_view kThreadRelation = "m.thread";
inline constexpr std::string_view kAnnotationRelation = "m.annotation";
inline constexpr std::string_view kReplaceRelation = "m.replace";
inline constexpr std::string_view kReferenceRelation = "m.reference";

struct ContextOptions {
  std::optional<int> limit{};   // events before and after, together
  std::optional<Json> filter{}; // a RoomEventFilter
};

struct EventContext {
  std::optional<TimelineEvent> event{};       // the event asked for
  std::vector<TimelineEvent> events_before{}; // newest first
  std::vector<TimelineEvent> events_after{};  // oldest first
  std::optional<std::string> start{};         // token to page backwards from events_before
  std::optional<std::string> end{};           // token to page forwards from events_after
  std::vector<Event> state{};
  size_t skipped = 0;                       // malformed events left out
};

// GET /rooms/{room}/context/{event}
Result<EventContext> get_event_context(const Context& ctx, Client& client, const RoomId& room, const EventId& event,
                                       const ContextOptions& options = {});
Result<EventContext> parse_event_context(const Json& body);

struct RelationsOptions {
  std::optional<std::string> rel_type{};    // e.g. kThreadRelation
  std::optional<std::string> event_type{};  // needs rel_type
  Direction dir = Direction::Backward;
  std::optional<std::string> from{};
  std::optional<std::string> to{};
  std::optional<int> limit{};
  bool recurse = false;                   // also relations of relations
};

struct RelationsPage {
  std::vector<TimelineEvent> chunk{};
  std::optional<std::string> next_batch{};  // none: no more
  std::optional<std::string> prev_batch{};
  std::optional<int64_t> recursion_depth{}; // set when the server recursed
  size_t skipped = 0;
};

// GET /_matrix/client/v1/rooms/{room}/relations/{event}[/{rel_type}[/{event_type}]]
Result<RelationsPage> get_relations(const Context& ctx, Client& client, const RoomId& room, const EventId& event,
                                    const RelationsOptions& options = {});
Result<RelationsPage> parse_relations_page(const Json& body);

enum class ThreadInclude { All, Participated };

struct ThreadsOptions {
  ThreadInclude include = ThreadInclude::All;
  std::optional<std::string> from{};
  std::optional<int> limit{};
};

struct ThreadsPage {
  std::vector<TimelineEvent> chunk{};       // thread roots, most recently active first
  std::optional<std::string> next_batch{};
  size_t skipped = 0;
};

// GET /_matrix/client/v1/rooms/{room}/threads
Result<ThreadsPage> get_threads(const Context& ctx, Client& client, const RoomId& room,
                                const ThreadsOptions& options = {});
Result<ThreadsPage> parse_threads_page(const Json& body);

}  // namespace mvx::matrix
