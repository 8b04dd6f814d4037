// The package rebuild over the real files of the shared corpus. Every Word,
// Excel and PowerPoint package is rebuilt twice: as it is (only the basic
// clean applies) and with every raster picture replaced by a re-encoded one
// under a new name. Each result keeps its parts, a content type for each of
// them and a target for every relationship that worked in the original, and
// LibreOffice converts it with the original's page count. Damaged and legacy
// files end in an error value or a package.
#include <gtest/gtest.h>
#include <png.h>
#include <re2/re2.h>
#include <turbojpeg.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <pugixml.hpp>
#include <set>
#include <string>
#include <vector>

#include "base/strings.h"
#include "ooxml/ooxml.h"
#include "ooxml/ooxmlpath.h"
#include "ooxml/zipio.h"
#include "picture_traces.h"
#include "testing/office.h"
#include "testing/package.h"
#include "testing/testing.h"

namespace ooxml {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kPackageFolders[] = {"docx", "pptx", "xlsx"};
// Side of the replacement pictures: small, but real pictures.
constexpr int kPictureSide = 24;

bool IsRasterExt(const std::string& ext) {
  static const std::set<std::string> kRaster = {"png", "jpg", "jpeg", "gif",
                                                "bmp", "tif", "tiff"};
  return kRaster.contains(ext);
}

// ---- small real pictures ------------------------------------------------

std::vector<unsigned char> Pixels(int side, int seed) {
  std::vector<unsigned char> rgb(static_cast<size_t>(side * side * 3));
  for (int y = 0; y < side; ++y) {
    for (int x = 0; x < side; ++x) {
      unsigned char* p = &rgb[static_cast<size_t>((y * side + x) * 3)];
      p[0] = static_cast<unsigned char>(x * 255 / side);
      p[1] = static_cast<unsigned char>(y * 255 / side);
      p[2] = static_cast<unsigned char>(seed * 37);
    }
  }
  return rgb;
}

struct TjDestroyer {
  void operator()(void* handle) const { tjDestroy(handle); }
};
struct TjFreer {
  void operator()(unsigned char* buf) const { tjFree(buf); }
};

std::string SmallJpeg(int seed) {
  std::vector<unsigned char> rgb = Pixels(kPictureSide, seed);
  std::unique_ptr<void, TjDestroyer> tj(tjInitCompress());
  if (!tj) return "";
  unsigned char* raw = nullptr;
  unsigned long size = 0;
  int rc = tjCompress2(tj.get(), rgb.data(), kPictureSide, 0, kPictureSide,
                       TJPF_RGB, &raw, &size, TJSAMP_420, 85, 0);
  std::unique_ptr<unsigned char, TjFreer> buf(raw);
  if (rc != 0 || !buf) return "";
  return std::string(reinterpret_cast<const char*>(buf.get()), size);
}

std::string SmallPng(int seed) {
  std::vector<unsigned char> rgb = Pixels(kPictureSide, seed);
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  img.width = kPictureSide;
  img.height = kPictureSide;
  img.format = PNG_FORMAT_RGB;
  png_alloc_size_t size = 0;
  if (!png_image_write_to_memory(&img, nullptr, &size, 0, rgb.data(), 0,
                                 nullptr)) {
    return "";
  }
  std::string out(size, '\0');
  if (!png_image_write_to_memory(&img, out.data(), &size, 0, rgb.data(), 0,
                                 nullptr)) {
    return "";
  }
  out.resize(size);
  return out;
}

// A PNG picture becomes a JPEG named stem + ".jpeg", any other raster
// picture a PNG named stem + ".png".
std::vector<Replacement> ReencodedPictures(const Analysis& a) {
  std::vector<Replacement> out;
  int seed = 0;
  for (const auto& img : a.images) {
    if (!IsRasterExt(img->ext)) continue;
    std::string stem = img->zip_path.substr(
        0, img->zip_path.size() - img->ext.size() - (img->ext.empty() ? 0 : 1));
    ++seed;
    if (img->ext == "png") {
      out.push_back({img->zip_path, stem + ".jpeg", SmallJpeg(seed)});
    } else {
      out.push_back({img->zip_path, stem + ".png", SmallPng(seed)});
    }
  }
  return out;
}

// ---- reading a package --------------------------------------------------

struct Rel {
  std::string id, type, target;
  bool internal = true;  // not TargetMode="External" and no "://" in it
};

struct Package {
  std::string error;                    // the archive cannot be opened
  std::vector<std::string> names;       // every entry, in directory order
  std::vector<std::string> unreadable;  // entries whose content fails
  std::string content_types;            // "[Content_Types].xml"
  std::map<std::string, std::vector<Rel>> rels;  // relationships parts
  std::map<std::string, std::string> kept;       // contents asked for
};

std::vector<Rel> ParseRels(const std::string& xml) {
  std::vector<Rel> out;
  pugi::xml_document doc;
  if (!doc.load_buffer(xml.data(), xml.size(), pugi::parse_default)) return out;
  for (pugi::xml_node r : doc.child("Relationships").children("Relationship")) {
    Rel rel{r.attribute("Id").value(), r.attribute("Type").value(),
            r.attribute("Target").value()};
    rel.internal = !base::EqualsIgnoreCaseASCII(
                       r.attribute("TargetMode").value(), "External") &&
                   rel.target.find("://") == std::string::npos;
    out.push_back(std::move(rel));
  }
  return out;
}

// Reads every entry whole (so that CRC and deflate errors show).
Package LoadPackage(const std::string& path,
                    const std::set<std::string>& keep = {}) {
  Package p;
  auto zip = ZipReader::Open(path);
  if (!zip) {
    p.error = zip.error().message();
    return p;
  }
  for (const ZipEntry& e : zip->entries()) {
    p.names.push_back(e.name);
    if (e.name.ends_with("/")) continue;
    auto data = zip->Read(e);
    if (!data) {
      p.unreadable.push_back(e.name + " (" + data.error().message() + ")");
      continue;
    }
    if (e.name == "[Content_Types].xml") p.content_types = *data;
    if (e.name.ends_with(".rels")) p.rels[e.name] = ParseRels(*data);
    if (keep.contains(e.name)) p.kept[e.name] = std::move(*data);
  }
  return p;
}

// Lower-case extensions with a Default, and lower-case part names (without
// the leading slash) with an Override.
struct ContentTypes {
  std::set<std::string> defaults;
  std::set<std::string> overrides;

