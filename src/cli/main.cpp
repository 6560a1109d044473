#include <iostream>
#include <string>
#include <vector>

#include "base/interrupt.h"
#include "base/memory.h"
#include "cli/run.h"

int main(int argc, char** argv) {
  qarc::MapLargeBuffersOnTheirOwn();
  qarc::RemoveRegisteredFilesOnInterrupt();
  qarc::IgnoreBrokenPipe();  // a closed standard output drops lines, never the work
  std::ios::sync_with_stdio(false);
  std::vector<std::string> args(argv, argv + argc);
  int status = qarc::RunMain(args, std::cout, std::cerr);
  std::cout.flush();
  std::cerr.flush();
  return status;
}
