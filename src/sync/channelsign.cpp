/*
 * Marks channel publications, tells them from personal messages by power levels, and vets the
 * channel name a forward claims. The overloads for ordered and unordered JSON forward to one
 * template each, so both follow the same rule. A claimed attribution is first checked for shape
 * while parsing, then compared with the source room. The name cleaning serves that second check as
 * well as the plain and HTML labels.
 */
#include "sync/channelsign.h"

#include <fmt/format.h>

#include "platform/matrix/ids.h"
#include "sync/forum_text.h"

namespace mvx::sync::channelsign {

namespace {

template <class J>
Result<J> mark(J content) {
  if (!content.is_object()) return make_error(std::string(kNotObjectError));
  // An existing value under the key, even false or a string, is overwritten; the other keys stay
  // as they are.
  content[std::string(kSignedKey)] = true;
  return content;
}

template <class J>
bool signed_mark(const J* content) {
  if (!content || !content->is_object()) return false;
  auto it = content->find(std::string(kSignedKey));
  // The type is tested before the read because get<bool>() throws on other types; 1 and "true"
  // therefore count as unsigned.
  return it != content->end() && it->is_boolean() && it->template get<bool>();
}

Result<std::string> string_field(const Json& v, std::string_view name) {
  if (!v.is_string()) return make_error(fmt::format("invalid type: {}, expected a string for field `{}`", v.type_name(), name));
  return v.get<std::string>();
}

}  // namespace

Result<ChannelAttribution> parse_channel_attribution(const Json& value) {
  if (value.is_array()) {
    // The length must match exactly: one element or three fail before any of them is read.
    if (value.size() != 2)
      return make_error(fmt::format("invalid length {}, expected struct ChannelAttribution with 2 elements", value.size()));
    ChannelAttribution a;
    a.sender_id = MVX_TRY(string_field(value[0], "senderId"));
    a.display_name = MVX_TRY(string_field(value[1], "displayName"));
    return a;
  }
  if (!value.is_object())
    return make_error(fmt::format("invalid type: {}, expected struct ChannelAttribution", value.type_name()));
  ChannelAttribution a;
  auto sender = value.find("senderId");
  if (sender == value.end()) return make_error("missing field `senderId`");
  a.sender_id = MVX_TRY(string_field(*sender, "senderId"));
  auto name = value.find("displayName");
  if (name == value.end()) return make_error("missing field `displayName`");
  a.display_name = MVX_TRY(string_field(*name, "displayName"));
  return a;
}

Result<Json> with_signed_mark(Json content) { return mark(std::move(content)); }
Result<nlohmann::json> with_signed_mark(nlohmann::json content) { return mark(std::move(content)); }
bool is_signed_content(const Json* content) { return signed_mark(content); }
bool is_signed_content(const nlohmann::json* content) { return signed_mark(content); }

std::optional<bool> channel_publication_of(const matrix::sync::PowerLevels* pl, std::string_view sender) {
  if (!matrix::UserId::parse(sender).ok()) return std::nullopt;
  if (!pl) return std::nullopt;
  const int64_t m = pl->event_level("m.room.message", false);
  const int64_t e = pl->event_level("m.room.encrypted", false);
  // One open type is enough: with a default of 0, messages at 50 and encrypted events at 0, the
  // result is true.
  if (pl->users_default >= m || pl->users_default >= e) return true;  // ordinary members post: no channel
  const matrix::sync::PowerLevel level = pl->user_level(sender);
  if (level.unlimited) return false;
  // The sender must reach both levels to publish: with 50 and 100 required, level 50 gives true
  // and level 100 gives false.
  return level.value < m || level.value < e;
}

Result<std::optional<ChannelAttribution>> checked_channel_attribution(std::optional<ChannelAttribution> attribution,
                                                                      std::string_view source_room_id) {
  if (!attribution) return std::optional<ChannelAttribution>{};
  // A name of nothing but spaces or control characters cleans to empty and is refused. The name
  // handed back is still the uncleaned one.
  if (attribution->sender_id == source_room_id && !forward_label_text(attribution->display_name).empty())
    return std::optional<ChannelAttribution>(std::move(attribution));
  return make_error(std::string(kForeignAttributionError));
}

std::string forward_label_text(std::string_view name) {
  std::u32string cps = text::decode_utf8(name);
  // Controls become spaces before the collapsing pass, so a line break separates words instead of
  // joining them.
  for (char32_t& cp : cps)
    if (cp <= 0x1F || cp == 0x7F || cp == 0x2028 || cp == 0x2029) cp = U' ';
  std::string out;
  bool pending_space = false;
  for (char32_t cp : cps) {
    if (text::is_unicode_space(cp)) {
      // The space is only remembered here and written before the next visible character, which
      // drops it at both ends: "  A   B " gives "A B".
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out.push_back(' ');
    pending_space = false;
    text::append_utf8(out, cp);
  }
  return out;
}

std::string forward_label_html(std::string_view name) {
  const std::string plain = forward_label_text(name);
  std::string out;
  out.reserve(plain.size());
  // Going byte by byte is enough, since bytes of multi-byte UTF-8 characters never equal these
  // ASCII characters.
  for (char c : plain) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace mvx::sync::channelsign
