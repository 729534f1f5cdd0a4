// The answer line of morvex-headless: {"id": ..., "ok": ..., "result"|"error": ...} written
// compactly. Ready text (compact JSON already) goes out unchanged, so that a thousand rooms'
// rows are not parsed into a value only to be written again; a value is written as
// ordered_json's compact dump of the whole object would write it (invalid UTF-8 replaced).
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "platform/shell/call.h"

namespace mvx::headless {

inline std::string answer_line(const nlohmann::ordered_json& id, bool ok, shell::ReplyBody body) {
  using json = nlohmann::ordered_json;
  std::string text = std::move(body).to_text();
  // One answer is one line: a text with a raw line break (never compact JSON) is rewritten.
  if (text.find('\n') != std::string::npos)
    text = json::parse(text, nullptr, false).dump(-1, ' ', false, json::error_handler_t::replace);
  std::string line;
  line.reserve(text.size() + 48);
  line += "{\"id\":";
  line += id.dump(-1, ' ', false, json::error_handler_t::replace);
  line += ok ? ",\"ok\":true,\"result\":" : ",\"ok\":false,\"error\":";
  line += text;
  line += '}';
  return line;
}

}  // namespace mvx::headless
