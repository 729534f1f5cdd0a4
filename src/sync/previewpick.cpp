/*
 * Collects edits from a walk through one room's history and lends their text to the messages they
 * replace. The caller passes each edit to note() and each message to body_for(), newest first, and
 * turns to fallback_event() when the walk showed nothing. Nothing here locks, so one PendingEdits
 * belongs to one walk.
 */
#include "sync/previewpick.h"

#include <limits>

namespace mvx::sync::previewpick {

int64_t event_ts(const Json& event) {
  if (!event.is_object()) return 0;
  auto it = event.find("origin_server_ts");
  if (it == event.end()) return 0;
  // Tested first because is_number_integer() is also true for unsigned values, and reading one
  // above the signed range as int64_t would wrap.
  if (it->is_number_unsigned()) {
    const auto u = it->get<uint64_t>();
    return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? 0 : static_cast<int64_t>(u);
  }
  if (it->is_number_integer()) return it->get<int64_t>();
  return 0;
}

std::optional<std::string> replace_target(const Json& event) {
  const Json* content = matrix::object_member(event, "content");
  if (!content) return std::nullopt;
  const Json* rel = matrix::object_member(*content, "m.relates_to");
  if (!rel) return std::nullopt;
  if (matrix::string_member(*rel, "rel_type") != "m.replace") return std::nullopt;
  auto target = matrix::string_member(*rel, "event_id");
  if (!target || target->empty()) return std::nullopt;
  return target;
}

void PendingEdits::note(const Json& event) {
  auto target = replace_target(event);
  // The first edit noted for a message stays, even one without a text; body_for() then answers
  // nothing rather than an older edit's text.
  if (!target || edits.contains(*target)) return;
  Edit e;
  e.sender = matrix::string_member(event, "sender").value_or("");
  e.event_id = matrix::string_member(event, "event_id").value_or("");
  if (matrix::string_member(event, "type") == "m.room.message") {
    if (const Json* content = matrix::object_member(event, "content")) {
      if (const Json* nc = matrix::object_member(*content, "m.new_content")) {
        auto body = matrix::string_member(*nc, "body");
        if (body && !body->empty()) e.body = std::move(body);
      }
    }
  }
  e.ts = event_ts(event);
  order.push_back(*target);
  edits.emplace(*target, std::move(e));
}

std::optional<std::string> PendingEdits::body_for(const Json& event) const {
  auto id = matrix::string_member(event, "event_id");
  auto sender = matrix::string_member(event, "sender");
  if (!id || !sender || edits.empty()) return std::nullopt;
  auto it = edits.find(*id);
  if (it == edits.end()) return std::nullopt;
  if (it->second.sender != *sender || !it->second.body) return std::nullopt;
  return it->second.body;
}

std::optional<Json> PendingEdits::fallback_event() const {
  for (const auto& target : order) {
    // Checked here and not in note(), because a message's removal is met after its newer edit.
    if (gone.contains(target)) continue;
    auto it = edits.find(target);
    if (it == edits.end() || !it->second.body || it->second.event_id.empty()) continue;
    const Edit& e = it->second;
    Json ev = Json::object();
    ev["type"] = "m.room.message";
    ev["event_id"] = e.event_id;
    ev["sender"] = e.sender;
    ev["origin_server_ts"] = e.ts;
    // The result carries no "m.relates_to", so it is read as a message and not as another edit.
    ev["content"] = Json{{"msgtype", "m.text"}, {"body", *e.body}};
    return ev;
  }
  return std::nullopt;
}

}  // namespace mvx::sync::previewpick
