/*
 * Rebuilds a piece of HTML from its parsed tree, so that only listed markup reaches the output.
 * sanitize_html hands plain text straight back; anything else is wrapped in a body, parsed with
 * the thread's own context and walked by write_children and write_element, which call each other
 * down the tree. Element names and attributes are judged by the tables and small value checks
 * above them, and whatever these do not accept is left out. The tree must outlive the walk,
 * because names and text are read from it as views.
 */
#include "timeline/html_sanitizer.h"

#include <algorithm>
#include <array>
#include <mutex>

#include <libxml/HTMLparser.h>
#include <libxml/tree.h>

namespace mvx::timeline {

namespace {

// Counted from the children of the body, unwrapped elements included. Tags are written at depths 0
// to 99; deeper ones are unwrapped, so their text still appears.
constexpr int kMaxDepth = 100;
constexpr std::string_view kMailCardComment = "morvex_mail_card:";

// Names are compared after lower-casing, so entries must be lower case. Raise the array size with
// each added name: a spare slot would hold an empty view and match an empty name. A tag added here
// carries no attributes until allowed_attribute accepts them.
constexpr std::array<std::string_view, 38> kAllowedTags = {
    "font", "del",  "h1",   "h2",    "h3",    "h4",      "h5",    "h6",      "blockquote", "p",
    "a",    "ul",   "ol",   "sup",   "sub",   "li",      "b",     "i",       "u",          "strong",
    "em",   "s",    "strike", "code", "hr",   "br",      "div",   "table",   "thead",      "tbody",
    "tr",   "th",   "td",   "caption", "pre", "span",    "img",   "details"};
constexpr std::array<std::string_view, 2> kAllowedTagsMore = {"summary", "mx-reply"};

// Dropped together with everything inside them.
constexpr std::array<std::string_view, 22> kDroppedWithContent = {
    "script", "style",  "iframe", "frame",    "frameset", "object", "embed",  "applet",
    "form",   "input",  "button", "select",   "textarea", "option", "noscript", "template",
    "svg",    "math",   "head",   "title",    "link",     "meta"};

constexpr std::array<std::string_view, 3> kVoidTags = {"br", "hr", "img"};

template <size_t N>
bool in(const std::array<std::string_view, N>& set, std::string_view name) {
  return std::find(set.begin(), set.end(), name) != set.end();
}

bool allowed_tag(std::string_view name) { return in(kAllowedTags, name) || in(kAllowedTagsMore, name); }

// The view points into the parser's memory and ends with it; a null pointer reads as empty text.
std::string_view as_view(const xmlChar* s) {
  return s ? std::string_view(reinterpret_cast<const char*>(s)) : std::string_view();
}

// Works on text the parser has already decoded: "&lt;b&gt;" arrives as "<b>" and leaves as
// "&lt;b&gt;" again. Double quotes need escaping only in attributes, which are written between
// double quotes.
void escape_into(std::string& out, std::string_view text, bool attribute) {
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"':
        if (attribute) {
          out += "&quot;";
          break;
        }
        out.push_back(c);
        break;
      default: out.push_back(c);
    }
  }
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The URL's scheme as a browser reads it: ASCII white space and control characters removed
// (browsers strip them before looking at the scheme), lower-cased; empty without a scheme.
std::string url_scheme(std::string_view url) {
  std::string cleaned;
  for (char c : url)
    if (static_cast<unsigned char>(c) > 0x20 && c != 0x7f) cleaned.push_back(c);
  size_t colon = cleaned.find(':');
  if (colon == std::string::npos || colon == 0) return {};
  std::string scheme = lower_ascii(std::string_view(cleaned).substr(0, colon));
  for (char c : scheme)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) return {};
  return scheme;
}

