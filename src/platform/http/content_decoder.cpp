#include "platform/http/content_decoder.h"

#include <brotli/decode.h>
#include <zlib.h>

#include <cstdint>

#include <fmt/format.h>

namespace mvx::http::detail {

namespace {

constexpr size_t kOutPiece = 16 * 1024;
constexpr std::string_view kFailurePrefix = "Error while processing content unencoding: ";
constexpr std::string_view kTooManyCodings = "Reject response due to more than 5 content encodings";
// What curl says of bytes after the end of a coded stream.
constexpr std::string_view kBytesAfterEnd = "Failed writing received data to disk/application";
// Pieces handed between stages between two looks at the caller's stop check.
constexpr size_t kPiecesPerStopCheck = 16;

std::string lower_trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

using Sink = std::function<bool(std::string_view)>;
using Outcome = ContentDecoder::Outcome;

struct ContentDecoder::Stage {
  virtual ~Stage() = default;
  // Decodes `in` into `next`; on Failed sets `error`.
  virtual Outcome write(std::string_view in, const Sink& next, std::string& error) = 0;
  // Whether the coded stream came to its end (a body cut short did not).
  virtual bool ended() const = 0;
};

namespace {

// A stream that came to its end takes nothing more: neither the rest of the piece that ended
// it nor any later one (a stage before it would otherwise go on decoding into nothing).
Outcome after_end(std::string& error) {
  error = std::string(kBytesAfterEnd);
  return Outcome::Failed;
}

struct Identity final : ContentDecoder::Stage {
  Outcome write(std::string_view in, const Sink& next, std::string&) override {
    return in.empty() || next(in) ? Outcome::Ok : Outcome::Stopped;
  }
  bool ended() const override { return true; }
};

struct Unknown final : ContentDecoder::Stage {
  explicit Unknown(std::string name) : name(std::move(name)) {}
  Outcome write(std::string_view in, const Sink&, std::string& error) override {
    if (in.empty()) return Outcome::Ok;
    error = fmt::format("Unrecognized content encoding type \"{}\". Understood content encodings: {}.",
                        name.substr(0, 40), kAcceptedCodings);
    return Outcome::Failed;
  }
  bool ended() const override { return true; }
  std::string name;
};

// gzip (zlib's automatic header detection) and deflate: the zlib format, or a bare deflate
// stream, which some servers send as "deflate"; the first bytes tell which.
struct Zlib final : ContentDecoder::Stage {
  explicit Zlib(bool gzip) : gzip(gzip) { ok = inflateInit2(&z, gzip ? MAX_WBITS + 32 : MAX_WBITS) == Z_OK; }
  ~Zlib() override {
    if (ok) inflateEnd(&z);
  }

  Outcome write(std::string_view in, const Sink& next, std::string& error) override {
    if (!ok) {
      error = std::string(kFailurePrefix) + "out of memory";
      return Outcome::Failed;
    }
    if (in.empty()) return Outcome::Ok;
    if (ended_) return after_end(error);
    // Until the first decoded byte the input is kept, to be read again as a bare stream.
    if (z.total_out > 0 && !seen.empty()) {
      seen = std::string();
    } else if (!gzip && !raw && z.total_out == 0) {
      if (seen.size() + in.size() <= kKeptHead) {
        seen.append(in);
      } else {
        seen.clear();
        gave_up_head = true;
      }
    }
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    unsigned char* buf = out.get();
    for (;;) {
      z.next_out = buf;
      z.avail_out = kOutPiece;
      int rc = inflate(&z, Z_NO_FLUSH);
      const size_t produced = kOutPiece - z.avail_out;
      if (rc == Z_DATA_ERROR && !gzip && !raw && !gave_up_head && z.total_out == 0) {
        // Not the zlib format: read all of it again as a bare deflate stream.
        inflateEnd(&z);
        z = z_stream{};
        raw = true;
        ok = inflateInit2(&z, -MAX_WBITS) == Z_OK;
        const std::string again = std::move(seen);
        return write(again, next, error);
      }
      if (produced > 0 && !next(std::string_view(reinterpret_cast<const char*>(buf), produced)))
        return Outcome::Stopped;
      if (rc == Z_STREAM_END) {
        ended_ = true;
        return z.avail_in == 0 ? Outcome::Ok : after_end(error);
      }
      if (rc == Z_OK || rc == Z_BUF_ERROR) {
        if (z.avail_in == 0 && z.avail_out != 0) return Outcome::Ok;
        if (rc == Z_BUF_ERROR && produced == 0) return Outcome::Ok;  // no progress: wants more input
        continue;
      }
      error = std::string(kFailurePrefix) + (z.msg ? z.msg : "Unknown failure within decompression software.");
      return Outcome::Failed;
    }
  }

