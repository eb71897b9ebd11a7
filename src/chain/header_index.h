// The in-memory index of every stored block header: hash, header, height
// and the chain work up to and including the block, with a link to the
// parent. Required bits, median time past, branch work and the walk to a
// common ancestor read it instead of the store, so a reorganisation of
// depth d costs work in proportion to d, whatever the chain's height.
//
// Not thread-safe: the Blockchain guards it with its lock (exclusive for
// Add, shared for lookups).
#pragma once

#include <gmpxx.h>

#include <cstring>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "primitives/block.h"
#include "storage/db.h"
#include "util/result.h"

namespace qvan::chain {

struct HeaderEntry {
  primitives::BlockHeader header;
  util::Hash hash{};
  mpz_class chainWork;                  // genesis up to and including this block
  const HeaderEntry* parent = nullptr;  // null at height 0
  // The block, or one of its ancestors, broke a rule that no later state
  // can mend: it never joins the main chain.
  bool invalid = false;
  std::vector<HeaderEntry*> children;
};

// "iv/" + block hash -> the 96-byte header: a block found invalid. Its
// descendants are invalid too and are not recorded one by one.
inline constexpr std::string_view kInvalidPrefix = "iv/";
util::Bytes invalidKey(const util::Hash& blockHash);

// The error a store read gives for a header that is not stored ("get block
// header %x: key not found", matching storage::ErrNotFound), for lookups
// that the index answers instead of the store.
util::Error HeaderNotFound(const util::Hash& hash);

class HeaderIndex {
 public:
  // Adds a header whose parent is in the index (any header of height 0
  // needs none) and returns its entry; a header already present returns the
  // existing entry. Null when the parent is unknown.
  const HeaderEntry* Add(const primitives::BlockHeader& header);

  // The entry of a block hash; null when absent.
  const HeaderEntry* Find(const util::Hash& hash) const;

  // The entry's ancestor at `height` (the entry itself at its own height);
  // null above the entry's height. Walks parent links.
  static const HeaderEntry* Ancestor(const HeaderEntry* entry, uint64_t height);

  // Marks the entry of `hash` and every descendant invalid; false when
  // `hash` is not in the index.
  bool MarkInvalid(const util::Hash& hash);

  // The valid entry with the most chain work (the first added among
  // equals); null when there is none.
  const HeaderEntry* Heaviest() const { return heaviest_; }

  size_t size() const { return entries_.size(); }

  // Fills the index from every "b/" record of the store, parents first,
  // then marks the blocks of the "iv/" records (adding their headers when
  // no "b/" record holds them) and their descendants invalid. Records that
  // do not decode, or whose parent is not stored, are skipped and counted
  // in *skipped. Error: the store scan's, unchanged.
  util::Error Load(storage::DB& db, size_t* skipped);

 private:
  struct Hasher {
    size_t operator()(const util::Hash& h) const noexcept {
      size_t v;
      std::memcpy(&v, h.data(), sizeof v);
      return v;
    }
  };
  std::unordered_map<util::Hash, std::unique_ptr<HeaderEntry>, Hasher> entries_;
  const HeaderEntry* heaviest_ = nullptr;
};

}  // namespace qvan::chain