bool hex_colour(std::string_view v) {
  if (v.size() != 7 || v[0] != '#') return false;
  return std::all_of(v.begin() + 1, v.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

// Lets colour names and short forms through, such as "red" or "#fff". Spaces, brackets, colons and
// semicolons fail, so a value cannot carry more than one word.
bool plain_word(std::string_view v) {
  return !v.empty() && v.size() <= 32 &&
         std::all_of(v.begin(), v.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '#'; });
}

// Nine digits at most keep the number within 32 bits. "50%" and "-1" fail.
bool digits(std::string_view v) {
  return !v.empty() && v.size() <= 9 &&
         std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The prefix is 9 characters long, so a size of 9 means no language was named. "language-c++"
// passes; a second class after a space does not.
bool code_class(std::string_view v) {
  if (!v.starts_with("language-") || v.size() == 9 || v.size() > 64) return false;
  return std::all_of(v.begin() + 9, v.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '+' || c == '#' || c == '.';
  });
}

// Whether attribute `attr` with `value` may stay on element `tag`.
bool allowed_attribute(std::string_view tag, std::string_view attr, std::string_view value) {
  if (tag == "a") {
    if (attr == "name") return true;
    if (attr == "target") return value == "_blank";
    if (attr == "href") {
      // A relative link has no scheme and so loses its href, while the element and its text stay.
      auto s = url_scheme(value);
      return s == "http" || s == "https" || s == "ftp" || s == "mailto" || s == "magnet";
    }
    return false;
  }
  if (tag == "img") {
    if (attr == "width" || attr == "height") return digits(value);
    if (attr == "alt" || attr == "title") return true;
    if (attr == "src") return value.starts_with("mxc://");
    return false;
  }
  if (attr == "data-mx-bg-color" || attr == "data-mx-color") return (tag == "font" || tag == "span") && hex_colour(value);
  if (tag == "font" && attr == "color") return hex_colour(value) || plain_word(value);
  if (tag == "span" && attr == "data-mx-spoiler") return true;
  if ((tag == "span" || tag == "div") && attr == "data-mx-maths") return true;
  if (tag == "ol" && attr == "start") return digits(value);
  if (tag == "code" && attr == "class") return code_class(value);
  return false;
}

void write_children(std::string& out, xmlNode* first, int depth);

void write_element(std::string& out, xmlNode* node, int depth) {
  const std::string name = lower_ascii(as_view(node->name));
  // Must come before the unwrapping below, which would keep the text inside a form or a textarea.
  if (in(kDroppedWithContent, name)) return;
  if (!allowed_tag(name) || depth >= kMaxDepth) {
    write_children(out, node->children, depth + 1);  // unwrapped: the text stays
    return;
  }
  out.push_back('<');
  out += name;
  for (xmlAttr* a = node->properties; a; a = a->next) {
    const std::string attr = lower_ascii(as_view(a->name));
    // Gives the value with entities resolved, in memory that the caller must free; it is null for
    // an attribute without a value. It is copied first, so the check and the output both use the
    // copy.
    xmlChar* raw = xmlNodeListGetString(node->doc, a->children, 1);
    std::string value(as_view(raw));
    if (raw) xmlFree(raw);
    if (!allowed_attribute(name, attr, value)) continue;
    out.push_back(' ');
    out += attr;
    out += "=\"";
    escape_into(out, value, true);
    out.push_back('"');
  }
  out.push_back('>');
  // Void elements get no end tag: a browser reads "</br>" as a second line break.
  if (in(kVoidTags, name)) return;
  write_children(out, node->children, depth + 1);
  out += "</";
  out += name;
  out.push_back('>');
}

// Walks the siblings from first on; a null first writes nothing, which ends the recursion at
// childless elements.
void write_children(std::string& out, xmlNode* first, int depth) {
  for (xmlNode* n = first; n; n = n->next) {
    switch (n->type) {
      case XML_ELEMENT_NODE:
        write_element(out, n, depth);
        break;
      case XML_TEXT_NODE:
        escape_into(out, as_view(n->content), false);
        break;
      case XML_COMMENT_NODE: {
        std::string_view c = as_view(n->content);
        // A browser also ends a comment at "--!>"; such a comment could smuggle markup out.
        if (c.starts_with(kMailCardComment) && c.find("--!>") == std::string_view::npos &&
            c.find("-->") == std::string_view::npos) {
          out += "<!--";
          out += c;
          out += "-->";
        }
        break;
      }
      default:
        break;  // CDATA, processing instructions, entity nodes: dropped
    }
  }
}

// Depth-first in document order, so the first body found is taken. An empty document gives null
// and thereby an empty result.
xmlNode* find_body(xmlNode* n) {
  for (; n; n = n->next) {
    if (n->type != XML_ELEMENT_NODE) continue;
    if (as_view(n->name) == "body") return n;
    if (xmlNode* inner = find_body(n->children)) return inner;
  }
  return nullptr;
}

}  // namespace

// One parser context per thread, reused from call to call.
namespace {

// Owns the libxml2 context and frees it when the thread ends. Copying is off because two owners
// would free it twice. The pointer stays null if the allocation failed, which sanitize_html checks
// before parsing.
struct ThreadParser {
  htmlParserCtxtPtr ctxt = nullptr;
  ThreadParser() : ctxt(htmlNewParserCtxt()) {}
  ~ThreadParser() {
    if (ctxt) htmlFreeParserCtxt(ctxt);
  }
  ThreadParser(const ThreadParser&) = delete;
  ThreadParser& operator=(const ThreadParser&) = delete;
};

// Text without markup or entities comes out as it went in.
bool plain_text(std::string_view html) { return html.find_first_of("<>&") == std::string_view::npos; }

}  // namespace

std::string sanitize_html(std::string_view html) {
  if (html.empty()) return {};
  if (plain_text(html)) return std::string(html);
  static std::once_flag init;
  // Has to finish before the first context is created on the next line; call_once makes threads
  // that arrive meanwhile wait.
  std::call_once(init, [] { xmlInitParser(); });
  thread_local ThreadParser parser;
  if (!parser.ctxt) return {};
  // The wrapper puts the fragment inside the body, the only part written out. Without it a leading
  // mail-card comment could end up outside the body and be lost.
  std::string doc_text = "<html><body>";
  doc_text.append(html);
  // The call resets the reused context, so nothing carries over from the previous document. Parse
  // errors are silenced because broken markup is expected, and NONET forbids network access.
  htmlDocPtr doc = htmlCtxtReadMemory(parser.ctxt, doc_text.data(), static_cast<int>(doc_text.size()), nullptr,
                                      "UTF-8", HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_NONET | HTML_PARSE_NODEFDTD);
  if (!doc) return {};
  std::string out;
  out.reserve(html.size());
  if (xmlNode* body = find_body(xmlDocGetRootElement(doc))) write_children(out, body->children, 0);
  xmlFreeDoc(doc);
  return out;
}

}  // namespace mvx::timeline
