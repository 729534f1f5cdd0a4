// Uploads held once, thumbnails, media config, URL previews, discovery and delayed events
// against the test homeserver.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "../../http/test_server.h"
#include "actions_support.h"
#include "platform/matrix/delayed_events.h"
#include "platform/matrix/discovery.h"
#include "platform/matrix/media_extra.h"
#include "support/asan_build.h"

namespace mvx::matrix {
namespace {

using namespace tesths;

// These tests call the media, preview, discovery and delayed-event functions with newly created
// users and check what the test homeserver makes of them. Images come from make_png, whose known
// dimensions and byte count the preview test compares with the answer. The upload test measures
// the process itself, using kib_of to read its memory figures before and after the call. For the
// preview the homeserver has to fetch a page from a server running inside the test, so it must be
// able to reach this process over loopback.
class MediaDiscoveryTest : public ActionsTest {};

// An uncompressed RGB PNG (stored deflate blocks), so the test needs no image library.
std::string make_png(uint32_t w, uint32_t h) {
  // The CRC-32 that PNG chunks carry, worked out bit by bit without a table. Bytes are read as
  // unsigned char so that values from 0x80 up are not sign-extended into the upper bits of c.
  auto crc32 = [](std::string_view data) {
    uint32_t c = 0xFFFFFFFFu;
    for (unsigned char b : data) {
      c ^= b;
      // Subtracting the low bit from 0 gives a mask of all ones or all zeros, so the polynomial is
      // applied only when the bit shifted out is 1.
      for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
    }
    return c ^ 0xFFFFFFFFu;
  };
  auto be32 = [](uint32_t v) {
    return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
  };
  // The length counts the data alone, while the CRC covers the type and the data. IEND thus has
  // length 0 but still a CRC over its four letters.
  auto chunk = [&](std::string_view type, const std::string& data) {
    std::string body = std::string(type) + data;
    return be32(static_cast<uint32_t>(data.size())) + body + be32(crc32(body));
  };
  // Each row is one filter byte and 3 * w colour bytes: a 200x150 image gives 150 * 601 = 90150
  // bytes.
  std::string raw;
  for (uint32_t y = 0; y < h; ++y) {
    raw.push_back(0);  // no filter
    for (uint32_t x = 0; x < w; ++x) raw += {char(x * 4), char(y * 4), char(128)};
  }
  std::string z = "\x78\x01";
  // A stored block has a 16-bit length, so the data is cut at 65535 bytes: 90150 becomes blocks of
  // 65535 and 24615. The test for off == 0 lets empty data still produce the one final block that
  // the stream needs.
  for (size_t off = 0; off < raw.size() || off == 0; off += 65535) {
    size_t n = std::min<size_t>(65535, raw.size() - off);
    bool last = off + n >= raw.size();
    // The lowest bit marks the final block and the next two bits, both 0, mean stored. The rest of
    // the byte is padding.
    z.push_back(last ? 1 : 0);
    // The length and its complement, low byte first: 24615 is 0x6027 and gives 27 60 D8 9F. A
    // decoder rejects the block if the two don't match.
    z += {char(n & 0xFF), char(n >> 8), char(~n & 0xFF), char((~n >> 8) & 0xFF)};
    z += raw.substr(off, n);
    if (last) break;
  }
  // Adler-32 over the uncompressed bytes, filter bytes included. Unlike the block lengths, it is
  // written high byte first.
  uint32_t a = 1, b = 0;
  for (unsigned char c : raw) {
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  z += be32((b << 16) | a);
  // After the dimensions come bit depth 8 and colour type 2 (RGB), then zeros for compression,
  // filter and no interlacing. The braces make a string of five bytes, so the zeros don't end it
  // early.
  std::string ihdr = be32(w) + be32(h) + std::string{8, 2, 0, 0, 0};
  return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr) + chunk("IDAT", z) + chunk("IEND", "");
}

// Reads the file afresh on each call and returns the number from a line such as "VmRSS:   5120
// kB", here 5120; strtol skips the blanks and stops at the unit. The colon keeps a field from
// matching a longer name. The result is -1 if there is no such line.
long kib_of(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(field + ":")) return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
  return -1;
}

// The caller's bytes go to the transport as they are: an upload is not copied on its way.
TEST_F(MediaDiscoveryTest, AnUploadIsHeldOnceInMemory) {
#if defined(MVX_ASAN_BUILD)
  GTEST_SKIP() << "the sanitizer's quarantine keeps every freed buffer resident";
#endif
  auto alice = user("upload_once");
  ASSERT_TRUE(alice.client);
  // Filled before the baseline is read, so the caller's own 48 MiB are already counted in it.
  const std::string bytes(48 << 20, 'm');
  // The temporary stream is flushed and closed at the end of this statement, so the reset is done
  // before the baseline is read. Without it, an earlier and higher peak could be counted against
  // the upload.
  std::ofstream("/proc/self/clear_refs") << "5";  // the peak resident size starts again from here
  const long before = kib_of("VmRSS");
  auto uri = upload_media(test_ctx(), *alice.client, bytes, "application/octet-stream", "big.bin");
  // The peak is compared, not the current size, so a copy that was freed before upload_media
  // returned still shows.
  const long grew = kib_of("VmHWM") - before;
  ASSERT_TRUE(uri.ok()) << uri.error().message;
  std::printf("a 48 MiB upload raised the peak resident size by %ld KiB\n", grew);
  EXPECT_LT(grew, 16 * 1024);  // one copy of the body would be 48 MiB
}

TEST_F(MediaDiscoveryTest, ThumbnailOfAnUploadedImageAndMediaConfig) {
  auto alice = user("thumb_a");
  ASSERT_TRUE(alice.client);
  auto uri = upload_media(test_ctx(), *alice.client, make_png(200, 150), "image/png", "pic.png");
  ASSERT_TRUE(uri.ok()) << uri.error().message;
  auto thumb = download_thumbnail(test_ctx(), *alice.client, *uri, {.width = 32, .height = 32,
                                                                     .method = ThumbnailMethod::Crop});
  ASSERT_TRUE(thumb.ok()) << thumb.error().message;
  ASSERT_TRUE(thumb->content_type.has_value());
  EXPECT_TRUE(thumb->content_type->starts_with("image/"));
  EXPECT_FALSE(thumb->bytes.empty());
  // The bound is the 90000 bytes of raw pixels. The uploaded PNG is uncompressed and larger than
  // that, so getting the original back would fail here.
  EXPECT_LT(thumb->bytes.size(), 200u * 150u * 3u);

  auto missing = download_thumbnail(test_ctx(), *alice.client, MxcUri{m_hs.server_name, "NoSuchMedia"});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().http_status, 404);
  EXPECT_FALSE(download_thumbnail(test_ctx(), *alice.client, *uri, {.width = 0}).ok());

