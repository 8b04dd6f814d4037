// LibreOffice headless as the independent reader of packages in tests:
// batches of files converted to PDF, and pdfinfo's page counts.
//
// One soffice process converts many files, and what it converts earlier can
// change what it makes of later files: fonts embedded in one document stay
// registered for the rest of the run and change the layout (and page count)
// of later documents that name those fonts. Compare a result only with an
// original converted next to it in the same run (see the groups below).
#ifndef PAPERTRIM_TESTS_TESTING_OFFICE_H_
#define PAPERTRIM_TESTS_TESTING_OFFICE_H_

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace testing_util {

// The full path of a program found through PATH, or "".
std::string FindProgram(const std::string& name);

// The programs a conversion needs, found through PATH; a field is empty when
// its program is not installed.
struct OfficeTools {
  std::string soffice;
  std::string pdfinfo;
  bool ok() const { return !soffice.empty() && !pdfinfo.empty(); }
};
OfficeTools FindOfficeTools();

// When a soffice run counts as stuck: it has neither printed nor added an
// output file while using `busy` of processor time (it spins), or while
// using almost none for `idle` (it waits for ever, as oosplash does once
// soffice.bin has died). Processor time, unlike wall time, does not grow
// on a busy machine, so a slow deck is not mistaken for a stuck one; the
// slowest corpus deck needs about 30 s.
struct StallLimits {
  std::chrono::seconds busy{60};
  std::chrono::seconds idle{30};
};

// What one ConvertToPdf call achieved.
struct PdfBatch {
  std::map<std::string, std::string> pdf;  // input -> the PDF made from it
  std::vector<std::string> failed;  // inputs that gave no PDF, in input order
  // Inputs on which a run got stuck or died: a subset of `failed`. The run
  // was killed with every process it started, and the next group went to a
  // fresh run.
  std::vector<std::string> stuck;
  int runs = 0;            // soffice runs it took
  double cpu_seconds = 0;  // processor time they used (as last sampled)
  std::string output;      // everything the runs printed, in order
};

// Converts groups of files (paths) to PDF files in `out_dir`, each named
// after its input's file name with the last extension replaced by ".pdf":
// the names without extension must be distinct, or later files overwrite
// earlier ones. All files go to one soffice run, in order, group after
// group; runs follow one another, never in parallel, each under the private
// profile `work_dir`/profile with HOME set to `work_dir` (created when
// missing). When a run gets stuck on a file, the rest of that file's group
// is not tried (it ends in `failed`) and the next group starts a new run, so
// that the files of one group are always converted by the same process.
// Files that soffice cannot load or export simply end in `failed`, as do
// the groups whose first file is one soffice is known to spin on.
PdfBatch ConvertToPdf(const OfficeTools& tools,
                      const std::vector<std::vector<std::string>>& groups,
                      const std::string& out_dir, const std::string& work_dir,
                      StallLimits limits = {});

// The same with every input a group of its own.
PdfBatch ConvertToPdf(const OfficeTools& tools,
                      const std::vector<std::string>& inputs,
                      const std::string& out_dir, const std::string& work_dir,
                      StallLimits limits = {});

// The page count pdfinfo reports for `pdf`; -1 when it reports none.
int PdfPages(const OfficeTools& tools, const std::string& pdf);

}  // namespace testing_util

#endif  // PAPERTRIM_TESTS_TESTING_OFFICE_H_
