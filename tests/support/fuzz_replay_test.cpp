// Replays a fuzz target (linked into the same binary) over its committed corpus, MVX_FUZZ_CORPUS,
// and deterministic mutations of it, so every build, also without libFuzzer, runs the target's
// checks.
#include <gtest/gtest.h>

#include "platform/matrix/e2ee/fuzz_replay.h"

namespace {

TEST(FuzzReplay, CorpusAndMutationsPassTheTargetsChecks) {
  auto seeds = mvx::testutil::fuzz::read_corpus(MVX_FUZZ_CORPUS);
  ASSERT_GE(seeds.size(), 5u);
  mvx::testutil::fuzz::replay(seeds, MVX_FUZZ_MUTATIONS);
}

}  // namespace
