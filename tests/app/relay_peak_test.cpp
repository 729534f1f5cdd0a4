// How much memory a relayed answer near its bound takes on its way to the page: the peak of
// live heap bytes while one call runs, counted by this binary's own operator new, against the
// answer's bytes and the reply's text. Each relay is driven through the dispatcher against its
// stand-in, and the reply is taken as the shell takes it (its text, not a parsed value).
#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <new>
#include <string>

#include "app/dispatcher.h"
#include "app/utf8.h"
#include "apps/learning_proxy.h"
#include "apps/portal_fixture.h"
#include "mail/mail_standin_fixture.h"
#include "session/base64.h"
#include "support/asan_build.h"

namespace {

std::atomic<size_t> g_live{0};
std::atomic<size_t> g_peak{0};

}  // namespace

#if !defined(MVX_ASAN_BUILD)
namespace {

void* counted(void* p) {
  if (!p) return p;
  const size_t now = g_live.fetch_add(malloc_usable_size(p)) + malloc_usable_size(p);
  size_t peak = g_peak.load();
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
  return p;
}
void uncounted(void* p) {
  if (!p) return;
  g_live.fetch_sub(malloc_usable_size(p));
  std::free(p);
}
void* take(size_t n) {
  void* p = counted(std::malloc(n ? n : 1));
  if (!p) throw std::bad_alloc();
  return p;
}
void* take_aligned(size_t n, std::align_val_t a) {
  const size_t align = static_cast<size_t>(a);
  void* p = counted(std::aligned_alloc(align, (n + align - 1) / align * align));
  if (!p) throw std::bad_alloc();
  return p;
}

}  // namespace

