// What the platforms' file layers share, for base/ only.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "base/fs.h"

namespace qarc::fs {

// Lowercase hexadecimal of `rnd`, for the random part of temporary names.
std::string hexSuffix(ByteSpan rnd);
// Names of temporary and scratch files draw from the system's generator, not the replaceable secure source: when
// and how many of them a run makes must not change the salts, nonces and UUIDs it draws.
void scratchNameBytes(std::span<uint8_t> out);
// Copies through memory, in pieces: where the platform has no copy inside the kernel, or refuses it for these files.
Status copyByReading(const File& from, uint64_t offset, uint64_t length, File& to);

// Closes a descriptor of the platform's own (failures are not reported).
void closeDescriptor(int fd);

}  // namespace qarc::fs
