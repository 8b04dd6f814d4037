// Replays the seed corpus of the whole-package fuzzer as an ordinary test:
// every seed goes through the fuzz entry point (analysis, balanced plan run,
// deep clean; its checks abort on a violated invariant), and each hostile
// seed must meet the defence it was made for.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "planner/planner.h"
#include "testing/testing.h"

#define LLVMFuzzerTestOneInput PackageFuzzOne
#include "../../fuzz/package_fuzz.cc"
#undef LLVMFuzzerTestOneInput

namespace pipeline {
namespace {

TEST(PackageFuzzReplayTest, SeedCorpus) {
  testing_util::ScopedTempDir tmp;  // holds the fuzz target's files
  const auto seeds = testing_util::FuzzSeeds("package");
  ASSERT_GT(seeds.size(), 15u);
  for (const auto& [name, data] : seeds) {
    SCOPED_TRACE(name);
    EXPECT_EQ(PackageFuzzOne(reinterpret_cast<const uint8_t*>(data.data()),
                             data.size()),
              0);
  }
}

// What the analysis says of each hostile seed: one of its warnings, or its
// error, begins with the text.
TEST(PackageFuzzReplayTest, HostileSeedsMeetTheirDefence) {
  struct Case {
    const char* seed;
    std::string want;
  } cases[] = {
      {"dotdot_names.docx",
       "已丢弃名称不合法的部件 ../../evil.sh（解压时可能写到文件夹之外）"},
      {"leading_slash.pptx",
       "已丢弃名称不合法的部件 /etc/cron.d/evil（解压时可能写到文件夹之外）"},
      {"drive_letter.xlsx",
       "已丢弃名称不合法的部件 "
       "C:/Windows/evil.dll（解压时可能写到文件夹之外）"},
      {"dup_names.docx",
       "文档里有多个同名部件 "
       "word/media/image1.png：只使用第一个，其余不写入结果"},
      {"encrypted_picture.docx",
       "读取word/media/image1.png失败: zip: word/media/image1.png "
       "已加密，无法读取"},
      {"zip_bomb.xlsx",
       "读取xl/media/image2.png失败: zip: xl/media/image2.png "
       "压缩比超过上限 500:1，疑似压缩炸弹"},
      {"declared_sizes.xlsx",
       "读取xl/media/claim0.png失败: zip: xl/media/claim0.png "
       "的实际大小与声明的 67108863 字节不符"},
      {"size_lies.docx",
       "读取word/media/image2.png失败: zip: word/media/image2.png "
       "的实际大小与声明的 "},
      {"huge_jpeg.docx", "分析word/media/image1.jpeg失败: 解码失败: "},
      {"truncated.pptx", "打开docx失败: Not a zip archive"},
      {"ole_garbage.docx", "打开docx失败: Not a zip archive"},
  };
  const auto seeds = testing_util::FuzzSeeds("package");
  ASSERT_FALSE(seeds.empty());
  testing_util::ScopedTempDir tmp;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seed);
    ASSERT_TRUE(seeds.contains(c.seed));
    const std::string path = tmp.path() + "/" + c.seed;
    std::ofstream(path, std::ios::binary) << seeds.at(c.seed);
    planner::Options opts;
    opts.input_path = path;
    auto prepared = planner::Prepare(opts);
    std::vector<std::string> said;
    if (prepared) {
      said = testing_util::Zh((*prepared)->warn_first);
    } else {
      said = {prepared.error().message()};
    }
    EXPECT_TRUE(std::any_of(
        said.begin(), said.end(),
        [&](const std::string& s) { return s.starts_with(c.want); }))
        << ::testing::PrintToString(said);
  }
}

// A seed folder that is missing (or empty) fails the replay instead of
// letting it pass over nothing.
TEST(PackageFuzzReplayTest, NoSeedsFail) {
  EXPECT_NONFATAL_FAILURE(testing_util::FuzzSeeds("no-such-corpus"),
                          "no seeds in ");
}

}  // namespace
}  // namespace pipeline
