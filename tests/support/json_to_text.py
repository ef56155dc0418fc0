#!/usr/bin/env python3
"""Reads spindig's --json output with Python's own JSON parser, checks every line
against the documented schema, and writes back what the text run prints from the same
fields: the standard output of a text run, and the problem lines of its standard error.
Tests compare both byte for byte with a text run of the same command.

usage: json_to_text.py JSON_FILE TEXT_OUT PROBLEMS_OUT [--unlinked-scan]
(the last for runs with -u, whose text has a heading that JSON has no object for);
exit status 1 on a violation."""
import base64
import datetime
import json
import sys

REASONS = {
    "duplicate_mismatch": b"Inode duplicates don't match",
    "xor_mismatch": b"Inode has XOR mismatch",
    "invalid_endptr": b"Inode has an invalid endptr",
    "crc_mismatch": b"Inode has CRC mismatch",
    "invalid_extents": b"Inode has an invalid extents table",
}
TEXT_FIELDS = {
    "file": ["path"],
    "problem": ["path"],
    "unlinked": ["name"],
    "show": ["title", "description", "source_name", "source_detail"],
}
KEYS = {
    "file": {"type", "path", "size", "cluster", "clusters", "extent_count", "extents"},
    "show": {"type", "file", "file_number", "title", "description", "source_name",
             "source_detail", "recorded_time", "recorded", "recorded_local",
             "duration_seconds", "minutes", "quality_code", "quality", "show_type_code",
             "show_type"},
    "unlinked": {"type", "cluster", "endptr", "kind", "name"},
    "problem": {"type", "problem", "cluster", "path"},
    "summary": {"type", "files", "bytes", "shows", "unlinked", "problems"},
}


def fail(line_no, why):
    sys.stderr.write("line %d: %s\n" % (line_no, why))
    sys.exit(1)


def no_constants(name):
    raise ValueError("not JSON: " + name)


def raw_text(obj, key, line_no):
    """The exact bytes of a text field: KEY_b64 when present, else KEY as UTF-8."""
    if not isinstance(obj.get(key), str):
        fail(line_no, "%s is not a string" % key)
    b64 = obj.get(key + "_b64")
    if b64 is None:
        return obj[key].encode("utf-8")  # strict: a lone surrogate would fail here
    raw = base64.b64decode(b64, validate=True)
    try:
        raw.decode("utf-8")
        fail(line_no, "%s_b64 given for valid UTF-8" % key)
    except UnicodeDecodeError:
        pass
    return raw


