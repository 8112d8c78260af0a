#!/usr/bin/env python3
"""Independent structural check of a .tq archive, new or edited.

Written apart from the C++ writer and reader: it reads the file with struct and
hashlib only, and leaves every Zstandard frame to the zstd command-line tool.
The Catalog checks live beside it in tq_check_catalog.py.
It checks both header slot pages, selects the committed slot by generation
(a new archive has generation 0 and two identical slots; an edit commits a
higher one), the Data region placement and padding (an edited archive may have
gaps where dropped blocks were), the block index, the integrity table against
the decoded blocks, the section order, alignment and digests, that every
Zstandard payload is exactly one frame, and the Media region. In the Catalog
it checks every table's placement, order and references, the extension
payloads, the metadata source choice, and the string pool rebuilt in
interning order; it recomputes every snapshot's identity and logical size from
its Manifest tree. In the Manifest it checks the files against the blocks they
name, the path pool rebuilt in order of first use, and the tree invariants:
every directory but a root named by exactly one entry, each tree numbered in
pre-order, the trees one after another covering the directory table, and
every File record used. format_version must be 3 exactly when the Catalog
carries a source-resource extension. Exit status 0 means the archive passed;
otherwise the first problem is printed on stderr. With --summary a few
key=value lines describe the archive on stdout.
"""

import hashlib
import struct
import subprocess
import sys

from tq_check_catalog import CheckFailure, StringPool, align16, all_zero, check_catalog, need, tree_nodes

HEADER_AREA = 8192
GRANULE = 16384


def _crc32c_table():
    table = []
    for i in range(256):
        crc = i
        for _ in range(8):
            crc = (crc >> 1) ^ 0x82F63B78 if crc & 1 else crc >> 1
        table.append(crc)
    return table


CRC_TABLE = _crc32c_table()


def crc32c(data):
    crc = 0xFFFFFFFF
    table = CRC_TABLE
    for byte in data:
        crc = table[(crc ^ byte) & 0xFF] ^ (crc >> 8)
    return crc ^ 0xFFFFFFFF


SLOT_FIELDS = (
    "archive_size", "catalog_offset", "catalog_size", "media_offset", "media_size", "data_offset",
    "data_size", "manifest_offset", "manifest_size", "block_index_offset", "block_count",
    "integrity_offset", "integrity_size",
)


def parse_slot(raw, which):
    need(len(raw) == 256, f"slot {which} is truncated")
    need(raw[0:4] == b"TQAR", f"slot {which} magic")
    major, fmt, header_size, minor, reserved = struct.unpack_from("<HHIHH", raw, 4)
    need(major == 0 and minor == 1, f"slot {which} version {major}.{minor}")
    need(fmt in (2, 3), f"slot {which} format_version {fmt}")
    need(header_size == 256, f"slot {which} header_size {header_size}")
    need(reserved == 0, f"slot {which} reserved bytes 14..15")
    values = struct.unpack_from("<13Q", raw, 16)
    slot = dict(zip(SLOT_FIELDS, values))
    slot["format_version"] = fmt
    slot["catalog_digest"] = raw[120:152]
    slot["manifest_digest"] = raw[152:184]
    slot["index_digest"] = raw[184:216]
    slot["generation"], slot["granule"] = struct.unpack_from("<QI", raw, 216)
    need(slot["granule"] == GRANULE, f"slot {which} integrity granule {slot['granule']}")
    need(all_zero(raw[228:252]), f"slot {which} reserved bytes 228..251")
    (stored_crc,) = struct.unpack_from("<I", raw, 252)
    need(stored_crc == crc32c(raw[0:252]), f"slot {which} header CRC-32C mismatch")
    return slot


