"""Helpers for end-to-end tests: a controller client, programs using the module in a child
interpreter (ServerProcess), and one server in the test's own process with its clients,
handlers and the replies they expect."""
import contextlib
import inspect
import os
import queue
import socket
import struct
import subprocess
import sys
import tempfile
import textwrap
import threading
import time

import pytest

import _velto_testext as probe
import velto_protocol as vp
from velto_tools import wire

# How many times longer than natively a bounded wait may last: VELTO_WAIT_FACTOR, which the
# i386 root sets where it runs under user-mode emulation.
WAIT_FACTOR = float(os.environ.get("VELTO_WAIT_FACTOR") or 1)
WAIT = 10.0 * WAIT_FACTOR  # upper bound of every wait in these tests, seconds

# The servers' own waits, (serving pause, door request deadline, send timeout) in seconds:
# the shipped module's, and the shorter ones a test run gives the servers it makes (conftest
# sets them for the test process, a child program's prelude for its own). The waits only
# change how long a test takes: VELTO_TEST_DELAYS=shipped runs the suite with the shipped
# ones throughout.
SHIPPED_DELAYS = probe.delays()
if os.environ.get("VELTO_TEST_DELAYS") == "shipped":
    TEST_DELAYS = SHIPPED_DELAYS
else:
    TEST_DELAYS = (0.02, 1.0 * WAIT_FACTOR, 1.0 * WAIT_FACTOR)
PASS = TEST_DELAYS[0]  # the TCP serving pass of a server made in a test, seconds


@contextlib.contextmanager
def delays(serving_pause, request_deadline, send_timeout):
    """The servers made while the block runs wait as given (in this process)."""
    saved = probe.set_delays(serving_pause, request_deadline, send_timeout)
    try:
        yield
    finally:
        probe.set_delays(*saved)

# Under qemu's user-mode emulation (the i386 root sets VELTO_EMULATOR there), a signal sent to a
# process with several threads is lost or crashes it, with or without the module: a PyPy program
# whose second thread waits in recv() dies of SIGSEGV on SIGUSR1, and CPython's select() fails
# with InterruptedError without running the handler. Tests that signal such a process cannot
# run there.
needs_process_signals = pytest.mark.skipif(
    bool(os.environ.get("VELTO_EMULATOR")),
    reason="user-mode emulation loses or crashes on signals sent to a process with several threads")

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
# The velto-frame tool of the build under test.
VELTO_FRAME = os.path.join(os.environ.get("VELTO_BUILD") or os.path.join(ROOT, "build"), "tools", "velto-frame")


