// The independent reader of legibility: Tesseract run on rendered pictures,
// at most two processes at once, with each reading cached by the content of
// the picture it read, and the character error rate of a reading against
// the known text.
#ifndef PAPERTRIM_TESTS_LEGIBILITY_READER_H_
#define PAPERTRIM_TESTS_LEGIBILITY_READER_H_

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "legibility/raster.h"

namespace legibility {

// Page segmentation modes tried: 4 (one column of lines of varying size,
// keeps boxed labels) and 6 (one uniform block) when 4 reads poorly.
inline constexpr int kPsmColumn = 4;
inline constexpr int kPsmBlock = 6;

// A gray picture saved for reading, named by its content.
struct Rendering {
  std::string path;  // PNG file
  uint64_t key = 0;  // hash of size and pixels
};

class Reader {
 public:
  // `work_dir` receives the PNG files; `cache_dir`, when not empty, keeps
  // readings across runs (one text file per picture and mode).
  Reader(std::string work_dir, std::string cache_dir);

  // Saves the luma of `r` as a PNG in the work folder, once per content.
  Rendering Save(const Raster& r, const std::string& label);

  struct Job {
    Rendering picture;
    int psm = kPsmColumn;
  };
  // Reads every job (cached ones are not run again); two Tesseract processes
  // at most at any time. Returns the texts in job order; a failed run gives
  // "" and a note in errors().
  std::vector<std::string> ReadAll(const std::vector<Job>& jobs);

  const std::vector<std::string>& errors() const { return errors_; }
  int runs() const { return runs_; }
  bool available() const { return !tesseract_.empty(); }

 private:
  std::string Read(const Job& job);

  std::string work_dir_, cache_dir_, tesseract_;
  std::mutex mu_;
  std::map<std::pair<uint64_t, int>, std::string> cache_;  // guarded by mu_
  std::vector<std::string> errors_;                        // guarded by mu_
  int runs_ = 0;                                           // guarded by mu_
};

// The text as the error rate compares it: white space removed, full-width
// forms and Chinese punctuation folded to their ASCII counterparts, and the
// two confusions of chi_sim that are no loss of legibility folded away
// ("O" read as "0", "¥" read as "Y").
std::u32string NormalizeForReading(std::string_view utf8);

// Levenshtein distance between the normalised texts divided by the length of
// the normalised truth (1 when the truth is empty and the reading is not).
double CharErrorRate(std::string_view truth, std::string_view reading);

}  // namespace legibility

#endif  // PAPERTRIM_TESTS_LEGIBILITY_READER_H_