  auto config = get_media_config(test_ctx(), *alice.client);
  ASSERT_TRUE(config.ok()) << config.error().message;
  // The test homeserver's max_upload_size (tests/infra/synapse_stack.py).
  EXPECT_EQ(config->upload_size, 120 * 1024 * 1024);
}

TEST_F(MediaDiscoveryTest, UrlPreviewOfALoopbackPage) {
  auto alice = user("prev_a");
  ASSERT_TRUE(alice.client);
  const std::string png = make_png(64, 48);
  // The homeserver calls this handler, once it is asked for the preview. Any path but the image
  // gets the page.
  testutil::TestServer page([&](const testutil::ReceivedRequest& req) {
    if (req.target.starts_with("/img.png")) return testutil::Reply{200, {{"Content-Type", "image/png"}}, png};
    // The title element differs from og:title, so the check below shows which of them is used.
    return testutil::Reply{200, {{"Content-Type", "text/html; charset=utf-8"}},
                           "<html><head><title>Fallback</title>"
                           "<meta property=\"og:title\" content=\"Morvex preview — test\">"
                           "<meta property=\"og:description\" content=\"A page served by the test\">"
                           "<meta property=\"og:image\" content=\"/img.png\">"
                           "</head><body>hello</body></html>"};
  });
  // A new id each time gives a URL the homeserver has not seen, so a preview it has cached can't
  // answer in place of this page.
  const std::string url = page.url("/article?id=" + unique_name("p"));
  auto preview = get_url_preview(test_ctx(), *alice.client, url);
  ASSERT_TRUE(preview.ok()) << preview.error().message << " " << preview.error().body;
  EXPECT_EQ(preview->title, "Morvex preview — test");
  EXPECT_EQ(preview->description, "A page served by the test");
  ASSERT_TRUE(preview->image.has_value());
  // The page states no image dimensions, so these have to come from the image that the homeserver
  // fetched.
  EXPECT_EQ(preview->image_width, 64);
  EXPECT_EQ(preview->image_height, 48);
  EXPECT_EQ(preview->image_size, static_cast<int64_t>(png.size()));

  EXPECT_FALSE(get_url_preview(test_ctx(), *alice.client, "file:///etc/passwd").ok());
}

