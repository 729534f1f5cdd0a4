// Runs the to-device fuzz target over the committed corpus and deterministic mutations of it,
// so every build exercises the decoder's robustness, also without libFuzzer.
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

void run(const std::string& input) {
  LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
}

std::string mutate(std::string s, std::mt19937& rng) {
  static const char* const kTokens[] = {"null", "[]", "{}", "\"\"", "0", "1", "-1", "1e308", "true",
                                        "\"$OWN_CURVE\"", "\"\\u0000\"", "\"\xc3\x28\"", "[[[[", "\"AwAA\""};
  auto pick = [&](size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  int edits = 1 + static_cast<int>(pick(3));
  for (int e = 0; e < edits && !s.empty(); ++e) {
    switch (pick(4)) {
      case 0: s[pick(s.size())] = static_cast<char>(pick(256)); break;
      case 1: s.resize(pick(s.size())); break;
      case 2: s.insert(pick(s.size()), kTokens[pick(std::size(kTokens))]); break;
      default: {
        size_t colon = s.find(':', pick(s.size()));
        if (colon == std::string::npos) break;
        size_t end = s.find_first_of(",}", colon);
        if (end == std::string::npos) break;
        s.replace(colon + 1, end - colon - 1, kTokens[pick(std::size(kTokens))]);
      }
    }
  }
  return s;
}

TEST(OlmFuzz, CorpusAndMutationsNeverCrash) {
  std::vector<std::string> seeds;
  for (const auto& entry : std::filesystem::directory_iterator(MVX_TO_DEVICE_CORPUS)) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    seeds.push_back(ss.str());
  }
  ASSERT_GE(seeds.size(), 5u);
  for (const auto& s : seeds) run(s);
  std::mt19937 rng(7);
  for (int i = 0; i < 2000; ++i) run(mutate(seeds[static_cast<size_t>(i) % seeds.size()], rng));
}

}  // namespace
