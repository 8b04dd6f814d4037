// The launcher: reads the two options, looks for a running instance on the
// five usual ports, and either sends the browser there or starts the service
// and opens the browser on it.
#ifndef PAPERTRIM_APP_LAUNCHER_H_
#define PAPERTRIM_APP_LAUNCHER_H_

#include <string>
#include <vector>

namespace app {

inline constexpr int kDefaultPort = 8787;

struct LaunchOptions {
  int port = kDefaultPort;
  bool nobrowser = false;
};

// What the command line asked for.
struct ParsedArgs {
  enum class Outcome { kRun, kHelp, kError };
  Outcome outcome = Outcome::kRun;
  LaunchOptions options;
  std::string error;  // for kError: the first line to print before the usage
};

// Parses the options of the option set "gui" the way users of such tools
// expect: -port 8790, -port=8790, --port 8790, -nobrowser, -nobrowser=false;
// -h, -help and --help ask for the usage. `args` excludes the program name.
ParsedArgs ParseArgs(const std::vector<std::string>& args);

// The usage text: every option with its default and meaning.
std::string Usage();

// The base URL ("http://127.0.0.1:P") of the first of ports
// port … port + 4 whose "/" answers within 800 ms with the word
// "Papertrim" in its first 4096 bytes, or "" when none does.
std::string ProbeRunning(int port);

// The whole launcher; returns the process exit status.
int Main(const std::vector<std::string>& args);

}  // namespace app

#endif  // PAPERTRIM_APP_LAUNCHER_H_