def unused_port():
    """A port of 127.0.0.1 where nothing listens now: a connect to it is refused. A server
    that must listen on one port across several open()s (a child program's, serve_forever's)
    is given one too."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def connect(port, deadline=WAIT, rcvbuf=None):
    """A client connected to 127.0.0.1:port, retrying until the server listens; `rcvbuf`
    sets its receive buffer size before it connects. `port` may be a function giving the
    port, asked again at each try."""
    end = time.monotonic() + deadline
    while True:
        conn = socket.socket()
        try:
            if rcvbuf:
                conn.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
            conn.settimeout(1)
            conn.connect(("127.0.0.1", port() if callable(port) else port))
            conn.settimeout(WAIT)
            return conn
        except OSError:
            conn.close()
            if time.monotonic() > end:
                raise
            time.sleep(0.02)


def bound_port(server, timeout=WAIT):
    """The port `server` listens on, once its open() (running in another thread) listens."""
    assert wait_until(lambda: server.bound_address is not None, timeout, step=0.002), "the server never listened"
    return int(server.bound_address.rsplit(":", 1)[1])


def open_with_client(server, port=None, rcvbuf=None):
    """server.open() in this thread while another thread connects to `port`; by default to
    where the server listens (bound_address, which tells the previous open()'s port until
    this one has bound: the dial asks again after each refusal); returns the client."""
    box = []
    target = port or (lambda: bound_port(server))
    dialer = threading.Thread(target=lambda: box.append(connect(target, rcvbuf=rcvbuf)))
    dialer.start()
    try:
        server.open()
    finally:
        dialer.join(WAIT + 1)
    assert box, "the client could not connect"
    return box[0]


def recv_exactly(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            break
        data += chunk
    return data


def thread_count():
    """The threads of this process, serving threads included (they have no Python object)."""
    return len(os.listdir("/proc/self/task"))


def threads_back(count, timeout=WAIT):
    """Waits until the process has no more than `count` threads; False if it still has more."""
    return wait_until(lambda: thread_count() <= count, timeout=timeout, step=0.02)


def wait_until(predicate, timeout=WAIT, step=0.01):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if predicate():
            return True
        time.sleep(step)
    return predicate()


@contextlib.contextmanager
def written_to(fd):
    """Sends what is written on `fd` to a file of its own while the block runs; yields a
    function that returns all of it so far, as text. Waiting for a line another thread
    writes must read this way: capfd.readouterr() empties its file after reading it, and a
    write that lands in between is lost."""
    with tempfile.TemporaryFile() as log:
        saved = os.dup(fd)
        os.dup2(log.fileno(), fd)
        try:
            yield lambda: os.pread(log.fileno(), os.fstat(log.fileno()).st_size, 0).decode(errors="replace")
        finally:
            os.dup2(saved, fd)
            os.close(saved)


def python_env(**extra):
    """The environment for a child interpreter like this one, with the build's extension on
    its path. Under `make test-asan` a CPython child gets the sanitizer runtime preloaded,
    which the module built there needs, and no leak check at its exit."""
    env = dict(os.environ,
               PYTHONPATH=os.pathsep.join([os.environ["VELTO_MODULE_DIR"], os.environ["VELTO_TOOLS_DIR"]]))
    runtime = os.environ.get("VELTO_SANITIZER_RUNTIME")
    if runtime and sys.implementation.name == "cpython":
        env["LD_PRELOAD"] = runtime
        # A child that ends while threads run loses what only their stacks held: CPython
        # ends such threads without unwinding them. Memory errors still end the child.
        env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":detect_leaks=0"
    env.update(extra)
    return env


# What every program run by ServerProcess begins with (after its imports and constants, see
# prelude()): helpers for the program's own lines, its own clients and its waits.
_CHILD_HELPERS = '''
def say(*words):
    # One line of the program's own in one write(2), so that the serving thread's progress
    # lines never land inside it.
    os.write(1, (" ".join(map(str, words)) + "\\n").encode())


def dial(server, timeout=WAIT):
    # A client of this program's own, connected to where `server` (on 127.0.0.1) listens:
    # its open() runs on another thread.
    return connect(lambda: bound_port(server, timeout), timeout)


_THREADS_BEFORE = frozenset()


def module_threads():
    # The threads of this program that have no Python object: the module's serving threads
    # (by native id; those the interpreter had before the program began are not counted).
    ours = {t.native_id for t in threading.enumerate() if not isinstance(t, threading._DummyThread)}
    return [tid for tid in map(int, os.listdir("/proc/self/task"))
            if tid not in ours and tid not in _THREADS_BEFORE]


_THREADS_BEFORE = frozenset(module_threads())


def in_call(kind, tid):
    # Whether thread `tid` of this program is blocked in the system call `kind`: "send",
    # "recv", "accept" or "write" (CALLS has their numbers, learnt by the test process).
    return system_call_in("self", tid) == CALLS[kind]


def module_thread_in(kind, timeout=WAIT):
    # Waits until a thread of the module's is in the system call `kind`; False if none is.
    return wait_until(lambda: any(in_call(kind, tid) for tid in module_threads()), timeout)


def threads_ended(timeout=WAIT):
    # Waits until the module's threads have ended (a closed server's thread ends at its next
    # pass); False if one is left.
    return wait_until(lambda: not module_threads(), timeout)

'''


def prelude(port=0, delays=TEST_DELAYS):
    """The text every program run by ServerProcess begins with: the imports (os, socket, sys,
    threading, time, velto_protocol as vp), its servers' waits (`delays`, set through the
    test extension; None leaves the module's own), the constants PORT, WAIT (the bound of its
    waits, seconds) and CALLS (system-call numbers, for in_call), then the helpers
    system_call_in(), wait_until(), connect() and bound_port() (this module's own), say(),
    dial(server), module_threads(), in_call(), module_thread_in() and threads_ended()."""
    calls = {kind: call_number(kind) for kind in ("send", "recv", "accept", "write")}
    head = "import os, socket, sys, threading, time\nimport velto_protocol as vp\n"
    if delays is not None:
        head += f"import _velto_testext\n_velto_testext.set_delays(*{tuple(delays)!r})\n"
    head += f"PORT = {port!r}\nWAIT = {WAIT!r}\nCALLS = {calls!r}\n"
    shared = "\n\n".join(inspect.getsource(f) for f in (system_call_in, wait_until, connect, bound_port))
    return head + "\n\n" + shared + "\n" + _CHILD_HELPERS


def as_main(path, *args):
    """A program body that runs the file `path` as the main module, with `args` as its command
    line arguments (after the prelude: its servers wait as the prelude says)."""
    argv = [os.path.abspath(path), *args]
    return (f"import runpy\nsys.argv = {argv!r}\nsys.path[0] = {os.path.dirname(argv[0])!r}\n"
            "runpy.run_path(sys.argv[0], run_name='__main__')\n")


def listening_ports(pid):
    """The TCP ports process `pid` listens on: its sockets (the /proc/<pid>/fd links
    "socket:[inode]") found among the listening entries (state 0A) of the tables of its
    network namespace."""
    inodes = set()
    try:
        fds = os.listdir(f"/proc/{pid}/fd")
    except OSError:
        return []  # the process has ended
    for fd in fds:
        try:
            link = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue  # closed meanwhile
        if link.startswith("socket:["):
            inodes.add(link[len("socket:["):-1])
    ports = set()
    for table in ("tcp", "tcp6"):
        try:
            with open(f"/proc/{pid}/net/{table}") as f:
                rows = [line.split() for line in f.readlines()[1:]]
        except OSError:
            continue
        ports.update(int(row[1].rsplit(":", 1)[1], 16) for row in rows if row[3] == "0A" and row[9] in inodes)
    return sorted(ports)


class ServerProcess:
    """A program using the module, run in a child interpreter like this one: prelude() then
    `body`. Threads read its standard output and error whole (`out`, `err`: Lines), so no
    pipe fills; `port` and `dial()` find where it listens, `tell()` writes a line on its
    standard input, `finish()` waits for its end. Used as a context manager, on the way out
    it is killed if it still runs, the readers are joined and every pipe is closed.
    `proc.stdout` and `proc.stderr` give the lines again from the first, for a reader of the
    caller's own (`Lines(proc.stdout)`).

    `port`: the program's PORT; 0 lets the system choose its servers' ports (a server made
    with port 0 listens on a new one at each open()). `delays`: its servers' waits, by
    default the test run's; SHIPPED_DELAYS for a test of the shipped timing. `unbuffered`:
    PYTHONUNBUFFERED=1, so that its print()s reach the pipe at once. `stdin`:
    subprocess.PIPE (for tell()) or subprocess.DEVNULL. `env`: more environment variables."""

    def __init__(self, body, port=0, *, delays=TEST_DELAYS, unbuffered=True, stdin=subprocess.PIPE, env=None):
        code = prelude(port, delays) + textwrap.dedent(body)
        environment = python_env(**(env or {}))
        if unbuffered:
            environment["PYTHONUNBUFFERED"] = "1"
        else:
            environment.pop("PYTHONUNBUFFERED", None)
        self.proc = subprocess.Popen([sys.executable, "-c", code], stdin=stdin, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=environment)
        self._pipes = [p for p in (self.proc.stdin, self.proc.stdout, self.proc.stderr) if p is not None]
        self.out = Lines(self.proc.stdout)
        self.err = Lines(self.proc.stderr)
        self.proc.stdout = self.out.replay()
        self.proc.stderr = self.err.replay()

    def listening(self):
        """The ports the program listens on now."""
        return listening_ports(self.proc.pid)

    @property
    def port(self):
        """The port the program listens on, once it listens (on one port: its server's
        open() is waiting for a client). AssertionError if it does not within WAIT s, or ends."""
        found = []

        def listens():
            found[:] = self.listening()
            return found or self.proc.poll() is not None

        wait_until(listens, step=0.005)
        assert len(found) == 1, (f"the program listens on {found or 'no port'} "
                                 f"(exit code {self.proc.poll()})\nstdout:\n{self.out.text()}\n"
                                 f"stderr:\n{self.err.text()}")
        return found[0]

    def dial(self, deadline=WAIT, rcvbuf=None):
        """A client connected to 127.0.0.1 where the program listens (see `port`; `rcvbuf` as
        for connect())."""
        return connect(self.port, deadline, rcvbuf)

    def tell(self, line=""):
        """Writes `line` and a newline on the program's standard input."""
        self.proc.stdin.write(line.encode() + b"\n")
        self.proc.stdin.flush()

    def finish(self, timeout=WAIT):
        """Ends the program's standard input and waits for its end: (exit code, standard
        output, standard error) as text. If it has not ended within `timeout` s it is
        killed, and AssertionError tells all it wrote."""
        if self.proc.stdin is not None:
            with contextlib.suppress(OSError):
                self.proc.stdin.close()
        try:
            code = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.close()
            raise AssertionError(f"the program did not end within {timeout} s\nstdout:\n{self.out.text()}\n"
                                 f"stderr:\n{self.err.text()}") from None
        assert self._readers_ended(), "the program's output did not end (a process it started holds it)"
        return code, self.out.text(), self.err.text()

    def _readers_ended(self, timeout=WAIT):
        end = time.monotonic() + timeout
        for lines in (self.out, self.err):
            lines.thread.join(max(end - time.monotonic(), 0))
        return not (self.out.thread.is_alive() or self.err.thread.is_alive())

    def close(self):
        """Kills the program if it still runs and waits for it, joins the readers of its
        output and closes its pipes."""
        if self.proc.poll() is None:
            self.proc.kill()
        with contextlib.suppress(subprocess.TimeoutExpired):
            self.proc.wait(WAIT)
        if self._readers_ended():
            for pipe in self._pipes:
                with contextlib.suppress(OSError):
                    pipe.close()

    kill = close

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class Lines:
    """The lines of a subprocess's output stream, read by a thread so that every wait is
    bounded and the stream never fills up. `next()`, `wait_for()` and `rest()` take them in
    order; `text()` is all the stream brought so far, whoever took it."""

    def __init__(self, stream):
        self.queue = queue.Queue()
        self.seen = []
        self.raw = []  # every line read, as bytes, with its newline
        self.ended = False
        self._grown = threading.Condition()
        self.thread = threading.Thread(target=self._read, args=(stream,), daemon=True)
        self.thread.start()

    def _read(self, stream):
        try:
            for line in iter(stream.readline, b""):
                with self._grown:
                    self.raw.append(line)
                    self._grown.notify_all()
                self.queue.put(line.decode(errors="replace").rstrip("\n"))
        finally:
            with self._grown:
                self.ended = True
                self._grown.notify_all()

    def next(self, timeout=WAIT):
        line = self.queue.get(timeout=timeout)
        self.seen.append(line)
        return line

    def wait_for(self, wanted, timeout=WAIT, part=False):
        """Reads up to the line `wanted` (with part=True: the first line containing it) and
        returns it; AssertionError if it does not come in time."""
        end = time.monotonic() + timeout
        while True:
            try:
                line = self.next(max(end - time.monotonic(), 0.001))
            except queue.Empty:
                raise AssertionError(f"no line {wanted!r} within {timeout} s; got {self.seen}") from None
            if (wanted in line) if part else (line == wanted):
                return line

    def rest(self, timeout=WAIT):
        """Every line until the stream ends."""
        self.thread.join(timeout)
        while not self.queue.empty():
            self.seen.append(self.queue.get())
        return self.seen

    def text(self):
        """All the stream has brought so far, as text."""
        with self._grown:
            return b"".join(self.raw).decode(errors="replace")

    def replay(self):
        """A stream of the lines read, from the first: its readline() waits for the next
        one, and returns b"" once the stream has ended."""
        return _Replay(self)


class _Replay:
    """The lines a Lines has read, again, as a stream of its own (see Lines.replay)."""

    def __init__(self, lines):
        self._lines = lines
        self._next = 0

    def readline(self):
        lines = self._lines
        with lines._grown:
            lines._grown.wait_for(lambda: self._next < len(lines.raw) or lines.ended)
            if self._next == len(lines.raw):
                return b""
            self._next += 1
            return lines.raw[self._next - 1]

    def close(self):
        pass


def raised(call):
    """The exception `call` raises (any BaseException), or None."""
    try:
        call()
    except BaseException as e:  # PanicException derives from BaseException only
        return e
    return None


def is_panic(e):
    return e is not None and type(e).__name__ == "PanicException"


@contextlib.contextmanager
def fake_server(script):
    """A server of our own on 127.0.0.1 that runs `script(conn)` on the one connection it
    accepts, in a thread; yields its address. The connection is closed after the script."""
    listener = socket.create_server(("127.0.0.1", 0))
    listener.settimeout(WAIT)
    failures = []

    def run():
        try:
            conn, _ = listener.accept()
        except OSError as e:
            failures.append(e)
            return
        with conn:
            conn.settimeout(WAIT)
            try:
                script(conn)
            except OSError:
                pass  # the client went first

    t = threading.Thread(target=run, daemon=True)
    t.start()
    try:
        yield f"127.0.0.1:{listener.getsockname()[1]}"
    finally:
        t.join(WAIT)
        listener.close()
    assert not t.is_alive(), "the fake server's script did not end"


def answer_with(data):
    """A fake_server script: after the first bytes from the client, sends `data` and waits
    until the client closes."""
    def script(conn):
        conn.recv(65536)
        conn.sendall(data)
        while conn.recv(65536):
            pass
    return script


def reset_after_first_frame(conn):
    """A fake_server script: reads the client's first bytes, then resets the connection."""
    conn.recv(65536)
    conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))


