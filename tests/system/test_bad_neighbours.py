#!/usr/bin/env python3
"""A node keeps syncing from an honest peer while raw TCP clients throw
garbage at its P2P port and HTTP clients throw malformed requests at its
RPC port: it stays up, reaches the honest peer's tip with the same UTXO
set, answers every malformed request as it should, and answers a good
request afterwards."""

import base64
import http.client
import json
import os
import socket
import threading
import time

import harness

BLOCKS = 2500
RPC_BODY_LIMIT = 4 * 1024 * 1024


def raw_conn(addr, timeout=5):
    host, port = addr.rsplit(":", 1)
    return socket.create_connection((host, int(port)), timeout=timeout)


def p2p_garbage(addr):
    """One round of hostile connections to a P2P port; returns the sockets
    that are left open on purpose (a silent client, a half-sent key)."""
    kept = []
    # Noise instead of a key, then more noise.
    with raw_conn(addr) as s:
        s.sendall(os.urandom(64))
        s.sendall(os.urandom(64 * 1024))
    # Plain-text protocol chatter.
    with raw_conn(addr) as s:
        s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n" + b"\x00" * 4096)
    # Connect and leave at once, many times.
    for _ in range(20):
        raw_conn(addr).close()
    # A client that never speaks, and one that stops half-way through its key.
    silent = raw_conn(addr)
    half = raw_conn(addr)
    half.sendall(os.urandom(20))
    kept += [silent, half]
    return kept


