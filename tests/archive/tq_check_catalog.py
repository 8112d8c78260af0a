#!/usr/bin/env python3
"""The Catalog part of the independent archive check (see tq_check.py), and
the few helpers that both parts share.

Written from the format's description, apart from the C++ code: every table's
placement, order and references, the extension payloads, the metadata source
choice, the string pool rebuilt in interning order, and every snapshot's
identity and logical size recomputed from its Manifest tree.
"""

import hashlib
import struct


class CheckFailure(Exception):
    pass


def need(condition, message):
    if not condition:
        raise CheckFailure(message)


def align16(value):
    return (value + 15) & ~15


def all_zero(data):
    return data.count(0) == len(data)


NONE = 0xFFFFFFFF
LANGUAGE_TAG_BYTES = b"abcdefghijklmnopqrstuvwxyz0123456789-"
# Extension types: (required, scope) of each known type id.
EXTENSION_KINDS = {
    0x10001: (0, 1), 0x10002: (0, 1), 0x10003: (0, 1), 0x10004: (1, 1), 0x10005: (1, 1),
    0x10006: (0, 1), 0x10008: (1, 1), 0x10009: (0, 0),
}


class StringPool:
    """Rebuilds a string pool: every distinct text once, in order of first use."""

    def __init__(self):
        self.data = bytearray()
        self.seen = {}

    def intern(self, text):
        if text is None:
            return (NONE, 0)
        if text not in self.seen:
            self.seen[text] = (len(self.data), len(text))
            self.data += text
        return self.seen[text]


def read_string(section, pool_off, pool_size, ref, what):
    """The text of a string reference, or None when it is absent."""
    offset, length = ref
    if offset == NONE:
        need(length == 0, f"absent {what} has a length")
        return None
    need(offset + length <= pool_size, f"{what} outside the Catalog string pool")
    text = section[pool_off + offset:pool_off + offset + length]
    need(b"\0" not in text, f"{what} holds a zero byte")
    try:
        text.decode("utf-8")
    except UnicodeDecodeError:
        raise CheckFailure(f"{what} is not UTF-8")
    return text


def media_ref(index, media_types, allowed, what):
    if index == NONE:
        return
    need(index < len(media_types), f"{what} names Media record {index} of {len(media_types)}")
    need(media_types[index] in allowed, f"{what} names a Media record of type {media_types[index]}")


def tree_nodes(mf, root):
    """The identity nodes below a tree root: (full path, kind, file id), the
    root itself first, and every directory the walk visits in pre-order."""
    nodes = [(b"", 1, None)]
    order = []

    def walk(directory, prefix, depth):
        need(depth <= 256, f"Manifest tree at directory {root} nests too deep")
        order.append(directory)
        first, count = mf["directories"][directory]
        for k in range(count):
            name, kind, target = mf["entries"][first + k]
            path = name if not prefix else prefix + b"/" + name
            if kind == 1:
                nodes.append((path, 1, None))
                walk(target, path, depth + 1)
            else:
                nodes.append((path, 2, target))

    walk(root, b"", 0)
    return nodes, order


def snapshot_identity(platform, app_id, program_id, stype, version, key, nodes, files):
    listing = bytearray(b"TQ-SNAPSHOT-ID\0")
    listing += struct.pack("<HBQQBI", 3, platform, app_id,
                           0xFFFFFFFFFFFFFFFF if program_id is None else program_id, stype, version)
    listing += key
    listing += struct.pack("<I", len(nodes))
    for path, kind, file_id in sorted(nodes, key=lambda n: n[0]):
        listing += struct.pack("<BI", kind, len(path)) + path
        if kind == 2:
            logical, _, _, _, digest = files[file_id]
            listing += struct.pack("<Q", logical) + digest
    return hashlib.sha256(bytes(listing)).digest()


