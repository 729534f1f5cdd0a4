/*
 * Builds the JSON for message rows by recursion: the list overload calls the one for a message,
 * which calls those for its reactions, reply target and button card. OJson keeps insertion order,
 * so the order of the assignments is the key order the UI receives, and moving a line changes the
 * output. The functions share no state and read only their argument.
 */
#include "timeline/records.h"

namespace mvx::timeline {

OJson to_json(const InlineButtonDto& b) {
  OJson j = OJson::object();
  j["text"] = b.text;
  if (b.data) j["data"] = *b.data;
  if (b.url) j["url"] = *b.url;
  if (b.style) j["style"] = *b.style;
  return j;
}

OJson to_json(const InlineButtonCardDto& c) {
  OJson rows = OJson::array();
  for (const auto& row : c.rows) {
    OJson r = OJson::array();
    for (const auto& b : row) r.push_back(to_json(b));
    rows.push_back(std::move(r));
  }
  OJson j = OJson::object();
  j["rows"] = std::move(rows);
  j["singleUse"] = c.single_use;
  return j;
}

OJson to_json(const ReactionDto& r) {
  OJson j = OJson::object();
  j["key"] = r.key;
  j["count"] = r.count;
  j["mine"] = r.mine;
  // Unlike the optional keys of a button, this one is present even without a value, so a reader
  // finds null rather than a missing key.
  j["myEventId"] = r.my_event_id ? OJson(*r.my_event_id) : OJson(nullptr);
  j["senders"] = r.senders;
  return j;
}

OJson to_json(const ReplyDto& r) {
  OJson j = OJson::object();
  j["eventId"] = r.event_id;
  j["senderName"] = r.sender_name;
  j["body"] = r.body;
  if (r.sender) j["sender"] = *r.sender;
  return j;
}

OJson to_json(const MessageDto& m) {
  OJson j = OJson::object();
  j["id"] = m.id;
  j["sender"] = m.sender;
  j["senderName"] = m.sender_name;
  j["body"] = m.body;
  j["ts"] = m.ts;
  j["mine"] = m.mine;
  j["kind"] = m.kind;
  if (m.utd_session_id) j["utdSessionId"] = *m.utd_session_id;
  if (m.formatted_body) j["formattedBody"] = *m.formatted_body;
  if (m.file_size) j["fileSize"] = *m.file_size;
  if (m.file_name) j["fileName"] = *m.file_name;
  if (m.file_mime) j["fileMime"] = *m.file_mime;
  if (m.blurhash) j["blurhash"] = *m.blurhash;
  if (m.media_w) j["mediaW"] = *m.media_w;
  if (m.media_h) j["mediaH"] = *m.media_h;
  j["edited"] = m.edited;
  if (m.edited_ts) j["editedTs"] = *m.edited_ts;
  // The array is written even when the message has no reactions, giving "reactions":[] instead of
  // no key.
  OJson reactions = OJson::array();
  for (const auto& r : m.reactions) reactions.push_back(to_json(r));
  j["reactions"] = std::move(reactions);
  j["replyTo"] = m.reply_to ? to_json(*m.reply_to) : OJson(nullptr);
  if (m.thread_root) j["threadRoot"] = *m.thread_root;
  if (m.inline_buttons) j["inlineButtons"] = to_json(*m.inline_buttons);
  if (m.signed_publication) j["signed"] = true;
  return j;
}

OJson to_json(const std::vector<MessageDto>& list) {
  OJson out = OJson::array();
  for (const auto& m : list) out.push_back(to_json(m));
  return out;
}

std::string call_body(const CallSummary& call) {
  OJson j = OJson::object();
  j["direction"] = call.direction;
  // Presence decides, not the value: a duration of 0 is written as 0, and only an empty optional
  // gives null, as in {"direction":"incoming","durationMs":null,"outcome":"missed"}.
  j["durationMs"] = call.duration_ms ? OJson(*call.duration_ms) : OJson(nullptr);
  j["outcome"] = call.outcome;
  // The replace handler puts U+FFFD where a string holds invalid UTF-8; the default handler would
  // throw here.
  return j.dump(-1, ' ', false, OJson::error_handler_t::replace);
}

}  // namespace mvx::timeline
