/*
 * Builds the three built-in network records, with testnet as the base for regtest, plus their
 * payout scripts, genesis block and per-height subsidy. Address payloads come from Base58Check
 * decoding, and a missing or malformed address gives an empty admin script or a genesis script
 * over a default hash. The genesis coinbase spends nothing and pays the whole initial reward.
 */
#include "chain/params.h"

#include <memory>

#include "crypto/base58.h"
#include "primitives/coinbase.h"
#include "primitives/merkle.h"

namespace qvan::chain {

namespace {

// The fixed mainnet receiver of the administration fee and the genesis
// reward (version 50).
constexpr const char* kMainNetAdminAddress = "MUhj1KtmeYXuvq4kHAGRNQr48duZ3Z6uJR";

// Packs four characters with the first as the most significant byte, so MagicBytes returns them in
// their written order.
constexpr uint32_t netOf(const char (&ascii)[5]) {
  return uint32_t{static_cast<uint8_t>(ascii[0])} << 24 | uint32_t{static_cast<uint8_t>(ascii[1])} << 16 |
         uint32_t{static_cast<uint8_t>(ascii[2])} << 8 | uint32_t{static_cast<uint8_t>(ascii[3])};
}

// The 20-byte payload of a Base58Check address, if it has one.
std::optional<util::Hash160> addressHash(const std::string& address) {
  if (address.empty()) return std::nullopt;
  auto decoded = crypto::Base58CheckDecode(address);
  // Any decode failure or payload length other than 20 yields no hash.
  if (!decoded || decoded->Payload.size() != 20) return std::nullopt;
  util::Hash160 h;
  std::copy(decoded->Payload.begin(), decoded->Payload.end(), h.begin());
  return h;
}

primitives::Transaction createGenesisCoinbase(int64_t reward, const Bytes& scriptPubKey, const Bytes& scriptSig) {
  primitives::Transaction tx;
  tx.Version = 1;
  primitives::TxInput in;
  in.PreviousOutput = primitives::OutPoint{util::Hash{}, 0xFFFFFFFF};
  in.ScriptSig = scriptSig;
  in.Sequence = 0xFFFFFFFF;
  tx.Inputs.push_back(std::move(in));
  tx.Outputs.push_back(primitives::TxOutput{reward, scriptPubKey});
  tx.LockTime = 0;
  return tx;
}

}  // namespace

std::array<uint8_t, 4> ChainParams::MagicBytes() const {
  return {static_cast<uint8_t>(Net >> 24), static_cast<uint8_t>(Net >> 16), static_cast<uint8_t>(Net >> 8),
          static_cast<uint8_t>(Net)};
}

Bytes ChainParams::AdminScript() const {
  // A zero fee ends here, before any address decoding.
  if (AdminFeeAtoms <= 0) return {};
  auto h = addressHash(AdminAddress);
  return h ? P2PKHScript(*h) : Bytes{};
}

Bytes ChainParams::GenesisScript() const { return P2PKHScript(addressHash(GenesisAddress).value_or(util::Hash160{})); }

ChainParams MainNetParams() {
  ChainParams p;
  p.Name = "mainnet";
  p.Net = netOf("QVAN");
  p.DefaultPort = "9333";
  p.RPCPort = "9332";
  p.GenesisBits = 0x1d00ffff;
  p.GenesisTimestamp = 1776732000;  // 2026-04-21 00:40:00 UTC
  p.InitialReward = 5000000000;
  p.HalvingInterval = 210000;
  p.RetargetInterval = 2016;
  p.BlockTime = 120;
  p.PowLimitBits = 0x1e0ffff0;
  p.AllowMinDifficultyBlocks = true;
  p.MaxBlockWeight = 4000000;
  p.AdminAddress = kMainNetAdminAddress;
  p.AdminFeeAtoms = 10;
  // The genesis reward goes to the same address as the administration fee.
  p.GenesisAddress = kMainNetAdminAddress;
  p.AddressVersion = 50;
  p.Bech32HRP = "qvan";
  // No public network exists yet: the seed is this machine.
  p.SeedPeers = {"127.0.0.1:9333"};
  return p;
}

ChainParams TestNetParams() {
  ChainParams p;
  p.Name = "testnet";
  p.Net = netOf("QVan");
  p.DefaultPort = "19333";
  p.RPCPort = "19332";
  p.GenesisBits = 0x207fffff;
  p.GenesisTimestamp = 1745452800;  // 2025-04-24 00:00:00 UTC
  p.InitialReward = 5000000000;
  p.HalvingInterval = 210000;
  p.RetargetInterval = 2016;
  p.BlockTime = 120;
  p.PowLimitBits = 0x207fffff;
  p.AllowMinDifficultyBlocks = true;
  p.MaxBlockWeight = 4000000;
  p.AdminFeeAtoms = 0;
  p.AddressVersion = 111;
  p.Bech32HRP = "tqvan";
  return p;
}

ChainParams RegTestParams() {
  // Regtest starts from testnet, so the reward, halving interval, bits, weight, fee and address
  // version carry over unchanged.
  ChainParams p = TestNetParams();
  p.Name = "regtest";
  p.Net = netOf("QVrt");
  p.DefaultPort = "29333";
  p.RPCPort = "29332";
  p.GenesisTimestamp = 1745539200;  // 2025-04-25 00:00:00 UTC
  p.AllowMinDifficultyBlocks = false;
  p.PowNoRetargeting = true;
  p.Bech32HRP = "rqvan";
  return p;
}

std::optional<ChainParams> ParamsForNetwork(std::string_view name) {
  if (name == "mainnet") return MainNetParams();
  if (name == "testnet") return TestNetParams();
  if (name == "regtest") return RegTestParams();
  return std::nullopt;
}

primitives::Block GenesisBlock(const ChainParams& params) {
  primitives::Block b;
  b.Txs.push_back(std::make_shared<const primitives::Transaction>(createGenesisCoinbase(
      params.InitialReward, params.GenesisScript(), util::ToBytes(primitives::kGenesisText))));
  b.Header.Version = 1;
  // The Merkle root is computed after the coinbase is added, as it covers the transaction list.
  b.Header.MerkleRoot = primitives::CalcMerkleRoot(b.Txs);
  b.Header.Timestamp = params.GenesisTimestamp;
  b.Header.Bits = params.GenesisBits;
  b.Header.Nonce = 0;
  b.Header.Height = 0;
  return b;
}

int64_t CalcBlockSubsidy(uint64_t height, const ChainParams& params) {
  // E.g. height 420000 with interval 210000 gives 2 halvings, so 5000000000 >> 2 = 1250000000.
  const uint64_t halvings = params.HalvingInterval == 0 ? 0 : height / params.HalvingInterval;
  // Shifting a 64-bit value by 64 or more is undefined in C++, so that case returns 0 here.
  if (halvings >= 64) return 0;
  return params.InitialReward >> halvings;
}

}  // namespace qvan::chain
