#!/usr/bin/env python3
"""A fresh regtest node mines on its own, generates its miner key, and its
payout sweeper moves the matured rewards to the payout address in a
transaction that the miner then puts into a block."""

import re

import harness

COIN = 100_000_000
MATURITY = 100


class MiningSweep(harness.NodeTestCase):
    def test_mined_rewards_are_swept_to_the_payout_address(self):
        payout = harness.random_address()
        threshold = 100 * COIN
        node = self.add_node("miner", mine=True, extra_args=[
            "--sync-before-mine=false",
            "--payout-addr", payout, "--payout-threshold", str(threshold)])

        # No key given: the node makes one and prints it, then logs the address.
        self.assertRegex(node.stdout(), r"Generated miner private key: [0-9a-f]{64}\n")
        reward_addr = node.wait_for_log(r"Mining reward address: (\w+)").group(1)
        node.wait_for_log(r"\[payout\] sweeper started: dest=" + re.escape(payout) +
                          r" threshold=10000000000 atoms \(100\.00 QVAN\) interval=30s")

        harness.wait_until(lambda: node.height() >= MATURITY + 10, 30, what="110 mined blocks")

        # The first check comes 30 seconds after the start.
        swept = node.wait_for_log(r"\[payout\] swept ([0-9.]+) QVAN \(fee 0\.00001000\) → " +
                                  re.escape(payout) + r"  tx=([0-9a-f]{64})", timeout=60)
        amount_atoms = round(float(swept.group(1)) * COIN)
        txid = swept.group(2)
        self.assertGreaterEqual(amount_atoms, threshold - 1000)

        # Mined in one of the next blocks.
        def confirmed():
            tx = node.rpc("getrawtransaction", txid, True)
            return tx if tx.get("blockhash") else None
        tx = harness.wait_until(confirmed, 30, what="the sweep to be mined")
        self.assertNotIn(txid, node.rpc("getrawmempool"))

        # Every input spent a matured output of the miner's key.
        block = node.rpc("getblock", tx["blockhash"], 1)
        for vin in tx["vin"]:
            source = node.rpc("getrawtransaction", vin["txid"], True)
            source_height = node.rpc("getblock", source["blockhash"], 1)["height"]
            self.assertGreaterEqual(block["height"] - source_height, MATURITY,
                                    f"input {vin['txid']} spent before maturity")

        balance = node.rpc("getaddressbalance", payout)
        self.assertEqual(balance["balance_atoms"], amount_atoms)
        self.assertEqual(balance["address"], payout)
        history = node.rpc("getaddresstransactions", payout)
        self.assertEqual([(h["txid"], h["type"]) for h in history], [(txid, "received")])
        utxos = node.rpc("getaddressutxos", payout)
        self.assertEqual([(u["txid"], u["value_atoms"]) for u in utxos], [(txid, amount_atoms)])

        # The swept outputs left the miner's balance.
        spent = {(vin["txid"], vin["vout"]) for vin in tx["vin"]}
        left = {(u["txid"], u["vout"]) for u in node.rpc("getaddressutxos", reward_addr)}
        self.assertFalse(spent & left, "swept outputs still unspent")


if __name__ == "__main__":
    harness.main()
