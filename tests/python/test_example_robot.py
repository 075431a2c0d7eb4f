"""examples/robot.py end to end: joystick to motors, a refused value, the watchdog, Ctrl-C."""
import os
import signal

import pytest

import velto_protocol as vp
from support import WAIT, ServerProcess, as_main, needs_process_signals
from velto_tools.controller import Controller
from velto_tools.wire import ConfirmResult, ErrorResult, Reply

ROBOT = os.path.join(os.path.dirname(__file__), "..", "..", "examples", "robot.py")


def robot(*args):
    """examples/robot.py run with `args`, listening on a port of the system's choice."""
    return ServerProcess(as_main(ROBOT, *args, "127.0.0.1:0"))


@pytest.mark.skipif(not hasattr(vp.ComSocketServer, "wait_disconnected"),
                    reason="this build's ComSocketServer has no wait_disconnected yet (serve_forever needs it)")
@needs_process_signals
def test_robot_drives_refuses_and_stops_when_the_controller_goes_quiet():
    with robot() as proc:
        with Controller(f"127.0.0.1:{proc.port}", timeout=WAIT) as c:
            c.joystick(0, 0.0, 1.0, 0.5)
            assert next(c.replies(WAIT), None) == Reply(0, "Idle", ConfirmResult(True))
            proc.out.wait_for("[motors] left +0.50 right +0.50")
            c.joystick(0, 0.0, 1.0, 1.5)
            assert next(c.replies(WAIT), None) == Reply(0, "Error", ErrorResult("joystick out of range"))
            # Still connected, nothing sent: the watchdog stops the motors.
            proc.out.wait_for("[motors] left +0.00 right +0.00")
        proc.proc.send_signal(signal.SIGINT)
        rc, out, err = proc.finish()
    assert rc == 0, err
    assert "[robot] controller connected" in out.splitlines()


@needs_process_signals
def test_robot_over_websocket_prints_its_page_and_drives_from_a_ws_controller():
    from velto_tools.websocket import WsController
    with robot("--web") as proc:
        prefix = "velto_protocol: controller page at "
        line = proc.out.wait_for(prefix, part=True)
        assert line.startswith(prefix), line
        url = line[len(prefix):].strip()
        assert url.startswith(f"http://127.0.0.1:{proc.port}/#k=")
        with WsController(url, timeout=WAIT) as c:
            c.joystick(0, 0.0, 1.0, 0.5)
            assert next(c.replies(WAIT), None) == Reply(0, "Idle", ConfirmResult(True))
            proc.out.wait_for("[motors] left +0.50 right +0.50")
        proc.proc.send_signal(signal.SIGINT)
        rc, out, err = proc.finish()
    assert rc == 0, err
