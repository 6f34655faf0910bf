#!/usr/bin/python3
"""What long recordings cost at korvel-server's two doors. For each entry count, writes a
recording with build/bench/make_long_recording (the saved form), starts the server on loopback
and prints, as a Markdown table, the server's CPU seconds, the wall time and its peak resident
memory for:

  page restore   POST /cmd/restore of the file, every entry;
  gRPC Restore   the recording the server then writes (RecordingCurrent), every entry;
  gRPC Debrief   TrainingDebrief of the same text.

    /usr/bin/python3 bench/long_restore.py [--program build/korvel-server]
        [--maker build/bench/make_long_recording] [--entries 100000,1000000]

Runs with Debian's grpcio; the stubs are generated into a temporary folder. The server runs
with the processor renderer. Wall times depend on what else runs on the machine; the CPU
seconds much less so.
"""

import argparse
import json
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.request

ROOT = pathlib.Path(__file__).resolve().parent.parent


def cpu_seconds(pid):
    fields = pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def peak_kb(pid):
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmHWM:"):
            return int(line.split()[1])
    return 0


def measure(pid, what):
    cpu, wall = cpu_seconds(pid), time.monotonic()
    result = what()
    return result, cpu_seconds(pid) - cpu, time.monotonic() - wall


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--program", default=str(ROOT / "build/korvel-server"))
    parser.add_argument("--maker", default=str(ROOT / "build/bench/make_long_recording"))
    parser.add_argument("--entries", default="100000,1000000")
    args = parser.parse_args()

    work = pathlib.Path(tempfile.mkdtemp(prefix="korvel-long-restore-"))
    try:
        subprocess.run([sys.executable, str(ROOT / "clients/python/generate_stubs.py"), "--out", str(work / "stubs"),
                        "--proto-dir", str(ROOT / "rpc")], check=True)
        sys.path[:0] = [str(work / "stubs"), str(ROOT / "clients/python")]
        import grpc
        from korvel._pb import korvel_pb2, korvel_pb2_grpc

        print("| entries | file MB | door | server CPU s | wall s | peak RSS MB |")
        print("|---:|---:|---|---:|---:|---:|")
        for count in (int(n) for n in args.entries.split(",")):
            path = work / f"long{count}.json"
            subprocess.run([args.maker, str(count), str(path)], check=True, stdout=subprocess.DEVNULL)
            text = path.read_bytes()
            env = {k: v for k, v in os.environ.items() if not k.startswith("KORVEL_")}
            env.update(KORVEL_RENDERER="cpu", HOME=str(work))
            server = subprocess.Popen([args.program, "--http", "127.0.0.1:0", "--grpc", "127.0.0.1:0", "--data-dir",
                                       str(work / "data")], env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                      text=True)
            try:
                http_url = grpc_addr = None
                while http_url is None or grpc_addr is None:
                    line = server.stdout.readline()
                    if not line:
                        raise SystemExit("korvel-server ended before it listened")
                    if line.startswith("listening on "):
                        http_url = line.split()[2].rstrip("/")
                    elif line.startswith("grpc listening on "):
                        grpc_addr = line.split()[3]

                def page(name, body):
                    request = urllib.request.Request(f"{http_url}/cmd/{name}", data=body,
                                                     headers={"Content-Type": "application/json"})
                    with urllib.request.urlopen(request, timeout=3600) as reply:
                        return reply.read()

                def row(door, took):
                    _, cpu, wall = took
                    print(f"| {count} | {len(text) / 1e6:.0f} | {door} | {cpu:.1f} | {wall:.1f} | "
                          f"{peak_kb(server.pid) / 1024:.0f} |", flush=True)

                body = b'{"recording":' + text + b',"upto":' + str(count).encode() + b"}"
                row("page restore", measure(server.pid, lambda: page("restore", body)))
                del body
                written = page("recording_current", b"{}").decode()
                if len(json.loads(written)["ops"]) != count:
                    raise SystemExit("the restored recording does not hold every entry")
                limit = 600 * 1024 * 1024
                channel = grpc.insecure_channel(grpc_addr, options=[("grpc.max_send_message_length", limit),
                                                                    ("grpc.max_receive_message_length", limit)])
                session = korvel_pb2_grpc.SessionStub(channel)
                row("gRPC Restore", measure(server.pid, lambda: session.Restore(
                    korvel_pb2.RestoreRequest(recording=written, upto=count), timeout=3600)))
                row("gRPC Debrief", measure(server.pid, lambda: session.TrainingDebrief(
                    korvel_pb2.TrainingDebriefRequest(recording=written), timeout=3600)))
                channel.close()
            finally:
                server.terminate()
                server.wait(60)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
