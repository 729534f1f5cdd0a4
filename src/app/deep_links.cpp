/*
 * Normalises opened links and routes the first of a batch to the UI. parse_url cuts the text into
 * parts from both ends inward, encodes each part by its own character set and joins them again
 * into `text`. on_deep_link_urls compares the parsed parts instead of the raw input and passes on
 * `text`, so spelling variants of a link are judged and delivered in one form. The sign-in probe
 * is the shared state; a mutex guards its slot.
 */
#include "app/deep_links.h"

#include <cctype>
#include <iostream>
#include <mutex>
#include <vector>

#include "app/app_handle.h"
#include "app/app_state.h"

namespace mvx::app {

namespace {

bool is_c0_or_space(unsigned char c) { return c <= 0x20; }

// The percent-encode sets of a URL's parts (non-ASCII bytes are always encoded).
enum class Part { Authority, Path, OpaquePath, Query, Fragment };

// '%' is in none of the sets, so an existing escape passes unchanged: "%20" stays "%20" and does
// not become "%2520". Authority and opaque path encode control and non-ASCII bytes only, so a
// space in an opaque path stays raw.
bool must_encode(unsigned char c, Part part) {
  if (c < 0x20 || c >= 0x7f) return true;
  switch (part) {
    case Part::Authority:
    case Part::OpaquePath:
      return false;
    case Part::Fragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case Part::Query:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case Part::Path:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '`' || c == '{' ||
             c == '}';
  }
  return false;
}

std::string encode(std::string_view s, Part part) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // Taken as unsigned char so that c >> 4 stays within 0 to 15; byte 0xD1 gives "%D1".
  for (unsigned char c : s) {
    if (must_encode(c, part)) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// An opaque host may not carry these; userinfo and port are split off before the check.
bool forbidden_host_char(unsigned char c) {
  switch (c) {
    case 0: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<':
    case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// Cuts off userinfo at the last '@', then separates host and port. After the branches `hostport`
// is empty or holds ":port": "u@host:8080" leaves host "host" and hostport ":8080". An empty host
// passes.
bool valid_authority(std::string_view auth) {
  const size_t at = auth.rfind('@');
  std::string_view hostport = at == std::string_view::npos ? auth : auth.substr(at + 1);
  std::string_view host = hostport;
  if (!hostport.empty() && hostport.front() == '[') {
    const size_t close = hostport.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view rest = hostport.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return false;
    hostport = rest;
    // Brackets and colons are forbidden host characters, so the bracketed host is emptied to keep
    // the loop below from refusing it.
    host = {};
  } else {
    // Only the last colon starts the port. In "a:b:80" the host is "a:b", whose remaining colon
    // the loop below refuses.
    const size_t colon = hostport.rfind(':');
    if (colon != std::string_view::npos) {
      host = hostport.substr(0, colon);
      hostport = hostport.substr(colon);
    } else {
      hostport = {};
    }
  }
  for (unsigned char c : host)
    if (forbidden_host_char(c)) return false;
  if (!hostport.empty()) {  // ":port"
    std::string_view port = hostport.substr(1);
    // Five digits keep v at 99999 or less, so the sum cannot overflow before the range test. A
    // lone ":" has no digits and passes as 0.
    if (port.size() > 5) return false;
    unsigned long v = 0;
    for (char c : port) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return false;
      v = v * 10 + static_cast<unsigned long>(c - '0');
    }
    if (v > 65535) return false;
  }
  return true;
}

bool single_dot(std::string_view seg) { return seg == "." || seg == "%2e" || seg == "%2E"; }
// An escaped dot counts as a dot in either case, so "/a/%2E%2e/b" resolves to "/b" just as
// "/a/../b" does.
bool double_dot(std::string_view seg) {
  if (seg.size() == 2) return seg == "..";
  std::string lower;
  for (char c : seg) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  return lower == ".%2e" || lower == "%2e." || lower == "%2e%2e";
}

// Resolves "." and ".." segments of a path that starts with "/".
std::string remove_dot_segments(std::string_view path) {
  // Used as a stack of views into `path`: ".." pops the last segment and does nothing at the root,
  // so "/a/b/../c" gives "/a/c" and "/../x" gives "/x".
  std::vector<std::string_view> out;
  size_t i = 1;  // after the leading "/"
  bool trailing_slash = false;
  for (;;) {
    const size_t slash = path.find('/', i);
    std::string_view seg = path.substr(i, slash == std::string_view::npos ? std::string_view::npos : slash - i);
    const bool last = slash == std::string_view::npos;
    if (double_dot(seg)) {
      if (!out.empty()) out.pop_back();
      // A dot segment at the end stands for a directory, so the result keeps a final slash:
      // "/a/b/.." gives "/a/".
      trailing_slash = last;
    } else if (single_dot(seg)) {
      trailing_slash = last;
    } else {
      // Empty segments are kept too. That is how "/a/" keeps its slash: it pushes "a" and then "".
      out.push_back(seg);
      trailing_slash = false;
    }
    if (last) break;
    i = slash + 1;
  }
  std::string r;
  for (auto seg : out) {
    r.push_back('/');
    r.append(seg);
  }
  if (trailing_slash || r.empty()) r.push_back('/');
  return r;
}

// Prints the reason but not the link, whose query can carry an authorization code.
void drop(std::string_view reason) { std::cerr << "[deep-link] ссылка пропущена: " << reason << std::endl; }

std::mutex& probe_mutex() {
  static std::mutex m;
  return m;
}

SigninPendingProbe& probe_slot() {
  static SigninPendingProbe probe;
  return probe;
}

bool signin_pending(AppHandle& app) {
  SigninPendingProbe probe;
  {
    // The probe is copied under the lock and called after its release, so a probe that installs
    // another one does not deadlock on this non-recursive mutex.
    std::lock_guard lock(probe_mutex());
    probe = probe_slot();
  }
  return probe && probe(app);
}

}  // namespace

std::optional<ParsedUrl> parse_url(std::string_view input) {
  while (!input.empty() && is_c0_or_space(static_cast<unsigned char>(input.front()))) input.remove_prefix(1);
  while (!input.empty() && is_c0_or_space(static_cast<unsigned char>(input.back()))) input.remove_suffix(1);
  // Tabs and newlines go before the scheme is looked for, so a scheme broken by a newline is still
  // read as one word.
  std::string s;
  s.reserve(input.size());
  for (char c : input)
    if (c != '\t' && c != '\n' && c != '\r') s.push_back(c);

  const size_t colon = s.find(':');
  if (colon == std::string::npos || colon == 0) return std::nullopt;
  if (!std::isalpha(static_cast<unsigned char>(s[0]))) return std::nullopt;
  ParsedUrl u;
  for (size_t i = 0; i < colon; ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
    u.scheme.push_back(static_cast<char>(std::tolower(c)));
  }
  std::string_view rest = std::string_view(s).substr(colon + 1);

  // The fragment is cut before the query because a '?' after '#' belongs to the fragment:
  // "a:/p#x?y" has fragment "x?y" and no query.
  if (const size_t hash = rest.find('#'); hash != std::string_view::npos) {
    u.fragment = encode(rest.substr(hash + 1), Part::Fragment);
    rest = rest.substr(0, hash);
  }
  if (const size_t q = rest.find('?'); q != std::string_view::npos) {
    u.query = encode(rest.substr(q + 1), Part::Query);
    rest = rest.substr(0, q);
  }
  bool opaque = false;
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    // Only '/' can still end the authority, since '?' and '#' were cut off above.
    const size_t end = rest.find('/');
    std::string_view auth = rest.substr(0, end);
    if (!valid_authority(auth)) return std::nullopt;
    u.authority = encode(auth, Part::Authority);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  } else if (!rest.starts_with('/')) {
    opaque = true;
  }
  if (opaque) {
    u.path = encode(rest, Part::OpaquePath);
  } else if (!rest.empty()) {
    u.path = remove_dot_segments(encode(rest, Part::Path));
  }

  u.text = u.scheme + ":";
  if (u.authority) u.text += "//" + *u.authority;
  // A path that the dot segments left starting with "//" would be read back as an authority:
  // "/." keeps it a path, as a URL serialiser writes it.
  if (!u.authority && u.path.starts_with("//")) u.text += "/.";
  u.text += u.path;
  // Tests presence, not content, so the bare '?' of "a:/p?" survives.
  if (u.query) u.text += "?" + *u.query;
  if (u.fragment) u.text += "#" + *u.fragment;
  return u;
}

// Replaces the earlier probe; an empty function removes it, and sign-in returns are then dropped.
void set_signin_pending_probe(SigninPendingProbe probe) {
  std::lock_guard lock(probe_mutex());
  probe_slot() = std::move(probe);
}

void on_deep_link_urls(AppHandle& app, const shell::Json& batch) {
  if (!batch.is_array() || batch.empty()) return;
  // One element that is not a string discards the whole batch, even if the first link is good.
  for (const auto& e : batch)
    if (!e.is_string()) return;  // not a list of URL texts
  const shell::Json& first = batch.front();

  auto link = parse_url(first.get_ref<const std::string&>());
  if (!link) {
    drop("не разбирается как URL");
    return;
  }
  if (link->scheme == "morvex") {
    app.emit("deep-link", shell::Json(link->text));
    return;
  }
  // The expected address goes through the same parser, so both sides are compared in normalised
  // form.
  auto redirect = parse_url(kOidcRedirect);
  if (!redirect) {
    drop("REDIRECT не разбирается");
    return;
  }
  // Query and fragment are left out of the comparison because the answer's parameters vary. With
  // "//" after the scheme, "oidc-callback" would be the authority instead of the path, and the
  // link is refused.
  if (link->scheme != redirect->scheme || link->authority.has_value() || link->path != redirect->path) {
    drop("чужая схема, authority или путь");
    return;
  }
  const bool pending = signin_pending(app);
  if (!pending) {
    std::cerr << "[deep-link] возврат входа, а вход в этом процессе не начат — пропущен" << std::endl;
    return;
  }
  // The sign-in return carries the authorization code and state: only the main window's page,
  // which started the sign-in, receives it.
  app.emit_to("main", "oauth-callback", shell::Json(link->text));
}

}  // namespace mvx::app
