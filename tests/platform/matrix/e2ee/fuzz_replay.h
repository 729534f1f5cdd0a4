// Replays a fuzz target without libFuzzer: the committed corpus, then deterministic
// mutations of it (byte flips, cuts, inserted JSON tokens, replaced member values), so every
// build exercises a decoder's robustness.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <vector>

// Lets an ordinary test binary run a fuzz entry point: seed files are loaded as raw bytes, passed
// to the entry point unchanged, then passed again as mutated copies. The entry point is only
// declared here, so the program must link its definition.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace mvx::testutil::fuzz {

// A missing directory makes directory_iterator throw; an empty one gives an empty list, which
// replay accepts.
inline std::vector<std::string> read_corpus(const std::filesystem::path& dir) {
  std::vector<std::string> seeds;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    seeds.push_back(ss.str());
  }
  return seeds;
}

inline std::string mutate(std::string s, std::mt19937& rng) {
  static const char* const kTokens[] = {"null", "[]", "{}", "\"\"", "0", "1", "-1", "1e308", "true",
                                        "\"$OWN_CURVE\"", "\"\\u0000\"", "\"\xc3\x28\"", "[[[[", "\"AwAA\""};
  auto pick = [&](size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  int edits = 1 + static_cast<int>(pick(3));
  // Stops once a cut has emptied the string, since the edits need a position inside it.
  for (int e = 0; e < edits && !s.empty(); ++e) {
    switch (pick(4)) {
      case 0: s[pick(s.size())] = static_cast<char>(pick(256)); break;
      case 1: s.resize(pick(s.size())); break;
      case 2: s.insert(pick(s.size()), kTokens[pick(std::size(kTokens))]); break;
      default: {
        // In {"a":12,"b":3} searched from 0, the colon is at 4 and the comma at 7, so the two
        // characters of 12 are replaced. Without a colon or an end, this edit changes nothing.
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

// Runs every seed, then `mutations` mutated seeds.
inline void replay(const std::vector<std::string>& seeds, int mutations, unsigned seed = 7) {
  auto run = [](const std::string& input) {
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
  };
  for (const auto& s : seeds) run(s);
  // Must come before the modulo below, which would otherwise divide by zero.
  if (seeds.empty()) return;
  std::mt19937 rng(seed);
  for (int i = 0; i < mutations; ++i) run(mutate(seeds[static_cast<size_t>(i) % seeds.size()], rng));
}

}  // namespace mvx::testutil::fuzz
