/*
 * Checks the built-in network parameter records and the functions derived from them: magic bytes,
 * names, ports and difficulty flags, lookup by network name, how the admin and genesis payout
 * scripts are built from a Base58Check address and a fee, the shape of each genesis block, and the
 * halving schedule of the block subsidy. Each test builds fresh records from MainNetParams,
 * TestNetParams or RegTestParams and changes only local copies, so no state passes between tests.
 */
#include "chain/params.h"

#include <gtest/gtest.h>

#include "crypto/base58.h"
#include "testutil/testutil.h"

namespace qvan::chain {
namespace {

using testutil::H;
using util::Hex;

// Wraps a hash given as hex in the standard pay-to-pubkey-hash layout; the length is not checked,
// so callers must pass exactly 40 hex digits.
std::string p2pkhHex(std::string_view hash20) { return "76a914" + std::string(hash20) + "88ac"; }

TEST(Params, BuiltInRecords) {
  const ChainParams main = MainNetParams(), test = TestNetParams();
  const auto mainMagic = main.MagicBytes(), testMagic = test.MagicBytes();
  EXPECT_EQ(std::string(mainMagic.begin(), mainMagic.end()), "QVAN");
  EXPECT_EQ(std::string(testMagic.begin(), testMagic.end()), "QVan");
  EXPECT_EQ(main.Net, 0x5156414Eu);
  EXPECT_EQ(test.Net, 0x5156616Eu);
  EXPECT_EQ(main.Name, "mainnet");
  EXPECT_EQ(test.Name, "testnet");
  EXPECT_EQ(main.GenesisHash, util::Hash{});
  EXPECT_TRUE(main.Checkpoints.empty() && test.Checkpoints.empty());
  EXPECT_TRUE(test.SeedPeers.empty());
  // Nothing of ours dials off this machine.
  for (const auto& seed : main.SeedPeers) EXPECT_EQ(seed.rfind("127.0.0.1:", 0), 0u) << seed;

  // The mainnet admin address is a 34-character version-50 address.
  EXPECT_EQ(main.AdminAddress.size(), 34u);
  EXPECT_EQ(main.GenesisAddress, main.AdminAddress);
  // The admin address must decode to version 50 with a 20-byte payload, and AdminScript is then
  // the pay-to-pubkey-hash script over that payload.
  auto d = crypto::Base58CheckDecode(main.AdminAddress);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->Version, 50);
  EXPECT_EQ(d->Payload.size(), 20u);
  EXPECT_EQ(Hex(main.AdminScript()), p2pkhHex(Hex(d->Payload)));
  EXPECT_EQ(main.GenesisScript(), main.AdminScript());
}

// Regtest keeps its own magic, ports and no-retargeting flag but takes testnet's address version,
// weight limit and reward schedule, while its genesis hash still differs from testnet's.
TEST(Params, RegTestRecord) {
  const ChainParams reg = RegTestParams(), test = TestNetParams();
  const auto magic = reg.MagicBytes();
  EXPECT_EQ(std::string(magic.begin(), magic.end()), "QVrt");
  EXPECT_EQ(reg.Name, "regtest");
  EXPECT_EQ(reg.DefaultPort, "29333");
  EXPECT_EQ(reg.RPCPort, "29332");
  EXPECT_EQ(reg.GenesisBits, 0x207fffffu);
  EXPECT_EQ(reg.PowLimitBits, 0x207fffffu);
  EXPECT_TRUE(reg.PowNoRetargeting);
  EXPECT_FALSE(reg.AllowMinDifficultyBlocks);
  EXPECT_FALSE(test.PowNoRetargeting);
  EXPECT_TRUE(reg.AdminScript().empty());
  EXPECT_TRUE(reg.SeedPeers.empty());
  // Testnet's rules otherwise.
  EXPECT_EQ(reg.AddressVersion, test.AddressVersion);
  EXPECT_EQ(reg.MaxBlockWeight, test.MaxBlockWeight);
  EXPECT_EQ(reg.InitialReward, test.InitialReward);
  EXPECT_EQ(reg.HalvingInterval, test.HalvingInterval);
  EXPECT_NE(GenesisBlock(reg).Header.Hash(), GenesisBlock(test).Header.Hash());

  for (const char* name : {"mainnet", "testnet", "regtest"}) {
    auto p = ParamsForNetwork(name);
    ASSERT_TRUE(p.has_value()) << name;
    EXPECT_EQ(p->Name, name);
  }
  // Names match exactly and with case, so the empty string, a capitalised name and an unknown
  // network all give no value.
  for (const char* name : {"", "Regtest", "signet"}) EXPECT_FALSE(ParamsForNetwork(name).has_value()) << name;
}

// The cases show two rules: AdminScript is built only when the address decodes to a 20-byte
// payload, whatever its version byte, and the fee is positive; GenesisScript ignores the fee and
// falls back to the zero-hash script when the address is empty, has a bad checksum or character,
// or carries a payload of another length.
TEST(Params, AdminAndGenesisScripts) {
  const std::string zeroHashScript = p2pkhHex(std::string(40, '0'));
  const std::string payload20 = "000102030405060708090a0b0c0d0e0f10111213";
  struct Case {
    const char* name;
    std::string address;
    int64_t fee;
    std::string admin;    // hex
    std::string genesis;  // hex
  } cases[] = {
      {"testnet: no address, fee 0", "", 0, "", zeroHashScript},
      {"20-byte payload, any version", crypto::Base58CheckEncode(7, H(payload20)), 10, p2pkhHex(payload20),
       p2pkhHex(payload20)},
      {"fee 0 disables the admin script", crypto::Base58CheckEncode(50, H(payload20)), 0, "", p2pkhHex(payload20)},
      {"negative fee", crypto::Base58CheckEncode(50, H(payload20)), -1, "", p2pkhHex(payload20)},
      {"21-byte payload", crypto::Base58CheckEncode(50, H(payload20 + "14")), 10, "", zeroHashScript},
      {"bad checksum", "MUhj1KtmeYXuvq4kHAGRNQr48duZ3Z6uJS", 10, "", zeroHashScript},
      {"invalid character", "0Uhj1KtmeYXuvq4kHAGRNQr48duZ3Z6uJR", 10, "", zeroHashScript},
  };
  // Both addresses get the same value so that one input drives both scripts; the fee column
  // changes only the admin result.
  for (const auto& c : cases) {
    ChainParams p = TestNetParams();
    p.AdminAddress = c.address;
    p.GenesisAddress = c.address;
    p.AdminFeeAtoms = c.fee;
    EXPECT_EQ(Hex(p.AdminScript()), c.admin) << c.name;
    EXPECT_EQ(Hex(p.GenesisScript()), c.genesis) << c.name;
  }
}

TEST(Params, GenesisBlock) {
  for (const ChainParams& p : {MainNetParams(), TestNetParams(), RegTestParams()}) {
    const primitives::Block b = GenesisBlock(p);
    ASSERT_EQ(b.Txs.size(), 1u);
    const primitives::Transaction& cb = *b.Txs[0];
    EXPECT_TRUE(cb.IsCoinbase());
    EXPECT_EQ(cb.Version, 1u);
    ASSERT_EQ(cb.Inputs.size(), 1u);
    EXPECT_EQ(std::string(cb.Inputs[0].ScriptSig.begin(), cb.Inputs[0].ScriptSig.end()),
              "QVAN Genesis - The Quorvan coin begins.");
    EXPECT_EQ(cb.Inputs[0].Sequence, 0xFFFFFFFFu);
    EXPECT_TRUE(cb.Inputs[0].Witness.empty());
    ASSERT_EQ(cb.Outputs.size(), 1u);
    EXPECT_EQ(cb.Outputs[0].Value, 5000000000);
    EXPECT_EQ(cb.Outputs[0].ScriptPubKey, p.GenesisScript());
    EXPECT_EQ(cb.LockTime, 0u);
    EXPECT_EQ(b.Header.Version, 1u);
    EXPECT_EQ(b.Header.PreviousHash, util::Hash{});
    // A tree of one transaction has that transaction's id as its root.
    EXPECT_EQ(b.Header.MerkleRoot, cb.TxID());
    EXPECT_EQ(b.Header.Timestamp, p.GenesisTimestamp);
    EXPECT_EQ(b.Header.Bits, p.GenesisBits);
    EXPECT_EQ(b.Header.Nonce, 0u);
    EXPECT_EQ(b.Header.Height, 0u);
    // Building the genesis block a second time must give the same hash, so GenesisBlock depends
    // only on the parameters.
    EXPECT_EQ(GenesisBlock(p).Header.Hash(), b.Header.Hash()) << p.Name;
  }
  // Testnet has no genesis address, so its genesis coin goes to the zero-hash fallback script.
  EXPECT_EQ(Hex(GenesisBlock(TestNetParams()).Txs[0]->Outputs[0].ScriptPubKey), p2pkhHex(std::string(40, '0')));
}

// Pinned so that any change of encoding or parameters shows up here.
TEST(Params, GenesisHashesArePinned) {
  EXPECT_EQ(Hex(GenesisBlock(MainNetParams()).Header.Hash()),
            "dc394df78b7bdaf463cf35fe05c4966efd0147b5db96856992d01a87349cfce2");
  EXPECT_EQ(Hex(GenesisBlock(TestNetParams()).Header.Hash()),
            "f84caae11c098fd19f47576e25aa6a18deaa1e68e592198b2e3ed05ef8659d50");
}

// The subsidy is the initial reward shifted right once per completed halving interval: height
// 210000 gives 5000000000 >> 1 = 2500000000 and 420000 gives >> 2 = 1250000000; 13439999 is still
// in interval 63 and 5000000000 >> 63 is 0, and heights of 64 intervals or more, up to UINT64_MAX,
// also give 0.
TEST(Params, BlockSubsidy) {
  const ChainParams p = MainNetParams();
  struct Case {
    uint64_t height;
    int64_t want;
  } cases[] = {
      {0, 5000000000},          {209999, 5000000000}, {210000, 2500000000}, {419999, 2500000000},
      {420000, 1250000000},     {210000 * 33, 0},     {13439999, 0},        {13440000, 0},
      {UINT64_MAX, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(CalcBlockSubsidy(c.height, p), c.want) << c.height;
  // 5e9 >> 32 is 1 atom; >> 33 is 0: the shift itself reaches zero before 64.
  EXPECT_EQ(CalcBlockSubsidy(210000ull * 32, p), 1);
  // An interval of 0 is taken as no halving: the full reward at any height.
  ChainParams noHalving = p;
  noHalving.HalvingInterval = 0;
  EXPECT_EQ(CalcBlockSubsidy(1000000, noHalving), 5000000000);
  // INT64_MAX has 63 one-bits, so 62 halvings leave 1 and 63 leave 0.
  ChainParams big = p;
  big.InitialReward = INT64_MAX;
  EXPECT_EQ(CalcBlockSubsidy(210000ull * 62, big), 1);
  EXPECT_EQ(CalcBlockSubsidy(210000ull * 63, big), 0);
  EXPECT_EQ(CalcBlockSubsidy(210000ull * 64, big), 0);
}

}  // namespace
}  // namespace qvan::chain
