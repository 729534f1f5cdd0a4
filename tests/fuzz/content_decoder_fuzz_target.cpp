// Fuzz target: the content decoder of the HTTP/2 path over coding lists and piece sizes a
// server picks. The input is a header of option bytes and a body text:
//   byte 0     the number of codings (0 to 7), byte 1 the piece size (1 to 256 bytes),
//   byte 2     a damage switch and place, bytes 3..9 the codings (gzip, x-gzip, deflate, a
//              bare deflate sent as "deflate", br, identity, or a name no one knows),
//   the rest   the body before coding.
// The body is coded with the list (applied in its order) and decoded in the pieces and whole.
// Checks: with known codings, no damage and at most kMaxCodings of them the decoded body is the
// body and every coding came to its end; a list of more names is refused before any byte, with
// curl's text; the pieces and the whole end alike (the same bytes and end, or a failure; without
// damage the same failure text); a failure always has a text; nothing crashes.
#include <brotli/encode.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/http/content_decoder.h"

namespace {

using mvx::http::detail::ContentDecoder;
using mvx::http::detail::kMaxCodings;

constexpr std::string_view kTooManyCodings = "Reject response due to more than 5 content encodings";

[[noreturn]] void fail(const char* what, const std::string& coding) {
  std::fprintf(stderr, "content decoder fuzz: %s (Content-Encoding: %s)\n", what, coding.c_str());
  std::abort();
}

std::string zlib_coded(std::string_view in, int window_bits) {
  z_stream z{};
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY) != Z_OK) std::abort();
  std::string out(deflateBound(&z, in.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) std::abort();
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::string br_coded(std::string_view in) {
  std::string out(BrotliEncoderMaxCompressedSize(in.size()) + 64, '\0');
  size_t n = out.size();
  if (!BrotliEncoderCompress(1, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, in.size(),
                             reinterpret_cast<const uint8_t*>(in.data()), &n, reinterpret_cast<uint8_t*>(out.data())))
    std::abort();
  out.resize(n);
  return out;
}

struct Decoded {
  ContentDecoder::Outcome outcome = ContentDecoder::Outcome::Ok;
  std::string error;
  std::string body;
  bool refused_at_once = false;  // refused before any byte was written
  bool finished = false;
};

Decoded decode(const std::string& coding, std::string_view coded, size_t piece) {
  ContentDecoder d(coding);
  Decoded out;
  if (!d.error().empty()) {
    out.refused_at_once = true;
    if (d.error() != kTooManyCodings) fail("refused at once for another reason", coding);
    if (d.finished()) fail("a refused decoder is finished", coding);
  }
  for (size_t at = 0; at < coded.size() && out.outcome == ContentDecoder::Outcome::Ok; at += piece) {
    out.outcome = d.write(coded.substr(at, piece), [&](std::string_view p) {
      out.body += p;
      return true;
    });
  }
  if (out.outcome == ContentDecoder::Outcome::Failed) {
    out.error = d.error();
    if (out.error.empty()) fail("a failure without a text", coding);
  }
  if (out.outcome == ContentDecoder::Outcome::Stopped) fail("stopped by a sink that never declines", coding);
  out.finished = d.finished();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr size_t kHead = 10;
  if (size < kHead) return 0;
  const size_t count = data[0] % 8;
  const size_t piece = 1 + data[1];
  const bool damage = data[2] & 1;
  const std::string body(reinterpret_cast<const char*>(data) + kHead, size - kHead);

  std::string coding;
  std::string coded = body;
  bool known = true;
  for (size_t i = 0; i < count; ++i) {
    static const char* const kNames[] = {"gzip", "x-gzip", "deflate", "deflate", "br", "identity", "compress"};
    const size_t pick = data[3 + i] % 7;
    if (!coding.empty()) coding += (data[3 + i] & 0x80) ? "," : " , ";
    coding += kNames[pick];
    switch (pick) {
      case 0: case 1: coded = zlib_coded(coded, MAX_WBITS + 16); break;
      case 2: coded = zlib_coded(coded, MAX_WBITS); break;
      case 3: coded = zlib_coded(coded, -MAX_WBITS); break;
      case 4: coded = br_coded(coded); break;
      case 5: break;
      default: known = false; break;
    }
  }
  if (damage && !coded.empty()) coded[(data[2] >> 1) % coded.size()] ^= static_cast<char>(0x01 | data[2]);

  const Decoded whole = decode(coding, coded, coded.size() + 1);
  const Decoded pieces = decode(coding, coded, piece);
  if (whole.outcome != pieces.outcome) fail("the pieces end unlike the whole", coding);
  // Damage may first show in another stage when the pieces differ: the text is the first
  // stage's that failed. Without damage there is one failure, whatever the pieces.
  if (!damage && whole.error != pieces.error) fail("the pieces fail unlike the whole", coding);
  if (whole.outcome == ContentDecoder::Outcome::Ok && whole.body != pieces.body) fail("the pieces decode unlike the whole", coding);
  if (whole.outcome == ContentDecoder::Outcome::Ok && whole.finished != pieces.finished)
    fail("the pieces come to the end unlike the whole", coding);
  if (whole.refused_at_once != (count > kMaxCodings)) fail("the bound on the codings does not hold", coding);
  if (known && !damage && count <= kMaxCodings && !whole.finished)
    fail("a body in known codings does not come to the end of its codings", coding);
  if (known && !damage && count <= kMaxCodings && (whole.outcome != ContentDecoder::Outcome::Ok || whole.body != body))
    fail("a body in known codings does not decode to itself", coding);
  if (!known && !damage && !body.empty() && whole.outcome != ContentDecoder::Outcome::Failed)
    fail("a body in a coding no one knows decoded", coding);
  return 0;
}
