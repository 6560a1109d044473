// `qarc list`: what an archive holds, read from its index alone (a split set needs no data-block file).
#pragma once

#include <ostream>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qarc {

enum class ListFormat { Table, JsonLines };

// One line per file (its chunks taken together) in index order. Table:
//   Mode    Size  Stored  CRC32     Modified (UTC)       Path
//   0644   12345    4567  3a5f0c1d  2024-05-01 12:00:00  docs/readme.txt
//   1 file(s), 12345 bytes, 4567 stored
// with the number columns as wide as their largest value, and a path with control characters or bytes that are not
// UTF-8 shown quoted and escaped (one entry is always one line). JsonLines: one object per file
// {"path","size","stored","crc32","mode","mtime","chunks"}, then {"files","bytes","stored"}. A header or index
// block rebuilt from the metadata parity (reader/index_heal) is told in the line of RebuiltLine before the table, or
// by "header_rebuilt":true and "index_rebuilt":true in the last object. Fails only when the index can't be read.
Status ListArchive(const std::string& archivePath, std::string_view password, ListFormat format, std::ostream& out);

}  // namespace qarc
