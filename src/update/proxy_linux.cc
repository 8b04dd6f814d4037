// Linux has no system-wide proxy setting that every program shares: the
// environment (read before this step) is the system's answer.
#include "update/proxy.h"

namespace update {

std::optional<std::string> SystemProxy(const std::string&) {
  return std::nullopt;
}

}  // namespace update