class RPCAbuse:
    """Malformed requests and their expected answers: (name, method, body,
    authorised, expected) where expected is an HTTP status or a JSON-RPC
    error code (answered with HTTP 200)."""

    def __init__(self, node):
        self.node = node
        token = base64.b64encode(f"{node.rpc_user}:{node.rpc_pass}".encode()).decode()
        self.good_auth = f"Basic {token}"

    def cases(self):
        big = b'{"method":"getblockchaininfo","params":[],"pad":"' + b"x" * (RPC_BODY_LIMIT + 4096) + b'"}'
        return [
            ("no credentials", "POST", b'{"method":"getblockchaininfo","params":[]}', None, 401),
            ("wrong password", "POST", b'{"method":"getblockchaininfo","params":[]}',
             "Basic " + base64.b64encode(b"qvan:wrong").decode(), 401),
            ("not base64 credentials", "POST", b"{}", "Basic !!!", 401),
            ("GET", "GET", b"", self.good_auth, 405),
            ("truncated JSON", "POST", b'{"method":"getblockchaininfo","par', self.good_auth, -32700),
            ("binary body", "POST", os.urandom(512), self.good_auth, -32700),
            ("batch", "POST", b'[{"method":"getblockchaininfo","params":[]}]', self.good_auth, -32700),
            ("params as object", "POST", b'{"method":"getblockhash","params":{"h":1}}', self.good_auth, -32700),
            ("method not text", "POST", b'{"method":7,"params":[]}', self.good_auth, -32700),
            ("unknown method", "POST", b'{"method":"nosuchmethod","params":[]}', self.good_auth, -32601),
            ("wrong parameter type", "POST", b'{"method":"getblockhash","params":["one"]}', self.good_auth, -32602),
            ("over 4 MiB", "POST", big, self.good_auth, -32700),
        ]

    def ask(self, method, body, auth):
        """(HTTP status, JSON-RPC error code or None)."""
        conn = http.client.HTTPConnection("127.0.0.1", self.node.rpc_port, timeout=30)
        try:
            headers = {"Content-Type": "application/json"}
            if auth:
                headers["Authorization"] = auth
            conn.request(method, "/", body=body, headers=headers)
            resp = conn.getresponse()
            data = resp.read()
            if resp.status != 200:
                return resp.status, None
            error = json.loads(data).get("error")
            return 200, error and error.get("code")
        finally:
            conn.close()

    def partial_body(self):
        """Announces a body it never finishes and hangs up."""
        with socket.create_connection(("127.0.0.1", self.node.rpc_port), timeout=5) as s:
            s.sendall(b"POST / HTTP/1.1\r\nHost: x\r\nAuthorization: " + self.good_auth.encode() +
                      b"\r\nContent-Length: 100000\r\n\r\n{\"method\":")

    def slow_client(self):
        """Opens a request and stays on it: returned to be closed later."""
        s = socket.create_connection(("127.0.0.1", self.node.rpc_port), timeout=5)
        s.sendall(b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 50\r\n\r\n{")
        return s


class BadNeighbours(harness.NodeTestCase):
    def test_sync_survives_garbage_and_malformed_requests(self):
        victim = self.add_node("victim", network="testnet")
        src = self.add_node("source", network="testnet", start=False)
        _, tip = harness.chaingen_chain(src, BLOCKS)

        rpc = RPCAbuse(victim)
        done = threading.Event()
        wrong, failures, held = [], [], []
        rounds = {"p2p": 0, "rpc": 0}

        def p2p_loop():
            try:
                while not done.is_set():
                    held.extend(p2p_garbage(victim.p2p_addr))
                    rounds["p2p"] += 1
                    done.wait(0.1)
            except Exception as e:  # noqa: BLE001 - reported by the main thread
                failures.append(f"p2p: {e!r}")

        def rpc_loop():
            try:
                held.append(rpc.slow_client())
                while not done.is_set():
                    for name, method, body, auth, expected in rpc.cases():
                        try:
                            status, code = rpc.ask(method, body, auth)
                        except (ConnectionError, socket.timeout) as e:
                            # The server may hang up on a body it stops reading.
                            if name != "over 4 MiB":
                                wrong.append(f"{name}: {e!r}")
                            continue
                        got = status if status != 200 else code
                        if got != expected:
                            wrong.append(f"{name}: got {got}, want {expected}")
                    rpc.partial_body()
                    rounds["rpc"] += 1
                    done.wait(0.1)
            except Exception as e:  # noqa: BLE001
                failures.append(f"rpc: {e!r}")

        threads = [threading.Thread(target=p2p_loop, daemon=True),
                   threading.Thread(target=rpc_loop, daemon=True)]
        for t in threads:
            t.start()
        try:
            # The honest peer arrives while the abuse is going on.
            harness.wait_until(lambda: rounds["p2p"] > 0 and rounds["rpc"] > 0, 60,
                               what="a first round of abuse")
            src.seeds = [victim.p2p_addr]
            src.start()
            started = time.monotonic()
            self.assertEqual(harness.sync_all([src, victim], timeout=180), tip)
            took = time.monotonic() - started
            # Another round once synced, then the abuse stops.
            target = dict(rounds)
            harness.wait_until(lambda: all(rounds[k] > target[k] for k in rounds), 60,
                               what="a round of abuse after the sync")
        finally:
            done.set()
            for t in threads:
                t.join(60)
            for s in held:
                s.close()
        print(f"\nsynced {BLOCKS} blocks in {took:.2f}s under {rounds['p2p']} rounds of P2P garbage "
              f"and {rounds['rpc']} rounds of malformed RPC")

        self.assertEqual(failures, [])
        self.assertEqual(wrong, [])
        self.assertTrue(victim.running())
        info = victim.rpc("getblockchaininfo")
        self.assertEqual((info["blocks"], info["bestblockhash"]), (BLOCKS, tip))
        snaps = [n.rpc("dumpsnapshot")["hash"] for n in (src, victim)]
        self.assertEqual(snaps[0], snaps[1], "UTXO sets differ")
        # The garbage was seen and turned away; the honest peer stayed.
        self.assertIn("v2 handshake with inbound", victim.log())
        peers = victim.rpc("getpeerinfo")
        self.assertEqual([p["addr"] for p in peers if p["useragent"]], [p["addr"] for p in peers])
        self.assertGreaterEqual(len(peers), 1)
        self.assertEqual(victim.stop(), 0)


if __name__ == "__main__":
    harness.main()
