#!/usr/bin/env python3
# Independent reference for snapshot identities: builds the canonical listing of
# a few small trees byte by byte and prints each case's SHA-256. The digests are
# pinned in catalog_identity_test.cpp; rerun this script to check them.
import hashlib
import struct

BASE, UPDATE, DLC = 0, 1, 2
SWITCH1, SWITCH2 = 1, 2


def content_key(addon_title_id=None, content_id=None):
    if addon_title_id is not None:
        return struct.pack("<Q", addon_title_id) + bytes(8)
    if content_id is not None:
        return bytes(content_id)
    return bytes(16)


def listing(platform, application_id, program_id, snapshot_type, version, key, nodes):
    """nodes: list of (path, None) for a directory or (path, file_bytes) for a file,
    in any order, the root excluded (it is added here)."""
    out = b"TQ-SNAPSHOT-ID\x00"
    out += struct.pack("<H", 3)
    out += struct.pack("<B", platform)
    out += struct.pack("<Q", application_id)
    out += struct.pack("<Q", 0xFFFFFFFFFFFFFFFF if program_id is None else program_id)
    out += struct.pack("<B", snapshot_type)
    out += struct.pack("<I", version)
    out += key
    all_nodes = [("", None)] + list(nodes)
    out += struct.pack("<I", len(all_nodes))
    for path, data in sorted(all_nodes, key=lambda n: n[0].encode("utf-8")):
        raw = path.encode("utf-8")
        out += struct.pack("<BI", 1 if data is None else 2, len(raw)) + raw
        if data is not None:
            out += struct.pack("<Q", len(data)) + hashlib.sha256(data).digest()
    return out


APP = 0x0100000000010000
CASES = {
    "empty": listing(SWITCH1, APP, APP, BASE, 0, content_key(), []),
    "empty_file_a": listing(SWITCH1, APP, APP, BASE, 0, content_key(), [("a", b"")]),
    "empty_file_a_no_program": listing(SWITCH1, APP, None, DLC, 0, content_key(), [("a", b"")]),
    "mixed_order_dlc": listing(
        SWITCH2, APP, None, DLC, 65536, content_key(addon_title_id=0x1122334455667788),
        [("a0", b"zero"), ("a/b", b"hello"), ("B", b"B"), ("a", None), ("a/c", None)]),
    "update_with_content_id": listing(
        SWITCH1, APP, APP + 0x800, UPDATE, 0x20000, content_key(content_id=range(1, 17)),
        [("exefs", None), ("exefs/main", b"\x00" * 1000), ("romfs", None)]),
}

if __name__ == "__main__":
    for name, data in CASES.items():
        print(name, hashlib.sha256(data).hexdigest())
