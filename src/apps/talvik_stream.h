// The assistant stream: one request to the assistant API below the mail backend base, whose
// answer body is handed to the UI piece by piece while it arrives.
//
//   TalvikStreamRequest r{.method = "POST", .path = "/v1/talvik/chat", .body = R"({"q":"…"})"};
//   auto done = apps::talvik_stream(ctx, state, r, [&](std::string text) { return channel->send(text); });
//
// The whole path, query included, must begin "/v1/talvik/" and hold neither ".." nor "%"; it
// is checked before anything else ("forbidden path"). Then the session and its token, as for
// the mail proxy. Only "GET" sends a GET; any other method string sends a POST. An answer
// outside 2xx ends the call with "HTTP {status}" before a byte of its body is read.
//
// Each piece of the body is decoded as UTF-8 at once: a character split between two pieces
// waits for the next one, an invalid byte becomes U+FFFD and decoding goes on, and a piece
// whose text is empty sends nothing. When `deliver` answers false (the UI's channel is gone)
// the call stops reading and ends as a success. Bytes of a character still pending at the
// end of the body are dropped.
//
// A stream may stay open as long as the server keeps sending, so there is no short whole
// time-out: the limits below end a stream that stalls, runs for longer than any answer
// should, or grows past a size no answer needs. A sign-out does not cut a running stream.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/runtime/context.h"
#include "platform/runtime/result.h"

namespace mvx::app {
struct AppState;
class CommandRegistry;
}  // namespace mvx::app

namespace mvx::apps {

struct TalvikStreamRequest {
  std::string method;
  std::string path;
  std::optional<std::string> body;
};

struct TalvikLimits {
  std::chrono::milliseconds stall = std::chrono::minutes(5);     // no byte for this long
  std::chrono::milliseconds whole = std::chrono::minutes(60);    // the whole stream
  uint64_t max_bytes = 64ull * 1024 * 1024;                      // the answer body
};
// The limits every stream runs under (tests shorten them).
TalvikLimits& talvik_limits();

// Ok when the body was read to its end or the UI went away; otherwise the error text:
// "forbidden path", "не залогинен", "нет токена", "HTTP {status}", or the HTTP client's own
// text of a failed send or a body that broke off (pieces already delivered stay delivered).
Status talvik_stream(const Context& ctx, app::AppState& state, const TalvikStreamRequest& request,
                     const std::function<bool(std::string text)>& deliver);

void register_talvik_commands(app::CommandRegistry& registry);

}  // namespace mvx::apps
