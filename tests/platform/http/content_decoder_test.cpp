// The content decoder of the HTTP/2 path: every coding decodes the same whatever the pieces
// it arrives in, codings applied one after another come apart in reverse, a declining sink
// stops the decoding at once (a bomb is not decoded to its end), so does the caller's stop
// check, bytes after a stream's end are refused, and damage reads as curl's.
#include <gtest/gtest.h>

#include <brotli/encode.h>
#include <zlib.h>

#include <string>

#include "platform/http/content_decoder.h"

namespace mvx::http::detail {
namespace {

std::string zlib_coded(const std::string& in, int window_bits) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&z, in.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}
std::string gzip_coded(const std::string& in) { return zlib_coded(in, MAX_WBITS + 16); }
std::string deflate_coded(const std::string& in) { return zlib_coded(in, MAX_WBITS); }
std::string raw_deflate_coded(const std::string& in) { return zlib_coded(in, -MAX_WBITS); }
std::string br_coded(const std::string& in) {
  std::string out(BrotliEncoderMaxCompressedSize(in.size()) + 64, '\0');
  size_t n = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, in.size(),
                                    reinterpret_cast<const uint8_t*>(in.data()), &n,
                                    reinterpret_cast<uint8_t*>(out.data())));
  out.resize(n);
  return out;
}

std::string sample() {
  std::string s;
  for (int i = 0; s.size() < 200000; ++i) s += "line " + std::to_string(i * 7919 % 100003) + " of the sample\n";
  return s;
}

// Feeds `coded` in pieces of `piece` bytes; the decoded text, or "<failed: …>".
std::string decode(std::string_view coding, const std::string& coded, size_t piece) {
  ContentDecoder d(coding);
  std::string out;
  for (size_t at = 0; at < coded.size(); at += piece) {
    auto r = d.write(std::string_view(coded).substr(at, piece), [&](std::string_view p) {
      out += p;
      return true;
    });
    if (r == ContentDecoder::Outcome::Failed) return "<failed: " + d.error() + ">";
    EXPECT_EQ(r, ContentDecoder::Outcome::Ok);
  }
  return out;
}

TEST(ContentDecoderTest, EveryCodingDecodesTheSameInAnyPieces) {
  const std::string text = sample();
  struct Case {
    std::string coding;
    std::string coded;
  };
  const Case cases[] = {
      {"gzip", gzip_coded(text)},
      {"x-gzip", gzip_coded(text)},
      {"GZIP", gzip_coded(text)},
      {"deflate", deflate_coded(text)},
      {"deflate", raw_deflate_coded(text)},  // a bare deflate stream sent as "deflate"
      {"br", br_coded(text)},
      {"", text},
      {"identity", text},
      {"gzip, br", br_coded(gzip_coded(text))},  // applied in this order: undone in reverse
      {"deflate,identity, gzip", gzip_coded(deflate_coded(text))},
  };
  for (const auto& c : cases)
    for (size_t piece : {size_t{1}, size_t{7}, size_t{4096}, c.coded.size()}) {
      std::string got = decode(c.coding, c.coded, piece);
      EXPECT_TRUE(got == text) << c.coding << " in pieces of " << piece << ": " << got.substr(0, 120);
    }
}

TEST(ContentDecoderTest, ADecliningSinkStopsTheDecodingAtOnce) {
  const std::string zeros(64 << 20, '\0');
  for (const auto& [coding, coded] : {std::pair{"gzip", gzip_coded(zeros)}, std::pair{"br", br_coded(zeros)}}) {
    ASSERT_LT(coded.size(), 256u * 1024) << coding;
    ContentDecoder d(coding);
    size_t handed = 0;
    int calls = 0;
    auto r = d.write(coded, [&](std::string_view p) {
      handed += p.size();
      return ++calls < 3;
    });
    EXPECT_EQ(r, ContentDecoder::Outcome::Stopped) << coding;
    EXPECT_EQ(calls, 3) << coding;
    EXPECT_LE(handed, 3u * 16 * 1024) << coding;
  }
}

TEST(ContentDecoderTest, DamageAndUnknownCodingsFail) {
  const std::string text = sample();
  std::string gz = gzip_coded(text);
  gz[gz.size() - 6] ^= 0x20;  // the CRC of the trailer
  EXPECT_EQ(decode("gzip", gz, 1000), "<failed: Error while processing content unencoding: incorrect data check>");
  EXPECT_EQ(decode("gzip", "not gzip at all", 100),
            "<failed: Error while processing content unencoding: incorrect header check>");
  EXPECT_EQ(decode("br", std::string(64, '\xff'), 100), "<failed: Unrecognized or bad HTTP Content or Transfer-Encoding>");
  EXPECT_EQ(decode("compress", text, 1000),
            "<failed: Unrecognized content encoding type \"compress\". Understood content encodings: deflate, gzip, br.>");
  EXPECT_EQ(decode("compress", "", 1), "");  // an empty body names no coding it needs

  // After a failure nothing more is decoded.
  ContentDecoder d("gzip");
  auto sink = [](std::string_view) { return true; };
  EXPECT_EQ(d.write("garbage", sink), ContentDecoder::Outcome::Failed);
  EXPECT_EQ(d.write(gzip_coded(text), sink), ContentDecoder::Outcome::Failed);
}

