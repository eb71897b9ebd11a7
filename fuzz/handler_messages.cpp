// Arbitrary sequences of (command, payload) messages through the message
// handler of a peer server over a small chain, from peers that have no
// connection. Handlers must never crash, and what they queue for a peer
// stays within its send queue's bounds.
//
// Input: records of [command byte][payload length, 2 bytes LE][payload].
// The command byte picks one of the protocol's commands (or a made-up one);
// its top bit makes the sending peer inbound.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <unistd.h>

#include "chain/blockchain.h"
#include "chaingen/chaingen.h"
#include "mempool/txpool.h"
#include "network/peer_server.h"
#include "storage/disk_db.h"
#include "util/log.h"

using namespace qvan;
using namespace qvan::network;

namespace {

std::filesystem::path g_dir;  // the store's directory, removed at exit

struct World {
  World() {
    util::SetLogSink([](std::string_view) {});
    dir = std::filesystem::temp_directory_path() / ("qvan-fuzz-handler-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    g_dir = dir;
    std::atexit([] { std::filesystem::remove_all(g_dir); });
    auto opened = storage::OpenDiskDB(dir.string());
    if (!opened.ok()) std::abort();
    db = std::move(*opened);
    params = std::make_shared<chain::ChainParams>(chain::TestNetParams());
    auto r = chain::NewBlockchain(params, *db);
    if (!r.ok()) std::abort();
    bc = std::move(*r);
    chaingen::ChainGen gen(*params, {.seed = 3, .keys = 4, .txs = 0, .coinbaseOutputs = 2});
    for (const auto& b : gen.Extend(gen.Genesis().Header.Hash(), 8))
      if (bc->ProcessBlock(b)) std::abort();
    pool = mempool::NewTxPool();
    srv = std::make_unique<PeerServer>(*bc, *pool, *params);
  }

  std::filesystem::path dir;
  std::unique_ptr<storage::DiskDB> db;
  std::shared_ptr<chain::ChainParams> params;
  std::unique_ptr<chain::Blockchain> bc;
  std::shared_ptr<mempool::TxPool> pool;
  std::unique_ptr<PeerServer> srv;
};

const std::string_view kCommands[] = {cmd::Version, cmd::VerAck, cmd::Ping,      cmd::Pong,       cmd::Inv,
                                      cmd::GetData, cmd::Tx,     cmd::Block,     cmd::GetBlocks,  cmd::GetHeaders,
                                      cmd::Headers, "bogus"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World* world = new World();  // lives for the whole run
  auto inbound = std::make_shared<Peer>(nullptr, "10.0.0.1:1", world->params->MagicBytes(), true);
  auto outbound = std::make_shared<Peer>(nullptr, "10.0.0.2:2", world->params->MagicBytes(), false);
  size_t pos = 0;
  while (pos + 3 <= size) {
    const uint8_t c = data[pos];
    const size_t len = std::min<size_t>(data[pos + 1] | (size_t{data[pos + 2]} << 8), size - pos - 3);
    NetMessage msg{{}, std::string(kCommands[(c & 0x7f) % std::size(kCommands)]),
                   util::Bytes(data + pos + 3, data + pos + 3 + len)};
    pos += 3 + len;
    Peer& peer = (c & 0x80) ? *inbound : *outbound;
    world->srv->Handler().handleMessage(peer, msg);
    if (peer.QueuedCount() > kOutboundCapacity || peer.QueuedBytes() > kOutboundMaxBytes) std::abort();
    (void)peer.TakeQueued();
  }
  if (world->srv->Orphans().Count() > mempool::kDefaultOrphanCapacity) std::abort();
  return 0;
}
