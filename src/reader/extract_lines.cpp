/*
 * Builds the text of a run's messages and writes each with a flush. ExtractLines sends a line
 * straight to the stream until some outcome is held; from then on every later line queues behind
 * it in held_, so the output keeps the order of the files. Settle fixes the texts of held checksum
 * failures, and Flush writes the queue and empties it, after which lines go straight out again.
 * The shared summary is counted as outcomes arrive, not as they are printed.
 */
#include "reader/extract_lines.h"

#include <algorithm>
#include <functional>

#include "base/quote.h"
#include "reader/extract_plan.h"

namespace qarc {
namespace {

void printLine(std::ostream& out, const std::string& line) {
  out << line;
  out.flush();
}

// An empty message leaves the line without its newline, so that Flush can append the checksum text
// and end the line itself.
std::string errorLine(const ChunkGroup& group, const std::string& message) {
  const std::string text = PrintableOrQuoted(message);
  return "ERROR extracting " + PrintableOrQuoted(group.front()->Path) + ": " + text + (message.empty() ? "" : "\n");
}

}  // namespace

void PrintReadingIndex(std::ostream& out) { printLine(out, "Reading archive index...\n"); }

void PrintRebuilt(std::ostream& out, const HealedIndex& healed) {
  if (const std::string line = RebuiltLine(healed); !line.empty()) printLine(out, line);
}

void PrintEntriesFound(std::ostream& out, size_t entries) {
  printLine(out, "Found " + std::to_string(entries) + " file entries. Grouping and starting extraction...\n");
}

void PrintRepaired(std::ostream& out, uint64_t correctedBytes) {
  printLine(out, "Repaired " + std::to_string(correctedBytes) + " damaged byte(s) of the data block from parity.\n");
}

void PrintRebuilt(std::ostream& out, const std::vector<std::string>& files) {
  std::string line = "Rebuilt from the recovery files: ";
  for (size_t i = 0; i < files.size(); ++i) line += (i ? ", " : "") + PrintableOrQuoted(files[i]);
  printLine(out, line + ".\n");
}

void PrintComplete(std::ostream& out) { printLine(out, "\nExtraction complete.\n"); }

void ExtractLines::Start(const ChunkGroup& group) {
  ++summary_.groups;
  if (quiet_) return;
  const std::string path = PrintableOrQuoted(group.front()->Path);
  print("Extracting: " + path + " (" + std::to_string(group.size()) + " chunk(s))\n");
}

// Only the bytes not yet counted are added: with 100 declared and 60 counted the meter gets 40.
// When counted reaches or passes the declared size nothing is added, as the unsigned difference
// would wrap.
void ExtractLines::advance(const ChunkGroup& group, uint64_t counted) {
  if (const uint64_t declared = DeclaredSize(group); progress_ && declared > counted)
    progress_->Advance(declared - counted);
}

void ExtractLines::Outcome(const ChunkGroup& group, const Status& status, uint64_t counted) {
  advance(group, counted);
  if (status) return;
  ++summary_.failed;
  if (holdFailures_) {
    // A missing block file counts as damage only after HealMissingBlocks. Other failures are held
    // too, but with a null group, so Flush always prints them.
    const bool damage = status.error().IsDamage() || (healMissing_ && status.error().kind() == ErrorKind::NotFound);
    held_.push_back({errorLine(group, status.error().message()), {}, damage ? &group : nullptr});
    return;
  }
  print(errorLine(group, status.error().message()));
}

void ExtractLines::TimeNotSet(const ChunkGroup& group, const Error& error) {
  print("Warning: Failed to restore the modification time of " + PrintableOrQuoted(group.front()->Path) + ": " +
        PrintableOrQuoted(error.message()) + "\n");
}

void ExtractLines::LinkNotMade(const ChunkGroup& group, const Error& error) {
  print("Warning: Symbolic link " + PrintableOrQuoted(group.front()->Path) + " was skipped: " +
        PrintableOrQuoted(error.message()) + "\n");
}

void ExtractLines::HeldChecksumFailure(const ChunkGroup& group, std::string text, uint64_t counted) {
  advance(group, counted);
  ++summary_.failed;
  // Held whatever holdFailures_ says, since the text may still change in Settle. The entry keeps
  // the group's address, so the group must stay in place until Flush.
  held_.push_back({errorLine(group, ""), std::move(text), &group});
}

void ExtractLines::Settle(const std::function<std::optional<Error>(const ChunkGroup&)>& decodeErrorOf) {
  for (Held& h : held_)
    if (!h.checksumText.empty() && h.failed)
      if (auto e = decodeErrorOf(*h.failed)) h.checksumText = e->message();
  if (!holdFailures_) Flush({});
}

std::vector<const ChunkGroup*> ExtractLines::Failed() const {
  std::vector<const ChunkGroup*> failed;
  for (const Held& h : held_)
    if (h.failed) failed.push_back(h.failed);
  return failed;
}

void ExtractLines::Flush(std::vector<const ChunkGroup*> healed) {
  // std::less gives unrelated pointers a total order, which plain < does not promise; the search
  // below must use the same order.
  std::sort(healed.begin(), healed.end(), std::less<const ChunkGroup*>());
  for (const Held& h : held_) {
    if (h.failed && std::binary_search(healed.begin(), healed.end(), h.failed, std::less<const ChunkGroup*>())) {
      // The failure was counted when it was held, so a healed file takes it back.
      --summary_.failed;
      continue;
    }
    if (h.checksumText.empty()) printLine(out_, h.line);
    else printLine(out_, h.line + PrintableOrQuoted(h.checksumText) + "\n");
  }
  held_.clear();
}

void ExtractLines::print(std::string line) {
  if (Holding()) held_.push_back({std::move(line), {}, nullptr});
  else printLine(out_, line);
}

}  // namespace qarc
