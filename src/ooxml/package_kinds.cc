/*
 * Turns the constant kind table into one JSON text, a row per kind in table order, so the page's
 * script works from the same data as the C++ code.
 */
#include "ooxml/package_kinds.h"

#include "base/json.h"

namespace ooxml {

std::string PackageKindsJSON() {
  base::OrderedJson kinds = base::OrderedJson::array();
  for (const PackageKind& k : kPackageKinds) {
    base::OrderedJson row = base::OrderedJson::object();
    row["ext"] = k.ext;
    base::OrderedJson variants = base::OrderedJson::array();
    // A kind without variants still gets an empty array.
    for (const PackageVariant& v : k.variants) variants.push_back(v.ext);
    row["variants"] = std::move(variants);
    row["legacy"] = k.legacy_ext;
    row["app"] = k.app_name;
    row["fallback"] = k.kind == kFallbackKind;
    kinds.push_back(std::move(row));
  }
  return base::EncodeJson(kinds);
}

}  // namespace ooxml
