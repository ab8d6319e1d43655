#!/usr/bin/env python3
"""Writes test archives, honest and hostile, for the tar reader and the models heal.

usage: make_tar.py OUT CASE [ARCNAME=SRCFILE ...] [--plain] [--members N]

The named files are added first as regular entries (in the given order), then the entries of
CASE. The archive is gzip-compressed unless --plain is given; --members N splits the compressed
stream into N gzip members. Python's tarfile writes every entry it can; the cases it refuses to
write (odd size fields, a bad checksum) are built block by block.
"""
import gzip
import io
import sys
import tarfile


def add_bytes(tar, name, data, **attrs):
    info = tarfile.TarInfo(name)
    info.size = len(data)
    info.mode = 0o4777  # set-id bits and world write: the reader must ignore modes
    for k, v in attrs.items():
        setattr(info, k, v)
    tar.addfile(info, io.BytesIO(data))


def special(tar, name, kind, **attrs):
    info = tarfile.TarInfo(name)
    info.type = kind
    for k, v in attrs.items():
        setattr(info, k, v)
    tar.addfile(info)


def header(name, size_field, kind=b"0", magic=b"ustar\x0000", fix_checksum=True):
    b = bytearray(512)
    b[0:len(name)] = name
    b[100:108] = b"0000644\x00"
    b[108:116] = b"0000000\x00"
    b[116:124] = b"0000000\x00"
    b[124:136] = size_field
    b[136:148] = b"00000000000\x00"
    b[156:157] = kind
    b[257:265] = magic
    b[148:156] = b" " * 8
    total = sum(b)
    if not fix_checksum:
        total += 1
    b[148:156] = b"%06o\x00 " % total
    return bytes(b)


def padded(data):
    return data + b"\x00" * ((512 - len(data) % 512) % 512)


def pax_record(key, value):
    body = b" %s=%s\n" % (key, value)
    n = len(body) + 1
    while len(str(n).encode()) + len(body) != n:
        n = len(str(n).encode()) + len(body)
    return str(n).encode() + body


def raw_case(case):
    """Members the tarfile module will not write; answered as raw blocks."""
    data = b"hello"
    if case == "base256-size":
        size = b"\x80" + b"\x00" * 10 + bytes([len(data)])
        return header(b"big.bin", size) + padded(data)
    if case == "bad-size":
        return header(b"odd.bin", b"zz\x00         ") + padded(data)
    if case == "bad-checksum":
        return header(b"sum.bin", b"%011o\x00" % len(data), fix_checksum=False) + padded(data)
    if case == "pax-size":
        # The pax size is the entry's one size; the header's own field is unreadable.
        pax = pax_record(b"size", b"5")
        return (header(b"PaxHeader", b"%011o\x00" % len(pax), kind=b"x") + padded(pax) +
                header(b"paxsized.bin", b"zz\x00         ") + padded(data))
    if case == "lone-pax":
        pax = pax_record(b"path", b"nowhere.bin")
        return header(b"PaxHeader", b"%011o\x00" % len(pax), kind=b"x") + padded(pax)
    return None


def write_case(tar, case):
    if case in ("plain", "truncated"):
        return
    if case == "dotdot":
        add_bytes(tar, "../escaped.txt", b"escaped")
    elif case == "absolute":
        add_bytes(tar, "/sonvex-tar-test-absolute.txt", b"absolute")
    elif case == "symlink":
        special(tar, "link", tarfile.SYMTYPE, linkname="/etc/passwd")
    elif case == "hardlink":
        special(tar, "hard", tarfile.LNKTYPE, linkname="sonvex-descriptor-v1.json")
    elif case == "marker":
        add_bytes(tar, ".sonvex-models-version", b"sonvex-models-v1")
    elif case == "pax-dotdot":
        info_name = "innocent.txt"
        info = tarfile.TarInfo(info_name)
        info.size = 3
        info.pax_headers = {"path": "../pax-escaped.txt"}
        tar.addfile(info, io.BytesIO(b"pax"))
    elif case == "long-name":
        # Over 100 bytes with no split point the ustar prefix could take: a GNU long-name
        # record in GNU format, a pax path in pax format.
        add_bytes(tar, "deep/" + "n" * 150 + ".bin", b"long")
    elif case == "prefix-name":
        add_bytes(tar, "a" * 90 + "/" + "b" * 90 + ".bin", b"prefixed")
    elif case == "fifo":
        special(tar, "pipe", tarfile.FIFOTYPE)
    elif case == "chardev":
        special(tar, "tty", tarfile.CHRTYPE, devmajor=5, devminor=0)
    elif case == "sparse":
        info = tarfile.TarInfo("holes.bin")
        info.size = 4
        info.pax_headers = {"GNU.sparse.major": "1", "GNU.sparse.minor": "0"}
        tar.addfile(info, io.BytesIO(b"data"))
    elif case == "duplicate":
        add_bytes(tar, "twice.txt", b"first")
        add_bytes(tar, "twice.txt", b"second")
    elif case == "file-under-file":
        add_bytes(tar, "plainfile", b"x")
        add_bytes(tar, "plainfile/inner", b"y")
    elif case == "folders":
        special(tar, "empty/", tarfile.DIRTYPE)
        add_bytes(tar, "nested/deeper/file.txt", b"nested")
    elif case.startswith("long-name-"):
        add_bytes(tar, "x" * int(case[len("long-name-"):]), b"z")
    elif case == "global-header":
        pass  # written by the archive itself (see main)
    else:
        sys.exit("make_tar.py: unknown case " + case)


def main():
    args = sys.argv[1:]
    plain = "--plain" in args
    members = 1
    if "--members" in args:
        i = args.index("--members")
        members = int(args[i + 1])
        del args[i:i + 2]
    args = [a for a in args if a != "--plain"]
    out, case, files = args[0], args[1], args[2:]
    fmt = tarfile.GNU_FORMAT if case in ("long-name", "file-under-file") else tarfile.PAX_FORMAT
    if case == "prefix-name":
        fmt = tarfile.USTAR_FORMAT
    raw = io.BytesIO()
    extra = {"pax_headers": {"comment": "global"}} if case == "global-header" else {}
    with tarfile.open(fileobj=raw, mode="w", format=fmt, **extra) as tar:
        for pair in files:
            arcname, src = pair.split("=", 1)
            with open(src, "rb") as fh:
                add_bytes(tar, arcname, fh.read())
        if raw_case(case) is None:
            write_case(tar, case)
        else:
            tar.fileobj.write(raw_case(case))
            tar.offset += len(raw_case(case))
    data = raw.getvalue()
    if case == "truncated":
        data = data[:1200]  # inside the first named file's data when it is larger than 688 bytes
    if plain:
        blob = data
    else:
        step = -(-len(data) // members)
        blob = b"".join(gzip.compress(data[i:i + step], mtime=0) for i in range(0, len(data), step))
    with open(out, "wb") as fh:
        fh.write(blob)


main()
