#!/usr/bin/env python3
"""OCI image layouts for the interoperability run, made without a container engine.

  oci.py make DIR TAG SEED SIZE...   an image of one layer per SIZE (bytes of
                                     random data in one file), gzip-framed
  oci.py blobs DIR                   checks every blob against its name and
                                     prints "<digest> <bytes>" per blob
  oci.py same DIR1 DIR2              the blobs of DIR1 are all in DIR2, intact

Layers are gzip streams at level 0 (stored blocks): skopeo keeps compressed
layers as they are, so the digests that come back from the registry must be
the ones pushed; compressing random data would only cost time.
"""
import gzip
import hashlib
import io
import json
import os
import random
import sys
import tarfile


def write_blob(layout, data):
    digest = hashlib.sha256(data).hexdigest()
    with open(os.path.join(layout, "blobs", "sha256", digest), "wb") as f:
        f.write(data)
    return "sha256:" + digest


def layer_tar(index, payload):
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w", format=tarfile.PAX_FORMAT) as tar:
        info = tarfile.TarInfo(f"interop/layer{index}.bin")
        info.size = len(payload)
        info.mtime = 0
        info.mode = 0o644
        tar.addfile(info, io.BytesIO(payload))
    return out.getvalue()


def make(layout, tag, seed, sizes):
    os.makedirs(os.path.join(layout, "blobs", "sha256"), exist_ok=True)
    rng = random.Random(seed)
    layers, diff_ids = [], []
    for index, size in enumerate(sizes):
        tar = layer_tar(index, rng.randbytes(size))
        diff_ids.append("sha256:" + hashlib.sha256(tar).hexdigest())
        blob = gzip.compress(tar, compresslevel=0, mtime=0)
        layers.append({"mediaType": "application/vnd.oci.image.layer.v1.tar+gzip",
                       "digest": write_blob(layout, blob), "size": len(blob)})
    config = json.dumps({
        "architecture": "amd64", "os": "linux",
        "config": {"Cmd": ["/bin/true"]},
        "rootfs": {"type": "layers", "diff_ids": diff_ids},
        "history": [{"created_by": f"interop layer {i}"} for i in range(len(sizes))],
    }, separators=(",", ":")).encode()
    manifest = json.dumps({
        "schemaVersion": 2,
        "mediaType": "application/vnd.oci.image.manifest.v1+json",
        "config": {"mediaType": "application/vnd.oci.image.config.v1+json",
                   "digest": write_blob(layout, config), "size": len(config)},
        "layers": layers,
    }, separators=(",", ":")).encode()
    index = {"schemaVersion": 2, "manifests": [{
        "mediaType": "application/vnd.oci.image.manifest.v1+json",
        "digest": write_blob(layout, manifest), "size": len(manifest),
        "annotations": {"org.opencontainers.image.ref.name": tag}}]}
    with open(os.path.join(layout, "index.json"), "w") as f:
        json.dump(index, f)
    with open(os.path.join(layout, "oci-layout"), "w") as f:
        json.dump({"imageLayoutVersion": "1.0.0"}, f)


def blobs(layout):
    """Maps digest to size for every blob, after checking its bytes."""
    found = {}
    folder = os.path.join(layout, "blobs", "sha256")
    for name in sorted(os.listdir(folder)):
        h, size = hashlib.sha256(), 0
        with open(os.path.join(folder, name), "rb") as f:
            while chunk := f.read(1 << 20):
                h.update(chunk)
                size += len(chunk)
        if h.hexdigest() != name:
            sys.exit(f"oci.py: blob {name} of {layout} has digest {h.hexdigest()}")
        found["sha256:" + name] = size
    return found


def main():
    command, args = sys.argv[1], sys.argv[2:]
    if command == "make":
        make(args[0], args[1], int(args[2]), [int(s) for s in args[3:]])
    elif command == "blobs":
        for digest, size in blobs(args[0]).items():
            print(digest, size)
    elif command == "same":
        pushed, pulled = blobs(args[0]), blobs(args[1])
        missing = sorted(set(pushed) - set(pulled))
        if missing:
            sys.exit("oci.py: not pulled back: " + " ".join(missing))
        print(len(pushed), sum(pushed.values()))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
