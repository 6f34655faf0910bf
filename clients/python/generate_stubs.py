"""Generates the gRPC stubs of korvel.v1 from rpc/*.proto.

The stubs are never kept in the tree: the build writes them into its own tree (CMake, for the
tests) and ``pip install`` writes them into the package it installs (setup.py). Both run::

    python3 generate_stubs.py --out DIR [--proto-dir RPC_DIR]

which writes DIR/korvel/_pb/{korvel_pb2,korvel_pb2_grpc,google_rpc_pb2}.py with
``protoc`` (Debian's protobuf-compiler) and ``grpc_python_plugin`` (protobuf-compiler-grpc).
The ``korvel`` package extends its path over every ``korvel`` folder on ``sys.path``, so DIR
beside this folder on ``PYTHONPATH`` is enough to import it from the tree.
"""

from __future__ import annotations

import argparse
import os
import pathlib
import shutil
import subprocess
import tempfile

HERE = pathlib.Path(__file__).resolve().parent
PROTOS = ("korvel.proto", "google_rpc.proto")
PACKAGE = pathlib.PurePosixPath("korvel/_pb")


def default_proto_dir() -> pathlib.Path:
    """rpc/ of the checkout this folder sits in, or KORVEL_PROTO_DIR."""
    env = os.environ.get("KORVEL_PROTO_DIR")
    return pathlib.Path(env) if env else HERE.parent.parent / "rpc"


def find_tool(name: str) -> str:
    found = shutil.which(name) or (f"/usr/bin/{name}" if pathlib.Path(f"/usr/bin/{name}").exists() else None)
    if not found:
        raise RuntimeError(f"{name} not found: install protobuf-compiler and protobuf-compiler-grpc")
    return found


def generate(out: pathlib.Path, proto_dir: pathlib.Path | None = None) -> None:
    """Writes the stubs under out/korvel/_pb/."""
    proto_dir = proto_dir or default_proto_dir()
    protoc = find_tool("protoc")
    plugin = find_tool("grpc_python_plugin")
    with tempfile.TemporaryDirectory() as tmp:
        # The files sit at korvel/_pb/ inside the include path, so the generated imports name
        # the package ("from korvel._pb import korvel_pb2").
        staged = pathlib.Path(tmp) / PACKAGE
        staged.mkdir(parents=True)
        for name in PROTOS:
            text = (proto_dir / name).read_text(encoding="utf-8")
            (staged / name).write_text(text, encoding="utf-8")
        target = out / PACKAGE
        target.mkdir(parents=True, exist_ok=True)
        subprocess.run(
            [protoc, f"--proto_path={tmp}", "--proto_path=/usr/include", f"--python_out={out}",
             f"--grpc_python_out={out}", f"--plugin=protoc-gen-grpc_python={plugin}",
             *(str(PACKAGE / name) for name in PROTOS)],
            check=True)
        (target / "__init__.py").write_text('"""Generated from rpc/*.proto; not kept in the tree."""\n')


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", required=True, type=pathlib.Path)
    parser.add_argument("--proto-dir", type=pathlib.Path)
    args = parser.parse_args()
    generate(args.out, args.proto_dir)


if __name__ == "__main__":
    main()
