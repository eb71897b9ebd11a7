#!/usr/bin/env python3
"""Two miners share a history, lose touch, and each extends the chain on its
own: M1 (with its follower O) a short branch, M2 a longer one. When M2 comes
back with M1 as its seed, every node moves to M2's branch; the pools take
back the transactions of M1's branch that are still valid, drop the one M2's
branch double-spent, and no index or UTXO set keeps a trace of M1's branch."""

import harness

COIN = 100_000_000
SHARED = 103       # blocks before the split, rewards to M1's key
LOSING = 3         # M1's own branch
WINNING = 6        # M2's branch: more work


class Partition(harness.NodeTestCase):
    def split_and_join(self):
        """Builds the story up to the reunion; returns what the checks need."""
        k1, k2 = harness.new_key(), harness.new_key()
        m1 = self.add_node("M1")
        o = self.add_node("O", seeds=[m1.p2p_addr])
        harness.mine_blocks(m1, SHARED, k1["address"])
        m2 = self.add_node("M2", seeds=[m1.p2p_addr])
        harness.sync_all([m1, o, m2])
        coins = harness.mature_utxos(m1, k1["address"])
        self.assertGreaterEqual(len(coins), 3)

        # Apart: M2 leaves M1's network.
        m2.restart(seeds=[])
        harness.wait_until(lambda: m1.rpc("getnetworkinfo")["connections"] == 1, 10,
                           what="M1 to lose M2")

        # M1's branch: a payment that M2's branch double-spends, one that
        # stays valid there, and rewards to M1's key.
        s = {"k1": k1, "nodes": [m1, o, m2], "m1": m1, "o": o, "m2": m2}
        s["r1"], s["r2"], s["r3"] = (harness.random_address() for _ in range(3))
        s["doomed"] = m1.rpc("sendrawtransaction", harness.create_payment(k1, coins[0:1], s["r1"], COIN, 2000))
        s["kept"] = m1.rpc("sendrawtransaction", harness.create_payment(k1, coins[1:2], s["r2"], COIN, 2000))
        s["losing"] = harness.mine_blocks(m1, LOSING, k1["address"])
        harness.sync_all([m1, o])
        self.assertEqual(o.rpc("getrawmempool"), [])
        s["losing_txids"] = {t for h in s["losing"] for t in m1.rpc("getblock", h, 1)["tx"]}
        self.assertIn(s["kept"], s["losing_txids"])

        # M2's branch spends coins[0] elsewhere and pays M2's key.
        rival = m2.rpc("sendrawtransaction", harness.create_payment(k1, coins[0:1], s["r3"], 2 * COIN, 2000))
        winning = harness.mine_blocks(m2, WINNING, k2["address"])
        self.assertIn(rival, m2.rpc("getblock", winning[0], 1)["tx"])

        # Together again: M2 comes back with M1 as its seed.
        m2.restart(seeds=[m1.p2p_addr])
        tip = harness.sync_all(s["nodes"], timeout=30)
        self.assertEqual(tip, winning[-1])
        for n in s["nodes"]:
            self.assertEqual(n.height(), SHARED + WINNING, n.name)
        return s

    def test_nodes_converge_on_the_heavier_branch(self):
        s = self.split_and_join()
        nodes, m1, o = s["nodes"], s["m1"], s["o"]
        self.assertEqual(len({n.rpc("dumpsnapshot")["hash"] for n in nodes}), 1, "UTXO sets differ")
        for n in nodes:
            for addr in (s["k1"]["address"], s["r1"], s["r2"]):
                utxos = n.rpc("getaddressutxos", addr)
                self.assertFalse({u["txid"] for u in utxos} & s["losing_txids"], f"{n.name} {addr}")
                balance = n.rpc("getaddressbalance", addr)["balance_atoms"]
                self.assertEqual(balance, sum(u["value_atoms"] for u in utxos), f"{n.name} {addr}")
        self.assertEqual({n.rpc("getaddressbalance", s["r3"])["balance_atoms"] for n in nodes}, {2 * COIN})

        # The reorganised nodes take back `kept` and announce it, so M2 has
        # it too; `doomed` conflicts with the chain and stays out.
        for n in nodes:
            harness.wait_until(lambda: s["kept"] in n.rpc("getrawmempool"), 10,
                               what=f"{n.name}'s pool to take back the still valid payment")
            self.assertNotIn(s["doomed"], n.rpc("getrawmempool"), n.name)

        # The payment taken back is mined on the winning chain, by its miner.
        block = harness.mine_block(s["m2"])
        self.assertIn(s["kept"], s["m2"].rpc("getblock", block, 1)["tx"])
        harness.sync_all(nodes)
        self.assertEqual({n.rpc("getaddressbalance", s["r2"])["balance_atoms"] for n in nodes}, {COIN})
        self.assertEqual(len({n.rpc("dumpsnapshot")["hash"] for n in nodes}), 1)

    def test_indexes_forget_the_losing_branch(self):
        s = self.split_and_join()
        self.assertNoTraceOf(s["nodes"], s["losing"], s["losing_txids"],
                             [s["k1"]["address"], s["r1"], s["r2"]])

    def assertNoTraceOf(self, nodes, blocks, txids, addresses):
        """No address history and no transaction lookup on any node names
        one of `blocks` or `txids` as confirmed."""
        blocks, txids = set(blocks), set(txids)
        for n in nodes:
            for addr in addresses:
                history = n.rpc("getaddresstransactions", addr, 1000)
                self.assertFalse({h["txid"] for h in history} & txids, f"{n.name} {addr} history")
                self.assertFalse({h["blockhash"] for h in history} & blocks, f"{n.name} {addr} blocks")
            for txid in txids:
                try:
                    tx = n.rpc("getrawtransaction", txid, True)
                except harness.RPCError as e:
                    self.assertEqual(e.code, -5, f"{n.name} {txid}")
                    continue
                self.assertNotIn(tx.get("blockhash"), blocks, f"{n.name} places {txid} in a lost block")


if __name__ == "__main__":
    harness.main()
