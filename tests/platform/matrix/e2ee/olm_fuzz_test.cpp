// Runs the to-device fuzz target over the committed corpus and deterministic mutations of it,
// so every build exercises the decoder's robustness, also without libFuzzer.
#include <gtest/gtest.h>

#include "fuzz_replay.h"

namespace {

TEST(OlmFuzz, CorpusAndMutationsNeverCrash) {
  auto seeds = mvx::testutil::fuzz::read_corpus(MVX_TO_DEVICE_CORPUS);
  ASSERT_GE(seeds.size(), 5u);
  mvx::testutil::fuzz::replay(seeds, 2000);
}

}  // namespace
