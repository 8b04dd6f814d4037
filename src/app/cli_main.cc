/*
 * Hands the arguments after the program name to app::CliMain.
 */
#include <string>
#include <vector>

#include "app/cli.h"
#include "base/memory.h"

int main(int argc, char** argv) {
  base::KeepLargeBlocksForReuse();
  return app::CliMain(std::vector<std::string>(argv + 1, argv + argc));
}
