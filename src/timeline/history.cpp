/*
 * Collects a stretch of room history by walking backwards page by page, then turns it into chat
 * rows. room_timeline supplies the page source and the mapping facts, while fetch_history_pages
 * decides when to stop and which failures still give a usable answer. The token answered with the
 * rows is where the next call resumes.
 */
#include "timeline/history.h"

#include "platform/settings/settings.h"
#include "timeline/raw_mapper.h"
#include "timeline/timeline_common.h"

namespace mvx::timeline {

namespace {

size_t count_displayable(const std::vector<matrix::TimelineEvent>& events) {
  size_t n = 0;
  for (const auto& e : events) {
    const auto& type = e.effective().type();
    if (type == "m.room.message" || type == "m.room.encrypted") ++n;
  }
  return n;
}

}  // namespace

Result<FetchedHistory> fetch_history_pages(const Context& ctx, const std::optional<std::string>& from,
                                           const PageFetcher& fetch, const HistoryLimits& limits) {
  const auto started = Clock::now();
  FetchedHistory out;
  std::optional<std::string> token = from;
  size_t displayable = 0;
  for (int page = 0; page < limits.max_pages; ++page) {
    auto got = fetch(ctx.with_timeout(limits.page_timeout), token, limits.page_size);
    // The caller's context is checked before anything else, since otherwise a cancelled call could
    // be answered with partial history or with the time-out text meant for a slow page.
    if (!got.ok()) {
      MVX_TRY(ctx.check());  // the caller's own cancellation or deadline
      if (displayable > 0) break;  // keep what was fetched
      if (got.error().is(ErrorKind::Timeout)) return make_error(std::string(kHistoryTimeout));
      return std::move(got).error();
    }
    // Overwritten only after a page succeeds. If page 3 fails, end still holds the token from page
    // 2, so the next call asks for the failed stretch again and leaves no gap.
    out.end = got->end;
    const bool had_events = !got->chunk.empty();
    for (auto& e : got->chunk) out.events.push_back(std::move(e));
    displayable = count_displayable(out.events);
    // The comparison is strict: 24 displayable events fetch another page, 25 stop. An empty page
    // stops the loop even if it came with a token.
    if (!out.end || !had_events || displayable > limits.enough_displayable) break;
    // Tested between pages only, so a page begun just before 18 s may still use its own 8 s and
    // the call can last about 26 s.
    if (Clock::now() - started > limits.total) {
      if (displayable == 0) return make_error(std::string(kHistoryTimeout));
      break;
    }
    token = out.end;
  }
  return out;
}

Result<OJson> room_timeline(const Context& ctx, app::AppState& state, std::string_view room_id,
                            const std::optional<std::string>& from) {
  auto r = MVX_TRY(timeline_room(ctx, state, room_id));
  auto& client = *r.client;
  RawMapInput in;
  in.own_user_id = own_user_id(client);
  in.buttons_disabled = buttons_disabled_for(ctx, client, r.room);
  in.trusted_bots = settings::current().trusted_bot_accounts;

  PageFetcher fetch = [&](const Context& c, const std::optional<std::string>& token, int limit) {
    matrix::MessagesOptions opt;
    opt.dir = matrix::Direction::Backward;
    opt.from = token;
    opt.limit = limit;
    return matrix::get_messages(c, client, r.id, opt);
  };
  auto fetched = MVX_TRY(fetch_history_pages(ctx, from, fetch));

  std::vector<OJson> events;
  events.reserve(fetched.events.size());
  for (const auto& e : fetched.events)
    if (auto j = mappable_event_json(ctx, client, r.id, e)) events.push_back(std::move(*j));
  // Captures r by reference, so the input must not be used after this function returns.
  in.name_of = [&](const std::string& sender) { return history_sender_name(r.room, sender); };
  auto rows = map_raw_events(events, in);

  OJson out = OJson::object();
  out["messages"] = to_json(rows);
  out["end"] = fetched.end ? OJson(*fetched.end) : OJson(nullptr);
  return out;
}

}  // namespace mvx::timeline
