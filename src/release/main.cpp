// ervo-release: the maker's tool to make keys, sign release artifacts and write the release manifest.
#include <string>
#include <vector>

#include "release/commands.hpp"

int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  return ervo::release::run_release_tool(arguments);
}