def check_catalog(section, media_types, mf, summary):
    need(len(section) >= 128 and section[0:4] == b"TQCT", "Catalog magic")
    version, header_size, size = struct.unpack_from("<HHQ", section, 4)
    need(version == 1 and header_size == 128 and size == len(section), "Catalog header fields")
    (reserved16,) = struct.unpack_from("<I", section, 16)
    apps, programs, snapshots, localized, deps, exts = struct.unpack_from("<6I", section, 20)
    (reserved44,) = struct.unpack_from("<I", section, 44)
    need(reserved16 == 0 and reserved44 == 0 and all_zero(section[112:128]), "Catalog reserved header bytes")
    need(1 <= apps <= 4096 and programs <= 16384 and 1 <= snapshots <= 65536 and localized <= 16384
         and deps <= 32768 and exts <= 4096, "Catalog counts")
    app_off, prog_off, snap_off, loc_off, dep_off, ext_off, pool_off, pool_size = struct.unpack_from(
        "<8Q", section, 48)

    # Tables in fixed order, each at the next multiple of 8, zero gaps; absent ones at 0.
    end = 128
    need(app_off == 128, "Catalog application table offset")
    end = 128 + 80 * apps

    def place(count, width, offset, what, always=False):
        nonlocal end
        if count == 0 and not always:
            need(offset == 0, f"Catalog {what} offset of an empty table")
            return
        start = (end + 7) & ~7
        need(offset == start, f"Catalog {what} table placement")
        need(all_zero(section[end:start]), f"Catalog gap before the {what} table")
        end = start + width * count

    place(programs, 64, prog_off, "Program")
    place(snapshots, 120, snap_off, "Snapshot", always=True)
    place(localized, 24, loc_off, "localized")
    place(deps, 56, dep_off, "dependency")
    place(exts, 32, ext_off, "extension")
    place(pool_size, 1, pool_off, "string pool", always=True)
    need(end <= len(section), "Catalog tables outside the section")

    # Extension descriptors and their payloads, laid out after the pool in table order.
    extensions = []
    for i in range(exts):
        rec = ext_off + 32 * i
        type_id, required, scope, reserved, app, poff, plen = struct.unpack_from("<IIHHIQQ", section, rec)
        need(reserved == 0, f"extension {i} reserved bytes")
        need(type_id in EXTENSION_KINDS, f"extension {i} has unknown type {type_id:#x}")
        need((required, scope) == EXTENSION_KINDS[type_id], f"extension {i} required flag or scope")
        need(app == NONE if scope == 0 else app < apps, f"extension {i} application")
        start = (end + 7) & ~7
        need(poff == start and all_zero(section[end:start]), f"extension {i} payload placement")
        end = start + plen
        need(end <= len(section), f"extension {i} payload outside the section")
        extensions.append((type_id, scope, app, section[poff:poff + plen]))
    need(end == len(section), "Catalog section does not end at its last part")
    keys = [(t, sc, a) for t, sc, a, _ in extensions]
    need(keys == sorted(keys), "extension descriptors are not in (type, scope, application) order")

    def string(ref, what):
        return read_string(section, pool_off, pool_size, ref, what)

    # Applications.
    app_rows = []
    run_prog = run_snap = run_loc = 0
    previous = None
    for a in range(apps):
        rec = 128 + 80 * a
        (app_id, platform, flags, reserved, first_prog, prog_count, first_snap, snap_count, t_off, t_len,
         p_off, p_len, icon, first_loc, loc_count, nacp, first_opaque, opaque_count, source) = struct.unpack_from(
            "<QBBHIIIIIIIIIIIIIII", section, rec)
        need(all_zero(section[rec + 72:rec + 80]) and reserved == 0, f"application {a} reserved bytes")
        need(app_id != 0 and platform <= 2 and flags < 4, f"application {a} fields")
        need(previous is None or (platform, app_id) > previous, "applications are not in (platform, ID) order")
        previous = (platform, app_id)
        if prog_count == 0:
            need(first_prog == NONE, f"application {a} first Program of no Programs")
        else:
            need(first_prog == run_prog, f"application {a} Program range")
        need(snap_count >= 1 and first_snap == run_snap, f"application {a} Snapshot range")
        # An empty localized range starts at 0, as the readers require.
        need(first_loc == (run_loc if loc_count else 0), f"application {a} localized range")
        run_prog += prog_count
        run_snap += snap_count
        run_loc += loc_count
        title = string((t_off, t_len), f"application {a} title")
        publisher = string((p_off, p_len), f"application {a} publisher")
        media_ref(icon, media_types, (1, 2), f"application {a} icon")
        media_ref(nacp, media_types, (4,), f"application {a} NACP")
        if opaque_count == 0:
            need(first_opaque == 0, f"application {a} first opaque record of none")
        for m in range(first_opaque, first_opaque + opaque_count):
            media_ref(m, media_types, (5,), f"application {a} opaque range")
        if source == NONE:
            need(title is None and publisher is None and icon == NONE and nacp == NONE and loc_count == 0
                 and opaque_count == 0, f"application {a} shows metadata without a metadata source")
        else:
            need(first_snap <= source < first_snap + snap_count, f"application {a} metadata source")
        app_rows.append(dict(id=app_id, platform=platform, flags=flags, programs=(first_prog, prog_count),
                             snapshots=(first_snap, snap_count), title=(t_off, t_len),
                             publisher=(p_off, p_len), localized=(first_loc, loc_count), source=source))
    need(run_prog == programs and run_snap == snapshots and run_loc == localized,
         "application ranges do not partition the Program, Snapshot and localized tables")

    # Programs.
    prog_rows = []
    for a, app in enumerate(app_rows):
        first, count = app["programs"]
        last_id = 0
        for p in range(first, first + count) if count else ():
            rec = prog_off + 64 * p
            pid, owner, kind, has_cid, reserved, cid, first_snap, snap_count, npdm = struct.unpack_from(
                "<QIBBH16sIII", section, rec)
            need(reserved == 0 and all_zero(section[rec + 44:rec + 64]), f"Program {p} reserved bytes")
            need(pid > last_id, f"Program {p} is not in ascending Program ID order")
            last_id = pid
            need(owner == a and kind <= 2 and has_cid <= 1, f"Program {p} fields")
            need((has_cid == 1) == (cid != bytes(16)), f"Program {p} Content ID and its flag disagree")
            need(npdm == NONE, f"Program {p} keeps a Program-level NPDM")
            s0, sc = app["snapshots"]
            need(snap_count >= 1 and s0 <= first_snap and first_snap + snap_count <= s0 + sc,
                 f"Program {p} snapshot range")
            prog_rows.append(dict(id=pid, snapshots=(first_snap, snap_count)))

    # Snapshots.
    snap_rows = []
    run_dep = 0
    identities = {}
    for a, app in enumerate(app_rows):
        first, count = app["snapshots"]
        types = set()
        last_key = None
        for s_index in range(first, first + count):
            rec = snap_off + 120 * s_index
            (program, stype, sflags, reserved, version, root, logical, dv_off, dv_len) = struct.unpack_from(
                "<IBBHIIQII", section, rec)
            key = section[rec + 32:rec + 48]
            first_dep, dep_count = struct.unpack_from("<II", section, rec + 48)
            identity = section[rec + 56:rec + 88]
            build = section[rec + 88:rec + 120]
            need(reserved == 0 and sflags < 4 and stype <= 4, f"snapshot {s_index} fields")
            need((sflags & 1) == (build != bytes(32)), f"snapshot {s_index} Build ID flag")
            if program != NONE:
                p0, pc = app["programs"]
                need(pc and p0 <= program < p0 + pc, f"snapshot {s_index} names a Program of another application")
                p_first, p_count = prog_rows[program]["snapshots"]
                need(p_first <= s_index < p_first + p_count, f"snapshot {s_index} lies outside its Program's range")
                program_id = prog_rows[program]["id"]
                sort_key = (0, program, stype, version, key, build)
            else:
                program_id = None
                sort_key = (1, 0, 0, version, key, build)
            if sflags & 2:
                need(stype == 2 and program == NONE and key[8:16] == bytes(8) and key[0:8] != bytes(8),
                     f"snapshot {s_index} add-on form")
            need(last_key is None or sort_key >= last_key, f"snapshot {s_index} is out of canonical order")
            last_key = sort_key
            need(first_dep == run_dep, f"snapshot {s_index} dependency range")
            run_dep += dep_count
            string((dv_off, dv_len), f"snapshot {s_index} display version")
            need(root < len(mf["directories"]), f"snapshot {s_index} names Manifest directory {root}")
            nodes, _ = tree_nodes(mf, root)
            total = sum(mf["files"][f][0] for _, kind, f in nodes if kind == 2)
            need(total == logical, f"snapshot {s_index} logical size {logical} differs from its tree's {total}")
            computed = snapshot_identity(app["platform"], app["id"], program_id, stype, version, key, nodes,
                                         mf["files"])
            need(computed == identity, f"snapshot {s_index} identity differs from its recomputed identity")
            need(identity not in identities, f"snapshot {s_index} repeats the identity of another snapshot")
            identities[identity] = s_index
            types.add(stype)
            snap_rows.append(dict(app=a, type=stype, version=version, root=root, identity=identity,
                                  deps=(first_dep, dep_count), display_version=(dv_off, dv_len)))
        expected_flags = (1 if 0 in types else 0) | (2 if 2 in types else 0)
        need(app["flags"] == expected_flags, f"application {a} flags do not match its snapshot types")
    need(run_dep == deps, "snapshot dependency ranges do not cover the dependency table")
    for p, row in enumerate(prog_rows):
        first, count = row["snapshots"]
        need(all(struct.unpack_from("<I", section, snap_off + 120 * s)[0] == p for s in range(first, first + count)),
             f"Program {p} range holds a snapshot of another Program")

    # Dependencies: per snapshot sorted by (target, kind, Content ID), none on itself.
    for s_index, row in enumerate(snap_rows):
        first, count = row["deps"]
        last = None
        for d in range(first, first + count):
            rec = dep_off + 56 * d
            kind, has_cid, reserved = struct.unpack_from("<BBH", section, rec)
            cid = section[rec + 4:rec + 20]
            target = section[rec + 20:rec + 52]
            (tail,) = struct.unpack_from("<I", section, rec + 52)
            need(reserved == 0 and tail == 0, f"dependency {d} reserved bytes")
            need(1 <= kind <= 3 and has_cid <= 1, f"dependency {d} fields")
            need((has_cid == 1) == (cid != bytes(16)), f"dependency {d} Content ID and its flag disagree")
            need(target != bytes(32), f"dependency {d} has a zero target")
            need(target != row["identity"], f"dependency {d} names its own snapshot")
            order_key = (target, kind, cid)
            need(last is None or order_key > last, f"dependency {d} is out of order or repeated")
            last = order_key

    # Localized entries: ascending language tags within each application.
    loc_rows = []
    for a, app in enumerate(app_rows):
        first, count = app["localized"]
        last_tag = None
        for e in range(first, first + count):
            tag_ref, title_ref, last_tag = localized_row(section, loc_off + 24 * e, last_tag, media_types,
                                                         string, f"localized entry {e}")
            loc_rows.append((tag_ref, title_ref))

    # Extension payloads, and the per-application history that joins the pool.
    histories = {}
    for i, (type_id, scope, app, payload) in enumerate(extensions):
        if type_id == 0x10008:
            need(payload[0:4] == b"TQSR" and struct.unpack_from("<HHI", payload, 4)[:2] == (1, 16),
                 "source-resource payload header")
            (pairs,) = struct.unpack_from("<I", payload, 8)
            need(len(payload) == 16 + 8 * pairs and pairs >= 1, "source-resource payload length")
            listed = [struct.unpack_from("<II", payload, 16 + 8 * k) for k in range(pairs)]
            need(listed == sorted(listed) and len(set(listed)) == len(listed), "source-resource pairs are not sorted")
            for kind, root in listed:
                need(kind in (0, 1) and root < len(mf["directories"]), "source resource pair")
        elif type_id == 0x10009:
            need(len(payload) == 16 and payload[0:4] == b"TQEX" and struct.unpack_from("<HH", payload, 4) == (1, 16)
                 and struct.unpack_from("<I", payload, 12)[0] == 0, "extra-tree payload")
            (root,) = struct.unpack_from("<I", payload, 8)
            need(root < len(mf["directories"]), "extra tree names a missing directory")
        elif type_id == 0x10005:
            need(payload[0:4] == b"TQNM" and struct.unpack_from("<HHII", payload, 4)[::3] == (1, 0)
                 and struct.unpack_from("<H", payload, 6)[0] == 16, "native metadata payload header")
            (rows,) = struct.unpack_from("<I", payload, 8)
            need(rows >= 1 and len(payload) == 16 + 16 * rows, "native metadata payload length")
            first, count = app_rows[app]["snapshots"]
            last = -1
            for r in range(rows):
                index, npdm, value, present = struct.unpack_from("<IIII", payload, 16 + 16 * r)
                need(first <= index < first + count and index > last, "native metadata rows")
                last = index
                need(present in (0, 1) and (present or value == 0) and (npdm != NONE or present),
                     "native metadata row fields")
                media_ref(npdm, media_types, (3,), "native metadata NPDM")
        elif type_id == 0x10004:
            need(app not in histories, "two metadata histories for one application")
            histories[app] = check_history(payload, app_rows[app], media_types, string)

    # Metadata source: the newest non-DLC snapshot that carries metadata, the later one of equals.
    for a, app in enumerate(app_rows):
        if app["source"] == NONE:
            need(a not in histories, f"application {a} has a history without a metadata source")
            continue
        carriers = [app["source"]] + [row[0] for row in histories.get(a, {}).get("rows", [])]
        best = None
        for s_index in range(*[app["snapshots"][0], app["snapshots"][0] + app["snapshots"][1]]):
            if s_index in carriers and snap_rows[s_index]["type"] != 2:
                if best is None or snap_rows[s_index]["version"] >= snap_rows[best]["version"]:
                    best = s_index
        need(best == app["source"], f"application {a} metadata source is not its newest non-DLC carrier")

    # The string pool, rebuilt in interning order, must be the stored one.
    pool = StringPool()
    for a, app in enumerate(app_rows):
        if app["source"] == NONE:
            continue
        expect = [(app["title"], string(app["title"], "title")),
                  (app["publisher"], string(app["publisher"], "publisher"))]
        first, count = app["localized"]
        for tag_ref, title_ref in loc_rows[first:first + count]:
            expect.append((tag_ref, string(tag_ref, "tag")))
            expect.append((title_ref, string(title_ref, "title")))
        for ref in histories.get(a, {}).get("strings", []):
            expect.append((ref, string(ref, "history text")))
        for ref, text in expect:
            need(pool.intern(text) == ref, f"application {a} string reference is not in interning order")
    for s_index, row in enumerate(snap_rows):
        ref = row["display_version"]
        need(pool.intern(string(ref, "display version")) == ref,
             f"snapshot {s_index} display version is not in interning order")
    need(bytes(pool.data) == section[pool_off:pool_off + pool_size], "Catalog string pool differs from its rebuild")

    summary["applications"] = apps
    summary["programs"] = programs
    summary["snapshots"] = snapshots
    summary["dependencies"] = deps
    summary["extensions"] = ",".join(hex(t) for t, _, _, _ in extensions)
    return snap_rows, extensions