# ---- one server in this process --------------------------------------------------------

# The reference encoding of reply_1's reply: id 1, Idle, ConfirmResult(True).
REPLY_1 = bytes.fromhex("93 01 a4 49 64 6c 65 81 ad 43 6f 6e 66 69 72 6d 52 65 73 75 6c 74 91 c3")

def reply_1(server):
    server.callback(1, vp.ServerStatus.Idle, vp.ConfirmResult(True))


def client_sees_eof(conn, timeout=WAIT):
    """Whether the next thing the client reads is the end of the stream (or a reset), not
    bytes; a stream that neither ends nor brings bytes in time fails with socket.timeout."""
    conn.settimeout(timeout)
    try:
        return conn.recv(1) == b""
    except ConnectionResetError:
        return True


def nothing_more(conn, wait=0.3):
    """Whether the client receives nothing, not even the end of the stream, for `wait` s."""
    conn.settimeout(wait)
    try:
        conn.recv(1)
    except socket.timeout:
        return True
    return False


def reset(conn):
    """Closes `conn` with a reset instead of an orderly end."""
    conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    conn.close()


def open_descriptors():
    """What each open descriptor of this process refers to ("socket:[1234]"), by number."""
    found = set()
    for fd in os.listdir("/proc/self/fd"):
        try:
            found.add((fd, os.readlink(f"/proc/self/fd/{fd}")))
        except OSError:
            pass  # the directory's own descriptor, already closed
    return found


