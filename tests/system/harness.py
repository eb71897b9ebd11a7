"""Runs real zeridoded processes on loopback for whole-program tests.

Python 3 standard library only. The pieces:

- Node: one node process with its own temporary data directory, a P2P port
  the system picks and a probed free RPC port. `rpc(method, *params)` calls
  it over JSON-RPC and raises RPCError for an error answer.
- NodeGroup: owns every node it created and their directories; leaving it
  (also through an exception) stops every process, prints the log tail of
  each node when something failed, and removes the directories.
- NodeTestCase: a unittest.TestCase with a NodeGroup per test (self.nodes);
  add nodes with self.add_node(...).
- wait_until / sync_all: polling helpers that raise TimeoutError with a
  description of what was awaited.
- mine_blocks / mine_block: build blocks from getblocktemplate in Python and
  hand them to submitblock, for tests that need an exact number of blocks
  (the node's own miner on regtest produces thousands per second).
- cli(...): runs zeridode-cli.

Binaries: QVAN_NODE_BINARY and QVAN_CLI_BINARY (set by CTest), else the
build/ folder of this checkout.

Start nodes from the main thread: each child is told to die with the thread
that started it, so that a killed test run leaves no node behind.
"""

import base64
import contextlib
import ctypes
import hashlib
import itertools
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.request

REPO_ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))


def _binary(env_name, file_name):
    path = os.environ.get(env_name)
    if path:
        return path
    return os.path.join(REPO_ROOT, "build", file_name)


def node_binary():
    return _binary("QVAN_NODE_BINARY", "zeridoded")


def cli_binary():
    return _binary("QVAN_CLI_BINARY", "zeridode-cli")


def chaingen_binary():
    """zeridode-chaingen: QVAN_CHAINGEN_BINARY, else beside the node binary."""
    return os.environ.get("QVAN_CHAINGEN_BINARY") or os.path.join(
        os.path.dirname(node_binary()), "zeridode-chaingen")


class RPCError(Exception):
    """A JSON-RPC error answer (code, message), or an HTTP status other
    than 200 (code None, http_status set)."""

    def __init__(self, code, message, http_status=200):
        super().__init__(f"RPC error {code}: {message}" if code is not None
                         else f"HTTP {http_status}: {message}")
        self.code = code
        self.message = message
        self.http_status = http_status


class NodeExited(Exception):
    """The node process ended while it was expected to run."""


def wait_until(predicate, timeout=30.0, interval=0.05, what=None):
    """Calls predicate until it returns a true value, which is returned.
    Raises TimeoutError naming `what` (or the predicate) after `timeout`
    seconds. Exceptions of the predicate propagate."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise TimeoutError(f"timed out after {timeout}s waiting for "
                               f"{what or getattr(predicate, '__name__', 'condition')}")
        time.sleep(interval)


def sync_all(nodes, timeout=60.0):
    """Waits until every node reports the same best block hash; returns it."""
    def same_tip():
        hashes = {n.rpc("getblockchaininfo")["bestblockhash"] for n in nodes}
        return hashes.pop() if len(hashes) == 1 else None
    def describe():
        return ", ".join(f"{n.name}={n.rpc('getblockchaininfo')['blocks']}" for n in nodes)
    try:
        return wait_until(same_tip, timeout, what="nodes to share a tip")
    except TimeoutError as e:
        raise TimeoutError(f"{e} (heights: {describe()})") from None


def free_port():
    """A TCP port on 127.0.0.1 that was free a moment ago."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


_PR_SET_PDEATHSIG = 1


def _die_with_parent():
    # Runs in the child before exec: the kernel kills it when the thread
    # that started it ends, so an interrupted test run leaves nothing behind.
    try:
        ctypes.CDLL(None, use_errno=True).prctl(_PR_SET_PDEATHSIG, signal.SIGKILL)
    except (OSError, AttributeError):
        pass