TEST(ContentDecoderTest, NothingIsTakenAfterTheEndOfAStream) {
  const std::string text = sample();
  const std::string after_end = "<failed: Failed writing received data to disk/application>";
  struct Case {
    std::string coding;
    std::string coded;
  };
  const Case cases[] = {
      {"gzip", gzip_coded(text)},
      {"deflate", deflate_coded(text)},
      {"deflate", raw_deflate_coded(text)},
      {"br", br_coded(text)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.coding);
    // In the piece that ends the stream, and in a piece of its own after it.
    EXPECT_EQ(decode(c.coding, c.coded + "x", c.coded.size() + 1), after_end);
    EXPECT_EQ(decode(c.coding, c.coded + "x", c.coded.size()), after_end);
    // Empty pieces after the end are no bytes.
    ContentDecoder d(c.coding);
    auto sink = [](std::string_view) { return true; };
    ASSERT_EQ(d.write(c.coded, sink), ContentDecoder::Outcome::Ok);
    EXPECT_EQ(d.write("", sink), ContentDecoder::Outcome::Ok);
    EXPECT_TRUE(d.finished());
  }
  // An inner stream that ends and is followed by zeros inside the outer one.
  EXPECT_EQ(decode("gzip, gzip", gzip_coded(gzip_coded(text) + std::string(1 << 20, '\0')), 4096), after_end);
}

TEST(ContentDecoderTest, TheStopCheckEndsAWriteWithinAFewPieces) {
  // Four layers of gzip around 64 MiB of zeros: a few hundred bytes that keep every stage busy.
  std::string coded(64 << 20, '\0');
  for (int i = 0; i < 4; ++i) coded = gzip_coded(coded);
  ASSERT_LT(coded.size(), 4096u);
  ContentDecoder d("gzip, gzip, gzip, gzip");
  size_t handed = 0;
  int asked = 0;
  auto r = d.write(
      coded,
      [&](std::string_view p) {
        handed += p.size();
        return true;
      },
      [&] { return ++asked == 3; });
  EXPECT_EQ(r, ContentDecoder::Outcome::Stopped);
  EXPECT_EQ(asked, 3);
  EXPECT_LT(handed, 1u << 20);
}

TEST(ContentDecoderTest, AtMostFiveCodingsAndACutBodyIsNotFinished) {
  const std::string text = sample();
  auto sink = [](std::string_view) { return true; };
  std::string five = text;
  for (int i = 0; i < 5; ++i) five = gzip_coded(five);
  EXPECT_TRUE(decode("gzip, gzip,gzip ,gzip,gzip", five, 4096) == text);
  for (const char* coding : {"gzip,gzip,gzip,gzip,gzip,gzip", "identity,identity,identity,identity,identity,br"}) {
    ContentDecoder d(coding);  // refused before any stage is made
    EXPECT_EQ(d.error(), "Reject response due to more than 5 content encodings") << coding;
    EXPECT_EQ(d.write(five, sink), ContentDecoder::Outcome::Failed);
  }
  std::string many;
  for (int i = 0; i < 200000; ++i) many += "gzip,";
  EXPECT_FALSE(ContentDecoder(many).error().empty());

  struct Case {
    std::string coding;
    std::string coded;
  };
  const Case cases[] = {{"gzip", gzip_coded(text)}, {"deflate", deflate_coded(text)},
                        {"deflate", raw_deflate_coded(text)}, {"br", br_coded(text)},
                        {"gzip, br", br_coded(gzip_coded(text))}};
  for (const auto& c : cases) {
    ContentDecoder whole(c.coding);
    ASSERT_EQ(whole.write(c.coded, sink), ContentDecoder::Outcome::Ok) << c.coding;
    EXPECT_TRUE(whole.finished()) << c.coding;
    ContentDecoder cut(c.coding);
    ASSERT_EQ(cut.write(std::string_view(c.coded).substr(0, c.coded.size() / 2), sink), ContentDecoder::Outcome::Ok)
        << c.coding;
    EXPECT_FALSE(cut.finished()) << c.coding;
  }
  EXPECT_TRUE(ContentDecoder("").finished());
  EXPECT_TRUE(ContentDecoder("identity").finished());
}

}  // namespace
}  // namespace mvx::http::detail
