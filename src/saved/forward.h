// Forwarding one event of a source room into a destination room (the command forward_event).
//
//   auto fail = saved::forward_event_inner(ctx, app, {.src_room = src, .event_id = ev, .dst_room = dst,
//                                                     .txn = txn, .session = session});
//   // none: sent; otherwise the failure (rejected or unknown) the verdict reports.
//
// A normal forward keeps the content without the parts that belong to the source room (the
// relation, the edit, mentions, the signed mark and the quote of a replied-to message), puts
// the forwarded-from header in front of a text and records the origin (the channel for an
// attributed channel publication). An encrypted attachment goes as it is into an encrypted
// room and is re-uploaded as a plain file into a room that is not encrypted (saved/reupload.h).
// A forward whose destination is the user's saved room becomes a saved copy
// (saved/save_copy.h). Every forward is one send of the pipeline: a DLP note of kind "forward"
// and one "send-verdict" of kind "forward".
#pragma once

#include <optional>
#include <string>

#include "app/error_mappers.h"
#include "platform/runtime/context.h"
#include "sync/channelsign.h"

namespace mvx::app {
class AppHandle;
}

namespace mvx::saved {

struct ForwardArgs {
  std::string src_room;
  std::string event_id;
  std::string dst_room;
  std::string txn;  // already taken or made
  std::optional<std::string> session{};
  bool saved = false;
  bool signed_mark = false;
  std::optional<sync::channelsign::ChannelAttribution> attribution{};
};

// None when sent; otherwise the failure of the forward.
std::optional<app::SendFail> forward_event_inner(const Context& ctx, app::AppHandle& app, const ForwardArgs& args);

}  // namespace mvx::saved
