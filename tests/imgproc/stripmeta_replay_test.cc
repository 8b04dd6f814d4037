// Replays the seed corpus of the metadata-stripper fuzzer as an ordinary
// test: every seed goes through the fuzz entry point, whose checks abort on
// a violated invariant.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "testing/testing.h"

#define LLVMFuzzerTestOneInput StripMetaFuzzOne
#include "../../fuzz/stripmeta_fuzz.cc"
#undef LLVMFuzzerTestOneInput

namespace imgproc {
namespace {

TEST(StripMetaReplayTest, SeedCorpus) {
  namespace fs = std::filesystem;
  fs::path dir =
      fs::path(testing_util::SourceDir()) / "fuzz" / "corpus" / "stripmeta";
  if (!fs::is_directory(dir)) {  // PT_SOURCE_DIR unset: beside this file
    dir = fs::path(__FILE__).parent_path() / ".." / ".." / "fuzz" / "corpus" /
          "stripmeta";
  }
  ASSERT_TRUE(fs::is_directory(dir)) << dir;
  int seeds = 0, changed = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    SCOPED_TRACE(e.path().filename().string());
    std::ifstream in(e.path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string data = ss.str();
    EXPECT_EQ(StripMetaFuzzOne(reinterpret_cast<const uint8_t*>(data.data()),
                               data.size()),
              0);
    changed += StripImageMeta(data).changed;
    ++seeds;
  }
  EXPECT_GT(seeds, 0);
  EXPECT_GT(changed, 0) << "the seeds should include pictures with metadata";
}

}  // namespace
}  // namespace imgproc
