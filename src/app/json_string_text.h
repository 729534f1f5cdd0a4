// A large answer relayed to the page as one JSON string, written straight from the bytes that
// came over the network: no value is built only to be written out again.
//
//   auto body = MVX_TRY(fetch(ctx));                      // the backend's bytes
//   return shell::JsonText{app::json_string_text(std::move(body))};
//
// The text is the one the reply path writes for Json(utf8::lossy(bytes)): each invalid UTF-8
// sequence becomes U+FFFD, '"' and '\' are escaped, and so are the control characters below
// U+0020 ("\b", "\f", "\n", "\r", "\t", else "\u00xx" in lower-case hex); nothing else is.
// It is made in one allocation of its exact size and the bytes are let go before it returns,
// so at the peak the answer is held twice: once as bytes and once as text.
#pragma once

#include <string>

namespace mvx::app {

std::string json_string_text(std::string bytes);

}  // namespace mvx::app
