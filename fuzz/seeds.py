#!/usr/bin/env python3
"""Writes the seed corpora of the card_responses and virtual_card targets (layout: README.md)."""
import os
import struct
import sys

CORPUS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")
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


# --- virtual_card: command APDUs, each a length byte and the bytes ---------

RESET, ROUND_TRIP = b"\xff", b"\xfe"
APP_ID = bytes.fromhex("F0 51 53 49 4D 4D 01")  # VirtualCard::ApplicationId


def apdu(hexbytes):
    data = bytes.fromhex(hexbytes)
    if len(data) >= 0xFD:
        return b"\xfd" + bytes([len(data) - 0xFD]) + data
    return bytes([len(data)]) + data


def session(*commands):
    return b"".join(c if isinstance(c, bytes) and c in (RESET, ROUND_TRIP) else apdu(c)
                    for c in commands)


SELECTS = ["00A4000002 3F00", "00A4000002 1003", "00A4020002 000A"]
VERIFY_USER = "0020000104 31323334"
CARD_SEEDS = {
    "container_read": session(*SELECTS, "00B0000064"),
    "read_binary_edges": session(*SELECTS, "00B0007810", "00B0008001", "00B0800001", "00B0000000"),
    "verify_wrong_then_right": session("0020000104 39393939", "80CA000001", VERIFY_USER,
                                       "00200001", "80CA000001"),
    "verify_until_blocked": session(*(["0020000104 39393939"] * 5), VERIFY_USER),
    "change_pin": session("805E01010B 31323334 FF 313233343536", "0020000106 313233343536",
                          "805E01010A 31323334 313233343536", "805E010106 31 FF 31323334"),
    "malformed": session("", "00", "00A400", "00FF0000", "FFA4000002 3F00",
                         "00A4000005 3F00", "00A40000 00 3F00", "00A40000FF 3F00",
                         "10A4000002 3F00", "8022000100"),
    "application_commands": session("00A4040007 " + APP_ID.hex(), VERIFY_USER, "80220001",
                                    "80CA020001", "80B0000000", "80CA030002",
                                    "80E4000004 30303030", "80CA010001"),
    "chained_write": session("00A4040007 " + APP_ID.hex(), VERIFY_USER, "80220001",
                             "90D60000FF " + "30" * 255, "80D6000010 " + "31" * 16,
                             "80B0000000"),
    "long_command": session("00A4000002 3F00" + "00" * 300),
    "reset_and_state": session(VERIFY_USER, ROUND_TRIP, RESET, "80CA000001", ROUND_TRIP),
}


def write(target, seeds):
    out = os.path.join(CORPUS, target)
    os.makedirs(out, exist_ok=True)
    for name, data in seeds.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)
    print(f"{len(seeds)} seeds in {out}", file=sys.stderr)


def main():
    write("card_responses", SEEDS)
    write("virtual_card", CARD_SEEDS)


if __name__ == "__main__":
    main()
