"""scripts/class: the manifests a class is applied from, read back as Kubernetes would read them."""

import base64
import json
import os
import subprocess
import sys

import pytest
import yaml

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
SCRIPT = os.path.join(ROOT, "scripts", "class")


def generate(out, *args):
    done = subprocess.run([sys.executable, SCRIPT, "--out", str(out), *args], capture_output=True, text=True)
    return done


def objects(folder, *names):
    found = []
    for name in names:
        with open(os.path.join(folder, name), encoding="utf-8") as f:
            found += [doc for doc in yaml.safe_load_all(f) if doc]
    return found


def by_kind(docs, kind):
    return {doc["metadata"]["name"]: doc for doc in docs if doc["kind"] == kind}


def pod_spec(deployment):
    return deployment["spec"]["template"]["spec"]


def env_of(container):
    return {e["name"]: e.get("value", e.get("valueFrom")) for e in container["env"]}


def test_cluster_class_wires_every_trainee_and_the_console(tmp_path):
    done = generate(tmp_path, "--trainees", "3", "--domain", "lab.example.edu", "--namespace", "fib-course")
    assert done.returncode == 0, done.stderr
    docs = objects(tmp_path, "00-namespace.yaml", "10-secrets.yaml", "20-trainees.yaml", "30-console.yaml",
                   "40-network.yaml")
    secrets, deployments = by_kind(docs, "Secret"), by_kind(docs, "Deployment")
    services, ingresses = by_kind(docs, "Service"), by_kind(docs, "Ingress")
    assert all(d["metadata"].get("namespace", "fib-course") == "fib-course" for d in docs)

    tokens = set()
    for i in (1, 2, 3):
        name = f"trainee-{i:02d}"
        keys = secrets[f"{name}-token"]["stringData"]
        assert len(keys["token"]) >= 40 and len(keys["viewer-token"]) >= 40
        tokens |= {keys["token"], keys["viewer-token"]}
        # The server: behind the Ingress's TLS, tokens from its own Secret, its own volume.
        spec = pod_spec(deployments[name])
        server = spec["containers"][0]
        env = env_of(server)
        assert env["KORVEL_BEHIND_TLS_PROXY"] == "1"
        assert env["KORVEL_TOKEN_FILE"] == "/run/korvel/token/token"
        assert env["KORVEL_VIEWER_TOKEN_FILE"] == "/run/korvel/token/viewer-token"
        volumes = {v["name"]: v for v in spec["volumes"]}
        assert volumes["token"]["secret"]["secretName"] == f"{name}-token"
        assert volumes["data"]["persistentVolumeClaim"]["claimName"] == f"{name}-data"
        assert server["readinessProbe"]["httpGet"]["path"] == "/readyz"
        assert server["livenessProbe"]["httpGet"]["path"] == "/healthz"
        assert set(server["resources"]) == {"requests", "limits"}
        # The Service selects exactly this trainee's pod; the Ingress routes its own host to it.
        labels = deployments[name]["spec"]["template"]["metadata"]["labels"]
        assert services[name]["spec"]["selector"].items() <= labels.items()
        assert {p["name"] for p in services[name]["spec"]["ports"]} == {"http", "grpc"}
        rule = ingresses[name]["spec"]["rules"][0]
        assert rule["host"] == f"{name}.lab.example.edu"
        assert rule["http"]["paths"][0]["backend"]["service"]["name"] == name
        assert ingresses[name]["spec"]["tls"][0]["hosts"] == [rule["host"]]
        # A live frame's bands pass the Ingress unbuffered, on the same host and Service.
        bands = ingresses[f"{name}-bands"]
        assert bands["metadata"]["annotations"]["nginx.ingress.kubernetes.io/proxy-buffering"] == "off"
        band_rule = bands["spec"]["rules"][0]
        assert band_rule["host"] == rule["host"] and bands["spec"]["tls"] == ingresses[name]["spec"]["tls"]
        assert {(p["path"], p["pathType"], p["backend"]["service"]["name"]) for p in band_rule["http"]["paths"]} == {
            ("/cmd/grab_image", "Exact", name), ("/cmd/grab_bands", "Exact", name)}
    assert len(tokens) == 6

    # The console: its configuration names each trainee's page, Service and token files, and each
    # token file is mounted from that trainee's Secret.
    config = json.loads(by_kind(docs, "ConfigMap")["korvel-console-config"]["data"]["console.json"])
    assert [t["name"] for t in config["trainees"]] == ["trainee-01", "trainee-02", "trainee-03"]
    spec = pod_spec(deployments["korvel-console"])
    console = spec["containers"][0]
    assert console["command"][0] == "/usr/bin/korvel-console" and "--behind-tls-proxy" in console["command"]
    mounts = {m["mountPath"]: m["name"] for m in console["volumeMounts"]}
    volumes = {v["name"]: v for v in spec["volumes"]}
    for entry in config["trainees"]:
        assert entry["page"] == f"https://{entry['name']}.lab.example.edu/"
        assert entry["grpc"] == f"{entry['name']}:50051"
        for key in ("token_file", "viewer_token_file"):
            folder, file = os.path.split(entry[key])
            assert volumes[mounts[folder]]["secret"]["secretName"] == f"{entry['name']}-token"
            assert file in secrets[f"{entry['name']}-token"]["stringData"]

    # Tokens live only in the Secrets and the hand-out, both private, and are never printed.
    for private in ("10-secrets.yaml", "handout.txt"):
        assert os.stat(tmp_path / private).st_mode & 0o077 == 0
    assert not any(token in done.stdout + done.stderr for token in tokens)
    for public in ("20-trainees.yaml", "30-console.yaml"):
        text = (tmp_path / public).read_text()
        assert not any(token in text for token in tokens)


