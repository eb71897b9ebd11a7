#!/usr/bin/env python3
"""A mining node without peers waits up to five minutes for an initial sync
before it mines. An interrupt, a terminate signal or the RPC stop method
during that wait ends the node at once, in the usual shutdown order, with
status 0, and no miner is started."""

import re
import signal
import time

import harness

SHUTDOWN = ["Stopping RPC server...", "Stopping P2P server...", "Shutdown complete.", "Closing database..."]


class StopDuringSyncWait(harness.NodeTestCase):
    def test_stop_requests_end_the_wait(self):
        cases = [
            ("interrupt", lambda n: n.kill(signal.SIGINT), "Received signal interrupt, shutting down..."),
            ("terminate", lambda n: n.kill(signal.SIGTERM), "Received signal terminated, shutting down..."),
            ("rpc stop", lambda n: n.rpc("stop"), "Shutdown requested via RPC"),
        ]
        for name, stop, first_line in cases:
            with self.subTest(name):
                node = self.add_node(name.replace(" ", "-"), mine=True)
                node.wait_for_log(r"Waiting up to 5m0s for initial chain sync before mining \(tip=0\)\.\.\.")
                asked = time.monotonic()
                stop(node)
                self.assertEqual(node.wait_exit(10), 0)
                self.assertLess(time.monotonic() - asked, 5)
                messages = [line[20:] for line in node.log().splitlines()]
                start = messages.index(first_line)
                self.assertEqual([m for m in messages[start:] if m in SHUTDOWN], SHUTDOWN)
                self.assertFalse([m for m in messages if re.search(r"miner started|Stopping miner", m)])


if __name__ == "__main__":
    harness.main()
