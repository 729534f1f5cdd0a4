// The assistant stream, client side. talvik_stream sends its request through a fresh HTTP client
// to an HTTP server on loopback inside this process (tests/platform/http/test_server), which
// answers 1 MB of mostly Cyrillic text (two-byte letters, so pieces split letters); each piece
// is decoded and handed over as the JSON string message the command gives its channel.
//   Stream1MB          one whole call: the request, the answer read piece by piece, decoding
//                      and the messages. Wall time per call; client_ms_per_MB is the CPU time of
//                      the calling thread (curl runs there; the server's threads are not
//                      counted) per MB of answer: the command's own cost.
//   PageMessages1MB    what the window's channel does afterwards on the UI thread with the
//                      messages of one such call: serialise each for the page (not part of the
//                      command's cost, reported beside it).
//   Decode1MB          decode_piece alone over the same text in 16 KiB pieces.
//
//   talvik_stream_bench [--benchmark_filter=Stream]
#include <time.h>

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "app/app_state.h"
#include "app/utf8.h"
#include "apps/offline_client.h"
#include "apps/talvik_stream.h"
#include "platform/http/test_server.h"
#include "platform/settings/settings.h"
#include "session/client_access.h"
#include "support/temp_dir.h"

namespace {

using namespace mvx;

constexpr size_t kAnswerBytes = 1'000'000;

const std::string& answer_text() {
  static const std::string text = [] {
    const std::string unit = "Ответ ассистента: всё идёт по плану, шаг за шагом. Stream ok 42. ";
    std::string s;
    while (s.size() < kAnswerBytes) s += unit;
    while (s.size() > kAnswerBytes || !app::utf8::valid(s)) s.pop_back();
    return s;
  }();
  return text;
}

double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void Stream1MB(benchmark::State& state) {
  const std::string& text = answer_text();
  testutil::TestServer server([&](const testutil::ReceivedRequest&) {
    return testutil::Reply{200, {{"Content-Type", "text/plain; charset=utf-8"}}, text};
  });
  auto s = settings::defaults();
  s.mail_origin = server.url("");
  while (!s.mail_origin.empty() && s.mail_origin.back() == '/') s.mail_origin.pop_back();
  settings::set_current(s);
  testutil::TempDir dir;
  app::AppState app_state;
  session::set_client(app_state, apps::testing::offline_client(dir.path() / "store", "@anna:hs"));

  double cpu = 0;
  size_t bytes = 0;
  for (auto _ : state) {
    size_t delivered = 0;
    const double c0 = thread_cpu_seconds();
    auto done = apps::talvik_stream(Context::background(), app_state, {"POST", "/v1/talvik/chat", R"({"q":"?"})"},
                                    [&](std::string piece) {
                                      nlohmann::ordered_json message(std::move(piece));
                                      delivered += message.get_ref<const std::string&>().size();
                                      benchmark::DoNotOptimize(message);
                                      return true;
                                    });
    cpu += thread_cpu_seconds() - c0;
    if (!done.ok()) {
      state.SkipWithError(done.error().message.c_str());
      break;
    }
    bytes += text.size();
    benchmark::DoNotOptimize(delivered);
  }
  session::set_client(app_state, nullptr);
  settings::set_current(settings::defaults());
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  if (bytes > 0) state.counters["client_ms_per_MB"] = cpu * 1e3 / (static_cast<double>(bytes) / 1e6);
}
BENCHMARK(Stream1MB)->Unit(benchmark::kMillisecond)->UseRealTime();

void PageMessages1MB(benchmark::State& state) {
  const std::string& text = answer_text();
  constexpr size_t kPiece = 16 * 1024;  // about what one network piece brings
  std::vector<nlohmann::ordered_json> messages;
  std::string pending;
  for (size_t at = 0; at < text.size(); at += kPiece)
    messages.emplace_back(app::utf8::decode_piece(pending, std::string_view(text).substr(at, kPiece)));
  for (auto _ : state) {
    size_t out = 0;
    for (const auto& m : messages) out += m.dump().size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(PageMessages1MB)->Unit(benchmark::kMillisecond);

void Decode1MB(benchmark::State& state) {
  const std::string& text = answer_text();
  constexpr size_t kPiece = 16 * 1024;
  for (auto _ : state) {
    std::string pending;
    size_t out = 0;
    for (size_t at = 0; at < text.size(); at += kPiece)
      out += app::utf8::decode_piece(pending, std::string_view(text).substr(at, kPiece)).size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(Decode1MB)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
