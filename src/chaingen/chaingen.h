// A deterministic generator of valid chains, for tests, benches and the
// zeridode-chaingen tool. From a seed it builds blocks on the genesis block
// of the given network or on any block it built before, so forks of any
// depth come from building on an older block. Every block is valid for the
// node: the required bits, a timestamp after the median time past, the
// witness commitment, the administration fee outputs when the network has
// them, and transactions that spend mature outputs of the block's own
// branch with P2PKH, P2WPKH and P2TR key-path signatures. The same seed and
// the same sequence of calls give the same blocks.
//
// Mining is a plain nonce search, so it is practical only with an easy
// target such as testnet's. Not thread-safe: one generator per thread.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <random>
#include <vector>

#include "chain/params.h"
#include "chaingen/keyring.h"
#include "primitives/block.h"

namespace qvan::chaingen {

using primitives::Block;
using primitives::BlockHeader;
using primitives::OutPoint;

// How one block is built; zero values take the generator's defaults.
struct BlockSpec {
  std::optional<size_t> txs{};     // spending transactions wanted (fewer when coins run short)
  int64_t spacing = 0;             // seconds after the parent; 0 is the network's BlockTime
  size_t coinbaseOutputs = 0;      // outputs of the coinbase besides the commitment
  std::optional<uint32_t> bits{};  // instead of the required bits (the block is then invalid unless equal)
};

struct Options {
  uint64_t seed = 1;
  size_t keys = 16;
  size_t txs = 2;  // spending transactions per block
  size_t coinbaseOutputs = 8;
  int64_t fee = 1000;  // atoms paid by every spending transaction
  // Spend coins picked at random over the wallet instead of oldest first,
  // as spends fall over a large UTXO set.
  bool randomSpends = false;
};

class ChainGen {
 public:
  ChainGen(chain::ChainParams params, Options opts = {});

  const chain::ChainParams& Params() const { return params_; }
  const KeyRing& Keys() const { return keys_; }
  const Block& Genesis() const { return genesis_; }

  // A new block on `parent` (the genesis block or a block built before),
  // mined and remembered. Aborts on an unknown parent (a caller's bug).
  Block Next(const util::Hash& parent, const BlockSpec& spec = {});
  // `count` blocks, each on the one before, the first on `parent`.
  std::vector<Block> Extend(const util::Hash& parent, size_t count, const BlockSpec& spec = {});

  // The bits a block at parent's height + 1 with `timestamp` must carry on
  // the branch of `parent`, computed from the generator's own headers.
  uint32_t RequiredBits(const BlockHeader& parent, int64_t timestamp) const;

  // After a caller changed a block's transactions: recomputes the witness
  // commitment (the coinbase's last output) and the Merkle root, then
  // searches a nonce that meets the header's bits. The block is not
  // remembered (building on it aborts).
  static void Seal(Block& block);
  // Searches a nonce from 0 on that meets the header's bits; aborts when
  // none does (a target far too hard for tests).
  static void Mine(BlockHeader& header);

 private:
  struct Coin {
    OutPoint op;
    Prevout prevout;
    uint64_t height = 0;
    bool coinbase = false;
  };
  // Wallet changes of one block, so that the wallet can move between
  // branches: outputs it spent (with their order numbers) and created.
  struct Diff {
    std::vector<std::pair<uint64_t, Coin>> spent, created;
  };
  struct Entry {
    BlockHeader header;
    Diff diff;
  };

  // Moves the wallet to the state after block `to`.
  void moveWallet(const util::Hash& to);
  const Entry& entry(const util::Hash& h) const;
  Prevout randomPayee();

  chain::ChainParams params_;
  Options opts_;
  KeyRing keys_;
  Bytes adminScript_;
  std::mt19937_64 rng_;
  Block genesis_;
  std::map<util::Hash, Entry> blocks_;
  uint64_t extraNonce_ = 0;
  uint64_t nextOrder_ = 0;

  // Unspent outputs of the branch ending at walletAt_, by order of creation.
  util::Hash walletAt_{};
  std::map<uint64_t, Coin> wallet_;
};

}  // namespace qvan::chaingen
