"""The examples in clients/python/examples, run against the server."""

from __future__ import annotations

import importlib.util
import pathlib
import struct
import zlib

EXAMPLES = pathlib.Path(__file__).resolve().parents[2] / "clients" / "python" / "examples"


def load(name: str):
    spec = importlib.util.spec_from_file_location(name, EXAMPLES / f"{name}.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def test_lamella_thinning_to_done(scope):
    status = load("lamella").play(scope)
    evaluation = status["evaluation"]
    failing = [c for c in evaluation["checks"] if not c["ok"]]
    assert evaluation["done"], failing
    assert evaluation["total"] >= 80


def test_image_saved_as_png(scope, tmp_path):
    image = scope.grab_image(beam="electron", width=64, height=48)
    path = tmp_path / "image.png"
    load("take_image").write_png(path, image)

    data = path.read_bytes()
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    width, height, depth, colour = struct.unpack(">IIBB", data[16:26])
    assert (width, height, depth, colour) == (64, 48, 8, 0)
    # The one IDAT chunk holds the rows, each behind its filter byte.
    at = 33
    length = struct.unpack(">I", data[at:at + 4])[0]
    assert data[at + 4:at + 8] == b"IDAT"
    rows = zlib.decompress(data[at + 8:at + 8 + length])
    assert rows == b"".join(b"\x00" + image[y].tobytes() for y in range(48))


def test_both_examples_take_a_certificate_for_tls(monkeypatch, tmp_path):
    # The examples hand --tls-cert to connect; a server nobody listens on then answers as
    # unreachable, not as a refusal.
    import socket

    import korvel

    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    cert = tmp_path / "cert.pem"
    cert.write_text("")
    seen = []
    real_connect = korvel.connect

    def connect(address, token=None, tls=None, **kwargs):
        seen.append(tls)
        return real_connect(address, token=token, tls=None, timeout=5.0)

    monkeypatch.setattr(korvel, "connect", connect)
    for name in ("lamella", "take_image"):
        module = load(name)
        monkeypatch.setattr("sys.argv", [name, "--address", f"127.0.0.1:{port}", "--tls-cert", str(cert),
                                         "--out", str(tmp_path / "x.png")] if name == "take_image" else
                            [name, "--address", f"127.0.0.1:{port}", "--tls-cert", str(cert)])
        try:
            module.main()
        except korvel.Unavailable as unavailable:
            assert not isinstance(unavailable, korvel.Refused)
        else:
            raise AssertionError(f"{name} reached a server on a closed port")
    assert seen == [str(cert), str(cert)]
