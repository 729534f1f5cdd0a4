// Fuzz target: the HTML sanitiser. Its output is read back with a tokenizer of its own (not the
// sanitiser's parser) and must hold only allowed tags, each with only its allowed attributes,
// links only to the allowed schemes, images only from mxc:// and no comment but the mail-card
// marker; anything else aborts.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "timeline/html_sanitizer.h"

namespace {

struct Allowed {
  std::string_view tag;
  std::array<std::string_view, 5> attributes;
};

constexpr std::array<Allowed, 40> kAllowed = {{
    {"font", {"color", "data-mx-bg-color", "data-mx-color"}},
    {"span", {"data-mx-bg-color", "data-mx-color", "data-mx-spoiler", "data-mx-maths"}},
    {"div", {"data-mx-maths"}},
    {"a", {"name", "target", "href"}},
    {"img", {"width", "height", "alt", "title", "src"}},
    {"ol", {"start"}},
    {"code", {"class"}},
    {"del", {}}, {"h1", {}}, {"h2", {}}, {"h3", {}}, {"h4", {}}, {"h5", {}}, {"h6", {}},
    {"blockquote", {}}, {"p", {}}, {"ul", {}}, {"sup", {}}, {"sub", {}}, {"li", {}}, {"b", {}},
    {"i", {}}, {"u", {}}, {"strong", {}}, {"em", {}}, {"s", {}}, {"strike", {}}, {"hr", {}},
    {"br", {}}, {"table", {}}, {"thead", {}}, {"tbody", {}}, {"tr", {}}, {"th", {}}, {"td", {}},
    {"caption", {}}, {"pre", {}}, {"details", {}}, {"summary", {}}, {"mx-reply", {}},
}};

[[noreturn]] void fail() { std::abort(); }

const Allowed* find_tag(std::string_view name) {
  for (const auto& a : kAllowed)
    if (a.tag == name) return &a;
  return nullptr;
}

std::string unescape(std::string_view v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] != '&') {
      out.push_back(v[i]);
      continue;
    }
    static constexpr std::pair<std::string_view, char> kEntities[] = {
        {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}};
    bool known = false;
    for (auto [entity, c] : kEntities)
      if (v.substr(i).starts_with(entity)) {
        out.push_back(c);
        i += entity.size() - 1;
        known = true;
        break;
      }
    if (!known) fail();  // a raw '&' in an attribute value
  }
  return out;
}

// The scheme as a browser reads it (blanks and controls dropped, lower case).
std::string scheme_of(std::string_view url) {
  std::string s;
  for (char c : url) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) continue;
    if (c == ':') return s;
    s.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
  }
  return {};
}

void check_value(std::string_view tag, std::string_view attr, const std::string& value) {
  if (tag == "a" && attr == "href") {
    const std::string s = scheme_of(value);
    if (s != "http" && s != "https" && s != "ftp" && s != "mailto" && s != "magnet") fail();
  }
  if (tag == "img" && attr == "src" && !value.starts_with("mxc://")) fail();
}

// One tag from just after '<' up to its '>'.
void check_tag(std::string_view t) {
  if (t.starts_with("!--")) {
    if (!t.starts_with("!--morvex_mail_card:") || !t.ends_with("--")) fail();
    return;
  }
  const bool closing = t.starts_with('/');
  if (closing) t.remove_prefix(1);
  const size_t name_end = std::min(t.find(' '), t.size());
  const std::string_view name = t.substr(0, name_end);
  const Allowed* allowed = find_tag(name);
  if (!allowed) fail();
  std::string_view rest = t.substr(name_end);
  if (closing && !rest.empty()) fail();
  // Attributes are written as ` name="value"`.
  while (!rest.empty()) {
    if (rest.front() != ' ') fail();
    rest.remove_prefix(1);
    const size_t eq = rest.find("=\"");
    if (eq == std::string_view::npos) fail();
    const std::string_view attr = rest.substr(0, eq);
    if (std::find(allowed->attributes.begin(), allowed->attributes.end(), attr) == allowed->attributes.end() ||
        attr.empty())
      fail();
    rest.remove_prefix(eq + 2);
    const size_t close = rest.find('"');
    if (close == std::string_view::npos) fail();
    check_value(name, attr, unescape(rest.substr(0, close)));
    rest.remove_prefix(close + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string out = mvx::timeline::sanitize_html(std::string_view(reinterpret_cast<const char*>(data), size));
  for (size_t i = 0; i < out.size(); ++i) {
    if (out[i] == '>') fail();  // text keeps its '>' escaped
    if (out[i] != '<') continue;
    size_t end = out.find('>', i);
    if (out.compare(i, 4, "<!--") == 0) end = out.find("-->", i) + 2;
    if (end == std::string::npos || end < i) fail();
    check_tag(std::string_view(out).substr(i + 1, end - i - 1));
    i = end;
  }
  return 0;
}
