#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "platform/http/http.h"
#include "platform/http/test_server.h"
#include "support/temp_dir.h"

namespace mvx::http {
namespace {

using namespace std::chrono_literals;
using testutil::Reply;
using testutil::ReceivedRequest;
using testutil::TempDir;
using testutil::TestServer;
namespace fs = std::filesystem;

std::string random_bytes(size_t n) {
  std::mt19937_64 rng(42);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class StreamTest : public ::testing::Test {
 protected:
  const std::string m_payload = random_bytes(3 * 1024 * 1024 + 17);
  TempDir m_dir;
  fs::path m_target = m_dir.path() / "media.bin";
  TestServer m_server{[this](const ReceivedRequest& r) {
    if (r.target == "/file") return Reply{200, {{"Content-Type", "application/octet-stream"}}, m_payload};
    if (r.target == "/truncated") return Reply{200, {}, m_payload, Reply::Mode::Truncate};
    if (r.target == "/stall") return Reply{200, {}, m_payload, Reply::Mode::Stall};
    return Reply{404, {}, R"({"errcode":"M_NOT_FOUND","error":"Not found"})"};
  }};
  Client m_client;

  Request get(const std::string& target) {
    Request r;
    r.url = m_server.url(target);
    return r;
  }
};

TEST_F(StreamTest, BodyLandsInTheFileWithProgress) {
  std::vector<std::pair<uint64_t, uint64_t>> seen;
  auto r = m_client.stream_to_file(Context::background(), get("/file"), m_target,
                                   [&](uint64_t now, uint64_t total) { seen.emplace_back(now, total); });
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(r->body.empty());
  EXPECT_EQ(r->header("content-type"), "application/octet-stream");
  EXPECT_TRUE(read_file(m_target) == m_payload) << "file content differs";
  ASSERT_FALSE(seen.empty());
  for (size_t i = 1; i < seen.size(); ++i) EXPECT_LT(seen[i - 1].first, seen[i].first);
  EXPECT_EQ(seen.back().first, m_payload.size());
  EXPECT_EQ(seen.back().second, m_payload.size());
  EXPECT_EQ(entries(m_dir.path()), std::vector<std::string>{"media.bin"});
}

TEST_F(StreamTest, FailuresLeaveNoPartialFileAndKeepAnOldTarget) {
  std::ofstream(m_target) << "previous";
  struct Case {
    std::string target;
    ErrorKind kind;
  };
  for (const auto& c : {Case{"/truncated", ErrorKind::Transport}, Case{"/missing", ErrorKind::Http}}) {
    SCOPED_TRACE(c.target);
    auto r = m_client.stream_to_file(Context::background(), get(c.target), m_target);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, c.kind) << r.error().message;
    EXPECT_EQ(entries(m_dir.path()), std::vector<std::string>{"media.bin"});
    EXPECT_EQ(read_file(m_target), "previous");
  }
}

TEST_F(StreamTest, ErrorAnswerKeepsItsBodyInMemory) {
  auto r = m_client.stream_to_file(Context::background(), get("/missing"), m_target);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "HTTP 404: Not found");
  EXPECT_EQ(r.error().errcode, "M_NOT_FOUND");

  Request req = get("/missing");
  req.fail_on_status = false;
  auto resp = m_client.stream_to_file(Context::background(), req, m_target);
  ASSERT_TRUE(resp.ok());
  EXPECT_EQ(resp->status, 404);
  EXPECT_NE(resp->body.find("M_NOT_FOUND"), std::string::npos);
  EXPECT_FALSE(fs::exists(m_target));
  EXPECT_TRUE(entries(m_dir.path()).empty());
}

TEST_F(StreamTest, CancelMidBodyRemovesThePartialFile) {
  auto ctx = Context::background().with_cancel();
  std::atomic<bool> started{false};
  std::thread canceller([&] {
    while (!started) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(30ms);
    ctx.cancel();
  });
  auto r = m_client.stream_to_file(ctx, get("/stall"), m_target, [&](uint64_t, uint64_t) { started = true; });
  canceller.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ErrorKind::Cancelled);
  EXPECT_TRUE(entries(m_dir.path()).empty());
}

TEST_F(StreamTest, FileBoundIsTheRequestsOwn) {
  // No bound unless the request names one: a download larger than the in-memory default
  // of a client still lands.
  Client small(ClientOptions{.max_body_bytes = 1024});
  ASSERT_TRUE(small.stream_to_file(Context::background(), get("/file"), m_target).ok());
  EXPECT_EQ(fs::file_size(m_target), m_payload.size());
  fs::remove(m_target);

  Request req = get("/file");
  req.max_body_bytes = m_payload.size() - 1;
  auto r = m_client.stream_to_file(Context::background(), req, m_target);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().cause->message.find("response body too large"), std::string::npos);
  EXPECT_TRUE(entries(m_dir.path()).empty());

  req.max_body_bytes = m_payload.size();
  ASSERT_TRUE(m_client.stream_to_file(Context::background(), req, m_target).ok());
  EXPECT_EQ(read_file(m_target), m_payload);
}

TEST_F(StreamTest, UnwritableTargetIsAnIoError) {
  auto r = m_client.stream_to_file(Context::background(), get("/file"), m_dir.path() / "no-such-dir" / "x.bin");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ErrorKind::Io);
  EXPECT_TRUE(m_server.requests().empty());
}

}  // namespace
}  // namespace mvx::http
