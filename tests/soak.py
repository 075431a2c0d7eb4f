"""Soak: a long session against one server, checking that nothing is lost and nothing is left.

A client process sends FRAMES frames of every kind, in bursts of random size (some cut inside
a frame and finished after a pause longer than a serving pass), while every handler replies
with `callback` and the main thread sends FRAMES more replies of its own. Then `close()`.

Checked, each a failure when it does not hold:
- every frame is handled exactly once, in the order sent (so in order per widget), with the
  state it was sent with;
- the client receives every reply byte, and the bytes decode into exactly the replies sent,
  in order for each sender;
- descriptors (/proc/self/fd) and threads (/proc/self/task) are back to their count before
  `open()` once the server object is released, the serving thread being given time for one
  more pass to end;
- the memory held stops growing: it is measured after a full collection at the end of a
  warm-up batch (the interpreter's JIT and caches fill during it) and after each of BATCHES
  equal batches (the client waits meanwhile), and over the later half of the batches it grows
  by less than LEAK_LIMIT bytes per frame. Held are the bytes of the interpreter's live objects
  (CPython: its small-object allocator's blocks in use; PyPy: its collector's objects) and the
  bytes malloc handed out besides and did not get back (glibc's mallinfo2(): the module's C++
  allocations, the C API's objects, CPython's larger objects); not the room either keeps free.
  The resident size is reported beside it but not checked: it keeps the highest point the heap
  ever reached. Under PyPy that point is set by the frames since the last minor collection,
  whose C-API objects are malloc'd and freed only by a collection, so by the nursery, which
  PyPy sizes from the processor's cache (240 MB on a 480 MB cache: +34 MB resident over 80,000
  frames, none of it held once collected).
The serving thread's progress lines (fd 1) go to /dev/null; the figures go to standard error.

With --websocket the same session runs against a WebSocketServer: the client sends each
frame as one binary message (bursts cut inside a message as well), and reads the replies out
of the server's binary messages.

`--leak N` makes every handler keep a new bytes object of N bytes: a leak the check must catch.

Usage: soak.py [--websocket] [--frames N] [--warmup N] [--batches N] [--seed S] [--leak N]
       (VELTO_BUILD names the build directory)
"""
import argparse
import gc
import json
import os
import random
import subprocess
import sys
import tempfile
import threading
import time
from typing import NamedTuple

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
MODULE_DIR = os.path.join(os.environ.get("VELTO_BUILD", os.path.join(ROOT, "build")), "py",
                          sys.implementation.name)
TOOLS_DIR = os.path.join(ROOT, "python")
sys.path[:0] = [MODULE_DIR, TOOLS_DIR]

from velto_tools import wire  # noqa: E402
from velto_tools.wire import F32, ConfirmResult, ErrorResult  # noqa: E402

BATCHES = 8  # equal batches after the warm-up, memory measured after each
LEAK_LIMIT = 4  # bytes per frame that the held memory may grow by over the later half of the batches
PASS = 0.5  # the serving thread's pause, seconds
CUTS = 10  # bursts cut inside a frame and finished after a pause
WAIT = 300.0  # upper bound of every wait, seconds
STALL = 15.0  # seconds without a frame handled that fail the soak
CHILDREN = []  # the client process, ended if the soak fails early

# Two widgets of each kind: ids 0..11, the kind by id modulo 6.
WIDGETS = [(wid, wire.KINDS[wid % 6]) for wid in range(12)]
TOKEN = "soak-key-0123456789"


def frame_at(i, rng):
    """(frame bytes, widget id, the state the handler must see) of the i-th frame."""
    wid, kind = rng.choice(WIDGETS)
    if kind == "ToggleButton":
        state, fields = i % 2 == 0, [i % 2 == 0]
    elif kind == "PressButton":
        state, fields = i % 3 == 0, [i % 3 == 0]
    elif kind == "DirectionalButton":
        state, fields = i % 256, [i % 256]
    elif kind == "Joystick":
        # x and y carry the frame's index exactly (a float 32 holds integers up to 2**24).
        state = (float(i), float(-i), 0.25)
        fields = [[F32(i), F32(-i)], F32(0.25)]
    else:
        state, fields = None, []
    return wire.frame(wid, kind, *fields), wid, state


def plan(frames, seed):
    """Every frame's bytes, widget id and expected state, in sending order."""
    rng = random.Random(seed)
    return [frame_at(i, rng) for i in range(frames)]


def state_of(w):
    name = type(w).__name__
    if name.endswith("ToggleButton"):
        return w.value
    if name.endswith("PressButton"):
        return w.pressed
    if name.endswith("DirectionalButton"):
        return w.direction
    if name.endswith("Joystick"):
        return (w.delta.x, w.delta.y, w.intensity)
    return None


def handler_reply(n, wid):
    return wid, "Idle", ConfirmResult(n % 2 == 0)


