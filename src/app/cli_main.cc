/*
 * Passes the arguments after the program name to CliMain and returns its status.
 */
#include <string>
#include <vector>

#include "app/cli.h"

int main(int argc, char** argv) {
  return app::CliMain(std::vector<std::string>(argv + 1, argv + argc));
}