class Node:
    """One zeridoded process. Construct through NodeGroup.add_node."""

    _RPC_BIND_RETRIES = 3

    def __init__(self, group, name, network="regtest", seeds=(), mine=False,
                 miner_key=None, mine_threads=1, extra_args=(), rpc_user="qvan",
                 rpc_pass=None, binary=None):
        self.group = group
        self.name = name
        self.network = network
        self.seeds = list(seeds)
        self.mine = mine
        self.miner_key = miner_key
        self.mine_threads = mine_threads
        self.extra_args = list(extra_args)
        self.rpc_user = rpc_user
        self.rpc_pass = rpc_pass if rpc_pass is not None else base64.b16encode(os.urandom(8)).decode()
        self.binary = binary or node_binary()
        self.datadir = os.path.join(group.tmpdir, name)
        os.makedirs(self.datadir, exist_ok=True)
        self.p2p_port = 0  # kept across restarts once the system picked it
        self.rpc_port = None
        self.proc = None
        self._starts = 0
        self._ids = itertools.count(1)
        self._log_path = None
        self._out_path = None

    # --- addresses and files -------------------------------------------------

    @property
    def p2p_addr(self):
        return f"127.0.0.1:{self.p2p_port}"

    @property
    def rpc_addr(self):
        return f"127.0.0.1:{self.rpc_port}"

    @property
    def chain_dir(self):
        """The data directory the node uses (the network's subdirectory)."""
        return os.path.join(self.datadir, self.network)

    def log(self):
        """Standard error of the current run (the log lines)."""
        return _read(self._log_path)

    def stdout(self):
        """Standard output of the current run (banner, generated miner key)."""
        return _read(self._out_path)

    def wait_for_log(self, pattern, timeout=30.0, since=0):
        """Waits until the log (from character `since` on) matches the
        regular expression; returns the match. Raises NodeExited when the
        process ends first."""
        rx = re.compile(pattern)
        def found():
            m = rx.search(self.log(), since)
            if m:
                return m
            if self.proc is not None and self.proc.poll() is not None:
                m = rx.search(self.log(), since)
                if m:
                    return m
                raise NodeExited(f"{self.name} exited with {self.proc.returncode} "
                                 f"before logging /{pattern}/")
            return None
        return wait_until(found, timeout, what=f"{self.name} to log /{pattern}/")

    # --- life cycle ----------------------------------------------------------

    def args(self):
        a = [self.binary, "--network", self.network, "--data-dir", self.datadir,
             "--p2p-addr", self.p2p_addr, "--rpc-addr", self.rpc_addr]
        if self.rpc_user:
            a += ["--rpc-user", self.rpc_user, "--rpc-pass", self.rpc_pass]
        if self.seeds:
            a += ["--seeds", ",".join(self.seeds)]
        if self.mine:
            a += ["--mine", "--mine-threads", str(self.mine_threads)]
            if self.miner_key:
                a += ["--miner-key", self.miner_key]
        return a + self.extra_args

    def start(self, timeout=30.0):
        """Starts the process and waits until it answers RPC. A taken RPC
        port (probed ports can race with other programs) is retried with
        another one."""
        for attempt in range(self._RPC_BIND_RETRIES):
            self.rpc_port = free_port()
            self._spawn()
            try:
                self._wait_ready(timeout)
                return self
            except _RPCBindFailed:
                self.kill()
                self.wait_exit(10)
                if attempt + 1 == self._RPC_BIND_RETRIES:
                    raise NodeExited(f"{self.name}: no free RPC port after {attempt + 1} tries")
        return self

    def _spawn(self):
        self._starts += 1
        self._log_path = os.path.join(self.group.tmpdir, f"{self.name}.{self._starts}.log")
        self._out_path = os.path.join(self.group.tmpdir, f"{self.name}.{self._starts}.out")
        with open(self._log_path, "wb") as err, open(self._out_path, "wb") as out:
            self.proc = subprocess.Popen(self.args(), stdin=subprocess.DEVNULL, stdout=out,
                                         stderr=err, preexec_fn=_die_with_parent)

    def _wait_ready(self, timeout):
        m = self.wait_for_log(r"\[p2p\] listening on [^\s]+:(\d+)", timeout)
        self.p2p_port = int(m.group(1))
        def ready():
            if re.search(r"\[rpc\] server error: listen", self.log()):
                raise _RPCBindFailed()
            if self.proc.poll() is not None:
                raise NodeExited(f"{self.name} exited with {self.proc.returncode} during start-up")
            try:
                self.rpc("getblockchaininfo", timeout=2)
                return True
            except (OSError, RPCError):
                return False
        wait_until(ready, timeout, what=f"{self.name} to answer RPC")

    def running(self):
        return self.proc is not None and self.proc.poll() is None

    def stop(self, timeout=30.0):
        """Asks the node to stop over RPC and waits for it; returns the exit
        status. Does nothing (returns the old status) when not running."""
        if not self.running():
            return self.proc.returncode if self.proc else None
        try:
            self.rpc("stop", timeout=5)
        except (OSError, RPCError):
            pass  # the answer may be lost while the server closes
        return self.wait_exit(timeout)

    def kill(self, sig=signal.SIGKILL):
        """Sends a signal to the process, when it runs."""
        if self.running():
            self.proc.send_signal(sig)

    def wait_exit(self, timeout=30.0):
        """Waits for the process to end and returns its status (negative for
        a signal, as subprocess reports it). Raises TimeoutError."""
        if self.proc is None:
            return None
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise TimeoutError(f"{self.name} did not exit within {timeout}s") from None

    def restart(self, timeout=30.0, **changes):
        """Stops the node (when running) and starts it again on the same data
        directory and P2P port. Keyword arguments replace settings first:
        seeds, mine, miner_key, mine_threads, extra_args."""
        self.stop()
        for key, value in changes.items():
            if key not in ("seeds", "mine", "miner_key", "mine_threads", "extra_args"):
                raise TypeError(f"restart() got an unexpected setting {key!r}")
            setattr(self, key, list(value) if key in ("seeds", "extra_args") else value)
        return self.start(timeout)

    def shutdown(self):
        """Stops the process by any means; used by the group at the end."""
        if not self.running():
            return
        try:
            self.stop(timeout=15)
        except Exception:  # noqa: BLE001 - the process must end regardless
            pass
        if self.running():
            self.kill(signal.SIGKILL)
            with contextlib.suppress(Exception):
                self.proc.wait(10)

    # --- RPC -----------------------------------------------------------------

    def rpc(self, method, *params, timeout=30.0):
        """Calls `method`; returns the result or raises RPCError."""
        body = json.dumps({"jsonrpc": "1.0", "id": next(self._ids), "method": method,
                           "params": list(params)}).encode()
        req = urllib.request.Request(f"http://{self.rpc_addr}/", data=body, method="POST",
                                     headers={"Content-Type": "application/json"})
        if self.rpc_user:
            token = base64.b64encode(f"{self.rpc_user}:{self.rpc_pass}".encode()).decode()
            req.add_header("Authorization", f"Basic {token}")
        try:
            with urllib.request.urlopen(req, timeout=timeout) as resp:
                answer = json.loads(resp.read())
        except urllib.error.HTTPError as e:
            raise RPCError(None, e.read().decode(errors="replace").strip(), e.code) from None
        if answer.get("error") is not None:
            raise RPCError(answer["error"].get("code"), answer["error"].get("message"))
        return answer.get("result")

    def cli(self, *args, input=None, timeout=30.0):
        """Runs zeridode-cli against this node; returns the CompletedProcess."""
        a = ["-network", self.network, "-rpc-addr", self.rpc_addr]
        if self.rpc_user:
            a += ["-rpc-user", self.rpc_user, "-rpc-pass", self.rpc_pass]
        return cli(*a, *args, input=input, timeout=timeout)

    # --- chain shortcuts -----------------------------------------------------

    def height(self):
        return self.rpc("getblockchaininfo")["blocks"]

    def best_hash(self):
        return self.rpc("getblockchaininfo")["bestblockhash"]

    def log_tail(self, lines=40):
        text = self.log().splitlines()
        return "\n".join(text[-lines:])

    def __repr__(self):
        return f"Node({self.name}, p2p={self.p2p_addr}, rpc={self.rpc_addr})"


