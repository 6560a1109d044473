#include "reader/list_archive.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "base/quote.h"
#include "format/entry_kind.h"
#include "format/header.h"
#include "format/utf8.h"
#include "reader/file_groups.h"
#include "reader/index_heal.h"
#include "reader/index_reader.h"
#include "reader/json_text.h"

namespace qarc {
namespace {

// One file of the index.
// Sums of 64-bit sizes, which a hostile index can make overflow 64 bits.
using Total = unsigned __int128;

std::string decimal(Total v) {
  char digits[40];  // 2^128 has 39
  char* p = digits + sizeof digits;
  do {
    *--p = char('0' + int(v % 10));
    v /= 10;
  } while (v != 0);
  return std::string(p, digits + sizeof digits);
}

// `v` in `width` digits, zeros in front.
void appendDigits(std::string& out, uint64_t v, int width) {
  char digits[20];
  int n = 0;
  do {
    digits[n++] = char('0' + v % 10);
    v /= 10;
  } while (v != 0 || n < width);
  while (n > 0) out += digits[--n];
}

// A file's stored bytes; a hard link's are its first entry's, counted there.
Total storedOf(const ChunkGroup& group) {
  Total stored = 0;
  if (KindOf(*group.front()) != EntryKind::HardLink)
    for (const FileEntry* chunk : group) stored += chunk->DataSize;
  return stored;
}

// "YYYY-MM-DD HH:MM:SS" (or with `T` and `Z` for JSON) of a Unix second, proleptic Gregorian calendar in UTC.
std::string utcTime(int64_t unixSeconds, bool iso) {
  int64_t days = unixSeconds / 86400, rest = unixSeconds % 86400;
  if (rest < 0) rest += 86400, --days;
  // Civil date from days since 1970-01-01 (H. Hinnant's algorithm, exact for every int64 day count used here).
  const int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const int64_t m = mp < 10 ? mp + 3 : mp - 9;
  const int64_t y = yoe + era * 400 + (m <= 2);
  if (y >= 0 && y <= 9999) {  // every date a file has; the rest as printf writes them
    std::string out;
    out.reserve(20);
    appendDigits(out, uint64_t(y), 4);
    out += '-';
    appendDigits(out, uint64_t(m), 2);
    out += '-';
    appendDigits(out, uint64_t(d), 2);
    out += iso ? 'T' : ' ';
    appendDigits(out, uint64_t(rest / 3600), 2);
    out += ':';
    appendDigits(out, uint64_t(rest / 60 % 60), 2);
    out += ':';
    appendDigits(out, uint64_t(rest % 60), 2);
    if (iso) out += 'Z';
    return out;
  }
  char text[64];
  std::snprintf(text, sizeof text, iso ? "%04lld-%02lld-%02lldT%02lld:%02lld:%02lldZ" : "%04lld-%02lld-%02lld %02lld:%02lld:%02lld",
                (long long)y, (long long)m, (long long)d, (long long)(rest / 3600), (long long)(rest / 60 % 60),
                (long long)(rest % 60));
  return text;
}

std::string mode(const FileEntry& e) {
  const unsigned m = e.Permissions & 07777;
  return {char('0' + (m >> 9 & 7)), char('0' + (m >> 6 & 7)), char('0' + (m >> 3 & 7)), char('0' + (m & 7))};
}

// The kind's letter before the mode in the table, when the archive holds kinds other than files.
char kindLetter(const FileEntry& e) {
  switch (KindOf(e)) {
    case EntryKind::Symlink: return 'l';
    case EntryKind::Directory: return 'd';
    case EntryKind::HardLink: return 'h';
    default: return '-';
  }
}

// What --preserve records add to a file's JSON object (nothing for the records of default archives).
void jsonExtras(std::ostream& out, const FileEntry& e) {
  const EntryKind kind = KindOf(e);
  if (kind != EntryKind::File) out << ",\"type\":" << JsonString(e.Type);
  const EntryExtras* x = e.Extras.get();
  if (!x) return;
  if (!x->link.empty()) out << ",\"link\":" << JsonString(x->link);
  if (x->uid) out << ",\"uid\":" << *x->uid;
  if (x->gid) out << ",\"gid\":" << *x->gid;
  if (!x->user.empty()) out << ",\"user\":" << JsonString(x->user);
  if (!x->group.empty()) out << ",\"group\":" << JsonString(x->group);
  if (!x->xattrs.empty()) {
    out << ",\"xattrs\":[";
    for (size_t i = 0; i < x->xattrs.size(); ++i) out << (i ? "," : "") << JsonString(x->xattrs[i].first);
    out << "]";
  }
  if (x->sparse) out << ",\"sparse\":true";
  if (x->hidden) out << ",\"hidden\":true";
}

std::string crc(const FileEntry& e) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text(8, '0');
  for (int i = 0; i < 8; ++i) text[size_t(i)] = kHex[(e.Checksum >> (28 - 4 * i)) & 15];
  return text;
}

std::string padLeft(const std::string& s, size_t width) {
  return s.size() >= width ? s : std::string(width - s.size(), ' ') + s;
}

void appendPadded(std::string& out, const std::string& s, size_t width) {
  if (s.size() < width) out.append(width - s.size(), ' ');
  out += s;
}


}  // namespace

