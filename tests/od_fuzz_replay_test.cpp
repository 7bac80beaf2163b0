// The kept inputs of the fuzz target for the object-dictionary reader (a file read, its entries,
// values, names, C interface and written DCF checked), replayed through its entry point.
#include "fuzz/od.cpp"
#include "fuzz_replay.h"

namespace tarnix::test {
namespace {

TEST(FuzzReplayOd, SeedCorpusPasses) {
  const auto seeds = kept_inputs(fuzz_dir() / "corpus" / "od");
  ASSERT_FALSE(seeds.empty());
  replay(seeds);
}

TEST(FuzzReplayOd, InputsOfPastFindingsPass) {
  const auto findings = kept_inputs(fuzz_dir() / "regressions" / "od");
  if (findings.empty()) GTEST_SKIP() << "no finding kept for this target";
  replay(findings);
}

}  // namespace
}  // namespace tarnix::test
