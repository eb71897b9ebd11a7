// zeridode-chaingen: builds deterministic testnet chains.
//
//   zeridode-chaingen generate --out FILE [--seed N] [--blocks N] [--txs N]
//                              [--coinbase-outputs N] [--fork-depth D]
//   zeridode-chaingen connect --in FILE --datadir DIR
//
// generate writes a main chain of --blocks blocks on the testnet genesis
// block and, with --fork-depth D, then a branch of D + 1 blocks from the
// main chain's block D below its tip, which outweighs it. connect feeds
// every block of such a file to block processing over the testnet store in
// DIR, as blocks from a peer would arrive, and reports the resulting tip.
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "chain/blockchain.h"
#include "chaingen/block_file.h"
#include "chaingen/chaingen.h"
#include "storage/disk_db.h"

namespace {

using namespace qvan;

int usage() {
  std::fprintf(stderr,
               "usage: zeridode-chaingen generate --out FILE [--seed N] [--blocks N] [--txs N]\n"
               "                          [--coinbase-outputs N] [--fork-depth D]\n"
               "       zeridode-chaingen connect --in FILE --datadir DIR\n");
  return 2;
}

// "--name value" pairs after the mode; nullopt on anything else.
std::optional<std::map<std::string, std::string>> parseFlags(int argc, char** argv) {
  std::map<std::string, std::string> flags;
  for (int i = 2; i < argc; i += 2) {
    const std::string name = argv[i];
    if (name.rfind("--", 0) != 0 || i + 1 >= argc) return std::nullopt;
    flags[name.substr(2)] = argv[i + 1];
  }
  return flags;
}

int fail(const util::Error& e) {
  std::fprintf(stderr, "%s\n", e.message().c_str());
  return 1;
}

uint64_t number(const std::map<std::string, std::string>& flags, const std::string& name, uint64_t def) {
  auto it = flags.find(name);
  return it == flags.end() ? def : std::strtoull(it->second.c_str(), nullptr, 10);
}

int generate(const std::map<std::string, std::string>& flags) {
  auto out = flags.find("out");
  if (out == flags.end()) return usage();
  const uint64_t blocks = number(flags, "blocks", 150), depth = number(flags, "fork-depth", 0);
  if (depth >= blocks) {
    std::fprintf(stderr, "--fork-depth must be below --blocks\n");
    return 2;
  }
  chaingen::ChainGen gen(chain::TestNetParams(), {.seed = number(flags, "seed", 1),
                                                  .txs = number(flags, "txs", 2),
                                                  .coinbaseOutputs = number(flags, "coinbase-outputs", 8)});
  std::vector<primitives::Block> chain = gen.Extend(gen.Genesis().Header.Hash(), blocks);
  if (depth > 0) {
    const util::Hash fork = chain[blocks - 1 - depth].Header.Hash();
    for (auto& b : gen.Extend(fork, depth + 1)) chain.push_back(std::move(b));
  }
  if (util::Error e = chaingen::WriteBlockFile(out->second, chain)) return fail(e);
  std::printf("wrote %zu blocks to %s\n", chain.size(), out->second.c_str());
  return 0;
}

int connect(const std::map<std::string, std::string>& flags) {
  auto in = flags.find("in"), dir = flags.find("datadir");
  if (in == flags.end() || dir == flags.end()) return usage();
  auto blocks = chaingen::ReadBlockFile(in->second);
  if (!blocks.ok()) return fail(blocks.error());
  auto db = storage::OpenDiskDB(dir->second);
  if (!db.ok()) return fail(db.error());
  auto bc = chain::NewBlockchain(std::make_shared<chain::ChainParams>(chain::TestNetParams()), **db);
  if (!bc.ok()) return fail(bc.error());
  size_t refused = 0;
  for (const auto& b : *blocks) {
    // Repeats and side blocks that do not (yet) win are refused; so are
    // invalid blocks.
    if (util::Error e = (*bc)->ProcessBlock(b)) {
      ++refused;
      std::fprintf(stderr, "block %llu: %s\n", static_cast<unsigned long long>(b.Header.Height), e.message().c_str());
    }
  }
  std::printf("tip %s at height %llu (%zu of %zu blocks refused)\n", util::Hex((*bc)->BestHash()).c_str(),
              static_cast<unsigned long long>((*bc)->BestHeight()), refused, blocks->size());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  auto flags = parseFlags(argc, argv);
  if (!flags) return usage();
  const std::string mode = argv[1];
  if (mode == "generate") return generate(*flags);
  if (mode == "connect") return connect(*flags);
  return usage();
}
