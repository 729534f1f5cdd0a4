// The HTML that other users send (formatted message bodies, mail bodies) is rendered by a page
// that can call every command, so it is cleaned before it leaves the core.
//
//   std::string safe = sanitize_html(untrusted);   // never fails; "" for nothing usable
//
// The input is parsed with libxml2's HTML parser (so malformed markup is read the way a
// lenient parser reads it, not guessed at by hand) and written out again from the tree with an
// allow-list: the tags and attributes the Matrix client-server API permits for
// "org.matrix.custom.html", links only to http, https, ftp, mailto and magnet, images only from
// mxc:// URIs, colours only as #RRGGBB, code classes only "language-…", no style attributes,
// no event handlers. script, style, iframe, object, embed, form and the like are dropped with
// their contents; other unknown elements are unwrapped (their text stays). Text and attribute
// values are escaped again on output, so nothing the parser decoded can become markup. HTML
// comments are dropped, except the mail-card marker "<!--morvex_mail_card:…-->".
//
// Threads: any number of callers at once (libxml2 is initialised once, each call has its own
// parser context).
#pragma once

#include <string>
#include <string_view>

namespace mvx::timeline {

std::string sanitize_html(std::string_view html);

}  // namespace mvx::timeline
