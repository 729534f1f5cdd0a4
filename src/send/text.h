// Text messages: a new message, a reply and an edit, each through the send pipeline.
//
//   TextArgs a{.room_id = "!r:hs", .body = "hi", .formatted_body = "<b>hi</b>"};
//   auto err = send_message(ctx, app, a);      // nothing: sent; else the failure text
//
// Contents are built by the pure functions below (no reply fallback, no mentions). New
// messages and replies may be signed channel publications; edits never are.
#pragma once

#include <optional>
#include <string>

#include "send/pipeline.h"

namespace mvx::send {

struct TextArgs {
  std::string room_id;
  std::string body;
  std::optional<std::string> formatted_body{};
  std::optional<std::string> txn{};
  std::optional<std::string> session{};
  bool signed_send = false;
};

// {"msgtype": "m.text", "body", and "format"/"formatted_body" only for a non-empty HTML body}.
OJson text_content(const std::string& body, const std::optional<std::string>& formatted_body);
// The text content with "m.relates_to": {"m.in_reply_to": {"event_id"}}.
OJson reply_content(OJson text, const std::string& in_reply_to);
// The replacement form: "* " fallbacks at the top, the new text under "m.new_content".
OJson edit_content(const std::string& body, const std::optional<std::string>& formatted_body,
                   const std::string& event_id);

std::optional<std::string> send_message(const Context& ctx, const app::AppHandle& app, const TextArgs& a);
std::optional<std::string> send_reply(const Context& ctx, const app::AppHandle& app, const TextArgs& a,
                                      const std::string& in_reply_to, const std::string& sender);
std::optional<std::string> edit_message(const Context& ctx, const app::AppHandle& app, const TextArgs& a,
                                        const std::string& event_id);

}  // namespace mvx::send
