// The launcher client alone, without the rest of the application: shows what the client
// costs when no other library has to be loaded.
#include <string>
#include <vector>

#include "launcher/client.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  if (args.size() < 2 || args[1] != "--launcher") return 2;
  return orvo_desktop::launcher::run_launcher_cli({args.begin() + 2, args.end()});
}
