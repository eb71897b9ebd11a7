/*
 * Computes Merkle roots by repeatedly halving a level of hashes with reduceLevel. It also derives
 * the witness commitment from the witness root, builds its coinbase output script and finds that
 * commitment again in a coinbase. MerkleRootOf and MerkleSubtreeRoot differ only in how many
 * levels they reduce.
 */
#include "primitives/merkle.h"

#include <algorithm>
#include <cstring>

#include "crypto/hash.h"

namespace qvan::primitives {

namespace {

// Replaces `level` with the level above it; a level of odd length pairs
// its last hash with itself. Sets *mutated on two equal hashes side by side.
void reduceLevel(std::vector<Hash>& level, bool* mutated) {
  // Checked before padding, so an odd level's self-paired last hash does not count as mutation.
  if (mutated)
    for (size_t i = 0; i + 1 < level.size(); i += 2)
      if (level[i] == level[i + 1]) *mutated = true;
  // [a, b, c] becomes [a, b, c, c] and then [H(a||b), H(c||c)].
  if (level.size() % 2 == 1) level.push_back(level.back());
  std::array<uint8_t, 64> pair{};
  for (size_t i = 0; i < level.size() / 2; ++i) {
    std::memcpy(pair.data(), level[2 * i].data(), 32);
    std::memcpy(pair.data() + 32, level[2 * i + 1].data(), 32);
    // Writing level[i] in place is possible because i never exceeds 2i, so each pair is read
    // before its slot is overwritten.
    level[i] = crypto::DoubleSHA3256(pair);
  }
  level.resize(level.size() / 2);
}

}  // namespace

Hash MerkleRootOf(std::vector<Hash> level, bool* mutated) {
  if (mutated) *mutated = false;
  // A single leaf goes through no reduction and is returned as is.
  if (level.empty()) return Hash{};
  while (level.size() > 1) reduceLevel(level, mutated);
  return level[0];
}

Hash MerkleSubtreeRoot(std::span<const Hash> leaves, int levels, bool* mutated) {
  if (mutated) *mutated = false;
  std::vector<Hash> level(leaves.begin(), leaves.end());
  // Runs exactly `levels` reductions, so a lone last leaf is hashed with itself at each level: [a]
  // becomes [H(a||a)].
  for (int k = 0; k < levels; ++k) reduceLevel(level, mutated);
  // at throws std::out_of_range when `leaves` is empty.
  return level.at(0);
}

Hash CalcMerkleRoot(const std::vector<TransactionRef>& txs) {
  std::vector<Hash> leaves;
  // One extra slot leaves room for reduceLevel's duplicate of an odd last hash.
  leaves.reserve(txs.size() + 1);
  for (const auto& tx : txs) leaves.push_back(tx->TxID());
  return MerkleRootOf(std::move(leaves));
}

Hash CalcWitnessMerkleRoot(const std::vector<TransactionRef>& txs) {
  std::vector<Hash> leaves;
  leaves.reserve(txs.size() + 1);
  for (const auto& tx : txs) leaves.push_back(tx->WTxID());
  return MerkleRootOf(std::move(leaves));
}

Hash ComputeWitnessCommitment(const std::vector<TransactionRef>& txs) {
  return WitnessCommitmentOfRoot(CalcWitnessMerkleRoot(txs));
}

Hash WitnessCommitmentOfRoot(const Hash& root) {
  std::array<uint8_t, 64> buf{};
  std::memcpy(buf.data(), root.data(), 32);
  std::memcpy(buf.data() + 32, kWitnessReservedValue.data(), 32);
  return crypto::DoubleSHA3256(buf);
}

Bytes BuildWitnessCommitmentScript(const Hash& commitment) {
  // 0x24 is 36, the 4 magic bytes plus the 32-byte commitment that follow.
  Bytes s{0x6a, 0x24};
  s.insert(s.end(), kWitnessCommitmentMagic.begin(), kWitnessCommitmentMagic.end());
  s.insert(s.end(), commitment.begin(), commitment.end());
  return s;
}

std::optional<Hash> ExtractWitnessCommitment(const Transaction* coinbase) {
  if (coinbase == nullptr) return std::nullopt;
  std::optional<Hash> found;
  for (const auto& out : coinbase->Outputs) {
    const Bytes& s = out.ScriptPubKey;
    // A size above 37 ensures bytes 6 to 37 exist; longer scripts also match, and their extra
    // bytes are ignored.
    if (s.size() > 37 && s[0] == 0x6a && s[1] == 0x24 &&
        std::equal(kWitnessCommitmentMagic.begin(), kWitnessCommitmentMagic.end(), s.begin() + 2)) {
      Hash c{};
      std::copy(s.begin() + 6, s.begin() + 38, c.begin());
      found = c;
    }
  }
  return found;
}

}  // namespace qvan::primitives
