// Every request ends at its deadline or its cancel, on both paths, whatever the server or the
// name server does meanwhile: a server that keeps a slow reader busy with a drip of bytes, and
// a name lookup that does not answer (support/stalled_lookup.cpp stands in for the resolver).
// Each case prints how long after its bound the request ended.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>

#include "platform/http/h2_test_support.h"
#include "platform/http/http.h"
#include "support/stalled_lookup.h"

namespace mvx::http {
namespace {

using namespace std::chrono_literals;
using namespace h2test;

class Bounds : public BothPathsFixture {};

// How long after `bound` the call ended, printed for the record.
long long overshoot(const char* what, bool h2, Clock::time_point bound, Clock::time_point ended) {
  const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(ended - bound).count();
  std::printf("%s (%s): ended %lld ms after its bound\n", what, h2 ? "HTTP/2" : "curl", ms);
  return ms;
}

// 1 KB every 5 ms for ten seconds, to a reader that takes 20 ms a piece: bytes are waiting
// every time the reader comes back.
constexpr const char* kDrip = "/bytes?n=2048000&chunk=1024&delay_ms=5";
bool slow_reader(std::string_view) {
  std::this_thread::sleep_for(20ms);
  return true;
}

TEST_P(Bounds, ADripToASlowReaderEndsAtTheTimeOutAndAtTheCancel) {
  Client c = client();
  ASSERT_TRUE(c.send(Context::background(), request(url("/echo"))).ok());  // the connection is up

  Request timed = request(url(kDrip));
  timed.timeout = 1000ms;
  const auto t0 = Clock::now();
  auto got = c.stream(Context::background(), timed, &slow_reader);
  const auto ended = Clock::now();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().kind, ErrorKind::Timeout) << error_chain(got.error());
  const long long late = overshoot("a dripping answer's time-out", h2(), t0 + 1000ms, ended);
  EXPECT_GE(late, 0);
  EXPECT_LT(late, 100);

  auto ctx = Context::background().with_cancel();
  Clock::time_point cancelled_at;
  std::thread canceller([&] {
    std::this_thread::sleep_for(500ms);
    cancelled_at = Clock::now();
    ctx.cancel();
  });
  auto aborted = c.stream(ctx, request(url(kDrip)), &slow_reader);
  const auto aborted_at = Clock::now();
  canceller.join();
  ASSERT_FALSE(aborted.ok());
  EXPECT_EQ(aborted.error().kind, ErrorKind::Cancelled) << error_chain(aborted.error());
  EXPECT_LT(overshoot("a dripping answer's cancel", h2(), cancelled_at, aborted_at), 100);
}

TEST_P(Bounds, ANameLookupThatDoesNotAnswerHoldsNoRequestPastItsBound) {
  Client c = client();
  const std::string stalled = std::string("https://x") + std::string(testutil::kStalledSuffix) + "/echo";

  Request r = request(stalled);
  r.timeout = 500ms;
  const auto t0 = Clock::now();
  auto got = c.send(Context::background(), r);
  const auto ended = Clock::now();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().kind, ErrorKind::Timeout) << error_chain(got.error());
  EXPECT_LT(overshoot("a stalled lookup's time-out", h2(), t0 + 500ms, ended), 100);

  auto ctx = Context::background().with_cancel();
  Clock::time_point cancelled_at;
  std::thread canceller([&] {
    std::this_thread::sleep_for(300ms);
    cancelled_at = Clock::now();
    ctx.cancel();
  });
  auto aborted = c.send(ctx, request(stalled));
  const auto aborted_at = Clock::now();
  canceller.join();
  ASSERT_FALSE(aborted.ok());
  EXPECT_EQ(aborted.error().kind, ErrorKind::Cancelled) << error_chain(aborted.error());
  EXPECT_LT(overshoot("a stalled lookup's cancel", h2(), cancelled_at, aborted_at), 100);

  // The abandoned lookups hold nothing: the client serves its next request as usual.
  auto after = c.send(Context::background(), request(url("/echo")));
  EXPECT_TRUE(after.ok()) << error_chain(after.error());
}

INSTANTIATE_TEST_SUITE_P(Http, Bounds, testing::Values(Path::Curl, Path::Http2), path_name);

}  // namespace
}  // namespace mvx::http
