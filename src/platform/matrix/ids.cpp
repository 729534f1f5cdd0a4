/*
 * Checks Matrix identifiers and server names, and wraps accepted text in typed ids. The parse
 * functions for users, rooms and aliases share one splitter that checks length, sigil, the part
 * before the first ':' and the server name after it; event ids take a simpler path without a
 * server part. Failures come back as Parse errors quoting a shortened, printable form of the
 * input. The accessors do no checks of their own and rely on parse() having accepted the text.
 */
#include "platform/matrix/ids.h"

#include <fmt/format.h>

namespace mvx::matrix {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Excludes the space (0x20) and DEL (0x7F). Bytes from 0x80 up fail whether char is signed or not,
// so UTF-8 text is refused.
bool is_visible_ascii(char c) { return c >= 0x21 && c <= 0x7E; }

// For error texts: the given id, cut short and with control bytes hidden.
std::string shown(std::string_view text) {
  std::string out;
  for (char c : text.substr(0, 80)) out += is_visible_ascii(c) || c == ' ' ? c : '?';
  if (text.size() > 80) out += "...";
  return out;
}

Error id_error(std::string_view what, std::string_view text, std::string_view why) {
  return Error(ErrorKind::Parse, fmt::format("invalid {} \"{}\": {}", what, shown(text), why));
}

Status check_length(std::string_view what, std::string_view text) {
  if (text.size() > kMaxIdBytes)
    return id_error(what, text, fmt::format("longer than {} bytes", kMaxIdBytes));
  return ok_status();
}

// Why `name` is not a server name, or empty when it is one.
std::string server_name_problem(std::string_view name) {
  if (name.empty()) return "the server name is empty";
  std::string_view host = name;
  std::string_view port;
  if (name.front() == '[') {
    size_t close = name.find(']');
    if (close == std::string_view::npos) return "the IPv6 address has no closing ']'";
    // For "[::1]:8448" close is 4: host becomes "[::1]", rest ":8448" and port "8448".
    host = name.substr(0, close + 1);
    std::string_view rest = name.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return "unexpected text after the IPv6 address";
      port = rest.substr(1);
      if (port.empty()) return "the port is empty";
    }
    std::string_view addr = host.substr(1, host.size() - 2);
    // Only length and characters are checked, not the address's structure.
    if (addr.size() < 2 || addr.size() > 45) return "the IPv6 address has a wrong length";
    for (char c : addr)
      if (!is_hex(c) && c != ':' && c != '.') return "the IPv6 address holds a character outside 0-9, a-f, ':' and '.'";
  } else {
    // Splits at the last ':', so in "a:b:80" the host is "a:b", which the character check below
    // then refuses.
    size_t colon = name.rfind(':');
    if (colon != std::string_view::npos) {
      host = name.substr(0, colon);
      port = name.substr(colon + 1);
      if (port.empty()) return "the port is empty";
    }
    if (host.empty()) return "the host name is empty";
    for (char c : host)
      if (!is_digit(c) && !is_alpha(c) && c != '-' && c != '.')
        return "the host name holds a character outside a-z, A-Z, 0-9, '-' and '.'";
  }
  if (!port.empty()) {
    // Bounding the digits first keeps the sum at 99999 or less, so it cannot overflow. Leading
    // zeros count as digits: "00080" passes, "000080" does not.
    if (port.size() > 5) return "the port has more than 5 digits";
    unsigned value = 0;
    for (char c : port) {
      if (!is_digit(c)) return "the port is not a number";
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 65535) return "the port is above 65535";
  }
  return {};
}

