// Saving a message into the saved-messages room: the road a forward takes when its destination
// is (or is asked to be) the user's "Избранное".
//
//   SavedEditSource edits = saved::saved_edit_source(ctx, state, client, src_room, event);
//   auto out = saved::forward_to_saved({.ctx = ctx, .state = state, .client = client, .nonce = nonce,
//                                       .source_room = src, .dest_room = dst, .me = me, .event = event,
//                                       .content = stripped, .edits = edits, .txn = txn, .explicit_save = true});
//   switch (out.kind) { case SavedSendOutcome::Sent: ...; case NotSaved: /* a normal forward */; case Failed: out.fail }
//
// A copy is sent only into a room that a verdict has just confirmed as the user's solo saved
// room, twice: before the copy is built and again right before it is sent, with the same
// session still installed. The copy is built by the rules of saved/copies.h from the source's
// latest edit; an encrypted attachment is re-uploaded as a plain file (saved/reupload.h) when
// the saved room is not encrypted, and refused when it is. The copy goes out as a raw
// m.room.message through the client (encrypted by the client's encryptor when the room is).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/error_mappers.h"
#include "platform/matrix/client.h"
#include "platform/runtime/context.h"
#include "platform/runtime/result.h"
#include "saved/copies.h"
#include "sync/channelsign.h"

namespace mvx::matrix::timeline {
class LiveTimeline;
}

namespace mvx::app {
struct AppState;
}

namespace mvx::saved {

inline constexpr std::string_view kDestNotConfirmed =
    "Избранное: комната назначения не подтверждена — повторите «Сохранить»";

struct SavedSendOutcome {
  enum Kind {
    Sent,
    NotSaved,  // implicit saving into a room that is not confirmed: forward it normally
    Failed,    // `fail` says why, and whether anything may have reached the homeserver
  };
  Kind kind = Sent;
  app::SendFail fail{};
};

struct SaveRequest {
  const Context& ctx;
  app::AppState& state;
  std::shared_ptr<matrix::Client> client;
  uint64_t nonce = 0;
  std::string source_room;
  std::string dest_room;
  std::string me;
  Json event;    // the source event as read from the homeserver
  Json content;  // its content with the source fields stripped
  SavedEditSource edits{};
  std::string txn;
  bool explicit_save = false;
  std::optional<sync::channelsign::ChannelAttribution> attribution{};
};

SavedSendOutcome forward_to_saved(const SaveRequest& req);

// The open timeline's view of an event: whether it shows it edited and the JSON of its latest
// edit; nothing when the timeline does not hold the event.
std::optional<EditsFromTimeline> timeline_edit_of(const matrix::timeline::LiveTimeline& timeline,
                                                  const std::string& event_id);

// Where the latest edit of `event` is taken from: the open timeline of the source room when it
// agrees with the homeserver's copy, else the edits fetched from the homeserver.
SavedEditSource saved_edit_source(const Context& ctx, app::AppState& state, matrix::Client& client,
                                  const std::string& source_room, const Json& event);

}  // namespace mvx::saved
