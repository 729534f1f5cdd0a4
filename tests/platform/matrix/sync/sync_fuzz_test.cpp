// Runs the fuzz target over the captured answers and a few thousand deterministic mutations
// of them (byte flips, cuts, splices and type swaps), so the parser's robustness is checked
// on every build, also without libFuzzer.
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sync_fuzz_target.h"
#include "sync_test_support.h"

namespace mvx::matrix::sync {
namespace {

void run(const std::string& input) {
  LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
}

std::string mutate(std::string s, std::mt19937& rng) {
  static const char* const kTokens[] = {"null", "[]", "{}", "\"\"", "0", "-1", "1e308", "18446744073709551616",
                                        "true", "\"\\u0000\"", "\"\xc3\x28\"", "[[[[[[", "\"!x:y\"", "\"$LAZY\""};
  auto pick = [&](size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  int edits = 1 + static_cast<int>(pick(4));
  for (int e = 0; e < edits && !s.empty(); ++e) {
    switch (pick(5)) {
      case 0: s[pick(s.size())] = static_cast<char>(pick(256)); break;  // flip a byte
      case 1: s.resize(pick(s.size())); break;                            // cut
      case 2: {                                                           // splice a token
        size_t at = pick(s.size());
        s.insert(at, kTokens[pick(std::size(kTokens))]);
        break;
      }
      case 3: {  // swap a value after a colon for a token of another type
        size_t colon = s.find(':', pick(s.size()));
        if (colon == std::string::npos) break;
        size_t end = s.find_first_of(",}", colon);
        if (end == std::string::npos) break;
        s.replace(colon + 1, end - colon - 1, kTokens[pick(std::size(kTokens))]);
        break;
      }
      default: {  // duplicate a slice
        size_t a = pick(s.size());
        size_t len = pick(std::min<size_t>(200, s.size() - a));
        s.insert(pick(s.size()), s.substr(a, len));
      }
    }
  }
  return s;
}

TEST(SyncFuzz, SeedCorpusAndMutationsNeverCrash) {
  std::vector<std::string> seeds;
  for (const char* name : {"alice_initial.json", "alice_incremental.json", "bob_invite.json", "bob_leave_and_dm.json",
                           "alice_two_rooms.json"})
    seeds.push_back(testing::fixture(name));
  seeds.push_back(R"({"pos":"1","rooms":{"!a:x":{"required_state":[{"type":"m.room.power_levels","state_key":"",
      "content":{"users":{"@a:x":"12"},"ban":"x"}},{"type":"m.room.create","state_key":"","content":{"room_version":"12",
      "additional_creators":[1,"@b:x"]},"sender":"@a:x"}],"timeline":[{"type":"m.room.redaction","content":{"redacts":5}}]}}})");
  for (const auto& s : seeds) run(s);
  std::mt19937 rng(20240601);
  for (int i = 0; i < 3000; ++i) run(mutate(seeds[static_cast<size_t>(i) % seeds.size()], rng));
  SUCCEED();
}

}  // namespace
}  // namespace mvx::matrix::sync
