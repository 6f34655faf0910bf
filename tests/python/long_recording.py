"""A session of a million entries survives the server's stop and comes back through both doors, on
the optimised korvel-server (ctest long_recording; the recording is made once, each door replays it
once).

A million focus and field-width turns go in through gRPC Restore; SIGTERM then keeps them as the
stop's autosave within the stop's deadline; a second server restores that file, as the program
wrote it, through the page's /cmd/restore. The last entries set values no earlier one does, so the
state each door answers with shows the whole recording was replayed."""

from __future__ import annotations

import json
import os
import pathlib
import re
import signal
import subprocess
import tempfile
import threading
import time
import urllib.request

import grpc

from korvel._pb import korvel_pb2, korvel_pb2_grpc

ENTRIES = 1_000_000
# The last two entries' values, set by no other entry.
LAST_ION_WIDTH = 2.5e-4
LAST_ELECTRON_DISTANCE = 0.0041234


def recording_text() -> str:
    """ENTRIES entries after the ion beam is blanked (an imaging ion beam would mill the field)."""
    turns = ['{"t":%s,"op":{"op":"set_focus","beam":"electron","working_distance":0.004}}',
             '{"t":%s,"op":{"op":"set_field_width","beam":"ion","horizontal_field_width":0.0002}}']
    entries = ['{"t":0.5,"op":{"op":"set_beam","beam":"ion","update":{"blanked":true}}}']
    entries += [turns[i % 2] % (i + 1) for i in range(1, ENTRIES - 2)]
    entries.append('{"t":%d,"op":{"op":"set_field_width","beam":"ion","horizontal_field_width":%r}}'
                   % (ENTRIES - 1, LAST_ION_WIDTH))
    entries.append('{"t":%d,"op":{"op":"set_focus","beam":"electron","working_distance":%r}}'
                   % (ENTRIES, LAST_ELECTRON_DISTANCE))
    return '{"version":1,"scenario":null,"ops":[' + ",".join(entries) + "]}"


class Server:
    def __init__(self, data_dir: pathlib.Path) -> None:
        env = {k: v for k, v in os.environ.items() if not k.startswith("KORVEL_")}
        env.update(KORVEL_RENDERER="cpu")
        self.process = subprocess.Popen(
            [os.environ["KORVEL_SERVER"], "--http", "127.0.0.1:0", "--grpc", "127.0.0.1:0", "--data-dir",
             str(data_dir)], stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, text=True)
        self.stderr: list[str] = []
        threading.Thread(target=lambda: self.stderr.extend(self.process.stderr), daemon=True).start()
        self.page = self.grpc = None
        while self.page is None or self.grpc is None:
            line = self.process.stdout.readline()
            assert line, "korvel-server ended before it listened"
            if m := re.match(r"listening on (\S+)", line):
                self.page = m.group(1).rstrip("/")
            elif m := re.match(r"grpc listening on (\S+)", line):
                self.grpc = m.group(1)

    def post(self, command: str, body: bytes) -> dict:
        request = urllib.request.Request(f"{self.page}/cmd/{command}", data=body,
                                         headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(request, timeout=600) as reply:
            return json.loads(reply.read())

    def stop(self) -> float:
        """SIGTERM; the seconds until the process ended."""
        start = time.monotonic()
        self.process.send_signal(signal.SIGTERM)
        self.process.wait(timeout=60)
        return time.monotonic() - start


def test_a_million_entries_through_both_doors_and_the_stop() -> None:
    with tempfile.TemporaryDirectory(prefix="korvel-long-") as tmp:
        data = pathlib.Path(tmp)
        first = Server(data)
        try:
            with grpc.insecure_channel(first.grpc) as channel:
                state = korvel_pb2_grpc.SessionStub(channel).Restore(
                    korvel_pb2.RestoreRequest(recording=recording_text(), upto=ENTRIES), timeout=600)
            assert state.electron.working_distance == LAST_ELECTRON_DISTANCE
            assert state.ion.horizontal_field_width == LAST_ION_WIDTH
        finally:
            took = first.stop()
        # The stop's autosave of the whole session, within the stop's 9 s (and what the process
        # takes to end).
        assert first.process.returncode == 0, "".join(first.stderr)
        assert took < 12, took
        saved = data / "recordings" / "自动保存.json"
        text = saved.read_bytes()
        assert text.count(b'\n      "t": ') == ENTRIES
        assert re.search(rb'\n  "stopped": [0-9.e+]+\n}$', text)

        second = Server(data)
        try:
            body = b'{"upto":%d,"recording":' % ENTRIES + text + b"}"
            del text
            state = second.post("restore", body)
            assert state["electron"]["working_distance"] == LAST_ELECTRON_DISTANCE
            assert state["ion"]["horizontal_field_width"] == LAST_ION_WIDTH
        finally:
            second.stop()
