"""Attacks on a serving program, over real sockets on 127.0.0.1: clients that reset, stop
reading or connect only to leave, bytes that are not frames, frames at and past the size and
nesting bounds. The program runs in its own process; each test asserts what it prints on
fd 1, what it reports on fd 2, that it goes on serving and that it ends normally."""
import os
import random
import signal
import time

import pytest

from support import PASS, WAIT, ServerProcess, needs_process_signals, reset
from velto_tools.wire import F32, frame, pack

SANITIZED = bool(os.environ.get("VELTO_SANITIZER_RUNTIME"))

# Handlers for ids 0..5, one kind each, that say which widget they got. Commands on stdin:
# "reopen" (open and serve a new client), "quit" (close and end).
PROGRAM = """
server = vp.ComSocketServer(f"127.0.0.1:{PORT}")
for wid, kind in enumerate(["ClickButton", "ToggleButton", "ConfirmButton", "PressButton",
                            "DirectionalButton", "Joystick"]):
    server.on(wid, kind, lambda w, wid=wid: say("handled", wid))
"""

SERVE = """
server.open()
server.serve()
say("serving")
for line in sys.stdin:
    if line == "reopen\\n":
        server.open()
        server.serve()
        say("serving")
    else:
        break
server.close()
say("closed")
threads_ended()  # the thread ends at its next pass: ending the program mid-pass is not tested here
"""


@pytest.fixture
def program():
    """Starts a program of PROGRAM's form with `body` (SERVE by default); each is killed, if
    it still runs, when the test ends."""
    started = []

    def start(body=SERVE):
        started.append(ServerProcess(PROGRAM + body))
        return started[-1]

    yield start
    for p in started:
        p.close()


def finish(p):
    """Ends the program with "quit": (exit code, stdout lines, stderr text)."""
    try:
        p.tell("quit")
    except BrokenPipeError:
        pass
    rc, out, err = p.finish()
    return rc, out.splitlines(), err.rstrip("\n")


