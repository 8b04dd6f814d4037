// Replays the seed corpora of the picture-decoding fuzzers as an ordinary
// test: every seed goes through the fuzz entry points, whose checks abort on
// a violated invariant, and the seeds named below must give the outcome
// they were made for.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "imgproc/decode.h"
#include "testing/testing.h"

#define LLVMFuzzerTestOneInput DecodeFuzzOne
#include "../../fuzz/decode_fuzz.cc"
#undef LLVMFuzzerTestOneInput
#define LLVMFuzzerTestOneInput EmfFuzzOne
#include "../../fuzz/emf_fuzz.cc"
#undef LLVMFuzzerTestOneInput

namespace imgproc {
namespace {

int FuzzOnce(int (*one)(const uint8_t*, size_t), const std::string& data) {
  return one(reinterpret_cast<const uint8_t*>(data.data()), data.size());
}

TEST(DecodeReplayTest, SeedCorpus) {
  auto seeds = testing_util::FuzzSeeds("decode");
  ASSERT_GT(seeds.size(), 10u);
  // Seeds made to fail; every other seed is a sound picture.
  const std::map<std::string, Format> failing = {
      {"truncated.jpg", Format::kJpeg},
      {"rle8.bmp", Format::kBmp},
      {"huge_frame.gif", Format::kGif},
      {"wmf_placeable.wmf", Format::kWmf},
      {"wmf_bare.wmf", Format::kWmf},
      {"svg_prologue.svg", Format::kSvg},
      {"emf_icon_with_label.emf", Format::kEmf},
  };
  for (const auto& [name, data] : seeds) {
    SCOPED_TRACE(name);
    EXPECT_EQ(FuzzOnce(DecodeFuzzOne, data), 0);
    EXPECT_EQ(FuzzOnce(EmfFuzzOne, data), 0);
    DecodeResult d = Decode(data);
    auto it = failing.find(name);
    if (it != failing.end()) {
      EXPECT_FALSE(d.image);
      EXPECT_EQ(d.format, it->second);
    } else if (name.find("crash-") != 0) {  // reproducers kept by fuzzing
      EXPECT_TRUE(d.image) << d.image.error().message();
    }
  }
}

TEST(EmfReplayTest, SeedCorpus) {
  auto seeds = testing_util::FuzzSeeds("emf");
  ASSERT_GT(seeds.size(), 3u);
  for (const auto& [name, data] : seeds) {
    SCOPED_TRACE(name);
    EXPECT_EQ(FuzzOnce(EmfFuzzOne, data), 0);
    EXPECT_EQ(FuzzOnce(DecodeFuzzOne, data), 0);
    EMFResult r = ExtractEmf(data);
    if (name == "bpp16_only.emf") {
      EXPECT_FALSE(r.dib);
    } else if (name == "pixels_past_data.emf") {
      EXPECT_TRUE(r.dib);
      EXPECT_FALSE(r.image);
    } else if (name.find("crash-") != 0) {
      EXPECT_TRUE(r.image) << r.image.error().message();
    }
  }
}

}  // namespace
}  // namespace imgproc
