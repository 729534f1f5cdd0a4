/*
 * Fetches one page of a topic's history from the server, decrypts its events and finds the names
 * of the other senders. The room must be in the local store before anything is requested, because
 * the names come from its member data.
 */
#include "sync/forum_messages.h"

#include "platform/matrix/room_actions.h"
#include "sync/event_reading.h"
#include "sync/forum_last.h"

namespace mvx::sync {

namespace {
constexpr std::string_view kRoomNotFoundText = "комната не найдена";
}

Result<Json> forum_messages_page(const Context& ctx, matrix::Client& client, const matrix::sync::RoomStore& rooms,
                                 std::string_view room_id, const std::optional<std::string>& from,
                                 std::chrono::milliseconds limit) {
  auto id = MVX_TRY(matrix::RoomId::parse(room_id));
  auto room = rooms.room(id.str());
  if (!room) return make_error(std::string(kRoomNotFoundText));

  matrix::MessagesOptions opts;
  opts.dir = matrix::Direction::Backward;
  opts.limit = kForumPageSize;
  if (from && !from->empty()) opts.from = *from;
  const Context page_ctx = ctx.with_timeout(limit);
  auto page = matrix::get_messages(page_ctx, client, id, opts);
  if (!page.ok()) {
    // Only the page's own limit becomes the fixed time-out text. If the caller's context has ended
    // too, the client's error is passed on instead.
    if ((page_ctx.expired() || page.error().kind == ErrorKind::Timeout) && !ctx.done())
      return Error(ErrorKind::Timeout, std::string(kForumPageTimeout));
    return std::move(page).error();
  }

  // Decryption runs on `ctx`, not page_ctx, so the page limit does not cut off a key download.
  Json chunk = Json::array();
  for (const matrix::TimelineEvent& te : page->chunk)
    if (auto ev = decrypted_event_json_opt(ctx, client, id, te.event.json().dump(), true)) chunk.push_back(std::move(*ev));

  const std::string own = client.user_id() ? client.user_id()->str() : std::string();
  const matrix::sync::RoomInfo& info = room->info();
  Json senders = Json::object();
  for (const Json& ev : chunk) {
    if (!ev.is_object()) continue;
    auto s = ev.find("sender");
    if (s == ev.end() || !s->is_string()) continue;
    const std::string sender = s->get<std::string>();
    // Each sender is resolved once per page, however many events they sent.
    if (sender == own || senders.contains(sender)) continue;
    // is_mine stays false in this scratch value, otherwise fill_sender_name() would return without
    // a name.
    ForumLastDto scratch;
    scratch.sender = sender;
    fill_sender_name(info, own, scratch);
    senders[sender] = scratch.sender_name.value_or(std::string());
  }

  Json out = Json::object();
  out["chunk"] = std::move(chunk);
  out["end"] = page->end ? Json(*page->end) : Json(nullptr);
  out["senders"] = std::move(senders);
  return out;
}

}  // namespace mvx::sync
