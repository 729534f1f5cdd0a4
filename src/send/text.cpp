/*
 * Builds the JSON content of new texts, replies and edits and passes it through run_send. The
 * three public senders differ in two callbacks given to run_text_send: one produces the content,
 * the other takes that content with the transaction id and sends it. Ids that arrive as plain text
 * are parsed inside the first callback, so a malformed one ends the send with a local failure
 * instead of content. The callbacks capture the arguments by reference, so those must outlive the
 * call.
 */
#include "send/text.h"

#include "send/txn.h"

namespace mvx::send {

namespace {

// Present but empty HTML counts as absent, both for a plain message and for an edit.
bool has_html(const std::optional<std::string>& f) { return f && !f->empty(); }

std::optional<std::string> run_text_send(const Context& ctx, const app::AppHandle& app, const TextArgs& a,
                                         std::string_view kind, const BuildContent& build, const SendContent& send) {
  // The txn is fixed here, before the pipeline starts: the caller's own, or a fresh random one
  // when it is missing or empty. The size passed along is the body's length in bytes, not
  // characters.
  SendResult r = run_send(ctx, app, begin_send(or_new_txn(a.txn)), {a.room_id, a.session, kind, {kind, a.body.size()}},
                          build, send);
  if (r.fail) return r.fail->text;
  return std::nullopt;
}

}  // namespace

OJson text_content(const std::string& body, const std::optional<std::string>& formatted_body) {
  OJson c = {{"msgtype", "m.text"}, {"body", body}};
  if (has_html(formatted_body)) {
    c["format"] = "org.matrix.custom.html";
    c["formatted_body"] = *formatted_body;
  }
  return c;
}

OJson reply_content(OJson text, const std::string& in_reply_to) {
  // The double braces matter: they make nested objects, while a single pair in braces would become
  // a two-element array. An existing m.relates_to is replaced.
  text["m.relates_to"] = {{"m.in_reply_to", {{"event_id", in_reply_to}}}};
  return text;
}

OJson edit_content(const std::string& body, const std::optional<std::string>& formatted_body,
                   const std::string& event_id) {
  // For the body "hi" the top level says "* hi" while m.new_content holds the plain "hi".
  return {{"msgtype", "m.text"},
          {"body", "* " + body},
          {"format", "org.matrix.custom.html"},
          {"formatted_body", "* " + (has_html(formatted_body) ? *formatted_body : std::string())},
          {"m.new_content", text_content(body, formatted_body)},
          {"m.relates_to", {{"rel_type", "m.replace"}, {"event_id", event_id}}}};
}

std::optional<std::string> send_message(const Context& ctx, const app::AppHandle& app, const TextArgs& a) {
  return run_text_send(
      ctx, app, a, "text",
      [&](const SendTarget&) -> std::variant<OJson, SendFail> { return text_content(a.body, a.formatted_body); },
      [&](const SendTarget& t, OJson c, const std::string& txn) {
        return send_room_message(ctx, t, std::move(c), txn, a.signed_send);
      });
}

std::optional<std::string> send_reply(const Context& ctx, const app::AppHandle& app, const TextArgs& a,
                                      const std::string& in_reply_to, const std::string& sender) {
  return run_text_send(
      ctx, app, a, "reply",
      [&](const SendTarget&) -> std::variant<OJson, SendFail> {
        if (auto e = matrix::EventId::parse(in_reply_to); !e) return app::local_fail(e.error().message);
        // The sender is checked but does not enter the content.
        if (auto u = matrix::UserId::parse(sender); !u) return app::local_fail(u.error().message);
        return reply_content(text_content(a.body, a.formatted_body), in_reply_to);
      },
      [&](const SendTarget& t, OJson c, const std::string& txn) {
        return send_room_message(ctx, t, std::move(c), txn, a.signed_send);
      });
}

std::optional<std::string> edit_message(const Context& ctx, const app::AppHandle& app, const TextArgs& a,
                                        const std::string& event_id) {
  return run_text_send(
      ctx, app, a, "edit",
      [&](const SendTarget&) -> std::variant<OJson, SendFail> {
        if (auto e = matrix::EventId::parse(event_id); !e) return app::local_fail(e.error().message);
        return edit_content(a.body, a.formatted_body, event_id);
      },
      [&](const SendTarget& t, OJson c, const std::string& txn) {
        // Edits go out through send_event directly, so signed_send has no effect on them.
        return send_event(ctx, t, "m.room.message", txn, c);
      });
}

}  // namespace mvx::send
