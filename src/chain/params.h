// Network parameters: the record that distinguishes mainnet from testnet,
// the standard output scripts derived from it, the genesis block and the
// block subsidy.
//
// The built-in records are returned by value; the node keeps one private
// copy and shares it read-only. Every function here is pure and safe from
// any thread.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "primitives/block.h"
#include "script/script.h"
#include "util/bytes.h"

namespace qvan::chain {

using util::Bytes;

struct ChainParams {
  std::string Name;             // "mainnet", "testnet" or "regtest"
  uint32_t Net = 0;             // P2P message magic and signature-digest chain id
  std::string DefaultPort;      // informational; listen addresses come from the options
  std::string RPCPort;          // informational, as DefaultPort
  util::Hash GenesisHash{};     // zero in the built-in records; filled by the chain store
  uint32_t GenesisBits = 0;
  int64_t GenesisTimestamp = 0;
  int64_t InitialReward = 0;    // atoms
  uint64_t HalvingInterval = 0;
  uint64_t RetargetInterval = 0;  // kept in the record; no rule consults it
  int64_t BlockTime = 0;        // target spacing, seconds
  uint32_t PowLimitBits = 0;    // easiest allowed target, compact form
  bool AllowMinDifficultyBlocks = false;
  // Every block after the genesis block carries PowLimitBits: the moving
  // average is never consulted (regtest only).
  bool PowNoRetargeting = false;
  int64_t MaxBlockWeight = 0;
  std::string AdminAddress;     // receiver of the administration fee; empty for none
  int64_t AdminFeeAtoms = 0;    // per transaction and per block
  std::string GenesisAddress;   // receiver of the genesis reward; empty for none
  uint8_t AddressVersion = 0;   // Base58Check version of pay-to-public-key-hash addresses
  std::string Bech32HRP;        // kept in the record; no rule consults it
  std::map<uint64_t, util::Hash> Checkpoints;  // height -> block hash; empty on both networks
  std::vector<std::string> SeedPeers;          // "ip:port" dialled at start-up

  // Net, most significant byte first: "QVAN" on mainnet, "QVan" on testnet.
  std::array<uint8_t, 4> MagicBytes() const;

  // The 25-byte pay-to-public-key-hash script of AdminAddress; empty when
  // there is no address, the fee is 0 or less, the address does not decode
  // or its payload is not 20 bytes. The version byte is not compared.
  Bytes AdminScript() const;

  // The pay-to-public-key-hash script of GenesisAddress's 20-byte payload;
  // of 20 zero bytes (unspendable) when the address is empty, does not
  // decode or has another payload length.
  Bytes GenesisScript() const;
};

// Fresh copies of the built-in records.
ChainParams MainNetParams();
ChainParams TestNetParams();
// The local test network: testnet's rules with its own magic, ports and
// genesis, the easiest target for every block and no minimum-difficulty rule.
ChainParams RegTestParams();

// The built-in record named `name` ("mainnet", "testnet", "regtest";
// case-sensitive), or nothing for any other name.
std::optional<ChainParams> ParamsForNetwork(std::string_view name);

using script::P2PKHScript;

// The genesis block of `params`: one coinbase of InitialReward atoms to
// GenesisScript whose unlocking script is the 39-byte genesis text, and a
// version-1 header at height 0 with GenesisTimestamp, GenesisBits and nonce
// 0. Not mined: its hash is whatever the header hashes to.
primitives::Block GenesisBlock(const ChainParams& params);

// InitialReward >> (height / HalvingInterval); 0 once 64 halvings have
// passed. A HalvingInterval of 0 means no halving (never a division by 0).
int64_t CalcBlockSubsidy(uint64_t height, const ChainParams& params);

}  // namespace qvan::chain
