#!/usr/bin/python3
"""Offline check of the Kubernetes manifests under deploy/kubernetes.

Every document of every manifest, and every object `kubectl kustomize` renders from each
kustomization (where kubectl is present), is built field by field into the Kubernetes API model
classes of the Python client: an unknown field, a wrong type or a missing required field
fails. Then what a worker pod needs: vexa (--vexa) accepts the flags it passes, every
$(VAR) in its arguments is set in its env, the probes name a declared port served by
--metrics-addr on a non-loopback address, the grace period outlasts a worker's drain, and in
each rendered kustomization every ConfigMap and Secret key the env names exists.

  tests/deploy/validate_manifests.py [--vexa PATH] [--kubectl PATH] [--self-test] [DIR]
(--self-test: each of a table of broken copies of the Deployment must give a problem.)
Exits 0 when all is well, 1 with one line per problem.
"""
import argparse
import datetime
import pathlib
import re
import shutil
import subprocess
import sys

import yaml
from kubernetes import client

PRIMITIVES = {"str": str, "int": int, "bool": bool, "float": (int, float), "object": object}
MIN_GRACE_SECONDS = 30


def build(data, type_name, path):
    """The model object of type_name made from data; raises ValueError naming the path."""
    if data is None:
        return None
    if type_name.startswith("list["):
        if not isinstance(data, list):
            raise ValueError(f"{path}: want a list")
        return [build(v, type_name[5:-1], f"{path}[{i}]") for i, v in enumerate(data)]
    if type_name.startswith("dict("):
        if not isinstance(data, dict):
            raise ValueError(f"{path}: want a map")
        value_type = type_name[5:-1].split(", ", 1)[1]
        return {k: build(v, value_type, f"{path}.{k}") for k, v in data.items()}
    if type_name in ("datetime", "date"):
        if not isinstance(data, (str, datetime.date)):
            raise ValueError(f"{path}: want a time")
        return data
    if type_name in PRIMITIVES:
        want = PRIMITIVES[type_name]
        if isinstance(data, bool) and type_name in ("int", "float"):
            raise ValueError(f"{path}: want {type_name}, got a boolean")
        if not isinstance(data, want):
            raise ValueError(f"{path}: want {type_name}, got {type(data).__name__}")
        return data
    cls = getattr(client.models, type_name)
    if not isinstance(data, dict):
        raise ValueError(f"{path}: want an object of {type_name}")
    by_json = {v: k for k, v in cls.attribute_map.items()}
    unknown = sorted(set(data) - set(by_json))
    if unknown:
        raise ValueError(f"{path}: unknown field(s) {unknown} for {type_name}")
    kwargs = {by_json[k]: build(v, cls.openapi_types[by_json[k]], f"{path}.{k}")
              for k, v in data.items()}
    try:
        return cls(**kwargs)  # the setters check required fields
    except ValueError as e:
        raise ValueError(f"{path}: {e}") from None


def model_of(doc):
    group_version, kind = doc.get("apiVersion", ""), doc.get("kind", "")
    name = group_version.split("/")[-1].capitalize() + kind
    if not hasattr(client.models, name):
        raise ValueError(f"no API model for {group_version} {kind}")
    return name


def ref_problems(where, container, keys):
    """Env entries naming a ConfigMap or Secret key that the rendered objects lack."""
    problems = []
    for e in container.env or []:
        source = e.value_from
        for kind, ref in (("ConfigMap", source and source.config_map_key_ref),
                          ("Secret", source and source.secret_key_ref)):
            if ref and not ref.optional and ref.key not in keys.get((kind, ref.name), ()):
                problems.append(f"{where}: {container.name}: {e.name}: no key {ref.key} in "
                                f"{kind} {ref.name}")
    return problems


def pod_problems(where, pod, vexa, keys):
    problems = []
    grace = pod.termination_grace_period_seconds or 30
    if grace < MIN_GRACE_SECONDS:
        problems.append(f"{where}: terminationGracePeriodSeconds {grace} < {MIN_GRACE_SECONDS}")
    for c in pod.containers:
        if keys is not None:
            problems += ref_problems(where, c, keys)
        env = {e.name for e in c.env or []}
        args = c.args or []
        for arg in args:
            for var in re.findall(r"\$\((\w+)\)", arg):
                if var not in env:
                    problems.append(f"{where}: {c.name}: {arg} uses $({var}), not in env")
        if vexa is not None:
            # vexa's flag parser reads every flag before --help and exits 2 on an unknown one.
            expanded = [re.sub(r"\$\(\w+\)", "http://127.0.0.1:1", a) for a in args]
            run = subprocess.run([vexa, *expanded, "--help"], capture_output=True, text=True)
            if run.returncode != 0:
                first = (run.stdout + run.stderr).splitlines()[:1]
                problems.append(f"{where}: {c.name}: vexa refuses the arguments: {first}")
        metrics = [a.split("=", 1)[1] for a in args if a.startswith("--metrics-addr=")]
        ports = {p.name: p.container_port for p in c.ports or []}
        for probe in (c.liveness_probe, c.readiness_probe):
            if probe is None:
                continue
            port = ports.get(probe.http_get.port, probe.http_get.port)
            if probe.http_get.path != "/healthz" or not metrics:
                problems.append(f"{where}: {c.name}: probe is not /healthz of --metrics-addr")
            elif metrics[0] != f"0.0.0.0:{port}":
                problems.append(f"{where}: {c.name}: probe port {port}, metrics on {metrics[0]}")
    return problems


