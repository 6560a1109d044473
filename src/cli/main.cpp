#include <malloc.h>

#include <iostream>
#include <string>
#include <vector>

#include "cli/run.h"

int main(int argc, char** argv) {
  // Buffers of 4 MiB and more are mapped on their own and given back when freed. Left to itself, glibc raises
  // this threshold to the size of every large buffer freed, after which buffers of tens of megabytes come from
  // per-thread heaps that keep their memory: resident memory then drifts far above what is in use at any time.
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
  std::ios::sync_with_stdio(false);
  std::vector<std::string> args(argv, argv + argc);
  int status = qarc::RunMain(args, std::cout, std::cerr);
  std::cout.flush();
  std::cerr.flush();
  return status;
}