def test_a_class_grows_without_new_tokens(tmp_path):
    assert generate(tmp_path, "--trainees", "2").returncode == 0
    before = by_kind(objects(tmp_path, "10-secrets.yaml"), "Secret")
    assert generate(tmp_path, "--trainees", "3").returncode == 0
    after = by_kind(objects(tmp_path, "10-secrets.yaml"), "Secret")
    for name in ("trainee-01-token", "trainee-02-token", "korvel-console-token"):
        assert after[name]["stringData"] == before[name]["stringData"]
    assert "trainee-03-token" in after


def test_local_class_runs_on_loopback_with_its_own_ports(tmp_path):
    done = generate(tmp_path, "--trainees", "3", "--local", "--port-base", "30000")
    assert done.returncode == 0, done.stderr
    docs = objects(tmp_path, "trainees.yaml", "console.yaml")
    assert {d["kind"] for d in docs} == {"PersistentVolumeClaim", "Deployment", "ConfigMap"}
    deployments = by_kind(docs, "Deployment")
    addresses = []
    handout = dict(line.split("\t") for line in (tmp_path / "handout.txt").read_text().splitlines())
    for i in (1, 2, 3):
        name = f"trainee-{i:02d}"
        spec = pod_spec(deployments[name])
        assert spec["hostNetwork"] is True
        env = env_of(spec["containers"][0])
        assert env["KORVEL_HTTP_ADDR"] == f"127.0.0.1:{30000 + i}"
        assert env["KORVEL_TOKEN"] == {"secretKeyRef": {"name": f"{name}-token", "key": "token"}}
        addresses += [env["KORVEL_HTTP_ADDR"], env["KORVEL_GRPC_ADDR"]]
        # podman's secret: key to base64 value, the same token the hand-out carries.
        keys = json.loads((tmp_path / "secrets" / f"{name}-token.json").read_text())
        token = base64.b64decode(keys["token"]).decode()
        assert handout[name] == f"http://127.0.0.1:{30000 + i}/#token={token}"
        assert (tmp_path / "tokens" / name / "token").read_text().strip() == token
    console_env = pod_spec(deployments["korvel-console"])["containers"][0]["command"]
    addresses.append(console_env[console_env.index("--http") + 1])
    assert len(set(addresses)) == len(addresses) == 7


@pytest.mark.parametrize("args", [["--trainees", "0"], ["--trainees", "100", "--local"],
                                  ["--trainees", "2", "--domain", "Class_Room"], ["--trainees", "2", "--namespace", "A"]])
def test_refuses_what_a_cluster_would_refuse(tmp_path, args):
    done = generate(tmp_path / "out", *args)
    assert done.returncode == 2 and "error:" in done.stderr
    assert not (tmp_path / "out").exists()