// Splits "<sigil>opaque:server" at the first ':' and checks both halves.
Result<size_t> split_sigil_id(std::string_view what, char sigil, std::string_view text,
                              bool server_required) {
  MVX_TRY(check_length(what, text));
  if (text.empty() || text.front() != sigil)
    return id_error(what, text, fmt::format("must start with '{}'", sigil));
  // The first ':' ends the opaque part, since a server name may hold more of them.
  // "@alice:example.org:8448" gives colon 6, the part "alice" and the server "example.org:8448".
  size_t colon = text.find(':');
  if (colon == std::string_view::npos) {
    if (server_required) return id_error(what, text, "has no ':' before the server name");
    // Without a server the whole text is the opaque part, and the returned index equals the text's
    // size.
    colon = text.size();
  }
  // Catches both "!" alone, where colon was just set to the size 1, and "!:example.org".
  if (colon == 1) return id_error(what, text, "the part before the server name is empty");
  for (char c : text.substr(1, colon - 1))
    if (!is_visible_ascii(c)) return id_error(what, text, "holds a space, control or non-ASCII character");
  // A trailing ':' still gets here, so "!abc:" fails with an empty server name rather than passing
  // as an id without one.
  if (colon < text.size()) {
    std::string problem = server_name_problem(text.substr(colon + 1));
    if (!problem.empty()) return id_error(what, text, problem);
  }
  return colon;
}

}  // namespace

Status validate_server_name(std::string_view name) {
  std::string problem = server_name_problem(name);
  if (!problem.empty())
    return Error(ErrorKind::Parse, fmt::format("invalid server name \"{}\": {}", shown(name), problem));
  // server_name_problem() sets no overall limit. Ids are bounded by check_length() beforehand, but
  // a bare name has to be measured here.
  if (name.size() > kMaxIdBytes)
    return Error(ErrorKind::Parse, fmt::format("invalid server name \"{}\": longer than {} bytes", shown(name), kMaxIdBytes));
  return ok_status();
}

// Stricter than UserId::parse(), which takes any visible ASCII before the ':'.
// "@Alice:example.org" parses, yet "Alice" fails here because of its capital.
bool is_valid_localpart(std::string_view localpart) {
  if (localpart.empty()) return false;
  for (char c : localpart) {
    bool ok = (c >= 'a' && c <= 'z') || is_digit(c) || c == '.' || c == '_' || c == '=' || c == '-' ||
              c == '/' || c == '+';
    if (!ok) return false;
  }
  return true;
}

Result<UserId> UserId::parse(std::string_view text) {
  size_t colon = MVX_TRY(split_sigil_id("user id", '@', text, true));
  return UserId(std::string(text), colon);
}

// m_colon comes from parse(): with colon 6 in "@alice:example.org" this takes 5 characters from
// index 1. The view points into the id's own text and must not outlive it.
std::string_view UserId::localpart() const { return std::string_view(m_text).substr(1, m_colon - 1); }
std::string_view UserId::server_name() const { return std::string_view(m_text).substr(m_colon + 1); }

Result<RoomId> RoomId::parse(std::string_view text) {
  MVX_TRY(split_sigil_id("room id", '!', text, false));
  return RoomId(std::string(text));
}

std::string_view RoomId::server_name() const {
  size_t colon = m_text.find(':');
  // A room id may have no server part, and then the answer is an empty view.
  return colon == std::string::npos ? std::string_view() : std::string_view(m_text).substr(colon + 1);
}

Result<RoomAliasId> RoomAliasId::parse(std::string_view text) {
  MVX_TRY(split_sigil_id("room alias", '#', text, true));
  return RoomAliasId(std::string(text));
}

std::string_view RoomAliasId::alias() const {
  // parse() insists on a ':' in an alias, so the search finds one.
  return std::string_view(m_text).substr(1, m_text.find(':') - 1);
}
std::string_view RoomAliasId::server_name() const {
  return std::string_view(m_text).substr(m_text.find(':') + 1);
}

Result<EventId> EventId::parse(std::string_view text) {
  MVX_TRY(check_length("event id", text));
  if (text.empty() || text.front() != '$') return id_error("event id", text, "must start with '$'");
  if (text.size() == 1) return id_error("event id", text, "is empty after '$'");
  // A ':' is ordinary here: whatever follows it is not checked as a server name.
  for (char c : text.substr(1))
    if (!is_visible_ascii(c)) return id_error("event id", text, "holds a space, control or non-ASCII character");
  return EventId(std::string(text));
}

std::string localpart(std::string_view user_id) {
  auto id = UserId::parse(user_id);
  // Returns a copy because the parsed id ends with this call. Text that is no valid user id gives
  // an empty string.
  return id ? std::string(id->localpart()) : std::string();
}

}  // namespace mvx::matrix