  bool ended() const override { return ended_; }

  static constexpr size_t kKeptHead = 64 * 1024;
  std::unique_ptr<unsigned char[]> out = std::make_unique<unsigned char[]>(kOutPiece);
  z_stream z{};
  std::string seen;  // input before the first decoded byte (deflate only)
  bool gave_up_head = false;
  bool gzip;
  bool ok = false;
  bool raw = false;
  bool ended_ = false;
};

struct Brotli final : ContentDecoder::Stage {
  Brotli() : state(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr)) {}
  ~Brotli() override {
    if (state) BrotliDecoderDestroyInstance(state);
  }

  Outcome write(std::string_view in, const Sink& next, std::string& error) override {
    if (state == nullptr) {
      error = std::string(kFailurePrefix) + "out of memory";
      return Outcome::Failed;
    }
    if (in.empty()) return Outcome::Ok;
    if (ended_) return after_end(error);
    const uint8_t* next_in = reinterpret_cast<const uint8_t*>(in.data());
    size_t avail_in = in.size();
    uint8_t* buf = out.get();
    for (;;) {
      uint8_t* next_out = buf;
      size_t avail_out = kOutPiece;
      auto rc = BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out, nullptr);
      const size_t produced = kOutPiece - avail_out;
      if (produced > 0 && !next(std::string_view(reinterpret_cast<const char*>(buf), produced)))
        return Outcome::Stopped;
      switch (rc) {
        case BROTLI_DECODER_RESULT_SUCCESS:
          ended_ = true;
          return avail_in == 0 ? Outcome::Ok : after_end(error);
        case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
          return Outcome::Ok;
        case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
          continue;
        case BROTLI_DECODER_RESULT_ERROR:
        default:
          error = "Unrecognized or bad HTTP Content or Transfer-Encoding";  // curl's words for it
          return Outcome::Failed;
      }
    }
  }

  bool ended() const override { return ended_; }

  BrotliDecoderState* state;
  std::unique_ptr<uint8_t[]> out = std::make_unique<uint8_t[]>(kOutPiece);
  bool ended_ = false;
};

}  // namespace

ContentDecoder::ContentDecoder(std::string_view content_encoding) {
  // The names, in the order the server applied them; counted before any stage is made, so a
  // field that names a coding thousands of times costs nothing but the refusal.
  std::vector<std::string> names;
  size_t pos = 0;
  while (pos <= content_encoding.size()) {
    size_t comma = content_encoding.find(',', pos);
    if (comma == std::string_view::npos) comma = content_encoding.size();
    std::string name = lower_trimmed(content_encoding.substr(pos, comma - pos));
    pos = comma + 1;
    if (name.empty()) continue;
    if (names.size() == kMaxCodings) {
      m_error = std::string(kTooManyCodings);
      return;
    }
    names.push_back(std::move(name));
  }
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    const std::string& name = *it;
    if (name == "identity") continue;
    if (name == "gzip" || name == "x-gzip")
      m_stages.push_back(std::make_unique<Zlib>(true));
    else if (name == "deflate")
      m_stages.push_back(std::make_unique<Zlib>(false));
    else if (name == "br")
      m_stages.push_back(std::make_unique<Brotli>());
    else
      m_stages.push_back(std::make_unique<Unknown>(name));
  }
  if (m_stages.empty()) m_stages.push_back(std::make_unique<Identity>());
}

ContentDecoder::~ContentDecoder() = default;

ContentDecoder::Outcome ContentDecoder::write(std::string_view in, const std::function<bool(std::string_view)>& out,
                                              const std::function<bool()>& stop) {
  if (!m_error.empty()) return Outcome::Failed;
  // Stage i hands its output to stage i + 1, the last one to `out`. A stage that fails sets
  // m_error, and the ones before it see their sink decline. Every few pieces handed on, the
  // caller's stop check is asked: however much the stages make of little input, no call
  // outlives it by more than a few pieces' work.
  size_t pieces = 0;
  std::function<Outcome(size_t, std::string_view)> run = [&](size_t i, std::string_view piece) -> Outcome {
    if (stop && ++pieces % kPiecesPerStopCheck == 0 && stop()) return Outcome::Stopped;
    if (i == m_stages.size()) return out(piece) ? Outcome::Ok : Outcome::Stopped;
    return m_stages[i]->write(piece, [&, i](std::string_view decoded) { return run(i + 1, decoded) == Outcome::Ok; },
                              m_error);
  };
  Outcome got = run(0, in);
  return m_error.empty() ? got : Outcome::Failed;
}

bool ContentDecoder::finished() const {
  if (!m_error.empty()) return false;
  for (const auto& stage : m_stages)
    if (!stage->ended()) return false;
  return true;
}

}  // namespace mvx::http::detail
