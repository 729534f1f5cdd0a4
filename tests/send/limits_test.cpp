// The size caps of the media commands, with a signed-in client whose homeserver is an
// in-process stub: an attachment (picked file or bytes) of more than 100 MiB is refused before
// any upload, a download of more than 100 MiB and a thumbnail of more than 4 MiB are refused,
// bytes handed to the system are at most 16 MiB; a button callback is not sent into a room
// whose encryption state can be read neither from the store nor from the server; and a typing
// notice the server refused is reported and does not hold back the next one.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>

#include <gtest/gtest.h>

#include "platform/http/test_server.h"
#include "platform/matrix/client.h"
#include "platform/matrix/sync/room_store.h"
#include "platform/matrix/sync/sync_response.h"
#include "platform/settings/settings.h"
#include "platform/shell/user_files.h"
#include "send/attachments.h"
#include "send/files.h"
#include "send/media_commands.h"
#include "send/media_source.h"
#include "session/base64.h"
#include "session/client_access.h"
#include "support/dispatch_harness.h"
#include "sync/client_sync.h"

namespace mvx::send::limits {
namespace {

using nlohmann::json;
const std::string kMe = "@me:limits.example";
const std::string kRoom = "!room:limits.example";

// The status the stub answers typing notices with.
std::atomic<int> g_typing_status{200};

// Bodies served by the stub: the media ids say their size.
const std::string& body_of(std::string_view media) {
  static const std::string big(kMaxMediaBytes + 1, 'x');
  static const std::string thumb_big(kMaxThumbnailBytes + 1, 'x');
  static const std::string thumb_fits = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(kMaxThumbnailBytes - 8, 'x');
  static const std::string empty;
  if (media == "big") return big;
  if (media == "thumbbig") return thumb_big;
  if (media == "thumbfits") return thumb_fits;
  return empty;
}

class SendLimits : public ::testing::Test {
 protected:
  void SetUp() override {
    server = std::make_unique<testutil::TestServer>([](const testutil::ReceivedRequest& r) {
      testutil::Reply rep;
      rep.headers = {{"Content-Type", "application/json"}};
      rep.body = "{}";
      if (r.target.find("/typing/") != std::string::npos && g_typing_status.load() != 200) {
        rep.status = g_typing_status.load();
        rep.body = R"({"errcode":"M_FORBIDDEN","error":"no"})";
      } else if (r.target.find("/event/%24big") != std::string::npos) {
        rep.body = json{{"type", "m.room.message"}, {"event_id", "$big"}, {"sender", kMe}, {"room_id", kRoom},
                        {"origin_server_ts", 1700000000000},
                        {"content", {{"msgtype", "m.file"}, {"body", "big.bin"}, {"url", "mxc://limits.example/big"}}}}
                       .dump();
      } else if (const size_t at = r.target.find("/limits.example/"); at != std::string::npos &&
                                                                       r.target.find("/media/") != std::string::npos) {
        std::string media = r.target.substr(at + 16);
        media = media.substr(0, media.find('?'));
        rep.headers = {{"Content-Type", "application/octet-stream"}};
        rep.body = body_of(media);
      } else if (r.target.find("m.room.encryption") != std::string::npos) {
        rep.status = 500;  // neither encrypted nor known not to be
        rep.body = R"({"errcode":"M_UNKNOWN","error":"down"})";
      }
      return rep;
    });
    auto ctx = Context::background().with_timeout(std::chrono::seconds(30));
    std::string origin = server->url("");
    while (!origin.empty() && origin.back() == '/') origin.pop_back();
    client = *matrix::Client::build(ctx, {.homeserver_url = origin, .store_dir = dir.path() / "store"});
    ASSERT_TRUE(client->restore_session(ctx, {.user_id = *matrix::UserId::parse(kMe), .device_id = "DEV",
                                              .access_token = "token", .refresh_token = std::nullopt,
                                              .oauth = std::nullopt})
                    .ok());
    // A joined room whose encryption the store does not know (no m.room.encryption either way).
    json member = {{"type", "m.room.member"}, {"state_key", kMe},  {"content", {{"membership", "join"}}},
                   {"sender", kMe},           {"event_id", "$m"}, {"origin_server_ts", 1700000000000}};
    json answer = {{"pos", "1"},
                   {"rooms", {{kRoom, {{"initial", true}, {"required_state", {member}}, {"timeline", json::array()},
                                       {"joined_count", 1}}}}}};
    auto rooms = *sync::rooms_for(ctx, client);
    ASSERT_TRUE(rooms->apply(ctx, std::move(matrix::sync::parse_sliding_sync_json(answer)).value(), {}).ok());
    session::set_client(h.state, client);
    auto s = settings::defaults();
    s.homeserver_url = origin;
    settings::set_current(s);
    ::setenv("XDG_RUNTIME_DIR", run.path().c_str(), 1);
  }
  void TearDown() override {
    session::set_client(h.state, nullptr);
    settings::set_current(settings::defaults());
    ::unsetenv("XDG_RUNTIME_DIR");
  }
  std::string nonce() { return std::to_string(*session::current_client_nonce(h.handle)); }
  size_t requests_with(std::string_view part) const {
    size_t n = 0;
    for (const auto& r : server->requests()) n += r.target.find(part) != std::string::npos;
    return n;
  }

