#!/usr/bin/env python3
"""The node's orderly ends: the RPC stop method, an interrupt and a
terminate signal each end the process with status 0 after the shutdown
lines in their fixed order, with a peer connected and, in one case, the
miner running. A second signal while the node shuts down changes nothing:
the same status, the same lines, each once."""

import re
import signal

import harness

SHUTDOWN_LINES = ["Stopping RPC server...", "Stopping P2P server...", "Shutdown complete.",
                  "Closing database..."]
BY_RPC = "Shutdown requested via RPC"
BY_SIGINT = "Received signal interrupt, shutting down..."
BY_SIGTERM = "Received signal terminated, shutting down..."

CASES = [
    # name, how the stop is asked for, what follows once it has begun, mining, first line
    ("rpc stop", "rpc", None, False, BY_RPC),
    ("interrupt", signal.SIGINT, None, False, BY_SIGINT),
    ("terminate", signal.SIGTERM, None, False, BY_SIGTERM),
    ("interrupt twice", signal.SIGINT, signal.SIGINT, False, BY_SIGINT),
    ("terminate during an rpc stop", "rpc", signal.SIGTERM, False, BY_RPC),
    ("interrupt twice while mining", signal.SIGINT, signal.SIGINT, True, BY_SIGINT),
]


def log_messages(text):
    """The log lines without their date and time."""
    return [re.sub(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ", "", line) for line in text.splitlines()]


class Shutdown(harness.NodeTestCase):
    def test_every_way_to_stop_ends_cleanly_in_order(self):
        peer = self.add_node("peer")
        for i, (name, how, then, mine, first) in enumerate(CASES):
            with self.subTest(name):
                extra = ["--sync-before-mine=false"] if mine else []
                node = self.add_node(f"n{i}", seeds=[peer.p2p_addr], mine=mine, extra_args=extra)
                harness.wait_until(lambda: node.rpc("getnetworkinfo")["connections"] == 1, 15,
                                   what=f"{name}: the peer connection")
                if mine:
                    node.wait_for_log(r"CPU miner started with 1 thread\(s\)")
                    harness.wait_until(lambda: node.height() > 0, 30, what="a mined block")

                if how == "rpc":
                    node.rpc("stop")
                else:
                    node.kill(how)
                if then is not None:
                    # As soon as the shutdown has begun.
                    node.wait_for_log(re.escape(first), 10)
                    node.kill(then)
                self.assertEqual(node.wait_exit(30), 0)

                expected = [first] + (["Stopping miner..."] if mine else []) + SHUTDOWN_LINES
                lines = log_messages(node.log())
                self.assertEqual([l for l in lines if l in expected + [BY_RPC, BY_SIGINT, BY_SIGTERM]],
                                 expected, "shutdown lines and their order")

        self.assertTrue(peer.running())
        self.assertEqual(peer.stop(), 0)


if __name__ == "__main__":
    harness.main()
