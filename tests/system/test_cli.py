#!/usr/bin/env python3
"""zeridode-cli against a running node: results as JSON or bare text, RPC
errors on standard error with status 1, an unreachable node with status 2,
and the offline key command."""

import json
import os
from unittest import mock

import harness


class Cli(harness.NodeTestCase):
    def test_calls_errors_and_unreachable_node(self):
        # jemalloc lists the settings it reads on standard error.
        with mock.patch.dict(os.environ, {"MALLOC_CONF": "confirm_conf:true"}):
            node = self.add_node("node")
        harness.mine_blocks(node, 3)
        # The node allocates with jemalloc, with its own settings (outside
        # the sanitizer builds).
        if os.environ.get("QVAN_NODE_ALLOCATOR", "jemalloc") == "jemalloc":
            with open(f"/proc/{node.proc.pid}/maps") as f:
                self.assertIn("libjemalloc", f.read())
            self.assertIn("variable malloc_conf): \"thp:always,", node.log())

        # An object result prints as JSON, a text result as bare text.
        out = node.cli("getblockchaininfo")
        self.assertEqual((out.returncode, out.stderr), (0, ""))
        self.assertEqual(json.loads(out.stdout), node.rpc("getblockchaininfo"))
        out = node.cli("getblockhash", "2")
        self.assertEqual((out.returncode, out.stdout, out.stderr),
                         (0, node.rpc("getblockhash", 2) + "\n", ""))
        # Arguments that parse as JSON go as JSON, others as text.
        tip = node.best_hash()
        out = node.cli("getblock", tip, "2")
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertIn("coinbase", json.loads(out.stdout)["tx"][0]["vin"][0])

        # RPC errors: the node's message on standard error, status 1.
        cases = [
            (["getblockhash", "99"], "block not found"),
            (["nosuchmethod"], "method not found: nosuchmethod"),
            (["getaddressbalance", "notanaddress"], "invalid address"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                out = node.cli(*args)
                self.assertEqual(out.returncode, 1)
                self.assertEqual(out.stdout, "")
                self.assertIn(message, out.stderr)

        # Wrong credentials are refused with status 1, not taken for success.
        out = harness.cli("-network", "regtest", "-rpc-addr", node.rpc_addr,
                          "-rpc-user", node.rpc_user, "-rpc-pass", "wrong", "getblockchaininfo")
        self.assertEqual(out.returncode, 1)
        self.assertEqual(out.stdout, "")
        self.assertNotEqual(out.stderr.strip(), "")

        # Nobody listening: a clear message naming the address, status 2.
        closed = f"127.0.0.1:{harness.free_port()}"
        out = harness.cli("-network", "regtest", "-rpc-addr", closed, "getblockchaininfo")
        self.assertEqual(out.returncode, 2)
        self.assertEqual(out.stdout, "")
        self.assertIn(closed, out.stderr)

        # newkey works offline and its address is one the node accepts.
        key = harness.new_key()
        self.assertEqual(sorted(key), ["address", "privkey", "pubkey"])
        self.assertRegex(key["privkey"], r"^[0-9a-f]{64}$")
        self.assertRegex(key["pubkey"], r"^0[23][0-9a-f]{64}$")
        self.assertTrue(node.rpc("validateaddress", key["address"])["isvalid"])

        # stop: the text result, then the node ends normally.
        out = node.cli("stop")
        self.assertEqual((out.returncode, out.stdout), (0, "Quorvan node stopping.\n"))
        self.assertEqual(node.wait_exit(30), 0)
        node.wait_for_log(r"Shutdown requested via RPC")
        node.wait_for_log(r"Shutdown complete\.")


if __name__ == "__main__":
    harness.main()
