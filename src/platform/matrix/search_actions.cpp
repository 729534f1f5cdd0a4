/*
 * Runs the two server-side searches and turns their JSON answers into typed results. In both, a
 * request function builds the body, posts it through Client::request and hands the answer to a
 * parse function that needs no client or context. A missing outer container is an error, while one
 * bad item is dropped and the rest kept. Room events leave the parser unresolved;
 * search_room_events then resolves them in place.
 */
#include "platform/matrix/search_actions.h"

#include <cmath>

#include "platform/matrix/api_paths.h"

namespace mvx::matrix {

using detail::v3;

namespace {

void resolve_in_room(const Context& ctx, const Client& client, TimelineEvent& te) {
  auto room_text = te.event.room_id();
  if (!room_text) return;
  auto room = RoomId::parse(*room_text);
  if (!room) return;
  te = client.resolve_event(ctx, *room, std::move(te.event));
}

}  // namespace

Result<SearchResults> parse_search_results(const Json& body) {
  const Json* cat = object_member(body, "search_categories");
  const Json* events = cat ? object_member(*cat, "room_events") : nullptr;
  if (events == nullptr)
    return Error(ErrorKind::Parse, "search: the answer has no \"search_categories.room_events\" object");
  SearchResults out;
  out.count = int_member(*events, "count");
  out.next_batch = string_member(*events, "next_batch");
  if (const Json* hl = array_member(*events, "highlights"))
    for (const Json& h : *hl)
      if (h.is_string()) out.highlights.push_back(h.get<std::string>());
  const Json* results = array_member(*events, "results");
  if (results == nullptr) return out;  // servers leave it out when nothing matched
  for (const Json& item : *results) {
    const Json* raw = object_member(item, "result");
    // A missing "result" object becomes the same kind of failure as an event that does not parse,
    // so both end up in out.skipped.
    auto ev = raw ? Event::from_json(*raw) : Result<Event>(Error(ErrorKind::Parse, "search: no result"));
    if (!ev) {
      ++out.skipped;
      continue;
    }
    SearchHit hit{std::nullopt, TimelineEvent{std::move(ev).value(), std::nullopt, std::nullopt}, {}, {}};
    // A rank that is absent, not a number or not finite leaves hit.rank empty; the hit is kept.
    if (const Json* rank = member(item, "rank"); rank && rank->is_number() && std::isfinite(rank->get<double>()))
      hit.rank = rank->get<double>();
    if (const Json* context = object_member(item, "context")) {
      // n is not added to out.skipped, which counts hits only.
      size_t n = 0;
      hit.events_before = detail::unresolved_events(array_member(*context, "events_before"), &n);
      hit.events_after = detail::unresolved_events(array_member(*context, "events_after"), &n);
    }
    out.results.push_back(std::move(hit));
  }
  return out;
}

Result<SearchResults> search_room_events(const Context& ctx, Client& client, const RoomEventSearch& search) {
  if (search.search_term.empty()) return Error(ErrorKind::Generic, "matrix client: empty search term");
  Json criteria = {{"search_term", search.search_term}};
  if (!search.keys.empty()) criteria["keys"] = search.keys;
  if (search.filter) criteria["filter"] = *search.filter;
  if (search.order_by) criteria["order_by"] = *search.order_by == SearchOrder::Recent ? "recent" : "rank";
  // One limit is enough to ask for context: before_limit = 3 alone sends {"include_profile":
  // false, "before_limit": 3}, and the other side is left to the server.
  if (search.before_limit || search.after_limit) {
    Json context = {{"include_profile", false}};
    if (search.before_limit) context["before_limit"] = *search.before_limit;
    if (search.after_limit) context["after_limit"] = *search.after_limit;
    criteria["event_context"] = std::move(context);
  }
  Query query;
  if (search.next_batch) query.emplace_back("next_batch", *search.next_batch);
  Json body = {{"search_categories", {{"room_events", std::move(criteria)}}}};
  Json answer = MVX_TRY(client.request(ctx, "POST", v3({"search"}), query, std::move(body)));
  SearchResults out = MVX_TRY(parse_search_results(answer));
  for (auto& hit : out.results) {
    resolve_in_room(ctx, client, hit.event);
    for (auto& te : hit.events_before) resolve_in_room(ctx, client, te);
    for (auto& te : hit.events_after) resolve_in_room(ctx, client, te);
  }
  return out;
}

Result<UserDirectoryResults> parse_user_directory_results(const Json& body) {
  const Json* results = array_member(body, "results");
  // Unlike in parse_search_results, a missing array is an error here, not an empty answer.
  if (results == nullptr) return Error(ErrorKind::Parse, "user directory: the answer has no \"results\" array");
  UserDirectoryResults out;
  out.limited = bool_member(body, "limited").value_or(false);
  for (const Json& item : *results) {
    auto text = string_member(item, "user_id");
    // Entries without a valid user id are dropped uncounted.
    if (!text) continue;
    auto user = UserId::parse(*text);
    if (!user) continue;
    out.results.push_back(
        DirectoryUser{std::move(user).value(), string_member(item, "display_name"), string_member(item, "avatar_url")});
  }
  return out;
}

Result<UserDirectoryResults> search_user_directory(const Context& ctx, Client& client, std::string_view term,
                                                   std::optional<int> limit) {
  Json body = {{"search_term", std::string(term)}};
  if (limit) body["limit"] = *limit;
  Json answer = MVX_TRY(client.request(ctx, "POST", v3({"user_directory", "search"}), {}, std::move(body)));
  return parse_user_directory_results(answer);
}

}  // namespace mvx::matrix