  explicit ContentTypes(const std::string& xml) {
    static const RE2 kDefault(
        R"re(<Default\b[^>]*?\bExtension\s*=\s*(?:"([^"]*)"|'([^']*)'))re");
    static const RE2 kOverride(
        R"re(<Override\b[^>]*?\bPartName\s*=\s*(?:"([^"]*)"|'([^']*)'))re");
    for (auto [re, set] :
         {std::pair{&kDefault, &defaults}, std::pair{&kOverride, &overrides}}) {
      re2::StringPiece rest(xml);
      std::string a, b;
      while (RE2::FindAndConsume(&rest, *re, &a, &b)) {
        std::string v = base::ToLowerASCII(a.empty() ? b : a);
        if (set == &overrides && v.starts_with("/")) v.erase(0, 1);
        set->insert(v);
      }
    }
  }
  bool Covers(const std::string& name) const {
    return defaults.contains(LowerExt(name)) ||
           overrides.contains(base::ToLowerASCII(name));
  }
};

bool IsPart(const std::string& name) {
  return !name.ends_with("/") && name != "[Content_Types].xml";
}

// Internal relationships whose target is no entry: "rels part|Id".
std::set<std::string> DanglingRels(const Package& p) {
  std::set<std::string> names(p.names.begin(), p.names.end());
  std::set<std::string> out;
  for (const auto& [part, rels] : p.rels) {
    for (const Rel& r : rels) {
      if (r.internal && !names.contains(ResolveRelTarget(part, r.target))) {
        out.insert(part + "|" + r.id);
      }
    }
  }
  return out;
}

// The parts every rebuild leaves out, and the references to them that go
// with them.
bool DroppedByEveryRebuild(const std::string& name) {
  return name == "docProps/custom.xml" ||
         name == "docProps/_rels/custom.xml.rels" ||
         name == "docProps/thumbnail.jpeg" ||
         name == "word/stylesWithEffects.xml" || name.starts_with("customXml/");
}
bool NamesDroppedPart(const Rel& r) {
  for (const char* word : {"customXml/", "thumbnail.jpeg",
                           "docProps/custom.xml", "stylesWithEffects.xml"}) {
    if (r.target.find(word) != std::string::npos ||
        r.type.find(word) != std::string::npos) {
      return true;
    }
  }
  return false;
}

// Checks `out`, rebuilt from `src` with `reps` as Rebuild left them. Parts
// of the original that had no content type, or relationships that led
// nowhere already, are appended to `inherited` rather than failed.
void ExpectSoundRebuild(const Package& src, const Package& out,
                        const std::vector<Replacement>& reps,
                        std::vector<std::string>& inherited) {
  ASSERT_EQ(out.error, "") << "the output is no readable ZIP";
  EXPECT_EQ(out.unreadable, std::vector<std::string>{});

  // The same entries in the same order, less the dropped and replaced ones,
  // then the new pictures.
  std::map<std::string, const Replacement*> by_old, by_new;
  for (const auto& r : reps) {
    by_old[r.zip_path] = &r;
    by_new[r.new_path] = &r;
  }
  std::vector<std::string> want;
  std::set<std::string> seen;
  for (const auto& n : src.names) {
    if (DroppedByEveryRebuild(n) || by_old.contains(n)) continue;
    if (seen.insert(n).second) want.push_back(n);
  }
  for (const auto& r : reps) want.push_back(r.new_path);
  EXPECT_EQ(out.names, want);

  std::set<std::string> exact, folded;
  for (const auto& n : out.names) {
    EXPECT_TRUE(exact.insert(n).second) << "entry twice: " << n;
  }
  for (const auto& n : out.names) {
    if (!by_new.contains(n)) folded.insert(base::ToLowerASCII(n));
  }
  for (const auto& r : reps) {
    SCOPED_TRACE(r.zip_path + " -> " + r.new_path);
    EXPECT_TRUE(folded.insert(base::ToLowerASCII(r.new_path)).second)
        << "new name differs from another entry only in case";
    auto it = out.kept.find(r.new_path);
    ASSERT_NE(it, out.kept.end()) << "new entry missing";
    EXPECT_TRUE(it->second == r.new_content) << "new entry holds other bytes";
    if (!by_new.contains(r.zip_path)) {
      EXPECT_FALSE(exact.contains(r.zip_path)) << "replaced entry still there";
    }
  }

  // Every part has a content type.
  const ContentTypes src_types(src.content_types), out_types(out.content_types);
  for (const auto& n : out.names) {
    if (!IsPart(n) || out_types.Covers(n)) continue;
    if (!by_new.contains(n) && !src_types.Covers(n)) {
      inherited.push_back("no content type: " + n);
      continue;
    }
    ADD_FAILURE() << "no content type for " << n;
  }

  // Relationships: none lost but those of dropped parts, targets of
  // replaced pictures rewritten, every other target unchanged, and nothing
  // that worked in the original leads nowhere now.
  const std::set<std::string> src_dangling = DanglingRels(src);
  const std::set<std::string> out_dangling = DanglingRels(out);
  for (const auto& key : out_dangling) {
    if (src_dangling.contains(key)) {
      inherited.push_back("dangling relationship: " + key);
    } else {
      ADD_FAILURE() << "relationship leads nowhere: " << key;
    }
  }
  for (const auto& [part, src_rels] : src.rels) {
    auto out_it = out.rels.find(part);
    if (out_it == out.rels.end()) {
      EXPECT_TRUE(DroppedByEveryRebuild(part))
          << "relationships part lost: " << part;
      continue;
    }
    std::map<std::string, const Rel*> out_by_id;
    for (const Rel& r : out_it->second) out_by_id.emplace(r.id, &r);
    for (const Rel& r : src_rels) {
      SCOPED_TRACE(part + " " + r.id + " " + r.target);
      auto it = out_by_id.find(r.id);
      if (it == out_by_id.end()) {
        EXPECT_TRUE(NamesDroppedPart(r)) << "relationship lost";
        continue;
      }
      const Rel& now = *it->second;
      auto rep = r.internal ? by_old.find(ResolveRelTarget(part, r.target))
                            : by_old.end();
      if (rep != by_old.end()) {
        EXPECT_EQ(ResolveRelTarget(part, now.target), rep->second->new_path);
      } else {
        EXPECT_EQ(now.target, r.target);
      }
    }
  }
}

// ---- the corpus cases ---------------------------------------------------

struct Case {
  std::string rel;       // "docx/name.docx"
  std::string original;  // a copy with a name unique across folders
  std::string rebuilt;   // no replacements
  std::string pictures;  // raster pictures replaced; "" when it has none
  std::vector<Replacement> reps;  // as Rebuild left them
  std::string error;              // why the case could not be built
};

std::vector<fs::path> SortedFiles(const std::string& dir) {
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.is_regular_file()) files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

class RebuildCorpusTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (testing_util::CorpusDir().empty()) return;
    const auto start = Clock::now();
    tmp_ = std::make_unique<testing_util::ScopedTempDir>();
    const std::string in = tmp_->path() + "/in";
    fs::create_directories(in);
    cases_ = std::make_unique<std::vector<Case>>();
    for (const char* folder : kPackageFolders) {
      for (const fs::path& file :
           SortedFiles(testing_util::CorpusDir() + "/" + folder)) {
        Case c;
        c.rel = std::string(folder) + "/" + file.filename().string();
        const std::string base = in + "/" + folder + "_" + file.stem().string();
        const std::string ext = file.extension().string();
        c.original = base + ext;
        fs::copy_file(file, c.original);
        c.rebuilt = base + "_rebuilt" + ext;
        std::vector<Replacement> none;
        if (auto st = Rebuild(c.original, c.rebuilt, none); !st) {
          c.error = "rebuild: " + st.error().message();
        }
        auto a = AnalyzeAny(c.original);
        if (!a) {
          c.error += "inventory: " + a.error().message();
        } else if (std::vector<Replacement> reps = ReencodedPictures(*a);
                   !reps.empty()) {
          c.pictures = base + "_pictures" + ext;
          if (auto st = Rebuild(c.original, c.pictures, reps); !st) {
            c.error += "rebuild with pictures: " + st.error().message();
          }
          c.reps = std::move(reps);
        }
        cases_->push_back(std::move(c));
      }
    }
    build_seconds_ = Seconds(start);
  }
  static void TearDownTestSuite() {
    cases_.reset();
    tmp_.reset();
  }
  void SetUp() override {
    if (cases_ == nullptr) {
      GTEST_SKIP() << "shared corpus folder ../shared/corpus absent";
    }
  }