class Harness:
    """One ComSocketServer on a free port of 127.0.0.1, its clients and its serving threads
    (the `h` fixture): finish() closes the clients and the server and waits until the
    serving threads of the test have ended."""

    def __init__(self):
        self.address = "127.0.0.1:0"
        self.server = vp.ComSocketServer(self.address)
        self.clients = []
        self.threads = thread_count()  # before any serving thread of this test

    @property
    def port(self):
        """The port of the server's listener (open() listens anew each time)."""
        return bound_port(self.server)

    def accept(self, rcvbuf=None):
        """open() in this thread while a client thread connects; returns the client."""
        client = open_with_client(self.server, None, rcvbuf)
        self.clients.append(client)
        return client

    def serve(self):
        assert self.server.serve() is None

    def accept_serving(self, actions, rcvbuf=None):
        """A client accepted by open(), whose connection a serving thread reads with each
        action of {(id, widget): action} registered; returns the client."""
        client = self.accept(rcvbuf)
        for (wid, widget), action in actions.items():
            self.server.on(wid, widget, action)
        self.serve()
        return client

    def stop(self):
        """close(), then wait until the serving threads have ended."""
        assert self.server.close() is None
        assert threads_back(self.threads)

    def finish(self):
        for c in self.clients:
            c.close()
        if self.server is not None:
            assert self.server.close() is None  # whatever state the test left it in
        assert threads_back(self.threads)