def main():
    data = open(sys.argv[1], "rb").read()
    text = data.decode("utf-8")  # JSON text must be UTF-8 throughout
    if text and not text.endswith("\n"):
        fail(0, "output does not end with a newline")
    out, problems = bytearray(), bytearray()
    counts = {"file": 0, "show": 0, "unlinked": 0, "problem": 0}
    total_bytes = 0
    heading = len(sys.argv) > 4 and sys.argv[4] == "--unlinked-scan"
    lines = text.split("\n")[:-1]
    if not lines:
        fail(0, "no output")
    for n, line in enumerate(lines, 1):
        obj = json.loads(line, parse_constant=no_constants)
        if not isinstance(obj, dict):
            fail(n, "not an object")
        kind = obj.get("type")
        if kind not in KEYS:
            fail(n, "unknown type %r" % kind)
        keys = set(k for k in obj if not k.endswith("_b64"))
        optional = {"unlinked": {"extent_count", "extents", "size"},
                    "problem": {"field", "value"}}.get(kind, set())
        if "extents" in obj and (not isinstance(obj["extents"], list)
                                 or len(obj["extents"]) != obj.get("extent_count")):
            fail(n, "extents is not a list of extent_count entries")
        if not KEYS[kind] <= keys or not keys <= KEYS[kind] | optional:
            fail(n, "keys %s" % sorted(keys))
        if (kind == "summary") != (n == len(lines)):
            fail(n, "the summary must be the last line, and only there")
        for key in obj:
            if key.endswith("_b64") and key[:-4] not in TEXT_FIELDS.get(kind, []):
                fail(n, "stray " + key)
        if kind == "summary":
            for k, v in counts.items():
                if obj[k + "s" if k != "unlinked" else k] != v:
                    fail(n, "summary count of %s" % k)
            if obj["bytes"] != total_bytes:
                fail(n, "summary bytes")
            continue
        counts[kind] += 1
        if heading and kind in ("unlinked", "show"):
            out += b"Scanning partition for deleted files.\n\n"
            heading = False

        if kind == "file":
            path = raw_text(obj, "path", n)
            ext = obj["extents"]
            if sum(e["count"] for e in ext) != obj["clusters"]:
                fail(n, "clusters is not the sum of the extents")
            total_bytes += obj["size"]
            if not ext:
                if obj["size"] != 0:
                    fail(n, "a file without extents has size 0")
                out += b"0\t" + path + b"\n"
            else:
                out += b"%12d  " % obj["size"] + path + b"\n"
        elif kind == "show":
            f = {k: raw_text(obj, k, n) for k in TEXT_FIELDS["show"]}
            if obj["file"] != "%d.mpg" % obj["file_number"]:
                fail(n, "file and file_number disagree")
            t = obj["recorded_time"]
            iso = datetime.datetime.fromtimestamp(t, datetime.timezone.utc)
            if obj["recorded"] != iso.strftime("%Y-%m-%dT%H:%M:%SZ"):
                fail(n, "recorded is not the UTC time of recorded_time")
            if obj["minutes"] != ((obj["duration_seconds"] + 30) % 2**32) // 60:
                fail(n, "minutes")
            local = obj["recorded_local"]
            out += b"%d.mpg\n" % obj["file_number"]
            out += b"    " + f["title"] + b"\n"
            out += b"    " + f["description"] + b"\n"
            out += b"    Source: " + f["source_name"] + b" (" + f["source_detail"] + b")\n"
            out += b"    Recorded: " + (local or "??? ??? ?? ??:??:?? ????").encode() + b"\n"
            out += b"    %d minutes at " % obj["minutes"]
            out += obj["quality"].encode() + b" - " + obj["show_type"].encode() + b"\n\n"
            expect_q = {0: "High Quality", 1: "Medium Quality", 2: "Low Quality"}
            if obj["quality"] != expect_q.get(obj["quality_code"], "Quality %d" % obj["quality_code"]):
                fail(n, "quality and quality_code disagree")
        elif kind == "unlinked":
            name = raw_text(obj, "name", n)
            is_dir = obj["endptr"] == 1000
            if obj["kind"] != ("directory" if is_dir else "file"):
                fail(n, "kind")
            if not is_dir and obj["extent_count"] != (obj["endptr"] >> 4) - 29:
                fail(n, "extent_count")
            out += b"Valid inode (0x%04x) found at cluster %d (" % (obj["endptr"], obj["cluster"])
            out += name[:100] + b")\n"
        elif kind == "problem":
            path = raw_text(obj, "path", n)[:100]
            p, c = obj["problem"], obj["cluster"]
            if p in REASONS:
                problems += REASONS[p] + b"\n at cluster %d (" % c + path + b")\n"
            elif p == "unknown_field":
                problems += b"Inode at cluster %d (" % c + path
                problems += b") has a %s: %d\n" % (obj["field"].encode(), obj["value"])
            elif p == "crosslink":
                problems += b"Crosslinked cluster in (" + path + b"): %d\n" % c
            elif p == "loop":
                problems += b"Inode at cluster %d (" % c + path
                problems += b") was already visited; skipping the rest of the chain\n"
            elif p == "too_deep":
                problems += b"Inode at cluster %d (" % c + path
                problems += b") is a directory more than 256 levels deep; not walking into it\n"
            else:
                fail(n, "unknown problem %r" % p)
    if heading:
        out += b"Scanning partition for deleted files.\n\n"
    open(sys.argv[2], "wb").write(out)
    open(sys.argv[3], "wb").write(problems)


if __name__ == "__main__":
    main()
