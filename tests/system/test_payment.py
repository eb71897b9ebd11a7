#!/usr/bin/env python3
"""A payment signed outside the node with zeridode-cli createpayment is sent
to the last node of a line A - B - C, travels to the miner A, is mined
there, and the receiver's balance on C shows it."""

import harness

COIN = 100_000_000


class Payment(harness.NodeTestCase):
    def test_payment_from_c_is_mined_by_a_and_seen_on_c(self):
        a, b, c = self.add_line()
        sender = harness.new_key()
        receiver = harness.new_key()

        # Rewards for the sender, the first of them mature.
        harness.mine_blocks(a, 102, sender["address"])
        harness.sync_all([a, b, c])
        coins = harness.mature_utxos(c, sender["address"])[:1]
        self.assertEqual(len(coins), 1)
        amount, fee = 12 * COIN, 5000
        raw = harness.create_payment(sender, coins, receiver["address"], amount, fee)

        txid = c.rpc("sendrawtransaction", raw)
        self.assertRegex(txid, r"^[0-9a-f]{64}$")
        for n in (c, b, a):
            harness.wait_until(lambda: txid in n.rpc("getrawmempool"), 10,
                               what=f"the payment in {n.name}'s pool")

        # A's next block carries it, and its coinbase collects the fee.
        block = harness.mine_block(a)
        txs = a.rpc("getblock", block, 2)["tx"]
        self.assertEqual([t["txid"] for t in txs[1:]], [txid])
        self.assertEqual(round(txs[0]["vout"][0]["value"] * COIN), 50 * COIN + fee)
        harness.sync_all([a, b, c])

        self.assertEqual(c.rpc("getaddressbalance", receiver["address"])["balance_atoms"], amount)
        self.assertEqual([(u["txid"], u["value_atoms"], u["confirmations"])
                          for u in c.rpc("getaddressutxos", receiver["address"])],
                         [(txid, amount, 1)])
        self.assertEqual([(t["txid"], t["blockhash"]) for t in
                          c.rpc("getaddresstransactions", receiver["address"])], [(txid, block)])
        tx = c.rpc("getrawtransaction", txid, True)
        self.assertEqual(tx["blockhash"], block)
        for n in (a, b, c):
            self.assertNotIn(txid, n.rpc("getrawmempool"), n.name)

        # The spent reward is gone; the change came back to the sender.
        spent = (coins[0]["txid"], coins[0]["vout"])
        sender_utxos = c.rpc("getaddressutxos", sender["address"])
        self.assertNotIn(spent, [(u["txid"], u["vout"]) for u in sender_utxos])
        change = [u["value_atoms"] for u in sender_utxos if u["txid"] == txid]
        self.assertEqual(change, [coins[0]["value_atoms"] - amount - fee])


if __name__ == "__main__":
    harness.main()