def localized_row(buffer, rec, last_tag, media_types, string, what):
    """One 24-byte localized row (of the Catalog or of a metadata history): a
    lowercase language tag above the previous one, a title or an icon or both.
    Returns its two string references and its tag."""
    tag_ref = struct.unpack_from("<II", buffer, rec)
    title_ref = struct.unpack_from("<II", buffer, rec + 8)
    icon, tail = struct.unpack_from("<II", buffer, rec + 16)
    tag = string(tag_ref, f"{what} language tag")
    need(tag is not None and 1 <= len(tag) <= 63 and all(b in LANGUAGE_TAG_BYTES for b in tag),
         f"{what} language tag")
    need(last_tag is None or tag > last_tag, f"{what} is out of language order")
    need(tail == 0, f"{what} reserved bytes")
    need(string(title_ref, f"{what} title") is not None or icon != NONE, f"{what} has neither title nor icon")
    media_ref(icon, media_types, (1, 2), f"{what} icon")
    return tag_ref, title_ref, tag


def check_history(payload, app, media_types, string):
    need(payload[0:4] == b"TQSM" and struct.unpack_from("<HH", payload, 4) == (1, 24), "metadata history header")
    rows, loc_rows, opaque, reserved = struct.unpack_from("<IIII", payload, 8)
    need(reserved == 0 and 1 <= rows <= 65536 and loc_rows <= 16384, "metadata history counts")
    need(len(payload) == 24 + 48 * rows + 24 * loc_rows + 4 * opaque, "metadata history length")
    loc_base = 24 + 48 * rows
    opaque_base = loc_base + 24 * loc_rows
    first, count = app["snapshots"]
    out_rows, strings = [], []
    run_loc = run_opaque = 0
    last = -1
    for r in range(rows):
        (index, t_off, t_len, p_off, p_len, icon, nacp, first_loc, loc_count, first_op, op_count,
         zero) = struct.unpack_from("<12I", payload, 24 + 48 * r)
        need(zero == 0, "metadata history row reserved field")
        need(first <= index < first + count and index != app["source"] and index > last,
             "metadata history rows are not the application's other snapshots in table order")
        last = index
        need(first_loc == run_loc and first_op == run_opaque, "metadata history ranges")
        run_loc += loc_count
        run_opaque += op_count
        string((t_off, t_len), "history title")
        string((p_off, p_len), "history publisher")
        strings += [(t_off, t_len), (p_off, p_len)]
        media_ref(icon, media_types, (1, 2), "history icon")
        media_ref(nacp, media_types, (4,), "history NACP")
        last_tag = None
        for e in range(first_loc, first_loc + loc_count):
            tag_ref, title_ref, last_tag = localized_row(payload, loc_base + 24 * e, last_tag, media_types,
                                                         string, f"history localized row {e}")
            strings += [tag_ref, title_ref]
        out_rows.append((index,))
    need(run_loc == loc_rows and run_opaque == opaque, "metadata history ranges do not cover their tables")
    for k in range(opaque):
        (m,) = struct.unpack_from("<I", payload, opaque_base + 4 * k)
        media_ref(m, media_types, (5,), "history opaque record")
    return {"rows": out_rows, "strings": strings}
