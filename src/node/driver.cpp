#include "node/driver.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "chain/blockchain.h"
#include "chain/params.h"
#include "config/config.h"
#include "mempool/reorg.h"
#include "mempool/txpool.h"
#include "node/mining_setup.h"
#include "node/p2p_setup.h"
#include "node/rpc_setup.h"
#include "node/stop_waiter.h"
#include "node/sys_error.h"
#include "storage/disk_db.h"
#include "util/log.h"

namespace qvan::node {

namespace {

using util::Logf;

// Clean-up steps, run last registered first.
class CleanupStack {
 public:
  void Push(std::function<void()> step) { steps_.push_back(std::move(step)); }
  void RunAll() {
    while (!steps_.empty()) {
      auto step = std::move(steps_.back());
      steps_.pop_back();
      step();
    }
  }

 private:
  std::vector<std::function<void()>> steps_;
};

// Logs a fatal start-up error; returns the exit status for it.
template <typename... Args>
int fatal(fmt::format_string<Args...> f, Args&&... args) {
  Logf(f, std::forward<Args>(args)...);
  return 1;
}

void writeOut(std::FILE* out, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), out);
  std::fflush(out);
}

// Creates `path` and every missing parent with `mode` (less the umask).
// Errors read "mkdir <dir>: <reason>".
util::Error makeDirs(const std::string& path, mode_t mode) {
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i < path.size() && path[i] != '/') continue;
    std::string dir = path.substr(0, i);
    if (mkdir(dir.c_str(), mode) == 0) continue;
    int err = errno;
    struct stat st {};
    if (err == EEXIST) {
      if (stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
      err = ENOTDIR;
    }
    return util::Errorf("mkdir {}: {}", dir, SysErrorText(err));
  }
  return {};
}

void printBanner(const config::Config& cfg, const chain::ChainParams& params) {
  std::string b = "\n";
  b += fmt::format("  Zeridoded v{}\n", kVersion);
  b += fmt::format("  Network:      {}\n", params.Name);
  b += fmt::format("  Data dir:     {}\n", cfg.DataDir);
  b += fmt::format("  P2P:          {}\n", cfg.P2PAddr);
  b += fmt::format("  RPC:          {}\n", cfg.RPCAddr);
  if (cfg.Mine) {
    b += fmt::format("  Mine threads: {}\n", cfg.MineThreads);
    if (cfg.GPU) b += "  GPU mining:   enabled\n";
  }
  b += "\n";
  writeOut(stdout, b);
}

}  // namespace