class _RPCBindFailed(Exception):
    pass


def _read(path):
    if not path:
        return ""
    try:
        with open(path, "r", encoding="utf-8", errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


def cli(*args, input=None, timeout=30.0):
    """Runs zeridode-cli with `args`; returns the CompletedProcess (text)."""
    return subprocess.run([cli_binary(), *args], input=input, capture_output=True, text=True,
                          timeout=timeout)


def chaingen_chain(node, blocks, txs=2, seed=1):
    """Writes a generated testnet chain of `blocks` blocks (`txs` spending
    transactions in each once coins have matured) into the store of
    `node`, which must be a testnet node that is not running; returns
    (height, tip hash) as zeridode-chaingen reports them."""
    if node.network != "testnet" or node.running():
        raise ValueError("chaingen_chain needs a stopped testnet node")
    path = os.path.join(node.group.tmpdir, f"{node.name}.chain")
    chaindata = os.path.join(node.chain_dir, "chaindata")
    os.makedirs(chaindata, exist_ok=True)
    for args in (["generate", "--out", path, "--blocks", str(blocks), "--txs", str(txs), "--seed", str(seed)],
                 ["connect", "--in", path, "--datadir", chaindata]):
        out = subprocess.run([chaingen_binary(), *args], capture_output=True, text=True, timeout=300)
        if out.returncode != 0:
            raise RuntimeError(f"zeridode-chaingen {args[0]} failed ({out.returncode}): {out.stderr.strip()}")
    m = re.search(r"tip ([0-9a-f]{64}) at height (\d+)", out.stdout)
    if not m:
        raise RuntimeError(f"zeridode-chaingen connect: unexpected output {out.stdout!r}")
    return int(m.group(2)), m.group(1)


class NodeGroup:
    """Owns nodes and their temporary directories. Use as a context manager:
    on exit every process is stopped, the log tails are printed when the
    block ended with an exception (or when dump_logs() was asked for), and
    the directories are removed (kept when QVAN_KEEP_TMP is set)."""

    def __init__(self, prefix="qvan-sys-"):
        self.tmpdir = tempfile.mkdtemp(prefix=prefix)
        self.nodes = []
        self.failed = False

    def add_node(self, name=None, start=True, **settings):
        """Creates (and by default starts) a node; settings as for Node."""
        name = name or f"node{len(self.nodes)}"
        node = Node(self, name, **settings)
        self.nodes.append(node)
        if start:
            node.start()
        return node

    def close(self):
        for node in self.nodes:
            node.shutdown()
        if self.failed:
            self.dump_logs()
        if os.environ.get("QVAN_KEEP_TMP"):
            print(f"kept {self.tmpdir}", file=sys.stderr)
        else:
            shutil.rmtree(self.tmpdir, ignore_errors=True)

    def dump_logs(self, lines=40):
        for node in self.nodes:
            print(f"\n----- {node.name} ({node.chain_dir}): last {lines} log lines -----\n"
                  f"{node.log_tail(lines)}", file=sys.stderr)

    def __enter__(self):
        return self

    def __exit__(self, exc_type, exc, tb):
        if exc_type is not None:
            self.failed = True
        self.close()
        return False


class NodeTestCase(unittest.TestCase):
    """A test case with a fresh NodeGroup per test in self.nodes. Every
    node is stopped after the test, and the log tails are printed when the
    test failed."""

    def run(self, result=None):
        result = result if result is not None else self.defaultTestResult()
        before = len(result.failures) + len(result.errors)
        self.nodes = NodeGroup(prefix=f"qvan-{type(self).__name__}-")
        try:
            return super().run(result)
        finally:
            self.nodes.failed = len(result.failures) + len(result.errors) > before
            self.nodes.close()

    def add_node(self, name=None, **settings):
        return self.nodes.add_node(name, **settings)

    def add_line(self, connected=True, **a_settings):
        """Nodes A - B - C joined by seeds (B dials A, C dials B); with
        `connected`, returns once B holds both connections."""
        a = self.add_node("A", **a_settings)
        b = self.add_node("B", seeds=[a.p2p_addr])
        c = self.add_node("C", seeds=[b.p2p_addr])
        if connected:
            wait_until(lambda: b.rpc("getnetworkinfo")["connections"] == 2, 15,
                       what="B to hold both connections")
        return a, b, c


def main():
    """unittest.main with SIGTERM turned into an orderly exit, so that a
    test run ended by its driver still stops its nodes."""
    def on_term(signum, frame):
        raise SystemExit(128 + signum)
    signal.signal(signal.SIGTERM, on_term)
    unittest.main(verbosity=2)


# --- blocks built outside the node --------------------------------------------

def _dsha3(data):
    return hashlib.sha3_256(hashlib.sha3_256(data).digest()).digest()


def _dsha256(data):
    return hashlib.sha256(hashlib.sha256(data).digest()).digest()


def _varint(n):
    if n < 0xFD:
        return bytes([n])
    if n <= 0xFFFF:
        return b"\xfd" + n.to_bytes(2, "little")
    if n <= 0xFFFFFFFF:
        return b"\xfe" + n.to_bytes(4, "little")
    return b"\xff" + n.to_bytes(8, "little")


def _script_height(height):
    body = height.to_bytes(max(1, (height.bit_length() + 7) // 8), "little")
    if body[-1] & 0x80:
        body += b"\x00"
    return bytes([len(body)]) + body


def _merkle_root(leaves):
    if not leaves:
        return bytes(32)
    level = list(leaves)
    while len(level) > 1:
        if len(level) % 2:
            level.append(level[-1])
        level = [_dsha3(level[i] + level[i + 1]) for i in range(0, len(level), 2)]
    return level[0]


_B58 = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz"


def address_script(address):
    """The pay-to-public-key-hash script of a Base58Check address."""
    n = 0
    for ch in address:
        n = n * 58 + _B58.index(ch)
    raw = n.to_bytes((n.bit_length() + 7) // 8, "big")
    raw = b"\x00" * (len(address) - len(address.lstrip("1"))) + raw
    payload, check = raw[:-4], raw[-4:]
    if _dsha256(payload)[:4] != check or len(payload) != 21:
        raise ValueError(f"not a pay-to-public-key-hash address: {address}")
    return b"\x76\xa9\x14" + payload[1:] + b"\x88\xac"


def build_block(template, script, extra_nonce=0, admin_output=None, txs=None):
    """A solved block (bytes) for a getblocktemplate answer: coinbase paying
    the template's coinbase value (less an administration output when given
    as (value, script)) to `script`, the template's transactions (or `txs`,
    a list of raw transaction hex, when given) and the witness commitment."""
    height = template["height"]
    tx_hex = [t["data"] for t in template["transactions"]] if txs is None else txs
    value = template["coinbasevalue"]
    outputs = []
    if admin_output is not None:
        value -= admin_output[0]
    outputs.append((value, script))
    if admin_output is not None:
        outputs.append(admin_output)
    bodies = [bytes.fromhex(h) for h in tx_hex]
    wtxids = [bytes(32)] + [_dsha256(b) for b in bodies]
    commitment = _dsha3(_merkle_root(wtxids) + bytes(32))
    outputs.append((0, b"\x6a\x24\xaa\x21\xa9\xed" + commitment))

    sig = _script_height(height) + extra_nonce.to_bytes(8, "little")
    inputs = bytes(32) + b"\xff\xff\xff\xff" + _varint(len(sig)) + sig + b"\xff\xff\xff\xff"
    outs = b"".join(v.to_bytes(8, "little", signed=True) + _varint(len(s)) + s for v, s in outputs)
    version, locktime = (1).to_bytes(4, "little"), bytes(4)
    base = version + b"\x01" + inputs + _varint(len(outputs)) + outs + locktime
    full = version + b"\x00\x01" + b"\x01" + inputs + _varint(len(outputs)) + outs + b"\x00" + locktime
    txids = [_dsha256(base)] + [_txid_of(b) for b in bodies]

    bits = int(template["bits"], 16)
    target = int(template["target"], 16)
    timestamp = max(template["curtime"], template["mintime"])
    prefix = ((1).to_bytes(4, "little") + bytes.fromhex(template["previousblockhash"]) +
              _merkle_root(txids) + timestamp.to_bytes(8, "little", signed=True) +
              bits.to_bytes(4, "little"))
    for nonce in itertools.count():
        header = prefix + nonce.to_bytes(8, "little") + height.to_bytes(8, "little")
        if int.from_bytes(_dsha3(header), "big") <= target:
            break
    return header + _varint(1 + len(bodies)) + full + b"".join(bodies)


def _txid_of(full):
    """TxID of a transaction in full encoding (marker and flag present)."""
    pos = 6  # version, marker, flag

    def skip(n):
        nonlocal pos
        pos += n

    def read_varint():
        nonlocal pos
        first = full[pos]
        pos += 1
        if first < 0xFD:
            return first
        width = {0xFD: 2, 0xFE: 4, 0xFF: 8}[first]
        pos += width
        return int.from_bytes(full[pos - width:pos], "little")

    n_in = read_varint()
    for _ in range(n_in):
        skip(36)
        skip(read_varint())
        skip(4)
    for _ in range(read_varint()):
        skip(8)
        skip(read_varint())
    end_outputs = pos
    for _ in range(n_in):
        for _ in range(read_varint()):
            skip(read_varint())
    return _dsha256(full[:4] + full[6:end_outputs] + full[pos:pos + 4])


_extra_nonces = itertools.count(1)


def mine_block(node, address=None, script=None, txs=None):
    """Builds one block on `node`'s tip from its template (paying `address`
    or `script`, default an anyone-can-spend-free burn script) and submits
    it; returns the new block hash."""
    if script is None:
        script = address_script(address) if address else b"\x51"
    template = node.rpc("getblocktemplate")
    block = build_block(template, script, next(_extra_nonces), txs=txs)
    node.rpc("submitblock", block.hex())
    return _dsha3(block[:96]).hex()


def mine_blocks(node, count, address=None, script=None):
    """mine_block `count` times; returns the new block hashes in order."""
    return [mine_block(node, address, script) for _ in range(count)]


def base58check(payload):
    """Base58Check text of `payload` (version byte included)."""
    raw = payload + _dsha256(payload)[:4]
    n = int.from_bytes(raw, "big")
    out = ""
    while n:
        n, r = divmod(n, 58)
        out = _B58[r] + out
    return "1" * (len(raw) - len(raw.lstrip(b"\x00"))) + out


def random_address(version=111):
    """A pay-to-public-key-hash address of a random 20-byte hash, for coins
    that a test only needs to count, not spend."""
    return base58check(bytes([version]) + os.urandom(20))


# --- keys and payments through zeridode-cli ----------------------------------

def new_key(network="regtest"):
    """A new key from `zeridode-cli newkey`: {"address", "privkey", "pubkey"}."""
    out = cli("-network", network, "newkey")
    if out.returncode != 0:
        raise RuntimeError(f"zeridode-cli newkey failed ({out.returncode}): {out.stderr.strip()}")
    return json.loads(out.stdout)


def mature_utxos(node, address, maturity=100):
    """getaddressutxos of `address` on `node`, less the coinbase outputs
    that the next block could not spend yet (and any other output with as
    few confirmations, which the tests here never need)."""
    return [u for u in node.rpc("getaddressutxos", address) if u["confirmations"] > maturity]


def create_payment(key, utxos, dest, amount, fee=None, network="regtest"):
    """Raw transaction hex from `zeridode-cli createpayment`, spending
    `utxos` (getaddressutxos entries) of `key` (a new_key() result)."""
    args = ["-network", network, "createpayment", key["privkey"], "-", dest, str(amount)]
    if fee is not None:
        args.append(str(fee))
    out = cli(*args, input=json.dumps(utxos))
    if out.returncode != 0:
        raise RuntimeError(f"zeridode-cli createpayment failed ({out.returncode}): {out.stderr.strip()}")
    return out.stdout.strip()
