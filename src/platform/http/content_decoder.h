// Decoding of a body sent in a content coding (Content-Encoding: gzip, deflate, br, identity,
// or several of them in the order the server applied them), piece by piece as it arrives, for
// the HTTP/2 path. The decoded bytes go out in pieces of at most a small buffer, so a caller
// that counts them stops a body that swells past its bound before the rest is decoded.
// Bound: at most kMaxCodings names (identity included), as curl allows; an answer naming more
// is refused before anything is decoded. Each stage's buffer is on the heap. A stream that came
// to its end refuses any byte after it, as curl does.
// Internal to src/platform/http.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace mvx::http::detail {

// What the HTTP/2 path sends as Accept-Encoding: the codings ContentDecoder knows.
inline constexpr std::string_view kAcceptedCodings = "deflate, gzip, br";

// Most content codings an answer may name.
inline constexpr size_t kMaxCodings = 5;

class ContentDecoder {
 public:
  // For the value of a Content-Encoding header field (empty: the body is not coded).
  explicit ContentDecoder(std::string_view content_encoding);
  ~ContentDecoder();
  ContentDecoder(const ContentDecoder&) = delete;
  ContentDecoder& operator=(const ContentDecoder&) = delete;

  enum class Outcome {
    Ok,       // all of `in` was taken
    Stopped,  // `out` declined a piece, or `stop` said to stop: nothing more is decoded
    Failed,   // the body is not in its coding, or names a coding not known here: error()
  };
  // Decodes the next piece of the coded body; `out` receives the decoded pieces in order and
  // answers false to stop. `stop` (optional) is asked every few pieces handed between stages
  // and ends the call when it answers true (the request's cancel and deadline).
  Outcome write(std::string_view in, const std::function<bool(std::string_view)>& out,
                const std::function<bool()>& stop = {});
  // Why the last write failed, in the words the curl path uses for it; already set after
  // construction when the field names more than kMaxCodings codings.
  const std::string& error() const { return m_error; }
  // Whether every coding came to the end of its stream: a body cut short (or one that is not
  // in its coding at all) did not, although each piece of it decoded.
  bool finished() const;

  struct Stage;

 private:
  std::vector<std::unique_ptr<Stage>> m_stages;  // in decoding order: the last coding applied first
  std::string m_error;
};

}  // namespace mvx::http::detail
