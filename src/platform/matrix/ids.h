// Matrix identifiers: user ids, room ids, room aliases, event ids and server names.
//
// Parsing checks the grammar of the client-server API's appendix on identifiers and keeps the
// text exactly as given. User ids accept the historical localpart characters (every visible
// ASCII byte except ':'), since servers still hand such ids out; is_valid_localpart() checks
// the strict grammar for names this client creates. Room ids accept both the classic
// "!opaque:server" form and the server-less form of newer room versions ("!" + hash).
// Every id is at most 255 bytes.
#pragma once

#include <compare>
#include <string>
#include <string_view>

#include "platform/runtime/result.h"

namespace mvx::matrix {

inline constexpr size_t kMaxIdBytes = 255;

// A server name: host name, IPv4 address or bracketed IPv6 address, with an optional port.
Status validate_server_name(std::string_view name);

// The strict localpart grammar: a-z, 0-9, '.', '_', '=', '-', '/', '+'; not empty.
bool is_valid_localpart(std::string_view localpart);

class UserId {
 public:
  static Result<UserId> parse(std::string_view text);

  const std::string& str() const { return m_text; }
  std::string_view localpart() const;
  std::string_view server_name() const;

  auto operator<=>(const UserId&) const = default;

 private:
  explicit UserId(std::string text, size_t colon) : m_text(std::move(text)), m_colon(colon) {}
  std::string m_text;
  size_t m_colon = 0;
};

class RoomId {
 public:
  static Result<RoomId> parse(std::string_view text);

  const std::string& str() const { return m_text; }
  // Empty for server-less room ids.
  std::string_view server_name() const;

  auto operator<=>(const RoomId&) const = default;

 private:
  explicit RoomId(std::string text) : m_text(std::move(text)) {}
  std::string m_text;
};

class RoomAliasId {
 public:
  static Result<RoomAliasId> parse(std::string_view text);

  const std::string& str() const { return m_text; }
  std::string_view alias() const;
  std::string_view server_name() const;

  auto operator<=>(const RoomAliasId&) const = default;

 private:
  explicit RoomAliasId(std::string text) : m_text(std::move(text)) {}
  std::string m_text;
};

class EventId {
 public:
  static Result<EventId> parse(std::string_view text);

  const std::string& str() const { return m_text; }

  auto operator<=>(const EventId&) const = default;

 private:
  explicit EventId(std::string text) : m_text(std::move(text)) {}
  std::string m_text;
};

// The localpart of a user id text ("alice" for "@alice:example.org"); empty when the text is
// not a user id.
std::string localpart(std::string_view user_id);

}  // namespace mvx::matrix
