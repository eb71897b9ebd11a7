#include "chain/header_index.h"

#include <algorithm>
#include <vector>

#include "consensus/pow.h"

namespace qvan::chain {

using primitives::BlockHeader;

util::Error HeaderNotFound(const util::Hash& hash) {
  return util::Wrapf(storage::ErrNotFound, "get block header {}", util::Hex(hash));
}

const HeaderEntry* HeaderIndex::Add(const BlockHeader& header) {
  const util::Hash hash = header.Hash();
  if (const HeaderEntry* e = Find(hash)) return e;
  const HeaderEntry* parent = nullptr;
  if (header.Height > 0) {
    parent = Find(header.PreviousHash);
    if (!parent || parent->header.Height + 1 != header.Height) return nullptr;
  }
  auto e = std::make_unique<HeaderEntry>();
  e->header = header;
  e->hash = hash;
  e->chainWork = consensus::compactWork(header.Bits);
  if (parent) e->chainWork += parent->chainWork;
  e->parent = parent;
  const HeaderEntry* added = entries_.emplace(hash, std::move(e)).first->second.get();
  if (!heaviest_ || added->chainWork > heaviest_->chainWork) heaviest_ = added;
  return added;
}

const HeaderEntry* HeaderIndex::Find(const util::Hash& hash) const {
  auto it = entries_.find(hash);
  return it == entries_.end() ? nullptr : it->second.get();
}

const HeaderEntry* HeaderIndex::Ancestor(const HeaderEntry* entry, uint64_t height) {
  while (entry && entry->header.Height > height) entry = entry->parent;
  return entry && entry->header.Height == height ? entry : nullptr;
}

util::Error HeaderIndex::Load(storage::DB& db, size_t* skipped) {
  std::vector<BlockHeader> headers;
  *skipped = 0;
  util::Error err = db.ForEachWithPrefix(storage::Key("b/"), [&](util::Bytes, util::Bytes value) -> util::Error {
    auto h = primitives::DeserializeBlockHeader(value);
    if (h.ok())
      headers.push_back(*h);
    else
      ++*skipped;
    return {};
  });
  if (err) return err;
  std::sort(headers.begin(), headers.end(),
            [](const BlockHeader& a, const BlockHeader& b) { return a.Height < b.Height; });
  for (const BlockHeader& h : headers)
    if (!Add(h)) ++*skipped;
  return {};
}

}  // namespace qvan::chain
