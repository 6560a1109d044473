/*
 * Sets up process-wide behaviour, then connects the real streams and terminal to RunMain and
 * returns its status. The interrupt and broken-pipe handling is in place before RunMain starts any
 * work.
 */
#include <string>
#include <vector>

#include "base/interrupt.h"
#include "base/memory.h"
#include "base/terminal.h"
#include "cli/console.h"
#include "cli/run.h"

int main(int argc, char** argv) {
  qarc::MapLargeBuffersOnTheirOwn();
  qarc::RemoveRegisteredFilesOnInterrupt();
  qarc::IgnoreBrokenPipe();  // a closed standard output drops lines, never the work
  std::vector<std::string> args = qarc::CommandLineArguments(argc, argv);
  const bool errIsTerminal = qarc::IsTerminal(2);
  qarc::Console console({.outFd = 1,
                         .errFd = 2,
                         .outIsTerminal = qarc::IsTerminal(1),
                         .errIsTerminal = errIsTerminal,
                         .clockMs = {}});
  // progress points into console, so console has to outlive the run; declaring it earlier in this
  // scope ensures that.
  const qarc::Surroundings surroundings{
      .stdinIsTerminal = qarc::IsTerminal(0),
      .stderrIsTerminal = errIsTerminal,
      .progress = &console.Progress(),
      .askPassword = qarc::AskTerminal,
  };
  return qarc::RunMain(args, console.Out(), console.Err(), surroundings);
}