class Handler:
    """An action that does nothing; an object of its own, for identity and weak references."""

    def __call__(self, widget):
        pass


class Recorder:
    """A handler that records the widgets it receives."""

    def __init__(self):
        self.calls = []

    def __call__(self, widget):
        self.calls.append(widget)


class Gate:
    """A handler that blocks the serving thread until released. Given the server, it first
    calls serve() from inside the handler and keeps what that raised in `serve_inside`."""

    def __init__(self, server=None):
        self.server = server
        self.entered = threading.Event()
        self.release = threading.Event()
        self.serve_inside = None

    def __call__(self, widget):
        if self.server is not None:
            self.serve_inside = raised(self.server.serve)
        self.entered.set()
        self.release.wait(WAIT)


class WsHarness:
    """One WebSocketServer on a free port of 127.0.0.1 and its controllers (the `ws`
    fixture of test_websocket): finish() closes the controllers and the server and waits
    until the serving threads of the test have ended."""

    def __init__(self, token=None):
        self.server = vp.VeltoPiServer.use_websocket("127.0.0.1:0", token=token)
        self.clients = []
        self.openings = []
        self.threads = thread_count()

    def opening(self):
        """open() on a thread of its own; returns the thread once the server listens."""
        failed = []

        def run():
            e = raised(self.server.open)
            if e is not None:
                failed.append(e)
        t = threading.Thread(target=run, daemon=True)
        t.failed = failed
        t.start()
        self.openings.append(t)
        assert wait_until(lambda: self.server.bound_address is not None or not t.is_alive())
        return t

    @property
    def port(self):
        return int(self.server.bound_address.rsplit(":", 1)[1])

    def controller(self, **kwargs):
        """A WsController let in by an open() of this server's; returns it."""
        from velto_tools.websocket import WsController
        t = self.opening()
        client = WsController(self.server.url, timeout=WAIT, **kwargs)
        self.clients.append(client)
        t.join(WAIT)
        assert not t.is_alive() and not t.failed, t.failed
        return client

    def serving(self, actions):
        """A controller whose connection a serving thread reads, with each action of
        {(id, widget): action} registered."""
        client = self.controller()
        for (wid, widget), action in actions.items():
            self.server.on(wid, widget, action)
        assert self.server.serve() is None
        return client

    def finish(self):
        from velto_tools.websocket import WsController
        for t in self.openings:
            if t.is_alive():  # a test that failed before its controller came
                self.clients.append(WsController(self.server.url, timeout=WAIT))
                t.join(WAIT)
        for c in self.clients:
            with contextlib.suppress(OSError):
                c._sock.close()
        assert self.server.close() is None
        assert threads_back(self.threads)


