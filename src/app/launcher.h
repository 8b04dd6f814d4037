// The launcher: reads the two options and starts the service, or, when the
// service of this user already runs (it holds the instance lock, see
// server::Start), sends the browser to the port that service recorded.
#ifndef PAPERTRIM_APP_LAUNCHER_H_
#define PAPERTRIM_APP_LAUNCHER_H_

#include <string>
#include <vector>

#include "base/text.h"

namespace app {

inline constexpr int kDefaultPort = 8787;

struct LaunchOptions {
  int port = kDefaultPort;
  bool nobrowser = false;
  int64_t memory_bytes = 0;  // 0: base::kDefaultMemoryBudget
};

// What the command line asked for.
struct ParsedArgs {
  enum class Outcome { kRun, kHelp, kError };
  Outcome outcome = Outcome::kRun;
  LaunchOptions options;
  base::Phrase error;  // for kError: the first line to print before the usage
};

// Parses the options of the option set "gui" the way users of such tools
// expect: -port 8790, -port=8790, --port 8790, -nobrowser, -nobrowser=false;
// -h, -help and --help ask for the usage. `args` excludes the program name.
ParsedArgs ParseArgs(const std::vector<std::string>& args);

// The usage text in `lang`: every option with its default and meaning.
std::string Usage(base::Lang lang);

// The whole launcher, speaking the environment's language
// (base::LangOfEnvironment) on the terminal; the lines it adds to the shared
// log are in Chinese, as the rest of that log. Returns the process exit
// status: 0 after the service
// ended or after the browser was sent to the running one; 2 for bad options;
// a start that fails (ports taken, state folder refused, or a running
// service that records no port within 15 s) ends the process with status 1.
int Main(const std::vector<std::string>& args);

}  // namespace app

#endif  // PAPERTRIM_APP_LAUNCHER_H_
