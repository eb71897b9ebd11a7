// createpayment and newkey: payments built from a generated chain's outputs
// pass the chain's own transaction validation; bad inputs are refused.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "chain/utxo_set.h"
#include "chain/validation.h"
#include "chaingen/chaingen.h"
#include "cli/cli.h"
#include "cli/payment.h"
#include "crypto/address.h"
#include "crypto/base58.h"
#include "crypto/keys.h"
#include "mempool/txpool.h"
#include "script/script.h"
#include "testutil/memdb.h"
#include "testutil/testutil.h"

namespace qvan::cli {
namespace {

using nlohmann::json;

// Testnet rules with an administration fee, as mainnet has one.
chain::ChainParams withAdminFee() {
  chain::ChainParams p = chain::TestNetParams();
  p.AdminAddress = crypto::Base58CheckEncode(p.AddressVersion, util::Bytes(20, 0x11));
  p.AdminFeeAtoms = 10;
  return p;
}

// A generated chain applied to a UTXO set, and the spendable P2PKH outputs
// of its first key in getaddressutxos' form.
struct Wallet {
  // The generator uses seed 3 and four keys. Key 0 owns the outputs that get spent, and keys 1 and
  // 2 serve as payment destinations. `set` is built on `db`, which is declared before it, so `db`
  // exists when `set`'s constructor runs.
  explicit Wallet(chain::ChainParams params) : gen(std::move(params), {.seed = 3, .keys = 4}), set(db) {
    EXPECT_TRUE(set.Apply(gen.Genesis()).ok());
    // Blocks extend from genesis, and `height` ends at the last applied block's height, which is
    // what later validation and maturity checks count from.
    for (const auto& b : gen.Extend(gen.Genesis().Header.Hash(), 104)) {
      EXPECT_TRUE(set.Apply(b).ok());
      height = b.Header.Height;
    }
    auto all = set.GetUTXOsByAddress(key().pkh);
    EXPECT_TRUE(all.ok());
    utxos = json::array();
    for (const auto& u : *all) {
      // A coinbase output is kept only if it is mature in the next block (height + 1). For
      // example, if height were 104 and a coinbase sat at height 5, its age would be 100, compared
      // against CoinbaseMaturity.
      if (u.IsCoinbase && height + 1 - u.Height < chain::CoinbaseMaturity) continue;
      // Each entry copies the getaddressutxos shape. `value` is in coins, as a double of atoms /
      // 1e8, and `value_atoms` holds the exact amount.
      utxos.push_back({{"txid", util::Hex(u.TxID)}, {"vout", u.Index}, {"value", u.Value / 1e8},
                       {"value_atoms", u.Value}, {"height", u.Height}});
    }
  }
  const chaingen::Key& key() const { return gen.Keys().at(0); }
  std::string privHex() const { return util::Hex(key().priv); }
  // The address result is dereferenced without a check, so this assumes the key always encodes
  // under the chain's version.
  std::string address(size_t k) const {
    return *crypto::PubKeyToAddress(gen.Keys().at(k).pub, gen.Params().AddressVersion);
  }
  // Reads the exact atom amount of the i-th listed output, not the floating-point coin value.
  int64_t value(size_t i) const { return utxos.at(i).at("value_atoms").get<int64_t>(); }

