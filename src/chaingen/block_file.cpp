/*
 * Saves a list of blocks to one file and loads it back. Each record is a block's serialized bytes,
 * preceded by their length as a 32-bit value written with ByteWriter.
 */
#include "chaingen/block_file.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include "util/codec.h"

namespace qvan::chaingen {

util::Error WriteBlockFile(const std::string& path, const std::vector<primitives::Block>& blocks) {
  util::ByteWriter w;
  for (const auto& b : blocks) {
    const util::Bytes enc = b.Serialize();
    w.U32(static_cast<uint32_t>(enc.size()));
    w.Raw(enc);
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  // The buffer is written in one call, and the stream is tested only after close, which also
  // flushes.
  out.write(reinterpret_cast<const char*>(w.bytes().data()), static_cast<std::streamsize>(w.size()));
  out.close();
  if (!out) return util::Errorf("write {}: {}", path, std::strerror(errno));
  return {};
}

util::Result<std::vector<primitives::Block>> ReadBlockFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return util::Errorf("read {}: {}", path, std::strerror(errno));
  // The whole file is read into memory before any record is decoded.
  const util::Bytes data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  util::ByteReader r(data);
  std::vector<primitives::Block> blocks;
  while (!r.empty()) {
    uint32_t n = 0;
    util::ByteSpan enc;
    // A length running past the end of the data fails the whole read. Records are counted from 0.
    if (!r.U32(n) || !r.Span(n, enc)) return util::Errorf("block file {}: record {} truncated", path, blocks.size());
    auto b = primitives::DeserializeBlock(enc);
    if (!b.ok()) return util::Wrapf(b.error(), "block file {}: record {}", path, blocks.size());
    blocks.push_back(std::move(*b));
  }
  return blocks;
}

}  // namespace qvan::chaingen