Status ListArchive(const std::string& archivePath, std::string_view password, ListFormat format, std::ostream& out) {
  auto healed = OpenIndexHealing(archivePath, password);
  if (!healed) return Forward(healed);
  const OpenedIndex* index = &healed->index;

  // Nothing per file beyond the groups: an index of a million files is listed in the memory its records take.
  const std::vector<ChunkGroup> files = GroupEntries(index->entries);
  Total bytes = 0, stored = 0;
  for (const ChunkGroup& f : files) {
    bytes += f.front()->UncompressedSize;
    stored += storedOf(f);
  }

  if (format == ListFormat::JsonLines) {
    for (const ChunkGroup& f : files) {
      const FileEntry& e = *f.front();
      out << "{\"path\":" << JsonString(e.Path);
      if (!IsValidUtf8(AsBytes(e.Path))) out << ",\"path_bytes\":\"" << Base64(e.Path) << '"';
      out << ",\"size\":" << e.UncompressedSize << ",\"stored\":" << decimal(storedOf(f)) << ",\"crc32\":\"" << crc(e) << "\",\"mode\":\"" << mode(e) << "\",\"mtime\":\""
          << utcTime(NetTicksToUnixSeconds(e.ModificationTime), true) << "\",\"chunks\":" << f.size();
      jsonExtras(out, e);
      out << "}\n";
    }
    out << "{\"files\":" << files.size() << ",\"bytes\":" << decimal(bytes) << ",\"stored\":" << decimal(stored);
    if (healed->headerRebuilt) out << ",\"header_rebuilt\":true";
    if (healed->indexRebuilt) out << ",\"index_rebuilt\":true";
    out << "}\n";
    return Ok();
  }

  size_t sizeWidth = 4, storedWidth = 6;
  for (const ChunkGroup& f : files) {
    sizeWidth = std::max(sizeWidth, std::to_string(f.front()->UncompressedSize).size());
    storedWidth = std::max(storedWidth, decimal(storedOf(f)).size());
  }
  const bool kinds = std::any_of(files.begin(), files.end(),
                                 [](const ChunkGroup& f) { return KindOf(*f.front()) != EntryKind::File; });
  out << RebuiltLine(*healed);
  out << (kinds ? "Mode   " : "Mode  ") << padLeft("Size", sizeWidth) << "  " << padLeft("Stored", storedWidth)
      << "  CRC32     Modified (UTC)       Path\n";
  // Each line made in one string and written whole: a million lines are most of what listing costs.
  std::string line;
  for (const ChunkGroup& f : files) {
    const FileEntry& e = *f.front();
    line.clear();
    if (kinds) line += kindLetter(e);
    line += mode(e);
    line += "  ";
    appendPadded(line, std::to_string(e.UncompressedSize), sizeWidth);
    line += "  ";
    appendPadded(line, decimal(storedOf(f)), storedWidth);
    line += "  ";
    line += crc(e);
    line += "  ";
    line += utcTime(NetTicksToUnixSeconds(e.ModificationTime), false);
    line += "  ";
    line += PrintableOrQuoted(e.Path);
    if (const EntryKind kind = KindOf(e); kind == EntryKind::Symlink || kind == EntryKind::HardLink) {
      line += " -> ";
      line += PrintableOrQuoted(e.Extras.get()->link);
    }
    line += '\n';
    out.write(line.data(), std::streamsize(line.size()));
  }
  out << files.size() << " file(s), " << decimal(bytes) << " bytes, " << decimal(stored) << " stored\n";
  return Ok();
}

}  // namespace qarc
