#include <csignal>
#include <string>
#include <vector>

#include "app/launcher.h"

int main(int argc, char** argv) {
  // A client that goes away mid-reply must not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  return app::Main(std::vector<std::string>(argv + 1, argv + argc));
}