  // Built once for the suite, in a private temporary folder.
  inline static std::unique_ptr<testing_util::ScopedTempDir> tmp_;
  inline static std::unique_ptr<std::vector<Case>> cases_;
  inline static double build_seconds_ = 0;
};

TEST_F(RebuildCorpusTest, RebuiltPackagesKeepPartsTypesAndRelationships) {
  const auto start = Clock::now();
  int packages = 0, with_pictures = 0, replaced = 0;
  std::vector<std::string> inherited;
  for (const Case& c : *cases_) {
    SCOPED_TRACE(c.rel);
    if (!c.error.empty()) {
      ADD_FAILURE() << c.error;
      continue;
    }
    ++packages;
    const Package src = LoadPackage(c.original);
    if (!src.error.empty() || !src.unreadable.empty()) {
      ADD_FAILURE() << "the original does not read whole";
      continue;
    }
    std::vector<std::string> notes;
    {
      SCOPED_TRACE("rebuilt as it is");
      ExpectSoundRebuild(src, LoadPackage(c.rebuilt), {}, notes);
    }
    if (!c.pictures.empty()) {
      SCOPED_TRACE("rebuilt with re-encoded pictures");
      ++with_pictures;
      replaced += static_cast<int>(c.reps.size());
      std::set<std::string> keep;
      for (const auto& r : c.reps) keep.insert(r.new_path);
      for (const auto& r : c.reps) {
        EXPECT_GT(r.new_content.size(), 100u) << "encoding failed";
      }
      ExpectSoundRebuild(src, LoadPackage(c.pictures, keep), c.reps, notes);
    }
    std::sort(notes.begin(), notes.end());
    notes.erase(std::unique(notes.begin(), notes.end()), notes.end());
    for (const auto& n : notes) inherited.push_back(c.rel + ": " + n);
  }
  EXPECT_GT(packages, 100);
  EXPECT_GT(with_pictures, 50);
  std::printf(
      "%d packages, %d with raster pictures (%d replaced); rebuilding took "
      "%.1f s, checking %.1f s\n",
      packages, with_pictures, replaced, build_seconds_, Seconds(start));
  std::printf("faults kept from the originals (%zu):\n", inherited.size());
  for (const auto& n : inherited) std::printf("  %s\n", n.c_str());
}

// The pixels of a JPEG as TurboJPEG decodes them (RGB), or "" when it
// cannot.
std::string JpegPixels(const std::string& jpeg) {
  std::unique_ptr<void, int (*)(tjhandle)> tj(tjInitDecompress(), tjDestroy);
  int w = 0, h = 0, sub = 0, cs = 0;
  const auto* data = reinterpret_cast<const unsigned char*>(jpeg.data());
  if (tjDecompressHeader3(tj.get(), data, jpeg.size(), &w, &h, &sub, &cs) !=
      0) {
    return "";
  }
  std::string rgb(static_cast<size_t>(w) * h * 3, '\0');
  if (tjDecompress2(tj.get(), data, jpeg.size(),
                    reinterpret_cast<unsigned char*>(rgb.data()), w, 0, h,
                    TJPF_RGB, 0) != 0) {
    return "";
  }
  return rgb;
}

// Every compression run ends in the plain rebuild: the pictures it copies
// lose what identifies a person, keep their pixels, and the pictures with
// nothing to lose stay byte for byte what they were.
TEST_F(RebuildCorpusTest, KeptPicturesCarryNoMetadata) {
  int pictures = 0, stripped = 0, with_traces = 0;
  for (const Case& c : *cases_) {
    if (!c.error.empty()) continue;
    SCOPED_TRACE(c.rel);
    std::map<std::string, std::string> before;
    for (auto& [n, data] : testing_util::ReadPackage(c.original)) {
      before.emplace(n, std::move(data));
    }
    for (const auto& [n, data] : testing_util::ReadPackage(c.rebuilt)) {
      const std::string ext = LowerExt(n);
      if (ext != "jpg" && ext != "jpeg" && ext != "png") continue;
      SCOPED_TRACE(n);
      ++pictures;
      const std::string& was = before[n];
      stripped += data != was;
      if (IsJpegData(data)) {
        EXPECT_EQ(JpegTraces(data), std::vector<std::string>{});
        if (data != was) {
          EXPECT_LT(data.size(), was.size());
          EXPECT_TRUE(JpegPixels(data) == JpegPixels(was)) << "pixels differ";
        }
      } else if (IsPngData(data)) {
        EXPECT_FALSE(PngHasText(data)) << "text chunk left";
      }
      if (data != was && IsJpegData(was) && !JpegTraces(was).empty()) {
        ++with_traces;
      }
    }
  }
  std::printf(
      "%d pictures copied by the plain rebuild, %d of them stripped (%d JPEGs "
      "with EXIF, XMP or a second picture; the others lost comments, APP12/13 "
      "or PNG text)\n",
      pictures, stripped, with_traces);
  EXPECT_GT(stripped, 0);
}

TEST_F(RebuildCorpusTest, RebuiltPackagesOpenInLibreOfficeWithTheSamePages) {
  const testing_util::OfficeTools tools = testing_util::FindOfficeTools();
  if (!tools.ok()) {
    GTEST_SKIP() << "LibreOffice (soffice) or pdfinfo not installed";
  }
  const auto start = Clock::now();
  // Each original right before its result, in the same run: fonts that
  // earlier documents embed change the page count of later ones. A package
  // with re-encoded pictures went through everything the plain rebuild does,
  // so only packages without pictures are read as rebuilt plainly.
  std::vector<std::vector<std::string>> groups;
  for (const Case& c : *cases_) {
    groups.push_back({c.original, c.pictures.empty() ? c.rebuilt : c.pictures});
  }
  const std::string work = tmp_->path() + "/office";
  const testing_util::PdfBatch batch =
      ConvertToPdf(tools, groups, work + "/pdf", work);

  int compared = 0;
  std::vector<std::string> not_convertible;
  for (const Case& c : *cases_) {
    auto orig = batch.pdf.find(c.original);
    const int pages =
        orig == batch.pdf.end() ? -1 : PdfPages(tools, orig->second);
    if (pages < 1) {
      // What LibreOffice cannot read in the original is no test of ours.
      not_convertible.push_back(c.rel);
      continue;
    }
    for (const std::string& out :
         {c.pictures.empty() ? c.rebuilt : c.pictures}) {
      SCOPED_TRACE(c.rel + (out == c.rebuilt ? " rebuilt as it is"
                                             : " with re-encoded pictures"));
      auto it = batch.pdf.find(out);
      if (it == batch.pdf.end()) {
        ADD_FAILURE() << "LibreOffice could not convert the result";
        continue;
      }
      EXPECT_EQ(PdfPages(tools, it->second), pages);
      ++compared;
    }
  }
  EXPECT_GT(compared, 100);
  size_t files = 0;
  for (const auto& g : groups) files += g.size();
  std::printf(
      "LibreOffice: %zu files in %d run(s), %.1f s (%.1f s of processor "
      "time)\n",
      files, batch.runs, Seconds(start), batch.cpu_seconds);
  std::printf("originals LibreOffice cannot convert (%zu):\n",
              not_convertible.size());
  for (const auto& r : not_convertible) std::printf("  %s\n", r.c_str());
  for (const auto& s : batch.stuck) std::printf("stuck on %s\n", s.c_str());
  if (HasFailure()) std::printf("soffice printed:\n%s\n", batch.output.c_str());
}

// Damaged, encrypted and legacy files: Rebuild returns an error value or a
// package, with or without replacements; a package it returns opens as a
// ZIP without repeated names. OLE files are no ZIP at all.
TEST(RebuildBadInputCorpusTest, DamagedAndLegacyFilesGiveAnErrorOrAPackage) {
  const std::string corpus = testing_util::CorpusDir();
  if (corpus.empty()) {
    GTEST_SKIP() << "shared corpus folder ../shared/corpus absent";
  }
  testing_util::ScopedTempDir tmp;
  std::vector<std::string> failed, rebuilt;
  for (const char* folder : {"broken", "legacy"}) {
    for (const fs::path& file : SortedFiles(corpus + "/" + folder)) {
      const std::string rel =
          std::string(folder) + "/" + file.filename().string();
      SCOPED_TRACE(rel);
      std::vector<std::pair<std::string, std::vector<Replacement>>> runs = {
          {"as it is", {}}};
      if (auto a = AnalyzeAny(file.string()); a) {
        if (auto reps = ReencodedPictures(*a); !reps.empty()) {
          runs.push_back({"with re-encoded pictures", std::move(reps)});
        }
      }
      for (auto& [how, reps] : runs) {
        const std::string out = tmp.path() + "/out";
        fs::remove(out);
        auto st = Rebuild(file.string(), out, reps);
        if (!st) {
          const std::string& msg = st.error().message();
          EXPECT_FALSE(msg.empty());
          if (std::string(folder) == "legacy") {
            EXPECT_TRUE(msg.starts_with("打开源文档失败: ")) << msg;
          }
          failed.push_back(rel + " (" + how + "): " + msg);
          continue;
        }
        if (!fs::exists(out)) {
          ADD_FAILURE() << how
                        << ": Rebuild reported success but wrote no file";
          rebuilt.push_back(rel + " (" + how + "): no file written");
          continue;
        }
        const Package p = LoadPackage(out);
        EXPECT_EQ(p.error, "") << how;
        std::set<std::string> names(p.names.begin(), p.names.end());
        EXPECT_EQ(names.size(), p.names.size()) << how << ": repeated names";
        std::string note = rel + " (" + how + ")";
        for (const auto& u : p.unreadable) note += "; unreadable " + u;
        rebuilt.push_back(note);
      }
    }
  }
  EXPECT_GT(failed.size(), 18u);  // at least every legacy file
  std::printf("Rebuild failed (%zu):\n", failed.size());
  for (const auto& f : failed) std::printf("  %s\n", f.c_str());
  std::printf("Rebuild gave a package (%zu):\n", rebuilt.size());
  for (const auto& r : rebuilt) std::printf("  %s\n", r.c_str());
}

}  // namespace
}  // namespace ooxml
