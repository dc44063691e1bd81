#!/usr/bin/python3
"""Samples of a SoundFont 2 bank as WAV files: real recordings of instruments to try the
damped-mode path on.

    soundfont.py BANK.sf2 --list [PATTERN]        names, rates, lengths and root keys
    soundfont.py BANK.sf2 NAME OUT.wav [--seconds S]

A bank is a RIFF file: LIST sdta holds the 16-bit samples (smpl), LIST pdta the 46-byte
sample headers (shdr: name[20], start, end, loop start, loop end, rate, root key, pitch
correction, link, type)."""

import argparse
import re
import struct
import sys
import wave


def chunks(data, offset, end):
    """The (id, start, size) of each chunk from offset to end."""
    while offset + 8 <= end:
        cid, size = struct.unpack_from("<4sI", data, offset)
        yield cid, offset + 8, size
        offset += 8 + size + (size & 1)


def read_bank(path):
    """The bank's samples (a memoryview of 16-bit words) and its sample headers."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:4] != b"RIFF" or data[8:12] != b"sfbk":
        sys.exit(f"{path}: not a SoundFont 2 bank (no RIFF sfbk header)")
    smpl, shdr = None, None
    for cid, start, size in chunks(data, 12, len(data)):
        if cid != b"LIST":
            continue
        kind = data[start:start + 4]
        for sub, s, n in chunks(data, start + 4, start + size):
            if kind == b"sdta" and sub == b"smpl":
                smpl = memoryview(data)[s:s + n].cast("h")
            elif kind == b"pdta" and sub == b"shdr":
                shdr = data[s:s + n]
    if smpl is None or shdr is None:
        sys.exit(f"{path}: no smpl or shdr chunk")
    headers = []
    for k in range(len(shdr) // 46 - 1):  # the last is the terminal record
        name, start, end, _, _, rate, key, corr, _, kind = struct.unpack_from(
            "<20sIIIIIBbHH", shdr, 46 * k)
        headers.append({"name": name.split(b"\0")[0].decode("latin-1"), "start": start,
                        "end": end, "rate": rate, "key": key, "correction": corr,
                        "type": kind})
    return smpl, headers


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("bank")
    parser.add_argument("name", nargs="?")
    parser.add_argument("out", nargs="?")
    parser.add_argument("--list", action="store_true")
    parser.add_argument("--seconds", type=float, default=0.0,
                        help="keep at most this much of the sample")
    args = parser.parse_args()
    smpl, headers = read_bank(args.bank)
    if args.list:
        pattern = re.compile(args.name or ".", re.I)
        for h in headers:
            if pattern.search(h["name"]):
                print(f'{h["name"]:20s} {h["rate"]:6d} {h["end"] - h["start"]:8d} key {h["key"]}')
        return
    if not args.name or not args.out:
        parser.error("give a sample's name and a WAV file to write, or --list")
    found = [h for h in headers if h["name"] == args.name]
    if not found:
        sys.exit(f"{args.bank}: no sample named {args.name!r} (see --list)")
    h = found[0]
    end = h["end"]
    if args.seconds > 0:
        end = min(end, h["start"] + int(args.seconds * h["rate"]))
    with wave.open(args.out, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(h["rate"])
        w.writeframes(smpl[h["start"]:end].tobytes())


if __name__ == "__main__":
    main()
