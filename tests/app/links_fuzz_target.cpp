// Fuzz target: links opened by the system, as the deep-link handler and the browser sign-in's
// return read them. The normalised form of a link parses again to itself, part by part, and
// carries no raw control or non-ASCII byte; a query's pairs and a callback's parameters read
// back from their own form encoding; the handler takes any batch (with and without a pending
// sign-in), and a link handed to the page as the sign-in's return is always one to the
// sign-in's redirect.
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "main/app_commands.h"
#include "app/deep_links.h"
#include "fuzz/fuzz_reached.h"
#include "platform/http/http.h"
#include "platform/matrix/oauth/auth_code.h"
#include "session/session_types.h"
#include "support/dispatch_harness.h"

namespace {

[[noreturn]] void fail() { std::abort(); }

const mvx::testutil::fuzz::MustReach kNormalForm("a link parsed and its normal form read back the same");
const mvx::testutil::fuzz::MustReach kQueryRoundTrip("query pairs read back from their form encoding");
const mvx::testutil::fuzz::MustReach kCallbackRoundTrip("callback parameters read back from a redirect");

mvx::testutil::DispatchHarness& harness() {
  static std::unique_ptr<mvx::testutil::DispatchHarness> current;
  static int runs = 0;
  if (!current || ++runs % 1000 == 0) {
    std::cerr.rdbuf(nullptr);  // the handler's "[deep-link]" lines
    current.reset();
    current = std::make_unique<mvx::testutil::DispatchHarness>(false);
    // The probe that tells the handler a browser sign-in is pending, as the application has it.
    mvx::app::install_seams();
    current->shell.set_event_sink([](const mvx::shell::EmittedEvent& e) {
      if (e.event != "oauth-callback") return;
      if (!e.payload.is_string() || !mvx::matrix::oauth::same_redirect_target(e.payload.get<std::string>(), mvx::app::kOidcRedirect))
        fail();
    });
  }
  return *current;
}

void check_normal_form(std::string_view text) {
  auto first = mvx::app::parse_url(text);
  if (!first) return;
  for (unsigned char c : first->text)
    if (c < 0x20 || c >= 0x7f) fail();
  auto again = mvx::app::parse_url(first->text);
  if (!again || again->text != first->text || again->scheme != first->scheme || again->authority != first->authority ||
      again->path != first->path || again->query != first->query || again->fragment != first->fragment)
    fail();
  kNormalForm.hit();
}

// The query's pairs, written again in form encoding, read back as the same pairs; the
// callback's parameters, written into a redirect's query or (without a query) its fragment,
// read back as themselves.
void check_query_and_callback(std::string_view text) {
  namespace oauth = mvx::matrix::oauth;
  const auto pairs = oauth::query_params(text);
  if (oauth::query_params(mvx::http::form_encode(pairs)) != pairs) fail();
  if (!pairs.empty()) kQueryRoundTrip.hit();

  const auto params = oauth::parse_callback(text);
  std::vector<std::pair<std::string, std::string>> fields;
  for (const auto& [name, value] : {std::pair{"code", &params.code}, std::pair{"state", &params.state},
                                    std::pair{"error", &params.error},
                                    std::pair{"error_description", &params.error_description},
                                    std::pair{"iss", &params.iss}})
    if (*value) fields.emplace_back(name, **value);
  const std::string encoded = mvx::http::form_encode(fields);
  std::string in_query(mvx::app::kOidcRedirect), in_fragment(mvx::app::kOidcRedirect);
  in_query.append("?").append(encoded).append("#code=other");
  in_fragment.append("#").append(encoded);
  for (const std::string* url : {&in_query, &in_fragment}) {
    const auto back = oauth::parse_callback(*url);
    if (back.code != params.code || back.state != params.state || back.error != params.error ||
        back.error_description != params.error_description || back.iss != params.iss)
      fail();
    if (!oauth::same_redirect_target(*url, mvx::app::kOidcRedirect)) fail();
  }
  if (!fields.empty()) kCallbackRoundTrip.hit();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  check_normal_form(text);

  check_query_and_callback(text);

  auto& h = harness();
  if (data[0] & 1) h.state.pending_oauth.lock()->emplace();
  else h.state.pending_oauth.lock()->reset();
  nlohmann::ordered_json batch = nlohmann::ordered_json::array({text});
  if (data[0] & 2) batch.push_back("morvex://second");
  mvx::app::on_deep_link_urls(h.handle, batch);
  h.shell.drain_ui_queue();
  return 0;
}
