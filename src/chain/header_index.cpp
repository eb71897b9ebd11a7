/*
 * Keeps every known header in memory as a tree keyed by hash, each entry holding cumulative work,
 * a parent link, child links and an invalid flag. Add links a header only under a present parent
 * one height lower and tracks the heaviest valid entry as it goes. MarkInvalid spreads the flag
 * down the child links and rescans for a new heaviest when the old one is lost. Load rebuilds the
 * tree from the store in height order, then reapplies the stored invalid marks.
 */
#include "chain/header_index.h"

#include <algorithm>
#include <vector>

#include "consensus/pow.h"

namespace qvan::chain {

using primitives::BlockHeader;

util::Error HeaderNotFound(const util::Hash& hash) {
  return util::Wrapf(storage::ErrNotFound, "get block header {}", util::Hex(hash));
}

// The key is the prefix bytes followed directly by the 32 hash bytes.
util::Bytes invalidKey(const util::Hash& blockHash) {
  util::Bytes k(kInvalidPrefix.begin(), kInvalidPrefix.end());
  k.insert(k.end(), blockHash.begin(), blockHash.end());
  return k;
}

const HeaderEntry* HeaderIndex::Add(const BlockHeader& header) {
  const util::Hash hash = header.Hash();
  if (const HeaderEntry* e = Find(hash)) return e;
  HeaderEntry* parent = nullptr;
  if (header.Height > 0) {
    auto it = entries_.find(header.PreviousHash);
    // An unknown parent or a height gap adds nothing and returns null.
    if (it == entries_.end() || it->second->header.Height + 1 != header.Height) return nullptr;
    parent = it->second.get();
  }
  auto e = std::make_unique<HeaderEntry>();
  e->header = header;
  e->hash = hash;
  e->chainWork = consensus::compactWork(header.Bits);
  if (parent) {
    // Work accumulates down the tree, e.g. a parent total of 100 plus block work 5 gives 105.
    e->chainWork += parent->chainWork;
    // A child of an invalid block is invalid on arrival, so MarkInvalid can stop at already
    // flagged entries.
    e->invalid = parent->invalid;
    parent->children.push_back(e.get());
  }
  e->parent = parent;
  const HeaderEntry* added = entries_.emplace(hash, std::move(e)).first->second.get();
  // Strict comparison keeps the first-added entry among equals.
  if (!added->invalid && (!heaviest_ || added->chainWork > heaviest_->chainWork)) heaviest_ = added;
  return added;
}

bool HeaderIndex::MarkInvalid(const util::Hash& hash) {
  auto it = entries_.find(hash);
  if (it == entries_.end()) return false;
  bool heaviestLost = false;
  std::vector<HeaderEntry*> todo{it->second.get()};
  while (!todo.empty()) {
    HeaderEntry* e = todo.back();
    todo.pop_back();
    if (e->invalid) continue;  // its descendants are marked already
    e->invalid = true;
    heaviestLost |= e == heaviest_;
    todo.insert(todo.end(), e->children.begin(), e->children.end());
  }
  if (heaviestLost) {
    // Rare (a branch that was the heaviest failed): a full pass, keeping
    // the first-added-among-equals rule by height, then hash, order.
    heaviest_ = nullptr;
    for (const auto& [h, e] : entries_)
      if (!e->invalid && (!heaviest_ || e->chainWork > heaviest_->chainWork)) heaviest_ = e.get();
  }
  return true;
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
  auto byHeight = [](const BlockHeader& a, const BlockHeader& b) { return a.Height < b.Height; };
  // Sorting by height adds each parent before its children; an orphan still fails Add and is
  // counted.
  std::sort(headers.begin(), headers.end(), byHeight);
  for (const BlockHeader& h : headers)
    if (!Add(h)) ++*skipped;

  std::vector<BlockHeader> invalid;
  err = db.ForEachWithPrefix(storage::Key(kInvalidPrefix), [&](util::Bytes, util::Bytes value) -> util::Error {
    if (auto h = primitives::DeserializeBlockHeader(value); h.ok()) invalid.push_back(*h);
    return {};
  });
  if (err) return err;
  std::sort(invalid.begin(), invalid.end(), byHeight);
  for (const BlockHeader& h : invalid)
    if (const HeaderEntry* e = Add(h)) MarkInvalid(e->hash);
  return {};
}

}  // namespace qvan::chain
