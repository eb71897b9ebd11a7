// A file of blocks: each block's encoding preceded by its length as 4 bytes
// little-endian. Written by `zeridode-chaingen generate`, read back by its
// connect mode and by tests.
#pragma once

#include <string>
#include <vector>

#include "primitives/block.h"
#include "util/result.h"

namespace qvan::chaingen {

// Errors: "write %s: <reason>".
util::Error WriteBlockFile(const std::string& path, const std::vector<primitives::Block>& blocks);
// Errors: "read %s: <reason>", "block file %s: record %d truncated", "block
// file %s: record %d: %w" (a block that does not decode).
util::Result<std::vector<primitives::Block>> ReadBlockFile(const std::string& path);

}  // namespace qvan::chaingen
