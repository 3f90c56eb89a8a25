#!/usr/bin/env python3
"""Writes the seed corpus of the card_responses target (layout: README.md)."""
import os
import struct
import sys

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus", "card_responses")
ATR = bytes.fromhex("3B 9F 95 81 31 FE 9F 00 66 46 53 05")
VERIFY, CHANGE, INSTALL, NAME, TRIES, EXIT, REINIT = range(7)


def atr(data=ATR):
    return bytes([len(data)]) + data


def pin(digits, high=0, null=False):
    data = digits.encode() if isinstance(digits, str) else digits
    return bytes([high << 1 | int(null), len(data)]) + data


def reply(data, mode=0, reported=None):
    """One response block: mode, 16-bit size, the bytes, then a length if given."""
    if mode == 2:
        return bytes([2])
    block = bytes([mode]) + struct.pack(">H", len(data)) + data
    if mode == 1:
        block += struct.pack("<I", reported)
    return block


OK = bytes.fromhex("90 00")
RECORD = bytes(range(100))

SEEDS = {
    "verify_ok": atr() + bytes([VERIFY]) + pin("1234") + reply(OK),
    "verify_tries_left": atr() + bytes([VERIFY]) + pin("9999") + reply(bytes.fromhex("63 C2"))
    + bytes([TRIES]),
    "verify_blocked": atr() + bytes([VERIFY]) + pin("000000") + reply(bytes.fromhex("69 83"))
    + bytes([TRIES]),
    "verify_letters": atr() + bytes([VERIFY]) + pin("jKoZ9") + reply(OK),
    "verify_bad_lengths": atr() + bytes([VERIFY]) + pin("1") + bytes([VERIFY]) + pin("1234567")
    + bytes([VERIFY]) + pin("1234", high=1) + reply(OK) + bytes([VERIFY]) + pin("12", null=True),
    "change_ok": atr() + bytes([CHANGE]) + pin("123456") + pin("654321") + reply(OK),
    "change_refused": atr() + bytes([CHANGE]) + pin("12") + pin("34")
    + reply(bytes.fromhex("63 C0")) + bytes([TRIES]),
    "install_retry_read": atr() + bytes([INSTALL, 0]) + reply(bytes.fromhex("03 90 00"))
    + bytes([TRIES]),
    "install_ok": atr() + bytes([INSTALL, 1]) + bytes([TRIES]),
    "install_retry_refused": atr() + bytes([INSTALL, 0]) + reply(bytes.fromhex("6D 00")),
    "name_full": atr() + bytes([NAME]) + reply(OK) * 3 + reply(RECORD + OK),
    "name_short": atr() + bytes([NAME]) + reply(OK) * 3 + reply(RECORD[:10] + OK),
    "name_status_only": atr() + bytes([NAME]) + reply(OK) * 4,
    "name_first_refused": atr() + bytes([NAME]) + reply(bytes.fromhex("6A 82")),
    "name_long_answer": atr() + bytes([NAME]) + reply(bytes(120) + OK) + reply(OK) * 2
    + reply(bytes(600) + OK),
    "length_zero": atr() + bytes([VERIFY]) + pin("1234") + reply(OK, mode=1, reported=0),
    "length_one": atr() + bytes([VERIFY]) + pin("1234") + reply(OK, mode=1, reported=1),
    "length_513": atr() + bytes([NAME]) + reply(OK, mode=1, reported=513),
    "length_max": atr() + bytes([INSTALL, 0]) + reply(OK, mode=1, reported=0xFFFFFFFF),
    "length_kept": atr() + bytes([VERIFY]) + pin("1234") + reply(bytes(510) + OK, mode=3),
    "writes_nothing": atr() + bytes([VERIFY]) + pin("1234") + reply(b"", mode=2)
    + bytes([NAME]) + reply(b"", mode=2),
    "exit_then_commands": atr() + bytes([VERIFY]) + pin("11") + reply(bytes.fromhex("63 C1"))
    + bytes([EXIT, TRIES, VERIFY]) + pin("1234") + bytes([NAME, INSTALL, 0]),
    "reinit": atr() + bytes([VERIFY]) + pin("11") + reply(bytes.fromhex("63 C1"))
    + bytes([REINIT]) + atr(bytes(40)) + bytes([TRIES]),
}


def main():
    os.makedirs(OUT, exist_ok=True)
    for name, data in SEEDS.items():
        with open(os.path.join(OUT, name), "wb") as f:
            f.write(data)
    print(f"{len(SEEDS)} seeds in {OUT}", file=sys.stderr)


if __name__ == "__main__":
    main()
