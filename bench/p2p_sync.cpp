// Syncs a generated testnet chain from one node to a fresh one over
// loopback through the encrypted transport, and connects the same blocks
// locally with block processing; prints both times, their ratio and the
// peak resident memory of the syncing node.
//
//   bench_p2p_sync [blocks=2500] [txs=4]
//
// Three local connects and three syncs alternate; the fastest of each is
// reported (fastest-run figures), with the largest peak memory.
// The syncing node runs in a child process (this program started again
// with --sync), so that its peak memory is its own. Both sides keep their
// chains in disk stores in temporary directories.
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "chain/blockchain.h"
#include "chaingen/chaingen.h"
#include "mempool/txpool.h"
#include "network/peer_server.h"
#include "storage/disk_db.h"
#include "util/log.h"

extern char** environ;

namespace {

using namespace qvan;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

std::filesystem::path TempDir(const std::string& name) {
  auto dir = std::filesystem::temp_directory_path() / ("qvan-bench-p2p-" + name + "-" + std::to_string(getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

struct Store {
  explicit Store(const std::filesystem::path& dir) {
    auto db = storage::OpenDiskDB(dir.string());
    if (!db.ok()) {
      std::fprintf(stderr, "open store: %s\n", db.error().message().c_str());
      std::exit(1);
    }
    this->db = std::move(*db);
    params = std::make_shared<chain::ChainParams>(chain::TestNetParams());
    auto bc = chain::NewBlockchain(params, *this->db);
    if (!bc.ok()) std::exit(1);
    this->bc = std::move(*bc);
  }
  ~Store() {
    (void)bc->Flush();
    bc.reset();
    (void)db->Close();
  }
  std::unique_ptr<storage::DiskDB> db;
  std::shared_ptr<chain::ChainParams> params;
  std::unique_ptr<chain::Blockchain> bc;
};

// The syncing side: a fresh node that dials `source` and waits for `tip`.
int RunSync(const std::string& source, const std::string& tip) {
  util::SetLogSink([](std::string_view line) {
    if (line.find("[sync]") != std::string_view::npos) std::fwrite(line.data(), 1, line.size(), stderr);
  });
  auto dir = TempDir("sync");
  double secs = 0;
  uint64_t height = 0;
  {
    Store s(dir);
    auto pool = mempool::NewTxPool();
    network::PeerServer srv(*s.bc, *pool, *s.params);
    if (srv.Start("127.0.0.1:0")) return 1;
    const auto t0 = Clock::now();
    if (auto err = srv.ConnectPeer(source)) {
      std::fprintf(stderr, "connect: %s\n", err.message().c_str());
      return 1;
    }
    while (util::Hex(s.bc->BestHash()) != tip) {
      if (Seconds(t0) > 1800) return 1;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    secs = Seconds(t0);
    height = s.bc->BestHeight();
    srv.Stop();
  }
  std::filesystem::remove_all(dir);
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  std::printf("%.6f %llu %ld\n", secs, static_cast<unsigned long long>(height), ru.ru_maxrss);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--sync") return RunSync(argv[2], argv[3]);
  const size_t blocks = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 2500;
  const size_t txs = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 4;
  util::SetLogSink([](std::string_view) {});

  std::printf("generating %zu blocks (%zu spending transactions each after height 100)...\n", blocks, txs);
  std::fflush(stdout);
  chaingen::ChainGen gen(chain::TestNetParams(), {.seed = 9, .txs = txs});
  const auto chain = gen.Extend(gen.Genesis().Header.Hash(), blocks);
  size_t txCount = 0;
  for (const auto& b : chain) txCount += b.Txs.size();

  // The first local connect builds the source of the syncs. Local
  // connects and syncs alternate, three of each, and the fastest of each
  // is compared: on a shared machine single runs vary by half.
  auto connectLocal = [&](Store& st) {
    const auto t0 = Clock::now();
    for (const auto& b : chain) {
      if (auto err = st.bc->ProcessBlock(b)) {
        std::fprintf(stderr, "block %llu: %s\n", static_cast<unsigned long long>(b.Header.Height),
                     err.message().c_str());
        std::exit(1);
      }
    }
    (void)st.bc->Flush();
    return Seconds(t0);
  };
  auto sourceDir = TempDir("source");
  double local = 1e9, synced = 1e9;
  long rssKiB = 0;
  {
    Store source(sourceDir);
    local = connectLocal(source);
    std::printf("local connect: %.3f s\n", local);
    auto pool = mempool::NewTxPool();
    network::PeerServer srv(*source.bc, *pool, *source.params);
    if (srv.Start("127.0.0.1:0")) return 1;
    const std::string tip = util::Hex(source.bc->BestHash());

    for (int round = 0; round < 3; ++round) {
      if (round > 0) {
        auto dir = TempDir("local");
        {
          Store st(dir);
          double t = connectLocal(st);
          std::printf("local connect: %.3f s\n", t);
          local = std::min(local, t);
        }
        std::filesystem::remove_all(dir);
      }
      int out[2];
      if (pipe(out) != 0) return 1;
      posix_spawn_file_actions_t actions;
      posix_spawn_file_actions_init(&actions);
      posix_spawn_file_actions_adddup2(&actions, out[1], 1);
      posix_spawn_file_actions_addclose(&actions, out[0]);
      std::string self = std::filesystem::read_symlink("/proc/self/exe").string(), flag = "--sync",
                  addr = srv.ListenAddr(), tipArg = tip;
      char* args[] = {self.data(), flag.data(), addr.data(), tipArg.data(), nullptr};
      pid_t pid = -1;
      if (posix_spawn(&pid, self.c_str(), &actions, nullptr, args, environ) != 0) return 1;
      posix_spawn_file_actions_destroy(&actions);
      close(out[1]);
      std::string reply;
      char buf[256];
      for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) reply.append(buf, static_cast<size_t>(n));
      close(out[0]);
      int status = 0;
      waitpid(pid, &status, 0);
      unsigned long long height = 0;
      double t = 0;
      long rss = 0;
      if (status != 0 || std::sscanf(reply.c_str(), "%lf %llu %ld", &t, &height, &rss) != 3) {
        std::fprintf(stderr, "sync failed (status %d): %s\n", status, reply.c_str());
        return 1;
      }
      std::printf("sync:          %.3f s (peak RSS %.1f MiB)\n", t, static_cast<double>(rss) / 1024.0);
      synced = std::min(synced, t);
      rssKiB = std::max(rssKiB, rss);
    }
    srv.Stop();
  }
  std::filesystem::remove_all(sourceDir);

  std::printf("blocks:               %zu (%zu transactions)\n", blocks, txCount);
  std::printf("local ProcessBlock:   %.3f s (%.0f blocks/s)\n", local, static_cast<double>(blocks) / local);
  std::printf("sync over loopback:   %.3f s (%.0f blocks/s)\n", synced, static_cast<double>(blocks) / synced);
  std::printf("ratio sync/local:     %.3f (goal <= 1.25)\n", synced / local);
  std::printf("syncing node peak RSS: %.1f MiB\n", static_cast<double>(rssKiB) / 1024.0);
  return 0;
}