  chaingen::ChainGen gen;
  testutil::MemDB db;
  chain::UTXOSet set;
  uint64_t height = 0;
  json utxos;
};

// Sums every output whose script equals `script` byte for byte. It is used to measure payment,
// change and admin amounts separately from the total.
int64_t outputsTo(const primitives::Transaction& tx, const util::Bytes& script) {
  int64_t sum = 0;
  for (const auto& o : tx.Outputs)
    if (o.ScriptPubKey == script) sum += o.Value;
  return sum;
}

TEST(CliPayment, PaymentsPassValidation) {
  // Each case runs twice: on plain testnet, and on testnet with the admin fee switched on.
  for (const chain::ChainParams& params : {chain::TestNetParams(), withAdminFee()}) {
    Wallet w(params);
    // At least three outputs are required so the two-input cases still leave the list longer than
    // what they spend.
    ASSERT_GE(w.utxos.size(), 3u);
    auto utxos = ParseUTXOs(w.utxos.dump());
    ASSERT_TRUE(utxos.ok()) << utxos.error().message();
    const util::Bytes own = script::P2PKHScript(w.key().pkh);
    const util::Bytes dest = script::P2PKHScript(w.gen.Keys().at(1).pkh);
    // `admin` is 0 when the params carry no admin script, so the case amounts below subtract
    // nothing on plain testnet.
    const int64_t admin = params.AdminScript().empty() ? 0 : params.AdminFeeAtoms;

    // The dust case sets amount = value(0) - 4000 - admin - kDustAtoms, so the leftover after
    // amount, fee and admin is exactly kDustAtoms. That leftover is dropped into the fee, so no
    // change output appears and the fee becomes 4000 + kDustAtoms. The last case spends two
    // outputs to the atom, leaving no change at all.
    const struct {
      std::string name;
      int64_t amount;
      std::optional<int64_t> fee;
      size_t inputs;
      bool change;
    } cases[] = {
        {"part of the first output, default fee", w.value(0) / 2, std::nullopt, 1, true},
        {"more than the first output", w.value(0) + 1, std::nullopt, 2, true},
        {"explicit fee, change left", 1000, 5000, 1, true},
        {"change at dust goes to the fee", w.value(0) - 4000 - admin - kDustAtoms, 4000, 1, false},
        {"the first two outputs exactly", w.value(0) + w.value(1) - 300 - admin, 300, 2, false},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(params.Name + (admin ? " with admin fee: " : ": ") + c.name);
      PaymentRequest req{w.privHex(), *utxos, w.address(1), c.amount, c.fee};
      auto tx = CreatePayment(params, req);
      ASSERT_TRUE(tx.ok()) << tx.error().message();
      // Validates against the same UTXO set at height + 1, the height of the block the payment
      // could enter, which matches the maturity filter above.
      util::Error e = chain::ValidateTx(*tx, w.set, w.height + 1, params);
      EXPECT_TRUE(e.ok()) << e.message();

      ASSERT_EQ(tx->Inputs.size(), c.inputs);
      int64_t in = 0;
      for (size_t i = 0; i < c.inputs; ++i) {
        // Inputs must be a prefix of the supplied list in its given order, so the first `c.inputs`
        // listed values add up to `in`.
        EXPECT_EQ(tx->Inputs[i].PreviousOutput, (*utxos)[i].outpoint) << "inputs in the given order";
        in += (*utxos)[i].value;
      }
      int64_t out = 0;
      for (const auto& o : tx->Outputs) out += o.Value;
      EXPECT_EQ(outputsTo(*tx, dest), c.amount);
      EXPECT_EQ(outputsTo(*tx, own) > 0, c.change);
      if (admin) {
        EXPECT_EQ(outputsTo(*tx, params.AdminScript()), admin);
      }
      // `out` includes the admin output, so `fee` is what goes to miners alone.
      const int64_t fee = in - out;
      const int64_t vsize = mempool::VirtualSize(tx->Weight());
      // An explicit fee is matched exactly only when change exists; otherwise dust leftover may
      // have been added to it.
      if (c.fee && c.change) {
        EXPECT_EQ(fee, *c.fee);
      }
      if (!c.fee) {
        // The default fee must lie between kDefaultFeeRate × vsize and that rate times vsize plus
        // 2 per input. For example, 1 input at vsize 200 allows 200 to 202 times the rate.
        EXPECT_GE(fee, kDefaultFeeRate * vsize);
        EXPECT_LE(fee, kDefaultFeeRate * (vsize + 2 * static_cast<int64_t>(c.inputs)));
      }
      if (!c.change) {
        // Without change, the fee may exceed the request by at most kDustAtoms. The exact
        // two-output case adds nothing.
        EXPECT_LE(fee, *c.fee + kDustAtoms);
      }
    }
  }
}

TEST(CliPayment, RefusedRequests) {
  Wallet w(chain::TestNetParams());
  auto utxos = ParseUTXOs(w.utxos.dump());
  ASSERT_TRUE(utxos.ok());
  // `total` is every listed output summed. "too much" asks for total + 1, and "fee tips it over"
  // needs total - 10 + 11, one atom more than held.
  int64_t total = 0;
  for (const auto& u : *utxos) total += u.value;
  // This is the same key under mainnet's version byte: a well-formed address, but for the wrong
  // network.
  const std::string mainnetAddr = *crypto::PubKeyToAddress(w.key().pub, chain::MainNetParams().AddressVersion);
  std::string badChecksum = w.address(1);
  // Replaces the last character with 'a', or with 'b' if it already was 'a', so the string always
  // changes and its checksum no longer matches.
  badChecksum.back() = badChecksum.back() == 'a' ? 'b' : 'a';

  // Only a prefix of each error is compared, since messages such as the insufficient-funds one
  // continue with amounts.
  const struct {
    std::string name;
    PaymentRequest req;
    std::string error;  // prefix
  } cases[] = {
      {"short key", {"abcd", *utxos, w.address(1), 1000, {}}, "invalid private key"},
      {"zero key", {std::string(64, '0'), *utxos, w.address(1), 1000, {}}, "invalid private key"},
      {"not hex", {std::string(64, 'x'), *utxos, w.address(1), 1000, {}}, "invalid private key"},
      {"bad checksum", {w.privHex(), *utxos, badChecksum, 1000, {}}, "invalid destination address"},
      {"other network", {w.privHex(), *utxos, mainnetAddr, 1000, {}}, "invalid destination address"},
      {"not base58", {w.privHex(), *utxos, "0OIl", 1000, {}}, "invalid destination address"},
      {"zero amount", {w.privHex(), *utxos, w.address(1), 0, {}}, "amount must be positive"},
      {"negative fee", {w.privHex(), *utxos, w.address(1), 1000, -1}, "fee must not be negative"},
      {"no utxos", {w.privHex(), {}, w.address(1), 1000, {}}, "no utxos given"},
      {"too much", {w.privHex(), *utxos, w.address(1), total + 1, 0}, "insufficient funds: have"},
      {"fee tips it over", {w.privHex(), *utxos, w.address(1), total - 10, 11}, "insufficient funds: have"},
  };
  for (const auto& c : cases) {
    auto tx = CreatePayment(w.gen.Params(), c.req);
    ASSERT_FALSE(tx.ok()) << c.name;
    EXPECT_EQ(tx.error().message().substr(0, c.error.size()), c.error) << c.name << ": " << tx.error().message();
  }
}

TEST(CliPayment, UTXOListForms) {
  // Sixty-four 'a' characters form a valid hexadecimal txid.
  const std::string id(64, 'a');
  // The three accepted non-empty forms must all yield 5 atoms: `value_atoms` directly, `value` in
  // coins (0.00000005 × 1e8), or the list wrapped as a JSON-RPC response's `result`. 4294967296 is
  // 2^32, the first value outside a 32-bit index.
  const struct {
    std::string text;
    std::string error;  // empty: accepted
  } cases[] = {
      {"[]", ""},
      {"[{\"txid\":\"" + id + "\",\"vout\":1,\"value_atoms\":5}]", ""},
      {"[{\"txid\":\"" + id + "\",\"vout\":1,\"value\":0.00000005}]", ""},
      {"{\"result\":[{\"txid\":\"" + id + "\",\"vout\":1,\"value_atoms\":5}],\"error\":null,\"id\":1}", ""},
      {"not json", "utxos: not valid JSON"},
      {"{\"a\":1}", "utxos: want an array of getaddressutxos entries"},
      {"[5]", "utxos[0]: want an object"},
      {"[{\"vout\":1,\"value_atoms\":5}]", "utxos[0]: missing txid"},
      {"[{\"txid\":\"abcd\",\"vout\":1,\"value_atoms\":5}]", "utxos[0]: txid must be 64 hexadecimal digits"},
      {"[{\"txid\":\"" + id + "\",\"vout\":-1,\"value_atoms\":5}]", "utxos[0]: vout must be an output index"},
      {"[{\"txid\":\"" + id + "\",\"vout\":4294967296,\"value_atoms\":5}]", "utxos[0]: vout must be an output index"},
      {"[{\"txid\":\"" + id + "\",\"vout\":1,\"value_atoms\":0}]", "utxos[0]: value_atoms must be positive"},
      {"[{\"txid\":\"" + id + "\",\"vout\":1,\"value_atoms\":1.5}]", "utxos[0]: value_atoms must be an integer"},
      {"[{\"txid\":\"" + id + "\",\"vout\":1}]", "utxos[0]: missing value_atoms"},
      {"[{\"txid\":\"" + id + "\",\"vout\":1,\"value_atoms\":5},{\"txid\":\"" + id + "\",\"vout\":1,\"value_atoms\":5}]",
       "utxos[1]: duplicate outpoint " + id + ":1"},
  };
  for (const auto& c : cases) {
    auto r = ParseUTXOs(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().message();
      if (!r->empty()) {
        EXPECT_EQ(r->front().value, 5) << c.text;
      }
    } else {
      ASSERT_FALSE(r.ok()) << c.text;
      // Error messages are compared whole, including the entry index; for the duplicate that index
      // is 1, the second entry.
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

// The program's own paths: UTXOS inline, from a file and from standard
// input give the same transaction; newkey's key matches its address.
TEST(CliPayment, CommandLine) {
  Wallet w(chain::TestNetParams());
  testutil::TempDir dir;
  const std::string file = dir.str() + "/utxos.json";
  { std::ofstream(file) << w.utxos.dump(2); }

  std::vector<std::string> outputs;
  // The three UTXOS forms are inline JSON, "@path" read from the file, and "-" read from standard
  // input. Standard input is fed the same list in every round.
  for (const std::string& form : {w.utxos.dump(), "@" + file, std::string("-")}) {
    std::istringstream in(w.utxos.dump());
    std::ostringstream out, err;
    int rc = cli::Run({"createpayment", w.privHex(), form, w.address(2), "123456"}, in, out, err);
    ASSERT_EQ(rc, 0) << form << ": " << err.str();
    outputs.push_back(out.str());
    // Drops the output's last character, its line end, before parsing the hex.
    auto raw = util::ParseHex(out.str().substr(0, out.str().size() - 1));
    ASSERT_TRUE(raw.ok());
    auto tx = primitives::DeserializeTx(*raw);
    ASSERT_TRUE(tx.ok());
    EXPECT_TRUE(chain::ValidateTx(tx->tx, w.set, w.height + 1, w.gen.Params()).ok());
  }
  // Identical outputs show that the transaction, signature included, does not depend on how the
  // list arrived.
  EXPECT_EQ(outputs[0], outputs[1]);
  EXPECT_EQ(outputs[0], outputs[2]);

  // Usage mistakes (a missing amount, an extra argument) exit with 2, and rejected values exit
  // with 1. Every failure leaves standard output empty.
  const struct {
    std::vector<std::string> args;
    int status;
    std::string err;
  } failures[] = {
      {{"createpayment", w.privHex(), "[]", w.address(2)}, 2, "usage: zeridode-cli createpayment"},
      {{"createpayment", w.privHex(), "@" + dir.str() + "/none", w.address(2), "5"}, 1, "createpayment: utxos: cannot read"},
      {{"createpayment", w.privHex(), w.utxos.dump(), w.address(2), "5x"}, 1, "createpayment: invalid amount \"5x\""},
      {{"createpayment", w.privHex(), w.utxos.dump(), w.address(2), "5", "1.5"}, 1, "createpayment: invalid fee \"1.5\""},
      {{"-network", "mainnet", "createpayment", w.privHex(), w.utxos.dump(), w.address(2), "5"}, 1,
       "createpayment: invalid destination address"},
      {{"newkey", "extra"}, 2, "usage: zeridode-cli newkey"},
  };
  for (const auto& f : failures) {
    std::istringstream in;
    std::ostringstream out, err;
    EXPECT_EQ(cli::Run(f.args, in, out, err), f.status) << f.err;
    EXPECT_EQ(err.str().substr(0, f.err.size()), f.err);
    EXPECT_EQ(out.str(), "");
  }

  // For each network, the printed private key must be 32 bytes and derive the printed public key,
  // and the address must use that network's version.
  for (const std::string net : {"testnet", "regtest", "mainnet"}) {
    std::istringstream in;
    std::ostringstream out, err;
    ASSERT_EQ(cli::Run({"-network", net, "newkey"}, in, out, err), 0) << err.str();
    json key = json::parse(out.str());
    auto priv = util::ParseHex(key.at("privkey").get<std::string>());
    ASSERT_TRUE(priv.ok());
    ASSERT_EQ(priv->size(), 32u);
    auto pub = crypto::PubKeyFromPrivKey(*priv);
    ASSERT_TRUE(pub.ok());
    EXPECT_EQ(key.at("pubkey"), util::Hex(*pub));
    EXPECT_EQ(key.at("address"), *crypto::PubKeyToAddress(*pub, chain::ParamsForNetwork(net)->AddressVersion));
  }
}

}  // namespace
}  // namespace qvan::cli