int Run(int argc, const char* const* argv) {
  config::LoadResult loaded = config::LoadConfig(argc, argv);
  switch (loaded.flags.status) {
    case config::FlagOutcome::Status::kOk:
      break;
    case config::FlagOutcome::Status::kHelp:
      writeOut(stdout, loaded.flags.text);
      return loaded.flags.ExitCode();
    case config::FlagOutcome::Status::kError:
      writeOut(stderr, loaded.flags.text);
      return loaded.flags.ExitCode();
  }
  if (loaded.err) return fatal("Failed to load config: {}", loaded.err);
  const config::Config& cfg = loaded.config;

  // Before the store starts its threads, so that none of them takes a signal.
  auto waiter = StopWaiter::Create();
  if (!waiter.ok()) return fatal("Catch signals: {}", waiter.error());

  // A private copy of the selected network's parameters, shared read-only.
  auto params = std::make_shared<chain::ChainParams>(*chain::ParamsForNetwork(cfg.Network));
  printBanner(cfg, *params);

  const std::string chaindata = (std::filesystem::path(cfg.DataDir) / "chaindata").string();
  if (auto err = makeDirs(chaindata, 0755)) return fatal("Create data dir {}: {}", chaindata, err);
  auto opened = storage::OpenDiskDB(chaindata);
  if (!opened.ok()) return fatal("Open database at {}: {}", chaindata, opened.error());
  std::unique_ptr<storage::DiskDB> store = std::move(*opened);

  CleanupStack cleanup;
  cleanup.Push([&store] {
    Logf("Closing database...");
    if (auto err = store->Close()) Logf("Error closing database: {}", err);
  });
  Logf("Database opened at {}", chaindata);

  // Where the transactions of a branch lost in a reorganisation are
  // announced again once they are back in the pool; set once the peer
  // server runs.
  std::atomic<network::PeerServer*> reorgAnnouncer{nullptr};

  auto loaded_chain = chain::NewBlockchain(params, *store);
  if (!loaded_chain.ok()) return fatal("Initialize blockchain: {}", loaded_chain.error());
  std::unique_ptr<chain::Blockchain> bc = std::move(*loaded_chain);
  Logf("Blockchain initialized: height={} tip={}", bc->BestHeight(), util::Hex(bc->BestHash()));
  cleanup.Push([&bc] {
    if (auto err = bc->Flush()) Logf("Error writing the chain state: {}", err);
  });
  // A lost block write leaves the chain state ahead of the store: stop.
  bc->OnStoreFailure([w = waiter->get()](const util::Error& err) {
    Logf("Fatal: chain store write failed, shutting down: {}", err);
    w->RequestFailureStop();
  });

  std::shared_ptr<mempool::TxPool> pool = mempool::NewTxPool();
  bc->SetReorgHandler([&bc, &pool, &reorgAnnouncer](const chain::ReorgEvent& reorg) {
    for (const auto& tx : mempool::ApplyReorg(*bc, *pool, reorg))
      if (network::PeerServer* p = reorgAnnouncer.load()) p->BroadcastTx(*tx);
  });

  // Start-up goes on here, in this order, each component registering its
  // clean-up step: the peer server and its seeds, the RPC server (its stop
  // method calls RequestStop on the waiter) and, with cfg.Mine, the miner set-up.
  auto p2p = StartPeerServer(cfg, *params, *bc, *pool);
  if (!p2p.ok()) return fatal("{}", p2p.error());
  std::unique_ptr<network::PeerServer> peerSrv = std::move(*p2p);
  cleanup.Push([&peerSrv] { peerSrv->Stop(); });
  reorgAnnouncer.store(peerSrv.get());

  StopWaiter& stopWaiter = **waiter;
  auto rpcStarted = RPCNode::Start(cfg, *bc, *pool, *params, peerSrv.get(), [&stopWaiter] { stopWaiter.RequestStop(); });
  if (!rpcStarted.ok()) return fatal("Start RPC server on {}: {}", cfg.RPCAddr, rpcStarted.error());
  std::unique_ptr<RPCNode> rpcNode = std::move(*rpcStarted);
  cleanup.Push([&rpcNode] { rpcNode->Stop(); });

  // The peer server's sync wait and block broadcast join the mining hooks
  // once that server exists.
  //
  // The sync wait runs on a helper thread while this one watches for a stop
  // request, so that a signal or the RPC stop method is obeyed at once
  // rather than after the wait (minutes without peers). A wait left behind
  // ends when the peer server stops; `syncWait` joins it before the peer
  // server is destroyed.
  std::optional<StopReason> stopDuringSync;
  std::future<util::Error> syncWait;
  std::unique_ptr<MiningSetup> mining;
  if (cfg.Mine) {
    MiningHooks hooks;
    hooks.setRPCMiner = [&rpcNode](mining::CpuMiner* miner) { rpcNode->SetMiner(miner); };
    hooks.waitForInitialSync = [&](auto deadline) -> util::Error {
      syncWait = std::async(std::launch::async, [&peerSrv, deadline] { return peerSrv->WaitForInitialSync(deadline); });
      while (syncWait.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        stopDuringSync = stopWaiter.WaitFor(std::chrono::milliseconds(100));
        if (stopDuringSync) return ErrStopRequested;
      }
      return syncWait.get();
    };
    hooks.announceBlock = [&peerSrv](const primitives::Block& b) { peerSrv->BroadcastBlock(b); };
    hooks.announceTx = [&peerSrv](const primitives::TransactionRef& tx) { peerSrv->BroadcastTx(*tx); };
    hooks.bestPeerHeight = [&peerSrv] { return static_cast<int32_t>(peerSrv->BestPeerHeight().height); };
    mining = std::make_unique<MiningSetup>(cfg, *params, *bc, *pool, std::move(hooks));
    int status = mining->Start();
    if (status != 0 && status != MiningSetup::kStopped) return status;
    cleanup.Push([&mining] { mining->StopAll(); });
  }

  StopReason reason = stopDuringSync ? *stopDuringSync : stopWaiter.Wait();
  if (reason.signal != 0)
    Logf("Received signal {}, shutting down...", SignalName(reason.signal));
  else if (!reason.failure)
    Logf("Shutdown requested via RPC");

  // Shutdown stops the miner, the RPC server and the peer server here, in
  // that order, before the clean-up steps.
  if (mining) mining->StopMiner();
  Logf("Stopping RPC server...");
  rpcNode->Stop();
  Logf("Stopping P2P server...");
  peerSrv->Stop();
  Logf("Shutdown complete.");
  cleanup.RunAll();
  return reason.failure || bc->StoreFailure() ? 1 : 0;
}

}  // namespace qvan::node
