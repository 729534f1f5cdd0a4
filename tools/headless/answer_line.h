// The answer line of morvex-headless: {"id": ..., "ok": ..., "result"|"error": ...} written
// compactly. Ready text (compact JSON already) goes out unchanged, so that a thousand rooms'
// rows are not parsed into a value only to be written again; a value is written as
// ordered_json's compact dump of the whole object would write it (invalid UTF-8 replaced).
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "platform/shell/call.h"
#include "platform/shell/headless_shell.h"

namespace mvx::headless {

// A value's compact text as the driver writes every line (invalid UTF-8 replaced).
inline std::string compact_text(const nlohmann::ordered_json& j) {
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// The line in three pieces, written one after the other: the answer's text is not copied
// into a line of its own.
struct AnswerPieces {
  std::string head;  // {"id":…,"ok":…,"result": (or "error":)
  std::string text;  // the answer's JSON text
  static constexpr std::string_view kTail = "}";
};

inline AnswerPieces answer_pieces(const nlohmann::ordered_json& id, bool ok, shell::ReplyBody body) {
  using json = nlohmann::ordered_json;
  AnswerPieces out;
  out.text = std::move(body).to_text();
  // One answer is one line: a text with a raw line break (never compact JSON) is rewritten.
  if (out.text.find('\n') != std::string::npos)
    out.text = compact_text(json::parse(out.text, nullptr, false));
  out.head = "{\"id\":";
  out.head += compact_text(id);
  out.head += ok ? ",\"ok\":true,\"result\":" : ",\"ok\":false,\"error\":";
  return out;
}

inline std::string answer_line(const nlohmann::ordered_json& id, bool ok, shell::ReplyBody body) {
  AnswerPieces p = answer_pieces(id, ok, std::move(body));
  std::string line;
  line.reserve(p.head.size() + p.text.size() + AnswerPieces::kTail.size());
  line += p.head;
  line += p.text;
  line += AnswerPieces::kTail;
  return line;
}

// An event line, {"event": …, "payload": …, "target": …} (target only when the event went to
// one window), in three pieces like an answer's: the payload is written once, not first copied
// into a line value.
struct EventPieces {
  std::string head;     // {"event":…,"payload":
  std::string payload;  // the payload's compact text
  std::string tail;     // ,"target":…} or }
};

inline EventPieces event_pieces(const shell::EmittedEvent& ev) {
  using json = nlohmann::ordered_json;
  EventPieces out;
  out.head = "{\"event\":" + compact_text(json(ev.event)) + ",\"payload\":";
  out.payload = compact_text(ev.payload);
  out.tail = ev.target.empty() ? "}" : ",\"target\":" + compact_text(json(ev.target)) + "}";
  return out;
}

}  // namespace mvx::headless
