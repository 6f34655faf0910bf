"""A korvel-server on loopback for the client's tests: ports the system picks, a data folder of
its own and an access token, started once for the whole run."""

from __future__ import annotations

import os
import pathlib
import re
import secrets
import signal
import subprocess
import tempfile
import threading
import time
from typing import Iterator

import pytest

import korvel

# Generous: the sanitizer build on a 2-core machine starts slowly.
START_DEADLINE_S = 180.0


class Server:
    def __init__(self, address: str, token: str, data_dir: pathlib.Path, process: subprocess.Popen) -> None:
        self.address = address
        self.token = token
        self.data_dir = data_dir
        self.process = process

    def connect(self, **kwargs) -> korvel.Microscope:
        return korvel.connect(self.address, token=self.token, **kwargs)


def _start(program: str, data_dir: pathlib.Path, token: str) -> Server:
    env = dict(os.environ, KORVEL_TOKEN=token, KORVEL_RENDERER="cpu")
    process = subprocess.Popen(
        [program, "--http", "127.0.0.1:0", "--grpc", "127.0.0.1:0", "--data-dir", str(data_dir)],
        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env, text=True)
    found: dict = {}

    def read() -> None:
        for line in process.stdout:
            m = re.match(r"grpc listening on (\S+)", line)
            if m:
                found["address"] = m.group(1)
                break
        # Keep the pipe drained for the server's life.
        for _ in process.stdout:
            pass

    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    deadline = time.monotonic() + START_DEADLINE_S
    while "address" not in found:
        if process.poll() is not None:
            raise RuntimeError(f"korvel-server ended with {process.returncode} before it listened")
        if time.monotonic() > deadline:
            process.kill()
            raise RuntimeError("korvel-server did not listen in time")
        time.sleep(0.05)
    return Server(found["address"], token, data_dir, process)


@pytest.fixture(scope="session")
def server() -> Iterator[Server]:
    program = os.environ.get("KORVEL_SERVER")
    if not program:
        pytest.fail("KORVEL_SERVER names the korvel-server program to test")
    with tempfile.TemporaryDirectory(prefix="korvel-py-") as tmp:
        running = _start(program, pathlib.Path(tmp), secrets.token_hex(16))
        try:
            yield running
        finally:
            running.process.send_signal(signal.SIGTERM)
            try:
                running.process.wait(timeout=60)
            except subprocess.TimeoutExpired:
                running.process.kill()
                running.process.wait()


@pytest.fixture
def scope(server: Server) -> Iterator[korvel.Microscope]:
    with server.connect() as microscope:
        yield microscope