def main_reply(n):
    return n % 256, "Busy", ErrorResult(f"m{n}")


# ---- the client, in its own process --------------------------------------------------------

def client(port, frames, warmup, batches, seed, websocket):
    """Sends the planned frames in bursts, reads every reply until the server ends the
    connection, and prints a JSON verdict on standard output."""
    import socket

    from velto_tools.address import parse_ws_address
    from velto_tools.websocket import Message, WsReader, handshake, raw_ws_frame

    planned = plan(frames, seed)
    if websocket:
        planned = [(raw_ws_frame(2, data), wid, state) for data, wid, state in planned]
    rng = random.Random(seed + 1)
    deadline = time.monotonic() + 10
    while True:
        try:
            conn = socket.create_connection(("127.0.0.1", port), timeout=WAIT)
            break
        except OSError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.02)
    received = bytearray()
    if websocket:
        url = f"ws://127.0.0.1:{port}/#k={TOKEN}"
        received.extend(handshake(conn, parse_ws_address(url), time.monotonic() + WAIT))

    def receive():
        while True:
            chunk = conn.recv(1 << 16)
            if not chunk:
                return
            received.extend(chunk)

    reader = threading.Thread(target=receive)
    reader.start()
    i, cuts, cut_every = 0, 0, max(frames // CUTS, 1)
    at = stops(frames, warmup, batches)
    while i < frames:
        if i in at:
            sys.stdin.readline()  # the server has measured its memory
        end = min(i + rng.randint(1, 3000), next(n for n in at if n > i))
        burst = b"".join(data for data, _, _ in planned[i:end])
        if i // cut_every != end // cut_every:
            # Cut inside the last frame: the serving thread holds a partial frame for a pass.
            cut = len(burst) - len(planned[end - 1][0]) // 2
            conn.sendall(burst[:cut])
            time.sleep(PASS * 1.5)
            burst = burst[cut:]
            cuts += 1
        conn.sendall(burst)
        i = end
    reader.join(WAIT)
    if websocket:
        messages = WsReader(1 << 20).feed(bytes(received))
        received = b"".join(m.payload for m in messages if isinstance(m, Message) and m.binary)
    replies, left = wire.read_replies(bytes(received))
    mine = [r for r in replies if r.status == "Idle"]
    others = [r for r in replies if r.status != "Idle"]
    expect_mine = [handler_reply(n, wid) for n, (_, wid, _) in enumerate(planned)]
    expect_others = [main_reply(n) for n in range(frames)]
    print(json.dumps({
        "bytes": len(received),
        "left_over": len(left),
        "handler_replies": len(mine),
        "handler_replies_ok": [tuple(r) for r in mine] == expect_mine,
        "main_replies": len(others),
        "main_replies_ok": [tuple(r) for r in others] == expect_others,
        "cuts": cuts,
    }))


def stops(frames, warmup, batches):
    """The frame counts at which memory is measured: the end of the warm-up and of each batch.
    The client waits at each but the last until the server has measured."""
    return [warmup + (frames - warmup) * k // batches for k in range(batches + 1)]


# ---- the server, in this process ------------------------------------------------------------

def count(folder):
    return len(os.listdir(folder))


def rss_kb():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS")


def collect():
    for _ in range(3):
        gc.collect()


def _mallinfo2():
    """glibc's mallinfo2(), ready to call: malloc's figures summed over every arena."""
    import ctypes

    class Mallinfo2(ctypes.Structure):
        _fields_ = [(name, ctypes.c_size_t) for name in (
            "arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks",
            "keepcost")]

    try:
        function = ctypes.CDLL(None).mallinfo2
    except AttributeError:
        raise RuntimeError("the soak measures memory with mallinfo2(), which this C library lacks "
                           "(glibc has it from 2.33)") from None
    function.argtypes = []
    function.restype = Mallinfo2
    return function


def pymalloc_bytes():
    """Under CPython, the bytes in the blocks its small-object allocator handed out, out of the
    report sys._debugmallocstats() writes to descriptor 2; 0 where there is no such report.
    Called between batches only, when the serving thread has nothing to write there."""
    if not hasattr(sys, "_debugmallocstats"):
        return 0
    with tempfile.TemporaryFile() as f:
        saved = os.dup(2)
        try:
            os.dup2(f.fileno(), 2)
            sys._debugmallocstats()
        finally:
            os.dup2(saved, 2)
            os.close(saved)
        f.seek(0)
        for line in f.read().decode().splitlines():
            if line.startswith("# bytes in allocated blocks"):
                return int(line.split("=")[1].replace(",", ""))
    return 0


def object_heap():
    """(bytes of the interpreter's live objects, bytes its object heap took from malloc).
    CPython's small-object allocator maps its arenas itself: malloc counts none of it, and
    its larger objects are malloc's alone. PyPy's collector takes its arenas, its larger
    objects and its nursery from malloc, and new objects fill the free room of its arenas
    before it takes more: what it took shows a leak only once that room is gone (it had 15 MB
    free after the warm-up), its count of the bytes its objects take shows it at once."""
    if sys.implementation.name == "pypy":
        stats = gc._get_stats()  # gc.get_stats() has the same figures rounded to 0.1 MB
        return stats.total_gc_memory - stats.nursery_size, stats.total_allocated_memory
    return pymalloc_bytes(), 0


class Sample(NamedTuple):
    """The memory figures after a full collection, once `frames` frames were handled."""

    frames: int
    objects: int  # bytes of the interpreter's live objects, in its own object heap
    other: int  # bytes malloc handed out besides and did not get back
    rss_kb: int

    @property
    def held(self):
        return self.objects + self.other


def wait_for(predicate, timeout):
    end = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > end:
            return False
        time.sleep(0.005)
    return True


def soak(frames, warmup, batches, seed, report, websocket=False, leak=0):
    import velto_protocol as vp

    mallinfo2 = _mallinfo2()

    def sample(n):
        collect()
        objects, heap = object_heap()
        info = mallinfo2()
        return Sample(n, objects, info.uordblks + info.hblkhd - heap, rss_kb())

    planned = plan(frames, seed)
    expected = [(wid, state) for _, wid, state in planned]
    del planned
    port = _free_port()
    if websocket:
        server = vp.VeltoPiServer.use_websocket(f"127.0.0.1:{port}", token=TOKEN)
    else:
        server = vp.ComSocketServer(f"127.0.0.1:{port}")
    handled = [0]
    wrong = []
    collisions = [0]
    kept = []  # --leak: one object per frame, never released

    def reply(wid, status, result):
        while True:
            try:
                server.callback(wid, status, result)
                return
            except RuntimeError as e:
                # A callback of the other thread is waiting for room in the socket buffer.
                if str(e) != "Already borrowed":
                    raise
                collisions[0] += 1
                time.sleep(0.0005)

    def handler(wid):
        def handle(w):
            n = handled[0]
            if n >= len(expected) or (wid, state_of(w)) != expected[n]:
                wrong.append((n, wid, state_of(w)))
            handled[0] = n + 1
            if leak:
                kept.append(bytes(leak))
            reply(wid, vp.ServerStatus.Idle, vp.ConfirmResult(n % 2 == 0))
        return handle

    for wid, kind in WIDGETS:
        server.on(wid, kind, handler(wid))

    env = dict(os.environ, PYTHONPATH=TOOLS_DIR)
    proc = subprocess.Popen([sys.executable, __file__, "--client", str(port), "--frames", str(frames),
                             "--warmup", str(warmup), "--batches", str(batches), "--seed", str(seed)]
                            + (["--websocket"] if websocket else []),
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env)
    CHILDREN.append(proc)
    fds_before, threads_before = count("/proc/self/fd"), count("/proc/self/task")

    server.open()
    server.serve()
    sent = 0
    progress = {"seen": -1, "since": 0.0}

    def check_progress(what, n):
        """Fails once no frame was handled for STALL seconds."""
        if handled[0] != progress["seen"]:
            progress.update(seen=handled[0], since=time.monotonic())
        elif time.monotonic() - progress["since"] > STALL:
            raise AssertionError(f"{what}: {handled[0]} of {n} frames handled, none for {STALL:.0f} s")

    def send_main_replies(limit):
        """Main-thread replies, kept close behind the handled frames until `limit`."""
        nonlocal sent
        while sent < limit:
            target = min(limit, handled[0] + 200)
            if sent >= target:
                check_progress("replies", limit)
                time.sleep(0.001)
                continue
            while sent < target:
                wid, _, result = main_reply(sent)
                reply(wid, vp.ServerStatus.Busy, vp.ErrorResult(result.error))
                sent += 1

    def until(n, what):
        while handled[0] < n:
            check_progress(what, n)
            time.sleep(0.01)

    samples = []
    start, measuring = None, 0.0
    for n in stops(frames, warmup, batches):
        send_main_replies(n)
        until(n, "warm-up" if n == warmup else "soak")
        began = time.monotonic()
        samples.append(sample(n))
        if start is None:
            start = time.monotonic()
        else:
            measuring += time.monotonic() - began
        if n < frames:
            proc.stdin.write(b"go\n")
            proc.stdin.flush()
    elapsed = time.monotonic() - start - measuring
    server.close()

    # The thread ends at its next pass. The object itself keeps one descriptor after close()
    # (the flag wait_disconnected() looks at) until it is released.
    wait_for(lambda: count("/proc/self/task") == threads_before, PASS * 2 + 1)
    fds_closed = count("/proc/self/fd")
    del server  # the handlers reach it only through this variable: no cycle is left
    collect()
    back = wait_for(lambda: (count("/proc/self/fd"), count("/proc/self/task")) == (fds_before, threads_before),
                    PASS * 2 + 1)
    fds_after, threads_after = count("/proc/self/fd"), count("/proc/self/task")
    rss_warm, rss_end = samples[0].rss_kb, rss_kb()
    out, _ = proc.communicate(timeout=WAIT)
    verdict = json.loads(out)

    main_batch = frames - warmup
    report(f"{sys.implementation.name} {sys.version.split()[0]}, {'WebSocket' if websocket else 'TCP'}: "
           f"{frames} frames (seed {seed}), "
           f"{frames} main-thread replies")
    report(f"  after the warm-up: {main_batch / elapsed:.0f} frames/s, {2 * main_batch / elapsed:.0f} replies/s "
           f"({elapsed:.1f} s; {verdict['cuts']} frames cut across a pause; {collisions[0]} callbacks retried "
           f"after 'Already borrowed')")
    report(f"  descriptors {fds_before} -> {fds_closed} after close() -> {fds_after} without the object, threads {threads_before} -> {threads_after}, "
           f"RSS {rss_warm} kB -> {rss_end} kB ({rss_end - rss_warm:+d} kB)")
    report(f"  client: {verdict}")
    previous = None
    for now in samples:
        if previous is None:
            report(f"  after {now.frames} frames: held {now.held // 1024} kB (objects {now.objects // 1024} kB, "
                   f"other {now.other // 1024} kB), resident {now.rss_kb} kB")
        else:
            report(f"  after {now.frames} frames: held {kb(now.held - previous.held)} (objects "
                   f"{kb(now.objects - previous.objects)}, other {kb(now.other - previous.other)}), "
                   f"resident {now.rss_kb - previous.rss_kb:+d} kB")
        previous = now
    first, last = samples[batches // 2], samples[-1]
    per_frame = (last.held - first.held) / (last.frames - first.frames)
    report(f"  held over the last {last.frames - first.frames} frames: {kb(last.held - first.held)}, "
           f"{per_frame:.2f} bytes per frame (limit {LEAK_LIMIT}); resident {last.rss_kb - first.rss_kb:+d} kB")

    failures = []
    if handled[0] != frames or wrong:
        failures.append(f"{handled[0]} frames handled of {frames}; wrong: {wrong[:5]}")
    if proc.returncode != 0:
        failures.append(f"client exited with {proc.returncode}")
    if verdict["left_over"] or verdict["handler_replies"] != frames or verdict["main_replies"] != frames:
        failures.append("replies lost or undecodable")
    if not (verdict["handler_replies_ok"] and verdict["main_replies_ok"]):
        failures.append("replies differ from those sent")
    if not back:
        failures.append("descriptors or threads left behind")
    if per_frame >= LEAK_LIMIT:
        failures.append(f"memory held grew by {per_frame:.1f} bytes per frame over the last "
                        f"{last.frames - first.frames} frames")
    return failures


def kb(change):
    """A change of size in bytes, in kB with its sign."""
    return f"{round(change / 1024):+d} kB"


def _free_port():
    import socket

    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--frames", type=int, default=100_000)
    parser.add_argument("--warmup", type=int, default=20_000,
                        help="frames (and main-thread replies) before memory is measured")
    parser.add_argument("--batches", type=int, default=BATCHES,
                        help="equal batches after the warm-up; memory is measured after each")
    parser.add_argument("--seed", type=int, default=None)
    parser.add_argument("--websocket", action="store_true", help="against a WebSocketServer")
    parser.add_argument("--leak", type=int, default=0, help="bytes each handler keeps (a deliberate leak)")
    parser.add_argument("--client", type=int, default=None, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.client is not None:
        return client(args.client, args.frames, args.warmup, args.batches, args.seed, args.websocket)
    if not 0 <= args.warmup < args.frames or not 2 <= args.batches <= args.frames - args.warmup:
        parser.error("needs 0 <= warmup < frames and 2 <= batches <= frames - warmup")

    seed = args.seed if args.seed is not None else random.randrange(1 << 30)
    err = os.fdopen(os.dup(2), "w", buffering=1)
    # The serving thread's progress lines: to /dev/null, through the descriptor it writes to.
    null = os.open(os.devnull, os.O_WRONLY)
    os.dup2(null, 1)
    os.close(null)
    try:
        failures = soak(args.frames, args.warmup, args.batches, seed, lambda line: print(line, file=err),
                        args.websocket, args.leak)
    except AssertionError as e:
        failures = [str(e)]
    finally:
        for child in CHILDREN:
            if child.poll() is None:
                child.kill()
                child.wait()
    for failure in failures:
        print(f"soak FAILED (seed {seed}): {failure}", file=err)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