class Output:
    """What this process writes on descriptors 1 and 2, as pytest's capfd captures it,
    collected across reads."""

    def __init__(self, capfd):
        self.capfd = capfd
        self.out = ""
        self.err = ""

    def read(self):
        out, err = self.capfd.readouterr()
        self.out += out
        self.err += err
        return self

    def wait_err(self, text, timeout=WAIT):
        assert wait_until(lambda: text in self.read().err, timeout), self.err
        return self.err

    def wait_out(self, text, timeout=WAIT):
        assert wait_until(lambda: text in self.read().out, timeout), self.out
        return self.out


# ---- what a thread is blocked in -------------------------------------------------------
#
# A wait for "the thread is in its read", "the reply is stuck in its send" or "the child
# waits in open()" looks at /proc: a thread's syscall file names the system call only while
# the thread is blocked in it (a call that does not block shows "running"), so a thread seen
# in a read is waiting for bytes, not passing through a read that returns at once.


def system_call_in(pid, tid):
    """The number of the system call thread `tid` of process `pid` ("self" for this one) is
    blocked in, or None. Child programs get this function in their prelude."""
    try:
        with open(f"/proc/{pid}/task/{tid}/syscall") as f:
            fields = f.read().split()
    except OSError:
        return None  # the thread has ended
    if not fields or not fields[0].lstrip("-").isdigit():
        return None
    number = int(fields[0])
    # A 32-bit x86 program may reach accept, recv and the other socket calls through one
    # system call, socketcall (102), whose first argument says which: the pair tells them
    # apart. (On x86-64, 102 is getuid, in which no thread ever blocks.)
    if number == 102 and len(fields) > 1:
        return (number, int(fields[1], 16))
    return number