def check_objects(where, docs, vexa, rendered=False):
    """Problems of docs; rendered: they are a whole kustomization, so env references must
    resolve among them."""
    problems = []
    keys = None
    if rendered:
        stores = [d for d in docs if d and d.get("kind") in ("ConfigMap", "Secret")]
        keys = {(d["kind"], d["metadata"]["name"]): {*d.get("data", {}), *d.get("stringData", {})}
                for d in stores}
    for i, doc in enumerate(docs):
        if doc is None:
            continue
        label = f"{where}#{i} {doc.get('kind')}"
        try:
            obj = build(doc, model_of(doc), label)
        except ValueError as e:
            problems.append(str(e))
            continue
        spec = getattr(obj, "spec", None)
        template = getattr(spec, "template", None)
        if template is not None:
            problems += pod_problems(label, template.spec, vexa, keys)
    return problems


# Each case breaks the Deployment in one way the check must catch.
MUTATIONS = [
    ("unknown field", lambda d: d["spec"].update(replica=2)),
    ("wrong type", lambda d: d["spec"].update(replicas="3")),
    ("missing required field", lambda d: pod(d).pop("name")),
    ("map where a list belongs", lambda d: pod(d).update(env={"VT_API_KEY": "k"})),
    ("unknown vexa flag", lambda d: pod(d)["args"].append("--max-worker=2")),
    ("$(VAR) not in env", lambda d: pod(d)["args"].append("--api-key=$(VT_TOKEN)")),
    ("key not in the ConfigMap", lambda d: pod(d)["env"][0]["valueFrom"]["configMapKeyRef"].update(
        key="server")),
    ("probe off the metrics port", lambda d: pod(d)["readinessProbe"]["httpGet"].update(port=80)),
    ("metrics on loopback", lambda d: pod(d)["args"].append("--metrics-addr=127.0.0.1:9464")),
    ("short grace period", lambda d: d["spec"]["template"]["spec"].update(
        terminationGracePeriodSeconds=5)),
]


def pod(d):
    return d["spec"]["template"]["spec"]["containers"][0]


def self_test(root, vexa):
    """Every mutation of the Deployment gives a problem; 0 when all did."""
    base = yaml.safe_load((root / "deployment.yaml").read_text())
    common = [yaml.safe_load((root / "common" / f).read_text())
              for f in ("configmap.yaml", "secret.yaml")]
    missed = []
    for name, mutate in MUTATIONS:
        doc = yaml.safe_load(yaml.safe_dump(base))
        mutate(doc)
        if "--metrics-addr=127.0.0.1:9464" in pod(doc)["args"]:
            pod(doc)["args"].remove("--metrics-addr=0.0.0.0:9464")
        if not check_objects(name, [*common, doc], vexa, rendered=True):
            missed.append(name)
    for name in missed:
        print(f"validate_manifests: self-test: not caught: {name}")
    print(f"validate_manifests: self-test: {len(MUTATIONS) - len(missed)}/{len(MUTATIONS)} caught")
    return 1 if missed else 0


def main():
    here = pathlib.Path(__file__).resolve()
    ap = argparse.ArgumentParser()
    ap.add_argument("dir", nargs="?", default=here.parents[2] / "deploy" / "kubernetes")
    ap.add_argument("--vexa", help="vexa binary that must accept the workers' arguments")
    ap.add_argument("--kubectl", default=shutil.which("kubectl"))
    ap.add_argument("--self-test", action="store_true", help="check that broken copies fail")
    opts = ap.parse_args()
    root = pathlib.Path(opts.dir)
    vexa = opts.vexa
    if opts.self_test:
        return self_test(root, vexa)
    problems, objects, rendered = [], 0, 0
    for path in sorted(root.rglob("*.yaml")):
        docs = list(yaml.safe_load_all(path.read_text()))
        if path.name == "kustomization.yaml":
            if opts.kubectl:
                out = subprocess.run([opts.kubectl, "kustomize", str(path.parent)],
                                     capture_output=True, text=True)
                if out.returncode != 0:
                    problems.append(f"{path}: kubectl kustomize: {out.stderr.strip()}")
                    continue
                docs = list(yaml.safe_load_all(out.stdout))
                rendered += 1
                problems += check_objects(f"{path.parent} (rendered)", docs, vexa, rendered=True)
            continue
        objects += len([d for d in docs if d is not None])
        problems += check_objects(str(path.relative_to(root)), docs, vexa)
    for p in problems:
        print(f"validate_manifests: {p}")
    if objects == 0:
        print(f"validate_manifests: no manifests under {root}")
        return 1
    print(f"validate_manifests: {objects} objects, {rendered} kustomizations rendered, "
          f"{len(problems)} problems")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
