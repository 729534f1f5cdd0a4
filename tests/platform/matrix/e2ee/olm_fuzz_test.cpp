// Runs the to-device fuzz target over the committed corpus and deterministic mutations of it,
// so every build exercises the decoder's robustness, also without libFuzzer; its seeds reach
// decryption on both kinds of session, the payload checks and the replay refusal.
#include <gtest/gtest.h>

#include <iostream>

#include "fuzz/fuzz_reached.h"
#include "fuzz_replay.h"

namespace {

TEST(OlmFuzz, CorpusAndMutationsNeverCrashAndReachDecryption) {
  auto seeds = mvx::testutil::fuzz::read_corpus(MVX_TO_DEVICE_CORPUS);
  ASSERT_GE(seeds.size(), 5u);
  mvx::testutil::fuzz::replay(seeds, 2000);
  const auto& reached = mvx::testutil::fuzz::reached_counts();
  ASSERT_EQ(reached.size(), 4u);
  for (const auto& [what, count] : reached) {
    std::cout << "[fuzz] reached " << count << "x: " << what << "\n";
    EXPECT_GE(count, 1u) << "no seed reached: " << what;
  }
}

}  // namespace