def in_call(kind, tid, pid="self"):
    """Thread `tid` of process `pid` is blocked in the system call `kind` (see call_number)."""
    return system_call_in(pid, tid) == call_number(kind)


def process_blocked_in(pid, kind):
    """A thread of process `pid` is blocked in the system call `kind` (see call_number)."""
    try:
        tids = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return False  # the process has ended
    return any(in_call(kind, tid, pid) for tid in tids)


def reading(threads):
    """Every thread of `threads` (ids of this process's threads) is a serving thread blocked
    in its read: the pass that took the last bytes is over."""
    return bool(threads) and all(in_call("recv", tid) for tid in threads)


def settled(look, looks=5, step=0.01, timeout=WAIT):
    """The value `look()` gives at `looks` looks in a row, `step` s apart, once it is the same
    each time and not None; None if it does not settle within `timeout` s."""
    seen = []

    def steady():
        seen.append(look())
        return len(seen) >= looks and seen[-1] is not None and seen[-looks:].count(seen[-1]) == looks

    return seen[-1] if wait_until(steady, timeout, step) else None


def native_threads():
    """The ids of this process's threads that no Python thread object stands for: the
    module's serving threads (and a faulthandler watchdog, if one runs)."""
    python = {t.native_id for t in threading.enumerate()}
    return {int(tid) for tid in os.listdir("/proc/self/task")} - python


_call_numbers = {}
_call_numbers_lock = threading.Lock()