TEST_F(MediaDiscoveryTest, DiscoveryThroughTheServersWellKnownAndVersions) {
  http::Client http;
  auto found = discover_homeserver_at(test_ctx(), http, m_hs.base_url);
  ASSERT_TRUE(found.ok()) << found.error().message;
  ASSERT_TRUE(found->well_known.has_value());
  EXPECT_EQ(found->base_url, m_hs.base_url);
  EXPECT_TRUE(found->well_known->rtc_foci.is_array());
  EXPECT_TRUE(found->versions.supports("v1.11"));

  auto alice = user("disc_a");
  ASSERT_TRUE(alice.client);
  auto signed_in = get_server_versions(test_ctx(), *alice.client);
  ASSERT_TRUE(signed_in.ok()) << signed_in.error().message;
  // The same list must come back with and without a signed-in user.
  EXPECT_EQ(signed_in->versions, found->versions.versions);
}

TEST_F(MediaDiscoveryTest, DelayedEventsCancelSendRestartAndList) {
  auto alice = user("delay_a");
  ASSERT_TRUE(alice.client);
  RoomId room = room_with(alice);
  auto ctx = test_ctx();
  // Twenty hours is a delay the server accepts; the 25 hours at the end of the test are refused.
  const auto day = std::chrono::hours(20);

  auto msg = send_delayed_message_event(ctx, *alice.client, room, "m.room.message", "delay-txn-1",
                                        {{"msgtype", "m.text"}, {"body", "later"}}, day);
  ASSERT_TRUE(msg.ok()) << msg.error().message;
  auto state = send_delayed_state_event(ctx, *alice.client, room, "org.example.call.member", "call-1",
                                        {{"left", true}}, day);
  ASSERT_TRUE(state.ok()) << state.error().message;

  auto listed = list_delayed_events(ctx, *alice.client);
  ASSERT_TRUE(listed.ok()) << listed.error().message;
  // Exactly two, which holds because alice is a new user with no other delayed events.
  ASSERT_EQ(listed->size(), 2u);
  for (const auto& ev : *listed) {
    EXPECT_EQ(ev.room_id, room);
    EXPECT_EQ(ev.delay, std::chrono::milliseconds(day));
    // Events are told apart by delay_id, so the test doesn't depend on the order of the list.
    if (ev.delay_id == *state) {
      EXPECT_EQ(ev.state_key, "call-1");
      EXPECT_EQ(ev.content, (Json{{"left", true}}));
    }
  }

  // Restart comes first because it needs an event that is still pending. Cancel then drops the
  // message and Send delivers the state event at once, which leaves the list empty.
  ASSERT_TRUE(update_delayed_event(ctx, *alice.client, *msg, DelayedEventAction::Restart).ok());
  ASSERT_TRUE(update_delayed_event(ctx, *alice.client, *msg, DelayedEventAction::Cancel).ok());
  ASSERT_TRUE(update_delayed_event(ctx, *alice.client, *state, DelayedEventAction::Send).ok());
  listed = list_delayed_events(ctx, *alice.client);
  ASSERT_TRUE(listed.ok());
  EXPECT_TRUE(listed->empty());

  // Sent now: the state is in the room.
  auto content = alice.client->request(ctx, "GET", {"_matrix", "client", "v3", "rooms", room.str(), "state",
                                                    "org.example.call.member", "call-1"});
  ASSERT_TRUE(content.ok()) << content.error().message;
  EXPECT_EQ(*content, (Json{{"left", true}}));

  // The message was cancelled above, so its id is no longer known and even Send gets a 404.
  Status gone = update_delayed_event(ctx, *alice.client, *msg, DelayedEventAction::Send);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().http_status, 404);

  // Longer than the server allows.
  auto too_long = send_delayed_message_event(ctx, *alice.client, room, "m.room.message", "delay-txn-2",
                                             {{"msgtype", "m.text"}, {"body", "x"}}, std::chrono::hours(25));
  ASSERT_FALSE(too_long.ok());
  EXPECT_EQ(too_long.error().http_status, 400);
}

}  // namespace
}  // namespace mvx::matrix
