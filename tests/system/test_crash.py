#!/usr/bin/env python3
"""A follower killed with SIGKILL in the middle of a long download comes
back on the same data directory and converges with its source: the same
best block, the same UTXO set, nothing lost or counted twice."""

import signal
import time

import harness

BLOCKS = 4000        # eight "getblocks" batches, with spending transactions


class Crash(harness.NodeTestCase):
    def test_killed_follower_resumes_and_converges(self):
        src = self.add_node("source", network="testnet", start=False)
        height, tip = harness.chaingen_chain(src, BLOCKS)
        self.assertEqual(height, BLOCKS)
        src.start()
        self.assertEqual(src.best_hash(), tip)

        follower = self.add_node("follower", network="testnet", seeds=[src.p2p_addr])
        # Kill it once it is well into the download but far from done.
        killed_at = harness.wait_until(
            lambda: (lambda h: h if h >= BLOCKS // 4 else None)(follower.height()),
            120, interval=0.01, what="the follower to be a quarter through")
        follower.kill(signal.SIGKILL)
        self.assertEqual(follower.wait_exit(10), -signal.SIGKILL)
        self.assertLess(killed_at, BLOCKS, "the download ended before the kill")
        self.assertNotIn("Shutdown complete.", follower.log())

        started = time.monotonic()
        follower.start()
        m = follower.wait_for_log(r"Blockchain initialized: height=(\d+)")
        resumed_at = int(m.group(1))
        self.assertLessEqual(resumed_at, BLOCKS)
        self.assertEqual(harness.sync_all([src, follower], timeout=120), tip)
        print(f"\nkilled at height {killed_at}, resumed from {resumed_at}, "
              f"caught up {time.monotonic() - started:.2f}s after the restart")

        a, b = src.rpc("getblockchaininfo"), follower.rpc("getblockchaininfo")
        self.assertEqual((b["blocks"], b["bestblockhash"], b["chainwork"]),
                         (a["blocks"], a["bestblockhash"], a["chainwork"]))
        snaps = [n.rpc("dumpsnapshot") for n in (src, follower)]
        self.assertEqual([(s["height"], s["blockhash"]) for s in snaps], [(BLOCKS, tip)] * 2)
        self.assertEqual(snaps[0]["hash"], snaps[1]["hash"], "UTXO sets differ")

        # Blocks on both sides of the kill are served alike.
        for h in (1, killed_at - 1, killed_at, killed_at + 1, BLOCKS):
            self.assertEqual(follower.rpc("getblockhash", h), src.rpc("getblockhash", h), h)

        # A clean stop of the resumed follower still works.
        self.assertEqual(follower.stop(), 0)


if __name__ == "__main__":
    harness.main()