def decode_frames(frames):
    """Decodes every Zstandard frame with the zstd tool; returns the outputs."""
    if not frames:
        return []
    out = []
    # One zstd run per group keeps process start-ups few; each frame carries its
    # content size, so the concatenated output splits exactly at frame ends.
    group, group_bytes = [], 0
    groups = []
    for frame, size in frames:
        group.append((frame, size))
        group_bytes += len(frame)
        if group_bytes >= 32 << 20:
            groups.append(group)
            group, group_bytes = [], 0
    if group:
        groups.append(group)
    for group in groups:
        result = subprocess.run(["zstd", "-d", "-c", "-q", "--memory=1MB"], input=b"".join(f for f, _ in group),
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=False)
        need(result.returncode == 0, "zstd refused a stored frame: " + result.stderr.decode(errors="replace").strip())
        data = result.stdout
        need(len(data) == sum(s for _, s in group), "decoded frames differ from their logical sizes")
        pos = 0
        for _, size in group:
            out.append(data[pos:pos + size])
            pos += size
    return out


def check_frame_header(frame, logical, block_id):
    need(len(frame) >= 6, f"block {block_id}: frame too short")
    (magic,) = struct.unpack_from("<I", frame, 0)
    need(magic == 0xFD2FB528, f"block {block_id}: not a Zstandard frame")
    descriptor = frame[4]
    fcs_flag = descriptor >> 6
    single_segment = (descriptor >> 5) & 1
    checksum = (descriptor >> 2) & 1
    dict_flag = descriptor & 3
    need(checksum == 0, f"block {block_id}: frame carries a checksum")
    need(dict_flag == 0, f"block {block_id}: frame names a dictionary")
    need(fcs_flag != 0 or single_segment, f"block {block_id}: frame lacks its content size")
    pos = 5
    window = None
    if not single_segment:
        wd = frame[pos]
        pos += 1
        exponent, mantissa = wd >> 3, wd & 7
        base = 1 << (10 + exponent)
        window = base + (base // 8) * mantissa
    size_bytes = {0: 1, 1: 2, 2: 4, 3: 8}[fcs_flag]
    raw = frame[pos:pos + size_bytes]
    need(len(raw) == size_bytes, f"block {block_id}: truncated frame header")
    content = int.from_bytes(raw, "little") + (256 if size_bytes == 2 else 0)
    need(content == logical, f"block {block_id}: frame content size {content} differs from {logical}")
    if window is None:
        window = content
    need(window <= 1 << 20, f"block {block_id}: frame window {window} exceeds 1 MiB")
    # Walk the frame's blocks: the payload must be exactly this one frame, with
    # nothing (not even a skippable frame) after its last block.
    pos += size_bytes
    while True:
        need(pos + 3 <= len(frame), f"block {block_id}: frame ends inside a block header")
        header = int.from_bytes(frame[pos:pos + 3], "little")
        pos += 3
        last, kind, size = header & 1, (header >> 1) & 3, header >> 3
        need(kind != 3, f"block {block_id}: frame holds a reserved block type")
        pos += 1 if kind == 1 else size
        need(pos <= len(frame), f"block {block_id}: frame ends inside a block")
        if last:
            break
    need(pos == len(frame), f"block {block_id}: {len(frame) - pos} bytes follow the Zstandard frame")


def check_media(data, slot, summary):
    offset, size = slot["media_offset"], slot["media_size"]
    region = data[offset:offset + size]
    need(len(region) == size and size >= 32, "Media region truncated")
    need(region[0:4] == b"TQMD", "Media magic")
    version, header_size, region_size, count, desc_size, zero, desc_offset, payload_start = struct.unpack_from(
        "<HHQIHHII", region, 4)
    need(version == 1 and header_size == 32 and desc_size == 64 and zero == 0 and desc_offset == 32,
         "Media header fields")
    need(region_size == size, "Media region size differs from the header slot")
    need(1 <= count <= 65535, "Media record count")
    need(payload_start == align16(32 + 64 * count), "Media payload start")
    need(all_zero(region[32 + 64 * count:payload_start]), "Media padding before the first payload is not zero")
    expected = payload_start
    types = []
    end = payload_start
    for i in range(count):
        base = 32 + 64 * i
        mtype, zero2, size1, size2, poff = struct.unpack_from("<HHQQQ", region, base)
        digest = region[base + 28:base + 60]
        (tail,) = struct.unpack_from("<I", region, base + 60)
        need(1 <= mtype <= 5, f"Media record {i} type {mtype}")
        need(zero2 == 0 and tail == 0, f"Media record {i} reserved fields")
        need(size1 == size2 and size1 >= 1, f"Media record {i} sizes")
        need(poff == expected, f"Media record {i} offset {poff}, expected {expected}")
        payload = region[poff:poff + size1]
        need(len(payload) == size1, f"Media record {i} payload truncated")
        need(hashlib.sha256(payload).digest() == digest, f"Media record {i} SHA-256 mismatch")
        if mtype == 1:
            need(payload.startswith(b"\x89PNG\r\n\x1a\n"), f"Media record {i} is not PNG")
        if mtype == 2:
            need(payload.startswith(b"\xff\xd8\xff"), f"Media record {i} is not JPEG")
        end = poff + size1
        nxt = align16(end)
        if i + 1 < count:
            need(all_zero(region[end:nxt]), f"Media padding after record {i} is not zero")
        expected = nxt
        types.append(mtype)
    need(end == size, "Media region does not end at its last payload")
    summary["media_records"] = count
    summary["media_types"] = ",".join(str(t) for t in types)
    return types


def parse_manifest(section):
    need(len(section) >= 96 and section[0:4] == b"TQMF", "Manifest magic")
    version, header_size, size, dirs, files, entries, refs = struct.unpack_from("<HHQIIII", section, 4)
    need(version == 1 and header_size == 96 and size == len(section), "Manifest header fields")
    dir_off, file_off, entry_off, ref_off, pool_off, pool_size = struct.unpack_from("<6Q", section, 32)
    need(all_zero(section[80:96]), "Manifest reserved header bytes")
    need(dirs >= 1 and dir_off == 96, "Manifest directory table")
    end = 96 + 16 * dirs

    def place(count, width, align, offset, what):
        nonlocal end
        if count == 0:
            need(offset == 0, f"Manifest {what} offset of an empty table")
            return
        start = (end + align - 1) & ~(align - 1)
        need(offset == start, f"Manifest {what} table placement")
        need(all_zero(section[end:start]), f"Manifest gap before the {what} table")
        end = start + width * count

    place(files, 64, 8, file_off, "file")
    place(entries, 24, 8, entry_off, "entry")
    place(refs, 4, 4, ref_off, "block-reference")
    start = (end + 7) & ~7
    need(pool_off == start and all_zero(section[end:start]), "Manifest path pool placement")
    need(pool_off + pool_size == size, "Manifest section does not end at its pool")

    directories = []
    cursor = 0
    for i in range(dirs):
        first, count = struct.unpack_from("<II", section, 96 + 16 * i)
        need(first == cursor, f"Manifest directory {i} entry range")
        need(all_zero(section[96 + 16 * i + 8:96 + 16 * i + 16]), "Manifest directory reserved bytes")
        directories.append((first, count))
        cursor += count
    need(cursor == entries, "Manifest directories do not cover the entry table")
    file_records = []
    for i in range(files):
        base = file_off + 64 * i
        logical, first_ref, ref_count, chunk_log = struct.unpack_from("<QIIB", section, base)
        need(16 <= chunk_log <= 20, f"file {i} chunk size")
        need(all_zero(section[base + 17:base + 20]) and all_zero(section[base + 52:base + 64]),
             f"file {i} reserved bytes")
        chunk = 1 << chunk_log
        need(ref_count == (logical + chunk - 1) // chunk, f"file {i} reference count")
        need(first_ref + ref_count <= refs, f"file {i} reference range")
        file_records.append((logical, first_ref, ref_count, chunk, section[base + 20:base + 52]))
    names = []
    for i in range(entries):
        base = entry_off + 24 * i
        name_off, name_len, target, kind = struct.unpack_from("<QIIB", section, base)
        need(all_zero(section[base + 17:base + 24]), f"entry {i} reserved bytes")
        need(pool_off <= name_off and name_off + name_len <= size, f"entry {i} name outside the pool")
        name = section[name_off:name_off + name_len]
        need(1 <= name_len and b"/" not in name and b"\\" not in name and b"\0" not in name
             and name not in (b".", b".."), f"entry {i} name")
        need(kind in (1, 2), f"entry {i} kind")
        need(target < (dirs if kind == 1 else files), f"entry {i} target")
        names.append((name, kind, target))
    for i, (first, count) in enumerate(directories):
        listed = [names[first + k][0] for k in range(count)]
        need(all(a < b for a, b in zip(listed, listed[1:])), f"directory {i} names are not strictly ascending")
    # The path pool, rebuilt in the order the names are first used, must be the stored one.
    pool = StringPool()
    for i, (name, _, _) in enumerate(names):
        (name_off,) = struct.unpack_from("<Q", section, entry_off + 24 * i)
        position, _ = pool.intern(name)
        need(name_off == pool_off + position, f"entry {i} name is not where the pool's rebuild puts it")
    need(bytes(pool.data) == section[pool_off:pool_off + pool_size], "Manifest path pool differs from its rebuild")
    block_refs = list(struct.unpack_from(f"<{refs}I", section, ref_off)) if refs else []
    return {"directories": directories, "files": file_records, "entries": names, "refs": block_refs}


def check_manifest_trees(mf, snapshot_roots, resource_roots, extra_root):
    """Every directory but a tree root is the target of exactly one entry; each
    tree's directories are numbered consecutively in pre-order; the trees follow
    each other (snapshots in Catalog order, then source resources, then the
    extra tree) and cover the directory table; every File record is used."""
    dirs = len(mf["directories"])
    targeted = [0] * dirs
    used_files = set()
    for _, kind, target in mf["entries"]:
        if kind == 1:
            targeted[target] += 1
        else:
            used_files.add(target)
    roots = list(snapshot_roots) + sorted(resource_roots) + ([extra_root] if extra_root is not None else [])
    for root in roots:
        need(targeted[root] == 0, f"tree root {root} is the target of an entry")
    need(len(set(roots)) == len(roots), "two trees share a root directory")
    for d in range(dirs):
        if d not in roots:
            need(targeted[d] == 1, f"directory {d} is the target of {targeted[d]} entries")
    cursor = 0
    for root in roots:
        need(root == cursor, f"tree at directory {root} does not follow the tree before it (expected {cursor})")
        _, order = tree_nodes(mf, root)
        need(order == list(range(root, root + len(order))), f"tree at directory {root} is not numbered in pre-order")
        cursor = root + len(order)
    need(cursor == dirs, "the trees do not cover the Manifest directory table")
    need(len(used_files) == len(mf["files"]), "a File record is the target of no entry")


def select_slot(data):
    """Both slot pages, and the committed slot: the valid one of the higher
    generation (slot 0 of equals, which must then be byte-identical)."""
    valid = []
    for which in (0, 1):
        page = data[4096 * which:4096 * (which + 1)]
        try:
            need(all_zero(page[256:]), f"slot page {which} is not zero after its slot")
            valid.append(parse_slot(page[0:256], which))
        except CheckFailure as failure:
            valid.append(failure)
    slots = [v for v in valid if not isinstance(v, CheckFailure)]
    need(slots, f"no valid header slot ({valid[0]}; {valid[1]})")
    if len(slots) == 2 and slots[0]["generation"] == slots[1]["generation"]:
        need(data[0:256] == data[4096:4352], "both header slots claim one generation with different bytes")
    committed = max(range(len(valid)),
                    key=lambda w: (-1, 0) if isinstance(valid[w], CheckFailure) else (valid[w]["generation"], -w))
    return valid[committed], committed, valid


def check(path, summary):
    with open(path, "rb") as handle:
        data = handle.read()
    need(len(data) >= HEADER_AREA, "file shorter than the header area")
    slot, committed, slots = select_slot(data)
    edited = slot["generation"] != 0
    if not edited:
        # A new archive: both slots are the same valid slot and the file ends at the archive.
        need(data[0:256] == data[4096:4352], "header slots differ")
        need(all_zero(data[256:4096]) and all_zero(data[4352:8192]), "header pages are not zero after their slots")
        need(slot["archive_size"] == len(data), "file length differs from archive_size")
    for other in slots:
        if not isinstance(other, CheckFailure):
            need(other["archive_size"] <= len(data), "a header slot's archive_size exceeds the file length")
    summary["generation"] = slot["generation"]
    summary["committed_slot"] = committed

    count = slot["block_count"]
    blocks = []
    if count == 0:
        for field in ("data_offset", "data_size", "block_index_offset", "integrity_offset", "integrity_size"):
            need(slot[field] == 0, f"{field} of an archive without blocks")
        need(slot["index_digest"] == hashlib.sha256(b"").digest(), "index digest of an archive without blocks")
        data_end = HEADER_AREA
    else:
        need(slot["data_offset"] == HEADER_AREA, "data_offset")
        index = data[slot["block_index_offset"]:slot["block_index_offset"] + 24 * count]
        need(len(index) == 24 * count, "block index truncated")
        expected_offset = HEADER_AREA
        first_entry = 0
        for b in range(count):
            offset, stored, logical, codec = struct.unpack_from("<QIIB", index, 24 * b)
            need(all_zero(index[24 * b + 17:24 * b + 20]), f"block {b} reserved bytes")
            (first,) = struct.unpack_from("<I", index, 24 * b + 20)
            # An edit leaves the space of dropped blocks behind: later payloads
            # may start further on, never earlier.
            if edited:
                need(offset >= expected_offset and offset % 16 == 0,
                     f"block {b} payload at {offset}, before {expected_offset} or unaligned")
            else:
                need(offset == expected_offset, f"block {b} payload at {offset}, expected {expected_offset}")
            need(codec in (0, 1), f"block {b} codec {codec}")
            need(1 <= logical <= 1 << 20, f"block {b} logical size {logical}")
            if codec == 0:
                need(stored == logical, f"raw block {b} stored size differs from logical size")
            else:
                need(1 <= stored <= logical + 65536, f"Zstandard block {b} stored size")
            need(first == first_entry, f"block {b} first integrity entry")
            first_entry += (logical + GRANULE - 1) // GRANULE
            if b > 0 and not edited:
                prev_end = blocks[-1][0] + blocks[-1][1]
                need(all_zero(data[prev_end:offset]), f"padding before block {b} is not zero")
            blocks.append((offset, stored, logical, codec))
            expected_offset = align16(offset + stored)
        data_end = blocks[-1][0] + blocks[-1][1]
        need(slot["data_size"] == data_end - HEADER_AREA, "data_size")
        need(slot["integrity_size"] == 4 * first_entry, "integrity_size")

    # Metadata tail: fixed order, each part 16-aligned after the previous one,
    # zero gaps. A new archive's tail starts right after the Data region; an
    # edited one's may start further on (the bytes before it are not examined).
    parts = []
    if slot["media_size"] or slot["media_offset"]:
        need(slot["media_size"] > 0, "Media offset without a Media region")
        parts.append(("Media", slot["media_offset"], slot["media_size"]))
    parts.append(("Catalog", slot["catalog_offset"], slot["catalog_size"]))
    parts.append(("Manifest", slot["manifest_offset"], slot["manifest_size"]))
    if count:
        parts.append(("block index", slot["block_index_offset"], 24 * count))
        parts.append(("integrity table", slot["integrity_offset"], slot["integrity_size"]))
    cursor = data_end
    if edited:
        tail_start = parts[0][1]
        need(tail_start % 16 == 0 and tail_start >= align16(data_end),
             "metadata tail starts inside the Data region or unaligned")
        cursor = tail_start
    for name, offset, size in parts:
        need(offset == align16(cursor), f"{name} at {offset}, expected {align16(cursor)}")
        need(all_zero(data[cursor:offset]), f"gap before the {name} is not zero")
        cursor = offset + size
    need(cursor == slot["archive_size"], "archive_size is not the end of the last section")
    need(cursor <= len(data), "the last section ends past the file")

    catalog = data[slot["catalog_offset"]:slot["catalog_offset"] + slot["catalog_size"]]
    manifest = data[slot["manifest_offset"]:slot["manifest_offset"] + slot["manifest_size"]]
    need(hashlib.sha256(catalog).digest() == slot["catalog_digest"], "Catalog digest mismatch")
    need(hashlib.sha256(manifest).digest() == slot["manifest_digest"], "Manifest digest mismatch")
    index_bytes = b""
    integrity = b""
    if count:
        index_bytes = data[slot["block_index_offset"]:slot["block_index_offset"] + 24 * count]
        integrity = data[slot["integrity_offset"]:slot["integrity_offset"] + slot["integrity_size"]]
    need(hashlib.sha256(index_bytes + integrity).digest() == slot["index_digest"], "index digest mismatch")

    # Decode every block: RAW as is, Zstandard through the zstd tool.
    frames = []
    for b, (offset, stored, logical, codec) in enumerate(blocks):
        if codec == 1:
            frame = data[offset:offset + stored]
            check_frame_header(frame, logical, b)
            frames.append((frame, logical))
    decoded_frames = iter(decode_frames(frames))
    contents = []
    crcs = struct.unpack_from(f"<{len(integrity) // 4}I", integrity) if integrity else ()
    for b, (offset, stored, logical, codec) in enumerate(blocks):
        content = data[offset:offset + stored] if codec == 0 else next(decoded_frames)
        need(len(content) == logical, f"block {b} decodes to {len(content)} bytes, expected {logical}")
        (first,) = struct.unpack_from("<I", index_bytes, 24 * b + 20)
        for g in range(0, logical, GRANULE):
            need(crc32c(content[g:g + GRANULE]) == crcs[first + g // GRANULE],
                 f"block {b} granule {g // GRANULE} CRC-32C mismatch")
        contents.append(content)

    media_types = []
    if slot["media_size"]:
        media_types = check_media(data, slot, summary)
    else:
        summary["media_records"] = 0

    mf = parse_manifest(manifest)
    for i, (logical, first_ref, ref_count, chunk, digest) in enumerate(mf["files"]):
        sha = hashlib.sha256()
        for k in range(ref_count):
            block = mf["refs"][first_ref + k]
            need(block < count, f"file {i} names block {block} of {count}")
            expected = chunk if k + 1 < ref_count else logical - chunk * (ref_count - 1)
            need(len(contents[block]) == expected, f"file {i} block {k} holds {len(contents[block])} bytes")
            sha.update(contents[block])
        need(sha.digest() == digest, f"file {i} content differs from its SHA-256")
    snap_rows, extensions = check_catalog(catalog, media_types, mf, summary)
    resource_roots = []
    extra_root = None
    for type_id, _, _, payload in extensions:
        if type_id == 0x10008:
            (pairs,) = struct.unpack_from("<I", payload, 8)
            resource_roots += [struct.unpack_from("<I", payload, 20 + 8 * k)[0] for k in range(pairs)]
        elif type_id == 0x10009:
            (extra_root,) = struct.unpack_from("<I", payload, 8)
    check_manifest_trees(mf, [row["root"] for row in snap_rows], resource_roots, extra_root)
    has_resources = "0x10008" in summary["extensions"].split(",")
    need(slot["format_version"] == (3 if has_resources else 2),
         f"format_version {slot['format_version']} with{'' if has_resources else 'out'} a source-resource extension")

    summary["format_version"] = slot["format_version"]
    summary["archive_size"] = slot["archive_size"]
    summary["blocks"] = count
    summary["raw_blocks"] = sum(1 for b in blocks if b[3] == 0)
    summary["zstd_blocks"] = sum(1 for b in blocks if b[3] == 1)
    summary["manifest_directories"] = len(mf["directories"])
    summary["manifest_files"] = len(mf["files"])
    summary["manifest_entries"] = len(mf["entries"])


def main(argv):
    args = [a for a in argv[1:] if not a.startswith("--")]
    if len(args) != 1:
        print("usage: tq_check.py [--summary] ARCHIVE", file=sys.stderr)
        return 2
    summary = {}
    try:
        check(args[0], summary)
    except (CheckFailure, OSError) as failure:
        print(f"tq_check: {args[0]}: {failure}", file=sys.stderr)
        return 1
    if "--summary" in argv:
        for key, value in summary.items():
            print(f"{key}={value}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
