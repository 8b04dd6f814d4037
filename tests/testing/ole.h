// Builds small OLE compound files (the container of .doc, .xls and .ppt)
// for tests, laid out by hand here rather than through the code under test.
#ifndef PAPERTRIM_TESTS_TESTING_OLE_H_
#define PAPERTRIM_TESTS_TESTING_OLE_H_

#include <string>
#include <utility>
#include <vector>

namespace testing_util {

struct OleStream {
  OleStream(std::string n, std::string d, std::string s = "")
      : name(std::move(n)), data(std::move(d)), storage(std::move(s)) {}
  std::string name;  // ASCII
  std::string data;
  std::string storage;  // "" for the root storage, else the name of a
                        // storage under the root (made on first use)
};

// A version 3 compound file (512-byte sectors) holding `streams`: those
// under 4096 bytes in the mini stream, larger ones in sectors of their own.
std::string MakeOleFile(const std::vector<OleStream>& streams);

// The first bytes of a Word document's WordDocument stream: the file
// information block's identifier and flags, fEncrypted set or not, padded
// with zeros to `size` bytes.
std::string WordDocumentStream(bool encrypted, size_t size = 4608);

// An Excel workbook's records: BOF, FILEPASS when `encrypted`, a few
// ordinary records, EOF.
std::string WorkbookStream(bool encrypted);

// A PowerPoint "Current User" stream whose header token says encrypted or
// not.
std::string CurrentUserStream(bool encrypted);

}  // namespace testing_util

#endif  // PAPERTRIM_TESTS_TESTING_OLE_H_
