// The few places where the program starts another program.
#ifndef PAPERTRIM_BASE_PLATFORM_H_
#define PAPERTRIM_BASE_PLATFORM_H_

#include <string>
#include <vector>

#include "base/error.h"

namespace base {

// Starts argv[0] (looked up in PATH) with the given arguments, without a
// shell and without waiting for it; the child is reaped in the background.
// Fails only when the program cannot be started.
Status SpawnDetached(const std::vector<std::string>& argv);

// Opens `url` in the user's default browser: "open URL" on macOS,
// "xdg-open URL" elsewhere. Returns the start error, which callers may ignore.
Status OpenURL(const std::string& url);

}  // namespace base

#endif  // PAPERTRIM_BASE_PLATFORM_H_
