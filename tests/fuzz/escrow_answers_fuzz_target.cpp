// Fuzz target: what the escrow service answers. The first byte picks the reader, the rest is
// its input:
//   0  an answer to a room-key request: "STATUS\nRETRY-AFTER\nBODY" (an empty second line: no
//      Retry-After header);
//   1  the body of a 2xx answer to GET /v1/recover.
// Checks: nothing crashes or throws; a room-key answer is ok exactly for a 2xx status, denied
// only for 403 or 404, session-level only for 403, backup-unusable only for 503, and carries a
// retry delay only for 503 or 429 with a header, which reads back from its own seconds; a
// recover answer's key is the answer's "recovery_key" text, and its error is one of the two
// fixed texts (so it shows neither the body nor a key).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <limits>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "crypto/escrow_client.h"
#include "crypto/key_recovery.h"
#include "fuzz/fuzz_reached.h"

namespace {

const mvx::testutil::fuzz::MustReach kDenied("a room-key answer read as denied");
const mvx::testutil::fuzz::MustReach kUnusable("a room-key answer read as backup unusable");
const mvx::testutil::fuzz::MustReach kRetry("a room-key answer read with a retry delay");
const mvx::testutil::fuzz::MustReach kKey("a recovery key read from an answer");

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "escrow answers fuzz: %s\n", what);
  std::abort();
}

std::string line_of(const std::string& text, size_t& at) {
  const size_t end = text.find('\n', at);
  std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
  at = end == std::string::npos ? text.size() : end + 1;
  return line;
}

void room_key_answer(const std::string& text) {
  size_t at = 0;
  const std::string status_text = line_of(text, at);
  const std::string retry_text = line_of(text, at);
  const std::string body = text.substr(at);
  long status = 0;
  for (char c : status_text.substr(0, 3))
    if (c >= '0' && c <= '9') status = status * 10 + (c - '0');
  const std::optional<std::string> retry = retry_text.empty() ? std::nullopt : std::optional(retry_text);
  const auto dto = mvx::crypto::room_key_answer(status, retry, body);
  (void)dto.to_json().dump();
  if (dto.ok != (status >= 200 && status <= 299) || dto.status != status) fail("ok or status other than the answer's");
  if (dto.denied && status != 403 && status != 404) fail("denied for a status that never denies");
  if (dto.session_level && status != 403) fail("session-level for a status other than 403");
  if (dto.backup_unusable && status != 503) fail("backup unusable for a status other than 503");
  if (dto.retry_after_ms && !(retry && (status == 503 || status == 429))) fail("a retry delay without its header or status");
  if (dto.retry_after_ms) {
    const uint64_t ms = *dto.retry_after_ms;
    if (ms % 1000 != 0 && ms != std::numeric_limits<uint64_t>::max()) fail("a retry delay of no whole seconds");
    if (ms != std::numeric_limits<uint64_t>::max() && mvx::crypto::retry_after_ms_of(std::to_string(ms / 1000)) != ms)
      fail("a retry delay does not read back from its seconds");
    kRetry.hit();
  }
  if (dto.denied) kDenied.hit();
  if (dto.backup_unusable) kUnusable.hit();
}

void recover_answer(const std::string& body) {
  std::string key;
  auto read = mvx::crypto::read_recover_answer(body, key);
  auto parsed = nlohmann::json::parse(body, nullptr, false);
  const bool has_key = parsed.is_object() && parsed.contains("recovery_key") && parsed["recovery_key"].is_string();
  if (read.ok() != has_key) fail("a recovery key read from an answer without one, or missed");
  if (read.ok()) {
    if (key != parsed["recovery_key"].get<std::string>()) fail("a recovery key other than the answer's");
    kKey.hit();
    return;
  }
  const std::string& message = read.error().message;
  if (message != "ответ VOLQ — не JSON" && message != "нет recovery_key") fail("an error worded from the answer");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  try {
    if (data[0] % 2 == 0) room_key_answer(text);
    else recover_answer(text);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "escrow answers fuzz: threw %s\n", e.what());
    std::abort();
  }
  return 0;
}
