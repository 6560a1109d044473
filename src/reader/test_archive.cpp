/*
 * Tests a container and reports its health as text or JSON. TestArchive first asks
 * CheckRecoverySet about the path; when that yields a set, printRecovery lists its members, and
 * one that is not intact ends the test there with false. Otherwise CheckArchive fills a single
 * ArchiveCheck, which printText or printJson turns into output without checking anything again.
 * Both printers and the returned value rest on verified(), so the verdict shown and the result
 * agree.
 */
#include "reader/test_archive.h"

#include "base/fs.h"
#include "base/quote.h"
#include "format/recovery_set.h"
#include "reader/archive_check.h"
#include "reader/json_text.h"

namespace qarc {
namespace {

// The problem leads the text for Repairable and Damaged, so those states need one: an empty
// problem would leave the line starting with a comma. "cut off" with Repairable gives "cut off,
// repairable".
std::string regionText(RegionState state, const std::string& problem) {
  switch (state) {
    case RegionState::Absent:
      return problem.empty() ? "none" : "none (" + problem + ")";
    case RegionState::Ok:
      return "OK";
    case RegionState::Repairable:
      return problem + ", repairable";
    case RegionState::Damaged:
      return problem + ", not repairable";
    case RegionState::Unchecked:
      return problem.empty() ? "not checked" : "not checked (" + problem + ")";
  }
  // Reached only when the state matches no case; without a default, compilers can warn about a
  // state that was left out.
  return "";
}

// These words are values in the JSON summary, so changing one changes what programs reading it
// see. The problem texts are left out there.
const char* regionWord(RegionState state) {
  switch (state) {
    case RegionState::Absent:
      return "none";
    case RegionState::Ok:
      return "ok";
    case RegionState::Repairable:
      return "repairable";
    case RegionState::Damaged:
      return "damaged";
    case RegionState::Unchecked:
      return "unchecked";
  }
  return "";
}

// "damaged (why)" for the fixed records, whose problem texts name the fault alone (a record not checked has none).
std::string recordProblem(RegionState state, const std::string& problem) {
  // An unchecked record's problem passes through bare, so that regionText makes "not checked
  // (why)" of it and not "not checked (damaged (why))".
  if (state == RegionState::Unchecked || problem.empty()) return problem;
  return "damaged (" + problem + ")";
}

// Whether an intact reading verified every byte: the files were opened and checked, or, when they could not be
// (sealed, no password), parity vouches for the whole data block and the index block — or, for a split set, its
// recovery files found every file of the set intact (`setIntact`).
bool verified(const ArchiveCheck& c, bool setIntact) {
  if (!c.Intact()) return false;
  if (c.filesChecked) return true;
  // Split data blocks carry no parity, so the test below can't speak for them.
  if (isSplit(c.effective)) return setIntact;
  // Absent parity proves nothing: a sealed archive without it can be intact and still not
  // verified.
  return c.dataParity == RegionState::Ok && c.metadataParity == RegionState::Ok;
}

void printText(const ArchiveCheck& c, bool setIntact, std::ostream& out) {
  const std::string shown = PrintableOrQuoted(c.path);
  out << "Testing archive: " << shown << '\n';
  out << "Header: " << regionText(c.header, recordProblem(c.header, c.headerProblem)) << '\n';
  out << "Footer: " << regionText(c.footer, recordProblem(c.footer, c.footerProblem)) << '\n';
  std::string dataProblem = c.dataParityProblem;
  // Tells how the erasures were found: with none listed in c.erasures they came from runs of
  // zeros, otherwise from the files that failed.
  if (c.dataParity == RegionState::Repairable && c.dataNeededErasures)
    dataProblem += c.erasures.empty() ? " (located by runs of zeros)" : " (located by the damaged files)";
  // The split flag is used only when the header is not Damaged; otherwise the plain problem text
  // is printed.
  const bool split = c.header != RegionState::Damaged && isSplit(c.effective);
  out << "Data parity: "
      << regionText(c.dataParity, c.dataParity == RegionState::Absent && split ? "split data blocks carry no parity"
                                                                             : dataProblem)
      << '\n';
  // c.opened is dereferenced only in this branch, so an index that is Ok must come with an opened
  // archive. A damaged index has its own wording because regionText would add "not repairable".
  if (c.index == RegionState::Ok)
    out << "Index: OK (" << c.opened->entries.size() << " entries)\n";
  else if (c.index == RegionState::Damaged)
    out << "Index: damaged (" << PrintableOrQuoted(c.indexProblem) << ")\n";
  else
    out << "Index: " << regionText(c.index, c.indexProblem) << '\n';
  out << "Metadata parity: " << regionText(c.metadataParity, c.metadataParityProblem) << '\n';
  if (c.filesChecked) {
    out << "Files: " << c.files << " checked, " << c.damagedFiles.size() << " damaged\n";
    for (const FileDamage& d : c.damagedFiles)
      out << "DAMAGED " << PrintableOrQuoted(d.path) << ": " << PrintableOrQuoted(d.reason) << '\n';
  } else if (c.sealed && !c.passwordGiven) {
    out << "Files: not checked (sealed; no password given)\n";
  } else {
    out << "Files: not checked\n";
  }
  // Stands outside the branches above, so missing blocks are listed even when the files were not
  // checked.
  for (const std::string& block : c.missingBlocks) out << "Missing data block: " << PrintableOrQuoted(block) << '\n';

  // Intact is asked before Repairable. Within it, opened files give the strongest wording, then
  // full parity or an intact set, and last the case where nothing vouches for every byte.
  if (c.Intact()) {
    if (c.filesChecked) out << "Everything is OK: " << c.files << " file(s) checked.\n";
    else if (verified(c, setIntact)) out << "Everything checked is OK; the index and the files need the password.\n";
    else out << "Not verified: the files need the password and no parity vouches for every byte; no damage found "
                "in what was checked.\n";
  } else if (c.Repairable()) {
    // RepairArchive refuses a sealed archive without a password, so the suggested command includes
    // the option for one.
    out << "Damage found: repairable from parity. Run: qarc repair " << (c.sealed ? "-p PASSWORD " : "")
        << "-o OUT " << shown << '\n';
  } else {
    out << "Damage found: not repairable: " << PrintableOrQuoted(c.Obstacle()) << ".\n";
  }
}

// Each object ends with a newline, so the output can be read line by line, with the summary last.
void printJson(const ArchiveCheck& c, bool setIntact, std::ostream& out) {
  for (const ArchiveCheck::FileOutcome& f : c.fileResults) {
    out << "{\"path\":" << JsonString(f.first->Path) << ",\"status\":" << (f.damage ? "\"damaged\"" : "\"ok\"");
    // f.damage counts from one, with 0 for an undamaged file: a value of 3 reads damagedFiles[2].
    if (f.damage) out << ",\"error\":" << JsonString(c.damagedFiles[f.damage - 1].reason);
    out << "}\n";
  }
  // The order matters: verified() implies Intact(), so "unverified" is left for an archive with no
  // damage found but bytes that nothing vouches for, such as a sealed one without password or
  // parity.
  const char* result = verified(c, setIntact) ? "ok" : c.Intact() ? "unverified" : c.Repairable() ? "repairable" : "damaged";
  out << "{\"archive\":" << JsonString(c.path) << ",\"header\":\"" << regionWord(c.header) << "\",\"footer\":\""
      << regionWord(c.footer) << "\",\"data_parity\":\"" << regionWord(c.dataParity) << "\",\"index\":\""
      << regionWord(c.index) << "\",\"metadata_parity\":\"" << regionWord(c.metadataParity)
      << "\",\"files_checked\":" << (c.filesChecked ? "true" : "false") << ",\"files\":" << c.files
      << ",\"damaged\":" << c.damagedFiles.size() << ",\"missing_blocks\":" << c.missingBlocks.size()
      << ",\"result\":\"" << result << "\"";
  // Same condition as the "damaged" result, so the reason appears with that result alone.
  if (!c.Intact() && !c.Repairable()) out << ",\"reason\":" << JsonString(c.Obstacle());
  out << "}\n";
}

const char* memberWord(MemberState state) {
  switch (state) {
    case MemberState::Intact: return "intact";
    case MemberState::Damaged: return "damaged";
    case MemberState::Missing: return "missing";
    case MemberState::WrongSize: return "wrong_size";
    case MemberState::Foreign: return "foreign";
  }
  return "";
}

// The health of every file of a split set with recovery files, file by file; the verdict when any is not intact.
void printRecovery(const RecoveryCheck& r, TestFormat format, std::ostream& out) {
  const std::string shown = PrintableOrQuoted(r.indexPath);
  if (format == TestFormat::Json) {
    for (const MemberHealth& m : r.members)
      out << "{\"file\":" << JsonString(m.path) << ",\"status\":\"" << memberWord(m.state)
          << "\",\"damaged_stretches\":" << m.badStretches << "}\n";
    // An intact set gets no summary here, because TestArchive goes on to printJson, which writes
    // one for the archive.
    if (r.Intact()) return;
    out << "{\"archive\":" << JsonString(r.indexPath) << ",\"recovery_files\":" << r.table.recovery.size()
        << ",\"damaged_files\":" << r.Damaged().size() << ",\"result\":\""
        << (r.Repairable() ? "repairable" : "damaged") << "\"";
    if (!r.Repairable()) out << ",\"reason\":" << JsonString(r.obstacle);
    out << "}\n";
    return;
  }
  // Warnings appear in the text form only; the JSON branch has returned by now.
  for (const std::string& w : r.warnings) out << w << '\n';
  out << "Testing split set: " << shown << " (" << r.table.shards.size() << " file(s), " << r.table.recovery.size()
      << " recovery file(s))\n";
  for (const MemberHealth& m : r.members) out << PrintableOrQuoted(m.path) << ": " << MemberStateText(m) << '\n';
  if (r.Intact()) {
    out << "Recovery files: every file of the set is intact.\n";
  } else if (r.Repairable()) {
    out << "Damage found: " << r.Damaged().size()
        << " file(s) repairable from the recovery files. Run: qarc repair -o OUT " << shown << '\n';
  } else {
    out << "Damage found: not repairable: " << PrintableOrQuoted(r.obstacle) << ".\n";
  }
}

}  // namespace

Result<bool> TestArchive(const std::string& archivePath, std::string_view password, TestFormat format,
                         std::ostream& out, ProgressMeter* progress, const Environment& env) {
  // A split set with recovery files: the set's files first, by the recovery table; the archive's own checks follow
  // when every file is intact (damage is the recovery files' to mend).
  auto recovery = CheckRecoverySet(archivePath);
  // An error ends the test, while an empty value means there is no recovery set to report and the
  // archive's own checks run at once.
  if (!recovery) return Forward(recovery);
  if (*recovery) {
    printRecovery(**recovery, format, out);
    if (!(*recovery)->Intact()) {
      // Damage is a finished test with the answer false, not an error.
      out.flush();
      return false;
    }
  }
  // The 0 is the budget for kept corrections, which only a repair uses.
  auto check = CheckArchive(archivePath, password, fs::Dir(archivePath), "", progress, 0, env);
  if (!check) return Forward(check);
  // The first operand keeps an empty value from being dereferenced.
  const bool setIntact = *recovery && (*recovery)->Intact();
  if (format == TestFormat::Json) printJson(*check, setIntact, out);
  else printText(*check, setIntact, out);
  out.flush();
  // False covers an archive that is merely unverified as well as a damaged one.
  return verified(*check, setIntact);
}

}  // namespace qarc