def call_number(kind):
    """The system-call number /proc shows for a thread blocked in the call `kind` on this
    machine (under user-mode emulation, the host's), learnt once. From the module's own
    waits, made by servers of this process: "accept" (a TCP server's open()), "door" (a
    WebSocket server's open() at its door), "recv" (a serving thread waiting for bytes),
    "wait" (wait_disconnected()). From a thread of ours in the same C library call as the
    module's: "send" (on a socket, as callback()) and "write" (on a full pipe, as a serving
    thread's progress line)."""
    with _call_numbers_lock:
        if kind not in _call_numbers:
            if kind in ("send", "write"):
                _call_numbers[kind] = _learn_own_call(kind)
            else:
                # What the learning servers print is kept out of the test's output.
                with written_to(1), written_to(2):
                    _call_numbers.update(_learn_tcp_calls(), door=_learn_door_call())
        return _call_numbers[kind]


def _settled_call_of(thread_id):
    """The system call the thread whose id `thread_id` receives (a list) stays blocked in."""
    assert wait_until(lambda: thread_id), "the thread did not start"
    number = settled(lambda: system_call_in("self", thread_id[0]))
    assert number is not None, "the thread never settled in one system call"
    return number


def _learn_own_call(kind):
    """A thread of ours blocks in a send on a socket ("send") or a write on a pipe ("write")
    until the far end is shut or closed (the call then fails: SIGPIPE is ignored)."""
    if kind == "send":
        a, b = socket.socketpair()
        a.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 4096)
        closing = [a, b]
        block, unblock = lambda: a.sendall(b"x" * (1 << 24)), lambda: a.shutdown(socket.SHUT_RDWR)
    else:
        r, w = os.pipe()
        closing = [os.fdopen(r, "rb", buffering=0), os.fdopen(w, "wb", buffering=0)]
        block, unblock = lambda: os.write(w, b"x" * (1 << 24)), closing[0].close
    tid = []

    def run():
        tid.append(threading.get_native_id())
        with contextlib.suppress(OSError):  # ended by unblock()
            block()

    t = threading.Thread(target=run, daemon=True)
    t.start()
    try:
        return _settled_call_of(tid)
    finally:
        unblock()
        t.join(WAIT)
        for f in closing:
            f.close()


def _learn_tcp_calls():
    """The TCP server's waits; its serving thread passes often enough that it is seen in its
    read, not in its pause."""
    with delays(0.001, *TEST_DELAYS[1:]):
        server = vp.ComSocketServer("127.0.0.1:0")
    opener = []

    def run_open():
        opener.append(threading.get_native_id())
        server.open()

    opening = threading.Thread(target=run_open)
    waiter = threading.Thread(target=server.wait_disconnected, args=(WAIT,))
    client = None
    reader = set()
    opening.start()
    try:
        learnt = {"accept": _settled_call_of(opener)}
        client = connect(bound_port(server))
        opening.join(WAIT)
        before = native_threads()
        server.serve()
        reader = native_threads() - before
        assert len(reader) == 1, reader
        learnt["recv"] = _settled_call_of(list(reader))
        waiter.start()
        learnt["wait"] = _settled_call_of([waiter.native_id])
    finally:
        if opening.is_alive() and client is None:  # open() still waits: a client ends it
            client = connect(bound_port(server))
        opening.join(WAIT)
        server.close()
        if waiter.ident is not None:
            waiter.join(WAIT)
        if client is not None:
            client.close()
        assert wait_until(lambda: not native_threads() & reader), "the serving thread did not end"
    assert len(set(learnt.values())) == 3, learnt
    return learnt


def _learn_door_call():
    from velto_tools.websocket import WsController
    server = vp.VeltoPiServer.use_websocket("127.0.0.1:0")
    opener = []

    def run_open():
        opener.append(threading.get_native_id())
        server.open()

    opening = threading.Thread(target=run_open)
    opening.start()
    try:
        return _settled_call_of(opener)
    finally:
        assert wait_until(lambda: server.bound_address is not None or not opening.is_alive())
        if opening.is_alive():  # a controller let in ends the open()
            WsController(server.url, timeout=WAIT)._sock.close()
        opening.join(WAIT)
        server.close()