def rss_kb(p):
    with open(f"/proc/{p.proc.pid}/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))


def handled(lines):
    return [int(line.split()[1]) for line in lines if line.startswith("handled ")]


def served_after(p, conn, widget=1, timeout=WAIT * 2):
    """Sends a valid frame every few passes until its handler runs: what came before may be
    held by the assembler until later bytes show it bad."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        conn.sendall(VALID[widget])
        try:
            p.out.wait_for(f"handled {widget}", timeout=5 * PASS)
            return True
        except AssertionError:
            pass
    return False


# A valid frame for each handler of PROGRAM, by widget id.
VALID = [frame(0, "ClickButton"), frame(1, "ToggleButton", True), frame(2, "ConfirmButton"),
         frame(3, "PressButton", True), frame(4, "DirectionalButton", 7),
         frame(5, "Joystick", [F32(0.5), F32(-1.0)], F32(0.75))]
RESET_REPORT = "Failed to read frame : Connection reset by peer (os error 104)"


# ---- clients that go away ----------------------------------------------------------------


@pytest.mark.parametrize("sent, dispatched", [(VALID[1][:7], []), (VALID[1], [1])],
                         ids=["mid-frame", "after-a-frame"])
def test_client_reset_ends_the_thread_with_a_report_and_a_new_client_is_served(program, sent, dispatched):
    p = program()
    conn = p.dial()
    p.out.wait_for("serving")
    conn.sendall(sent)
    p.out.wait_for("handled 1" if dispatched else f"Received size : {len(sent)}")
    reset(conn)
    p.err.wait_for(RESET_REPORT, part=True)
    p.tell("reopen")
    with p.dial() as again:
        p.out.wait_for("serving")
        again.sendall(VALID[3])
        p.out.wait_for("handled 3")
        rc, out, err = finish(p)
    assert rc == 0, err
    assert handled(out) == dispatched + [3]
    assert err.count("Failed to read frame") == 1, err


NEVER_READS = """
server.open()
server.serve()
ticks, sent = [0], [0]
told = threading.Event()
sender = threading.get_native_id()

def ticker():
    while True:
        ticks[0] += 1
        time.sleep(0.001)

def blocked():
    # The main thread is in its send, and no reply has gone out, at five looks in a row.
    looks = []
    def still():
        looks.append((in_call("send", sender), sent[0]))
        return len(looks) >= 5 and all(look == (True, looks[-1][1]) for look in looks[-5:])
    return wait_until(still)

def watcher():
    # Blocked in the send, while this thread and the ticker go on.
    is_blocked = blocked()
    before = ticks[0]
    moved = wait_until(lambda: ticks[0] > before)
    say("blocked after", sent[0], "replies; ticker moved:", is_blocked and moved)
    if sys.stdin.readline() == "close\\n":
        try:
            server.close()
            say("close: returned")
        except RuntimeError as e:
            say("close:", e)
    told.set()

threading.Thread(target=ticker, daemon=True).start()
threading.Thread(target=watcher, daemon=True).start()
try:
    while True:
        server.callback(1, vp.ServerStatus.Busy, vp.ErrorResult("x" * 50_000))
        sent[0] += 1
except KeyboardInterrupt:
    say("interrupted")
except RuntimeError as e:
    say("send ended:", e)
told.wait()
server.close()
say("closed")
threads_ended()
"""


@needs_process_signals
@pytest.mark.parametrize("end", ["ctrl-c", "close"])
def test_client_that_never_reads_blocks_only_the_replying_thread(program, end):
    """The reply blocks its own thread only: the program's other threads run, the serving
    thread dispatches, and the send ends by Ctrl-C or by close() from another thread (which
    shuts the connection's writing side, so the sender returns with its error)."""
    p = program(NEVER_READS)
    with p.dial(rcvbuf=4096) as s:
        blocked = p.out.wait_for("blocked after", part=True)
        assert blocked.endswith("ticker moved: True"), blocked
        s.sendall(VALID[0])  # the serving thread goes on dispatching
        p.out.wait_for("handled 0")
        if end == "ctrl-c":
            p.proc.send_signal(signal.SIGINT)  # Ctrl-C ends the send in progress
            p.out.wait_for("interrupted")
        else:
            p.tell("close")
            p.out.wait_for("closed")  # after both threads said how it went, in either order
            seen = set(p.out.seen)
            # "Blocked" is judged by five looks at the sender in its send with no reply gone
            # out; should it still be between two replies when close() comes, its next
            # callback() finds the server closed. Either way close() returned and the sender
            # ended: a close() refused, or a send it did not end, fails here or in the waits above.
            assert "close: returned" in seen, " | ".join(p.out.seen)
            assert seen & {"send ended: Broken pipe (os error 32)", "send ended: Bad Server state"}, \
                " | ".join(p.out.seen)
        rc, out, err = finish(p)
        # The connection ends: the controller reads what went out, then the end of the stream.
        s.settimeout(WAIT)
        while s.recv(1 << 16):
            pass
    assert rc == 0, err
    assert "closed" in out, out


SCANNED_FIRST = """
for _ in range(2):
    server.open()
    server.serve()
    say("serving")
    server.wait_disconnected(timeout=10)
    server.close()
    say("disconnected")
for line in sys.stdin:
    break
"""


@pytest.mark.parametrize("leave", ["close", "reset"])
def test_port_scanner_first_then_the_controller_is_served(program, leave):
    p = program(SCANNED_FIRST)
    scanner = p.dial()
    p.out.wait_for("serving")
    scanner.close() if leave == "close" else reset(scanner)
    p.out.wait_for("disconnected")
    with p.dial() as controller:
        p.out.wait_for("serving")
        controller.sendall(VALID[5])
        p.out.wait_for("handled 5")
    p.out.wait_for("disconnected")
    rc, _, err = finish(p)
    assert rc == 0, err


# ---- bytes that are not frames ---------------------------------------------------------------


def test_random_megabyte_then_frames_are_served_in_bounded_memory(program):
    seed = random.randrange(1 << 30)
    junk = random.Random(seed).randbytes(1 << 20)
    p = program()
    with p.dial() as conn:
        p.out.wait_for("serving")
        conn.sendall(VALID[1])
        p.out.wait_for("handled 1")
        before = rss_kb(p)
        conn.sendall(junk)
        assert served_after(p, conn), f"seed {seed}"
        grown = rss_kb(p) - before
        rc, out, err = finish(p)
    assert rc == 0, f"seed {seed}: {err[-2000:]}"
    assert "do not decode" in err, f"seed {seed}"
    # The sanitizer keeps freed memory in quarantine: only the plain build's figure means anything.
    assert SANITIZED or grown < 8 * 1024, f"seed {seed}: grew by {grown} kB"


def map_frame(total):
    """A ToggleButton frame for id 1 in the map form, padded to exactly `total` bytes by a
    key that the decoder skips."""
    def build(n):
        return pack({"padding": "x" * n, "id": 1, "data": {"ToggleButton": [True]}})

    n = total - len(build(0))
    while len(build(n)) > total:  # the string's length field grows with it
        n -= 1
    data = build(n)
    assert len(data) == total
    return data


@pytest.mark.parametrize("size, served", [(65536, True), (65537, False)], ids=["64KiB", "64KiB+1"])
def test_frame_size_bound(program, size, served):
    p = program()
    with p.dial() as conn:
        p.out.wait_for("serving")
        conn.sendall(map_frame(size))
        assert served_after(p, conn, widget=3)
        rc, out, err = finish(p)
    assert rc == 0, err
    assert handled(out)[0] == (1 if served else 3)
    assert ("do not decode" in err) != served, err


def nested(levels):
    """`levels` nested arrays, the innermost empty."""
    return b"\x91" * (levels - 1) + b"\x90"


def frame_with_skipped(value):
    """A ToggleButton frame for id 1 in the map form (one level) with `value` under a key
    that the decoder reads and discards."""
    return (b"\x83" + pack("skipped") + value + pack("id") + pack(1) + pack("data")
            + pack({"ToggleButton": [True]}))


@pytest.mark.parametrize("data, dispatched", [
    pytest.param(frame_with_skipped(nested(1022)), True, id="1023-levels"),
    pytest.param(frame_with_skipped(nested(1023)), False, id="1024-levels"),
    pytest.param(frame_with_skipped(nested(100_000)), False, id="100000-levels"),
])
def test_nesting_at_and_past_the_depth_limit(program, data, dispatched):
    p = program()
    with p.dial() as conn:
        p.out.wait_for("serving")
        conn.sendall(data)
        if dispatched:
            p.out.wait_for("handled 1")
        else:
            p.err.wait_for("depth limit exceeded", part=True)
        assert served_after(p, conn, widget=4)
        rc, out, err = finish(p)
    assert rc == 0, err
    assert (handled(out)[0] == 1) == dispatched
    assert ("depth limit exceeded" in err) != dispatched, err