void* operator new(size_t n) { return take(n); }
void* operator new[](size_t n) { return take(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept { return counted(std::malloc(n ? n : 1)); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return counted(std::malloc(n ? n : 1)); }
void* operator new(size_t n, std::align_val_t a) { return take_aligned(n, a); }
void* operator new[](size_t n, std::align_val_t a) { return take_aligned(n, a); }
void operator delete(void* p) noexcept { uncounted(p); }
void operator delete[](void* p) noexcept { uncounted(p); }
void operator delete(void* p, size_t) noexcept { uncounted(p); }
void operator delete[](void* p, size_t) noexcept { uncounted(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { uncounted(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { uncounted(p); }
void operator delete(void* p, std::align_val_t) noexcept { uncounted(p); }
void operator delete[](void* p, std::align_val_t) noexcept { uncounted(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { uncounted(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { uncounted(p); }
#endif

namespace mvx {
namespace {

using ordered = nlohmann::ordered_json;
constexpr size_t kMiB = size_t{1} << 20;

struct Relayed {
  bool ok = false;
  std::string text;  // the reply's JSON text as the shell hands it to the page
  size_t peak = 0;   // live heap bytes at the peak of the call, above those live before it
};

// Runs one call as the main window's page and keeps its reply as text.
Relayed relay(testutil::DispatchHarness& h, const std::string& cmd, ordered args) {
  auto promise = std::make_shared<std::promise<std::pair<bool, std::string>>>();
  auto answer = promise->get_future();
  shell::Call call;
  call.command = cmd;
  call.args = std::move(args);
  call.window_label = "main";
  call.origin = h.shell.app_origin();
  call.reply = std::make_shared<shell::Reply>(shell::Reply::BodySink([promise](bool ok, shell::ReplyBody body) {
    promise->set_value({ok, std::move(body).to_text()});
  }));
  const size_t before = g_live.load();
  g_peak.store(before);
  EXPECT_TRUE(app::command_dispatcher(h.handle, std::move(call)));
  EXPECT_EQ(answer.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  auto [ok, text] = answer.get();
  return Relayed{ok, std::move(text), g_peak.load() - before};
}

std::string as_value_text(const std::string& s) {
  return ordered(s).dump(-1, ' ', false, ordered::error_handler_t::replace);
}

// A message the way the mail backend answers one: a few fields, then its parts in Base64,
// with quotes, back-slashes, line breaks and Cyrillic in the text parts.
std::string message_json(size_t size) {
  const std::string head =
      R"({"id":"m-1","subject":"Отчёт за квартал","from":{"name":"Иван","email":"ivan@example.org"},)"
      R"("html":"<p class=\"lead\">Привет,\nсм. C:\\reports</p>","parts":[{"name":"a.pdf","content":")";
  const std::string tail = R"("}]})";
  std::string out = head;
  static constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (size_t i = 0; out.size() + tail.size() + 3 <= size; ++i) {
    if (i % 77 == 76) out += "\\n";  // Base64 broken into lines, the breaks escaped in JSON
    out += kB64[(i * 31) % 64];
  }
  out.resize(size - tail.size(), 'A');
  return out + tail;
}

void report(const char* what, size_t bytes, const Relayed& r) {
  std::printf("%s: %.1f MiB answer, %.1f MiB reply text, peak %.1f MiB (%.2f times the answer and its text)\n",
              what, static_cast<double>(bytes) / kMiB, static_cast<double>(r.text.size()) / kMiB,
              static_cast<double>(r.peak) / kMiB, static_cast<double>(r.peak) / static_cast<double>(bytes + r.text.size()));
}

class RelayPeak : public mail::testing_support::MailStandinFixture {
 protected:
  void SetUp() override {
#if defined(MVX_ASAN_BUILD)
    GTEST_SKIP() << "the sanitizer keeps its own heap; this binary counts only its own";
#endif
    MailStandinFixture::SetUp();
  }
};

// The mail proxy: the body and the reply's text are all that is held at once, also when the
// body is not valid UTF-8 and is written with its replacements and escapes.
TEST_F(RelayPeak, AMailAnswerIsHeldAsBytesAndAsReplyTextOnly) {
  sign_in();
  const std::string body = message_json(64 * kMiB);
  script({{"path", "/v1/mail/messages/m-1"}, {"status", 200}, {"body", body}});
  const Relayed json = relay(h, "mail_request", {{"method", "GET"}, {"path", "/v1/mail/messages/m-1"}});
  ASSERT_TRUE(json.ok) << json.text.substr(0, 200);
  report("mail_request, a message", body.size(), json);
  EXPECT_LE(json.peak, body.size() + json.text.size() + 2 * kMiB);
  EXPECT_TRUE(json.text == as_value_text(body)) << "the same bytes as before";

  const size_t n = 48 * kMiB;  // bytes i % 251: control characters to escape, invalid sequences
  const Relayed raw =
      relay(h, "mail_request", {{"method", "GET"}, {"path", "/v1/test-attachments/sized/" + std::to_string(n)}});
  ASSERT_TRUE(raw.ok) << raw.text.substr(0, 200);
  report("mail_request, binary bytes", n, raw);
  EXPECT_LE(raw.peak, n + raw.text.size() + 2 * kMiB) << "replaced and escaped in one pass";
  std::string sent(n, '\0');
  for (size_t i = 0; i < n; ++i) sent[i] = static_cast<char>(i % 251);
  EXPECT_TRUE(raw.text == as_value_text(app::utf8::lossy(sent)));
}

// An attachment in Base64: the bytes and the quoted Base64 text, nothing more.
TEST_F(RelayPeak, AnAttachmentIsHeldAsBytesAndAsItsBase64Only) {
  sign_in();
  const size_t n = 64 * kMiB;  // the Base64 answer's bound
  const Relayed r = relay(h, "mail_attachment", {{"path", "/v1/test-attachments/sized/" + std::to_string(n)}});
  ASSERT_TRUE(r.ok) << r.text.substr(0, 200);
  report("mail_attachment", n, r);
  EXPECT_EQ(r.text.size(), session::base64_size(n) + 2);
  EXPECT_LE(r.peak, n + r.text.size() + 2 * kMiB);
  std::string sent(n, '\0');
  for (size_t i = 0; i < n; ++i) sent[i] = static_cast<char>(i % 251);
  EXPECT_TRUE(r.text == as_value_text(session::base64_encode(sent)));
}

class LearningRelayPeak : public apps::testing::PortalFixture {
 protected:
  void SetUp() override {
#if defined(MVX_ASAN_BUILD)
    GTEST_SKIP() << "the sanitizer keeps its own heap; this binary counts only its own";
#endif
    PortalFixture::SetUp();
  }
};

TEST_F(LearningRelayPeak, AnAnswerAtTheBoundIsHeldAsBytesAndAsReplyTextOnly) {
  sign_in("@alice:hs");
  const std::string body = message_json(apps::kLearningAnswerMaxBytes);
  control("learning", {{"path", "/kb/articles/7"}, {"body", body}});
  const Relayed r = relay(h, "learning_request", {{"method", "GET"}, {"path", "/kb/articles/7"}});
  ASSERT_TRUE(r.ok) << r.text.substr(0, 200);
  report("learning_request", body.size(), r);
  EXPECT_LE(r.peak, body.size() + r.text.size() + 2 * kMiB);
  EXPECT_TRUE(r.text == as_value_text(body));
}

}  // namespace
}  // namespace mvx