  testutil::TempDir dir;
  testutil::TempDir run;
  std::unique_ptr<testutil::TestServer> server;
  std::shared_ptr<matrix::Client> client;
  testutil::DispatchHarness h;
};

TEST_F(SendLimits, AttachmentsOfMoreThan100MiBAreRefusedBeforeAnyUpload) {
  // A picked file one byte past the cap (sparse: nothing is written to disk).
  const auto path = dir / "big.bin";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kMaxAttachmentBytes + 1)), 0);
  ::close(fd);
  const std::string token = shell::picked_files().grant(path);
  auto picked = h.call("send_file_path", {{"roomId", kRoom}, {"path", token}, {"session", nonce()}});
  EXPECT_FALSE(picked.ok);
  EXPECT_NE(picked.error().find(kAttachmentTooLarge), std::string::npos) << picked.error();

  auto bytes = h.call("send_media", {{"roomId", kRoom},
                                     {"filename", "big.bin"},
                                     {"mimeType", "application/octet-stream"},
                                     {"data", session::base64_encode(std::string(kMaxAttachmentBytes + 1, 'b'))},
                                     {"session", nonce()}},
                    {}, std::chrono::seconds(120));  // 133 MiB of base64 to read, slow under the sanitizers
  EXPECT_FALSE(bytes.ok);
  EXPECT_NE(bytes.error().find(kAttachmentTooLarge), std::string::npos) << bytes.error();
  EXPECT_EQ(requests_with("/upload"), 0u);
}

TEST_F(SendLimits, DownloadsAndThumbnailsPastTheirCapsAreRefused) {
  auto media = h.call("get_media", {{"roomId", kRoom}, {"eventId", "$big"}}, {}, std::chrono::seconds(60));
  EXPECT_FALSE(media.ok);
  EXPECT_EQ(media.error(), kTooLarge);
  EXPECT_EQ(requests_with("/limits.example/big"), 1u) << "the download was asked for";

  struct Case {
    const char* media;
    bool fits;
  } cases[] = {{"thumbbig", false}, {"thumbfits", true}};
  for (const auto& c : cases) {
    auto a = h.call("mxc_thumbnail", {{"uri", std::string("mxc://limits.example/") + c.media}, {"size", 96}});
    EXPECT_EQ(a.ok, c.fits) << c.media << ": " << a.error();
    if (c.fits) {
      EXPECT_TRUE(a.value.get<std::string>().starts_with("data:image/png;base64,")) << c.media;
    } else {
      EXPECT_EQ(a.error(), "картинка тяжелее 4 МБ");
    }
  }
}

TEST_F(SendLimits, BytesHandedToTheSystemAreAtMost16MiB) {
  struct Case {
    uint64_t size;
    bool opened;
  } cases[] = {{kMaxOpenBytes, true}, {kMaxOpenBytes + 1, false}, {kMaxOpenBytes + 2, false}, {kMaxOpenBytes + 3, false}};
  for (const auto& c : cases) {
    auto a = h.call("open_bytes_in_system", {{"name", "a.pdf"}, {"b64", session::base64_encode(std::string(c.size, 'p'))}});
    EXPECT_EQ(a.ok, c.opened) << c.size << ": " << a.error();
    if (!c.opened) {
      EXPECT_EQ(a.error(), kTooLarge);
    }
  }
  EXPECT_EQ(h.shell.opened_files().size(), 1u);
}

TEST_F(SendLimits, NoCallbackIntoARoomWhoseEncryptionCannotBeRead) {
  auto a = h.call("send_button_callback", {{"roomId", kRoom}, {"eventId", "$card"}, {"data", "pressed"}});
  EXPECT_EQ(a.error(), "комната зашифрована — callback не отправляется (анти-leak)");
  EXPECT_EQ(requests_with("m.room.encryption"), 1u) << "the server was asked";
  EXPECT_EQ(requests_with("/send/"), 0u);
}

TEST_F(SendLimits, ARefusedTypingNoticeIsReportedAndDoesNotHoldBackTheNext) {
  auto typing = [&](const std::string& room) { return h.call("send_typing", {{"roomId", room}, {"typing", true}}); };
  EXPECT_FALSE(typing("!unknown:limits.example").ok);
  g_typing_status = 403;
  auto refused = typing(kRoom);
  g_typing_status = 200;
  EXPECT_FALSE(refused.ok);
  EXPECT_FALSE(refused.error().empty());
  ASSERT_TRUE(typing(kRoom).ok);  // sent: the refusal armed no throttle
  ASSERT_TRUE(typing(kRoom).ok);  // within 3 s of a sent one: nothing goes out
  EXPECT_EQ(requests_with("/typing/"), 2u);
}

}  // namespace
}  // namespace mvx::send::limits
