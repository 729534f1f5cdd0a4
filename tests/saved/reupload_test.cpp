// The re-upload's budget, its memo and its single flight (the transfer itself is replaced; the
// real download and upload run in the integration tests).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/http/test_server.h"
#include "platform/matrix/crypto/attachment.h"
#include "platform/runtime/task.h"
#include "saved/reupload.h"
#include "support/temp_dir.h"

namespace mvx::saved {
namespace {

using J = matrix::Json;
using namespace std::chrono_literals;

// The size is taken as JSON rather than as a number, so that the tests can also pass a string or a
// negative value.
J with_size(J size) { return {{"info", {{"size", std::move(size)}}}}; }

TEST(SavedReupload, Budgets) {
  // A missing, negative or non-numeric size gets the full 900 s, because nothing is known about
  // how long the transfer may take.
  EXPECT_EQ(reupload_budget(J::object()), 900s);
  EXPECT_EQ(reupload_budget(with_size(0)), 360s);
  EXPECT_EQ(reupload_budget(with_size(-5)), 900s);
  EXPECT_EQ(reupload_budget(with_size("7")), 900s);
  // The figures fit 60 s plus one second per 100,000 bytes: 50,000,000 bytes give 60 + 500 = 560
  // s, and 84,000,000 give 60 + 840 = 900 s. A zero size still gets 360 s.
  EXPECT_EQ(reupload_budget(with_size(50'000'000)), 560s);
  EXPECT_EQ(reupload_budget(with_size(84'000'000)), 900s);
  EXPECT_EQ(reupload_upload_timeout(37'500'000), 300s);
  // Both upload figures fit one second per 125,000 bytes, with the fraction cut off: 104,857,600 /
  // 125,000 = 838.86, hence 838 s.
  EXPECT_EQ(reupload_upload_timeout(104'857'600), 838s);
}

TEST(SavedReupload, MemoIsKeyedBySessionTxnAndSource) {
  const ReuploadKey k{1, "t1", "mxc://x/a"};
  saved_reupload_remember(k, "mxc://x/new");
  EXPECT_EQ(saved_reupload_lookup(k), "mxc://x/new");
  EXPECT_EQ(saved_reupload_lookup({2, "t1", "mxc://x/a"}), std::nullopt);  // another session
  EXPECT_EQ(saved_reupload_lookup({1, "t1", "mxc://x/b"}), std::nullopt);  // another file, same txn
  // Forgetting takes no source, only the session and the transaction.
  saved_reupload_forget(1, "t1");
  EXPECT_EQ(saved_reupload_lookup(k), std::nullopt);

  // One entry more than the memo holds. Checking that `n0` is gone and `n1` is still there pins
  // the limit at exactly 200, with the oldest leaving first.
  for (int i = 0; i < 201; ++i) saved_reupload_remember({1, "n" + std::to_string(i), "s"}, "u" + std::to_string(i));
  EXPECT_EQ(saved_reupload_lookup({1, "n0", "s"}), std::nullopt);  // pushed out by 200 newer ones
  EXPECT_EQ(saved_reupload_lookup({1, "n1", "s"}), "u1");
  EXPECT_EQ(saved_reupload_lookup({1, "n200", "s"}), "u200");
}

class SavedReuploadFlight : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = matrix::Client::build(Context::background(), {.homeserver_url = "http://127.0.0.1:9", .store_dir = dir.path()});
    ASSERT_TRUE(c.ok());
    client = *c;
  }
  // The replacement is global and its lambdas capture a test's locals by reference, so it must be
  // removed before the next test runs.
  void TearDown() override { set_reupload_transfer_for_tests(nullptr); }
  // Declared before `client`, so it is destroyed after it: the store directory outlives the
  // fixture's hold on the client.
  testutil::TempDir dir;
  std::shared_ptr<matrix::Client> client;
};

J enc(const std::string& url, int size = 10) {
  return {{"msgtype", "m.file"}, {"file", {{"url", url}}}, {"info", {{"size", size}}}};
}

TEST_F(SavedReuploadFlight, OneUploadPerKeyAtOnce) {
  // Atomic because transfers for different keys may run at the same time on different tasks.
  std::atomic<int> uploads{0};
  // The 200 ms pause keeps the first transfer open long enough for the second call with the same
  // key to arrive while it is still running.
  set_reupload_transfer_for_tests([&](const Context& ctx, matrix::Client&, const J& content) -> Result<std::string> {
    ++uploads;
    (void)ctx.sleep_for(200ms);
    return "mxc://x/plain-" + content["file"]["url"].get<std::string>().substr(8);
  });
  auto run = [&](std::string txn, std::string url) {
    // The task copies `txn` and `url`, since it may still be running after `run` has returned and
    // its parameters are gone.
    return rt::spawn([=, this](const Context& ctx) {
      return reupload_encrypted_media_bounded(ctx, *client, enc(url), 9, txn, "Не удалось сохранить вложение");
    });
  };
  auto a = run("same", "mxc://x/f1");
  auto b = run("same", "mxc://x/f1");
  auto c = run("other", "mxc://x/f2");
  auto ra = a.join(Context::background());
  auto rb = b.join(Context::background());
  auto rc = c.join(Context::background());
  ASSERT_TRUE(ra.ok() && rb.ok() && rc.ok());
  // The first dereference opens the result, the second the optional address inside it.
  EXPECT_EQ(**ra, "mxc://x/plain-f1");
  EXPECT_EQ(**rb, "mxc://x/plain-f1");
  EXPECT_EQ(**rc, "mxc://x/plain-f2");
  // Three calls but two uploads: `a` and `b` shared one, `c` had its own.
  EXPECT_EQ(uploads.load(), 2);
  // A finished flight must leave the table, or later calls with its key would find a transfer that
  // is already over.
  EXPECT_EQ(reupload_flight_count(), 0u);

  // A thumbnail-only encrypted content is not re-uploaded and takes no flight.
  J thumb_only = {{"msgtype", "m.image"}, {"url", "mxc://x/p"}, {"info", {{"thumbnail_file", J::object()}}}};
  auto none = reupload_encrypted_media_bounded(Context::background(), *client, thumb_only, 9, "t", "L");
  ASSERT_TRUE(none.ok());
  // Nothing to upload is a success with an empty optional, which callers must tell apart from an
  // error.
  EXPECT_EQ(*none, std::nullopt);
  EXPECT_EQ(uploads.load(), 2);
}

