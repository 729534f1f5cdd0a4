// Server-side search: room events (/search) and the user directory (/user_directory/search).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/matrix/client.h"

namespace mvx::matrix {

enum class SearchOrder { Rank, Recent };

struct RoomEventSearch {
  std::string search_term{};
  std::vector<std::string> keys{};         // of "content.body", "content.name", "content.topic"; empty: all
  std::optional<Json> filter;            // a RoomEventFilter (e.g. {"rooms": [...]})
  std::optional<SearchOrder> order_by{};
  std::optional<int> before_limit;       // context events around each hit (asked for when either is set)
  std::optional<int> after_limit{};
  std::optional<std::string> next_batch{}; // continue a previous search
};

struct SearchHit {
  std::optional<double> rank{};
  TimelineEvent event;
  std::vector<TimelineEvent> events_before{};
  std::vector<TimelineEvent> events_after{};
};

struct SearchResults {
  std::optional<int64_t> count;          // the server's (approximate) total
  std::vector<SearchHit> results{};
  std::vector<std::string> highlights{};   // words to highlight in the hits
  std::optional<std::string> next_batch{}; // none: no more hits
  size_t skipped = 0;                    // malformed hits left out
};

// POST /search with the room_events category.
Result<SearchResults> search_room_events(const Context& ctx, Client& client, const RoomEventSearch& search);
// The room_events category of a /search answer; events stay unresolved.
Result<SearchResults> parse_search_results(const Json& body);

struct DirectoryUser {
  UserId user_id;
  std::optional<std::string> display_name{};
  std::optional<std::string> avatar_url{};
};

struct UserDirectoryResults {
  std::vector<DirectoryUser> results{};
  bool limited = false;  // more users matched than were answered
};

// POST /user_directory/search
Result<UserDirectoryResults> search_user_directory(const Context& ctx, Client& client, std::string_view term,
                                                   std::optional<int> limit = {});
Result<UserDirectoryResults> parse_user_directory_results(const Json& body);

}  // namespace mvx::matrix
