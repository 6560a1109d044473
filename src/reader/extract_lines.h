// Every line `extract` prints to its output stream, in one place. Each line is flushed at once, so progress shows
// as it happens and interleaves correctly with standard error.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/progress.h"
#include "reader/extract.h"
#include "reader/file_groups.h"
#include "reader/index_heal.h"

namespace qarc {

// "Reading archive index...\n"
void PrintReadingIndex(std::ostream& out);
// "Rebuilt the header and the index block from the metadata parity.\n" (or one of them: RebuiltLine), nothing when
// the index opened as stored.
void PrintRebuilt(std::ostream& out, const HealedIndex& healed);
// "Found %d file entries. Grouping and starting extraction...\n"
void PrintEntriesFound(std::ostream& out, size_t entries);
// "Repaired %d damaged byte(s) of the data block from parity.\n": printed once the corrected copy restored at least
// one failed file; the count is every data-block byte the parity changed in that copy.
void PrintRepaired(std::ostream& out, uint64_t correctedBytes);
// "Rebuilt from the recovery files: %s, %s.\n": printed once the rebuilt data-block files restored at least one
// failed file.
void PrintRebuilt(std::ostream& out, const std::vector<std::string>& files);
// "\nExtraction complete.\n"
void PrintComplete(std::ostream& out);

// The per-file lines of a run, in order. Lines can be held back while an earlier outcome waits on the decoder:
// a file whose checksum failed in a globally compressed block read in one pass reports the decoder's error when
// the decoder stops later in the frame that held it, as the block cache reports it for every file of a block damaged part-way.
// In a run that may heal its data block from parity, every line from the first failure on is held until the end of
// the run, when the files that healing restored lose their ERROR lines.
class ExtractLines {
 public:
  // `quiet` leaves out the "Extracting:" lines; `progress` counts the declared size of each file done.
  ExtractLines(std::ostream& out, ExtractSummary& summary, bool holdFailures, bool quiet, ProgressMeter* progress)
      : out_(out), summary_(summary), holdFailures_(holdFailures), quiet_(quiet), progress_(progress) {}

  // Files that failed on a missing data-block file are healed too (a split set with recovery files rebuilds it).
  void HealMissingBlocks() { healMissing_ = true; }

  // "Extracting: %s (%d chunk(s))\n"
  void Start(const ChunkGroup& group);
  // The file's outcome: "ERROR extracting %s: %s\n" when it failed.
  // `counted`: the bytes of the file the progress meter was given already (as they were written).
  void Outcome(const ChunkGroup& group, const Status& status, uint64_t counted = 0);
  // A restored file whose modification time could not be set: a warning, not a failure.
  void TimeNotSet(const ChunkGroup& group, const Error& error);
  // A symbolic link the system refused to make for a user without the privilege (Windows): skipped with a warning.
  void LinkNotMade(const ChunkGroup& group, const Error& error);
  // A checksum failure whose text is known only when the decoder has stopped (see Settle).
  void HeldChecksumFailure(const ChunkGroup& group, std::string text, uint64_t counted = 0);
  bool Holding() const { return !held_.empty(); }
  // The decoder has stopped: a checksum failure carries the decoder's error over its file's bytes when there is
  // one (`decodeErrorOf`). Prints what was held unless failures are held for healing.
  void Settle(const std::function<std::optional<Error>(const ChunkGroup&)>& decodeErrorOf);
  // The groups that failed on damage (Error::IsDamage), in order: those a corrected data block may restore.
  std::vector<const ChunkGroup*> Failed() const;
  // Prints what was held, leaving out the ERROR lines of `healed` groups.
  void Flush(std::vector<const ChunkGroup*> healed);

 private:
  void advance(const ChunkGroup& group, uint64_t counted);  // the rest of the file's declared size
  struct Held {
    std::string line;
    std::string checksumText;  // set on a checksum failure, whose text is decided at Settle
    const ChunkGroup* failed = nullptr;  // the group whose ERROR line this is, when it failed on damage
  };
  void print(std::string line);

  std::ostream& out_;
  ExtractSummary& summary_;
  bool holdFailures_;
  bool healMissing_ = false;
  bool quiet_;
  ProgressMeter* progress_;
  std::vector<Held> held_;
};

}  // namespace qarc
