#!/usr/bin/env python3
"""Three nodes in a line, A - B - C, joined by seeds. A mines; B and C
follow its tip within seconds and end with the same chain, the same UTXO
set and the same block filters. Prints how long a block of A takes to
reach C (median over single blocks)."""

import statistics
import time

import harness

BURST = 600          # more than one "getblocks" answer (500 hashes)
TIMED_BLOCKS = 25


class ThreeNodes(harness.NodeTestCase):
    def test_line_of_nodes_follows_the_miner(self):
        a, b, c = self.add_line()
        payee = harness.random_address()

        # A burst of blocks while everyone is connected.
        start = time.monotonic()
        harness.mine_blocks(a, BURST, payee)
        mined = time.monotonic()
        tip = harness.sync_all([a, b, c], timeout=30)
        print(f"\n{BURST} blocks: mined on A in {mined - start:.2f}s, "
              f"on C {time.monotonic() - mined:.2f}s after the last one")
        self.assertEqual(c.height(), BURST)

        # One block at a time: from A accepting it to C's tip moving.
        delays = []
        for _ in range(TIMED_BLOCKS):
            block = harness.mine_block(a, payee)
            accepted = time.monotonic()
            harness.wait_until(lambda: c.best_hash() == block, 10, interval=0.002,
                               what="C to take A's block")
            delays.append(time.monotonic() - accepted)
        print(f"block from A to C's tip: median {statistics.median(delays) * 1000:.1f} ms, "
              f"max {max(delays) * 1000:.1f} ms over {TIMED_BLOCKS} blocks (goal < 250 ms)")

        tip = harness.sync_all([a, b, c], timeout=10)
        height = BURST + TIMED_BLOCKS
        nodes = [a, b, c]

        infos = [n.rpc("getblockchaininfo") for n in nodes]
        self.assertEqual({(i["blocks"], i["bestblockhash"], i["chainwork"]) for i in infos},
                         {(height, tip, infos[0]["chainwork"])})

        snaps = [n.rpc("dumpsnapshot") for n in nodes]
        for n, s in zip(nodes, snaps):
            self.assertEqual((s["height"], s["blockhash"]), (height, tip), n.name)
        self.assertEqual(len({s["hash"] for s in snaps}), 1, "UTXO snapshots differ")
        self.assertEqual(len({s["snapshot_hex"] for s in snaps}), 1)

        # The whole filter header chain, and the filters of a sample of blocks.
        headers = [n.rpc("getcfheaders", 0, tip)["headers"] for n in nodes]
        self.assertEqual(len(headers[0]), height + 1)
        self.assertTrue(all(headers[0]), "a block without a filter header")
        self.assertEqual(headers[0], headers[1])
        self.assertEqual(headers[0], headers[2])
        for h in (0, 1, BURST // 2, BURST, height):
            block_hash = a.rpc("getblockhash", h)
            filters = [n.rpc("getblockfilter", block_hash) for n in nodes]
            self.assertEqual(filters[0], filters[1], f"filter at height {h}")
            self.assertEqual(filters[0], filters[2], f"filter at height {h}")
            self.assertEqual(filters[0]["header"], headers[0][h])

        # Every block paid the payee once, and every node indexes it so.
        for n in nodes:
            utxos = n.rpc("getaddressutxos", payee)
            self.assertEqual(sorted(u["height"] for u in utxos), list(range(1, height + 1)), n.name)
        balances = {n.rpc("getaddressbalance", payee)["balance_atoms"] for n in nodes}
        self.assertEqual(len(balances), 1)


    def test_followers_keep_up_with_the_node_miner(self):
        # On regtest the node's own miner runs ahead of the clock until its
        # time stamps reach the two-hour limit (thousands of blocks), then
        # finds one block a second; B and C download the burst while it grows.
        a, b, c = self.add_line(connected=False, mine=True, extra_args=["--sync-before-mine=false"])
        a.wait_for_log(r"CPU miner started with 1 thread\(s\)")
        start = time.monotonic()
        burst = harness.wait_until(lambda: _steady_height(a), 120, interval=0.5,
                                   what="A's miner to reach the clock limit")
        harness.wait_until(lambda: c.height() >= burst, 120, interval=0.1,
                           what=f"C to reach height {burst}")
        print(f"\nA mined {burst} blocks; C had them {time.monotonic() - start:.1f}s after A started")

        # Stop A's miner (restart A without it, dialling B) and compare the
        # three once they share A's last tip.
        a.restart(mine=False, seeds=[b.p2p_addr])
        tip = harness.sync_all([a, b, c], timeout=60)
        snaps = [n.rpc("dumpsnapshot") for n in (a, b, c)]
        self.assertEqual({(s["blockhash"], s["hash"]) for s in snaps}, {(tip, snaps[0]["hash"])})
        self.assertGreaterEqual(snaps[0]["height"], burst)


def _steady_height(node):
    """The height once the miner has slowed to one block a second."""
    first = node.height()
    time.sleep(0.5)
    second = node.height()
    return second if second - first <= 2 and second > 1000 else None


if __name__ == "__main__":
    harness.main()
