// Merkle roots over transaction ids and witness ids, and the witness
// commitment carried by a coinbase output.
#pragma once

#include <optional>
#include <span>

#include "primitives/transaction.h"

namespace qvan::primitives {

// 0xaa 0x21 0xa9 0xed.
inline constexpr std::array<uint8_t, 4> kWitnessCommitmentMagic{0xaa, 0x21, 0xa9, 0xed};
// 32 zero bytes.
inline constexpr Hash kWitnessReservedValue{};

// Merkle root of the given leaves: zero hash for none, the leaf itself for
// one; odd levels duplicate their last hash; pairs hash as DoubleSHA3256(l||r).
// When `mutated` is given it is set when some level holds two equal hashes
// side by side: then another list of leaves (one with its last leaves
// repeated, or without them) has the same root, so the root alone does not
// pin the list down.
Hash MerkleRootOf(std::vector<Hash> leaves, bool* mutated = nullptr);
// The node `levels` levels above `leaves` in the tree of a longer list,
// hashed as MerkleRootOf hashes it (a level of odd length pairs its last
// hash with itself, up to the node's level). `leaves`: 1 to 2^levels
// hashes, either all the run of the list's leaves that starts at a
// multiple of 2^levels, or the list's last leaves from such a multiple on.
// *mutated is set as MerkleRootOf sets it, for the levels below the node.
// So the root of a list longer than 2^levels is the MerkleRootOf of the
// nodes of its runs, and the runs can be hashed apart.
Hash MerkleSubtreeRoot(std::span<const Hash> leaves, int levels, bool* mutated = nullptr);
// Root over the TxID of each transaction in order.
Hash CalcMerkleRoot(const std::vector<TransactionRef>& txs);
// Root over the WTxID of each transaction (the coinbase contributes zeros).
Hash CalcWitnessMerkleRoot(const std::vector<TransactionRef>& txs);
// DoubleSHA3256(witness root || reserved value).
Hash ComputeWitnessCommitment(const std::vector<TransactionRef>& txs);
// The same from the witness root.
Hash WitnessCommitmentOfRoot(const Hash& witnessRoot);
// 38 bytes: 0x6a 0x24 magic commitment.
Bytes BuildWitnessCommitmentScript(const Hash& commitment);
// The commitment of the last matching output (script longer than 37 bytes
// that starts with 0x6a 0x24 magic); nullopt when none matches or no tx.
std::optional<Hash> ExtractWitnessCommitment(const Transaction* coinbase);

}  // namespace qvan::primitives
