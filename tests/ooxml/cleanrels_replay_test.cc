// Replays the seed corpus of the deep-clean reference fuzzer as an ordinary
// test: every seed goes through the fuzz entry point, whose checks abort on
// a violated invariant.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "testing/testing.h"

#define LLVMFuzzerTestOneInput CleanRelsFuzzOne
#include "../../fuzz/cleanrels_fuzz.cc"
#undef LLVMFuzzerTestOneInput

namespace ooxml {
namespace {

TEST(CleanRelsReplayTest, SeedCorpus) {
  namespace fs = std::filesystem;
  const fs::path dir =
      fs::path(testing_util::SourceDir()) / "fuzz" / "corpus" / "cleanrels";
  ASSERT_TRUE(fs::is_directory(dir)) << dir;
  int seeds = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    SCOPED_TRACE(e.path().filename().string());
    std::ifstream in(e.path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string data = ss.str();
    EXPECT_EQ(CleanRelsFuzzOne(reinterpret_cast<const uint8_t*>(data.data()),
                               data.size()),
              0);
    ++seeds;
  }
  EXPECT_GT(seeds, 0);
}

}  // namespace
}  // namespace ooxml