TEST_F(SavedReuploadFlight, FailuresCarryTheLabelAndRememberNothing) {
  std::atomic<int> calls{0};
  set_reupload_transfer_for_tests([&](const Context&, matrix::Client&, const J&) -> Result<std::string> {
    ++calls;
    return make_error("скачивание не удалось: HTTP 500");
  });
  auto r = reupload_encrypted_media_bounded(Context::background(), *client, enc("mxc://x/g"), 9, "t", "Не удалось переслать вложение");
  EXPECT_EQ(r.error().message, "Не удалось переслать вложение (скачивание не удалось: HTTP 500)");
  (void)reupload_encrypted_media_bounded(Context::background(), *client, enc("mxc://x/g"), 9, "t", "L");
  // The second call has the same session, transaction and source, so a count of 2 proves that the
  // failure was not kept and a retry really transfers again.
  EXPECT_EQ(calls.load(), 2);

  // The real transfer refuses a declared size above 100 MiB before any request.
  set_reupload_transfer_for_tests(nullptr);
  auto big = reupload_encrypted_media_bounded(Context::background(), *client, enc("mxc://x/h", 104'857'601), 9, "t", "L");
  EXPECT_EQ(big.error().message, "L (файл больше 100 МБ)");
  // Exactly 100 MiB passes the size check and fails at the next step, because this `file` object
  // holds only a url. That different error shows that the limit itself is still allowed.
  auto at_limit = reupload_encrypted_media_bounded(Context::background(), *client, enc("mxc://x/h", 104'857'600), 9, "t", "L");
  EXPECT_TRUE(at_limit.error().message.starts_with("L (описание файла не разобрано: ")) << at_limit.error().message;
}

// A file without a declared size is judged by what the download brings: one that overruns the
// download's bound answers the size text like a declared one, not the HTTP layer's own text;
// other download failures keep theirs.
TEST(SavedReuploadDownload, AnOversizedUndeclaredFileAnswersTheSizeText) {
  const std::string over(104'857'602, 'x');  // the bound lets 100 MiB and one byte through
  // The handler reads `over` by reference, which is why the string is declared before the server
  // and outlives it.
  testutil::TestServer server([&](const testutil::ReceivedRequest& r) {
    testutil::Reply reply;
    if (r.target.ends_with("/big")) {
      reply.body = over;
    } else {
      reply.status = 404;
      reply.body = R"({"errcode":"M_NOT_FOUND","error":"no such media"})";
    }
    return reply;
  });
  testutil::TempDir dir;
  auto client = matrix::Client::build(Context::background(),
                                      {.homeserver_url = server.url(""), .store_dir = dir.path()});
  ASSERT_TRUE(client.ok());
  matrix::Session session{.user_id = *matrix::UserId::parse("@me:hs"), .device_id = "DEV", .access_token = "token",
                          .refresh_token = std::nullopt, .oauth = std::nullopt};
  // The session is restored rather than obtained by login, as this server answers 404 to
  // everything but the big file.
  ASSERT_TRUE((*client)->restore_session(Context::background(), session).ok());
  const uint8_t plain[] = {1, 2, 3};
  // Only the description of this attachment is used, to get past the parsing. The served bytes
  // need not match it, since both downloads fail before decryption.
  auto sealed = matrix::crypto::encrypt_attachment(plain);
  ASSERT_TRUE(sealed.ok());
  // There is no `info.size` here, so the check on the declared size has nothing to judge and the
  // download has to start.
  auto undeclared = [&](const std::string& media) {
    return J{{"msgtype", "m.file"}, {"body", "f"}, {"file", sealed->second.to_json("mxc://hs/" + media)}};
  };
  auto big = reupload_encrypted_media_bounded(Context::background(), **client, undeclared("big"), 9, "t1", "L");
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().message, "L (файл больше 100 МБ)");
  auto missing = reupload_encrypted_media_bounded(Context::background(), **client, undeclared("gone"), 9, "t2", "L");
  ASSERT_FALSE(missing.ok());
  // A 404 keeps the download's own wording, so the size text is not used for every failed
  // download.
  EXPECT_TRUE(missing.error().message.starts_with("L (скачивание не удалось: ")) << missing.error().message;
}

}  // namespace
}  // namespace mvx::saved
