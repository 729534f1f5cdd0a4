#include "platform/matrix/event.h"

#include <fmt/format.h>

namespace mvx::matrix {

namespace {
const Json& empty_object() {
  static const Json kEmpty = Json::object();
  return kEmpty;
}
}  // namespace

Result<Event> Event::from_json(Json raw) {
  if (!raw.is_object()) return Error(ErrorKind::Parse, fmt::format("event: a {}, not an object", raw.type_name()));
  auto type = string_member(raw, "type");
  if (!type) return Error(ErrorKind::Parse, "event: no string \"type\"");
  return Event(std::move(raw), std::move(*type));
}

std::string_view to_string(RoomKeyOrigin origin) {
  switch (origin) {
    case RoomKeyOrigin::Direct: return "direct";
    case RoomKeyOrigin::Forwarded: return "forwarded";
    case RoomKeyOrigin::Backup: return "backup";
    case RoomKeyOrigin::Import: return "import";
  }
  return "direct";
}

std::string_view to_string(SenderTrust trust) {
  switch (trust) {
    case SenderTrust::Authenticated: return "authenticated";
    case SenderTrust::Unauthenticated: return "unauthenticated";
    case SenderTrust::UnknownDevice: return "unknown_device";
  }
  return "unknown_device";
}

const Json& Event::content() const {
  const Json* c = object_member(m_raw, "content");
  return c ? *c : empty_object();
}

const Json& Event::unsigned_data() const {
  const Json* u = object_member(m_raw, "unsigned");
  return u ? *u : empty_object();
}

std::vector<Event> parse_events(const Json* array, size_t* skipped) {
  std::vector<Event> out;
  if (skipped) *skipped = 0;
  if (array == nullptr || !array->is_array()) return out;
  out.reserve(array->size());
  for (const Json& item : *array) {
    auto ev = Event::from_json(item);
    if (ev)
      out.push_back(std::move(ev).value());
    else if (skipped)
      ++*skipped;
  }
  return out;
}

}  // namespace mvx::matrix
