#!/usr/bin/python3
"""pentium_code's reading of byte strings: the length of what the Pentium runs, where the
prefixes, ModRM, SIB, displacements and immediates make it, and the refusal of what it lacks,
named or not among the old opcodes. The DLL check holds these lengths against objdump's on
the code it reads; here they are held against the manual's, on forms the module may not hold,
with the fields that a base relocation may adjust and the instructions flat code never needs.

usage: pentium_code_test.py
"""
import sys

from pentium_code import decode, not_flat

# Bytes, then the length read (None where the reader cannot tell) and a part of why the
# Pentium lacks it (None where it has it).
ROWS = [
    # Lengths: ModRM with SIB, a SIB without base (disp32), disp8, disp32, and moffs.
    ("8d b4 26 00 00 00 00", 7, None),  # lea 0(%esi,%eiz,1),%esi (gas's padding)
    ("ff 24 85 00 10 00 00", 7, None),  # jmp *0x1000(,%eax,4)
    ("8b 44 24 08", 4, None),
    ("c7 05 00 10 00 00 01 00 00 00", 10, None),  # movl $1, 0x1000
    ("a1 00 10 00 00", 5, None),
    # The operand-size and address-size prefixes change the immediates and the addressing.
    ("66 c7 06 34 12", 5, None),  # movw $0x1234,(%esi)
    ("66 81 3e 30 78", 5, None),
    ("66 e8 00 00", 4, None),
    ("67 8b 46 10", 4, None),  # mov 0x10(%bp),%eax
    ("67 8b 06 34 12", 5, None),  # mov 0x1234,%eax: rm 6 without displacement is disp16
    ("67 a1 34 12", 4, None),
    ("c8 10 00 01", 4, None), ("9a 00 10 00 00 08 00", 7, None),  # enter, lcall
    # The Pentium's own, and the 486's; the deliberate UD2; PAUSE, a NOP to a Pentium.
    ("0f a2", 2, None), ("0f 31", 2, None), ("0f c7 0e", 3, None), ("0f c9", 2, None),
    ("f0 0f b1 0a", 4, None), ("0f 22 e0", 3, None), ("0f 0b", 2, None), ("f3 90", 2, None),
    # MOV to and from CRn and DRn name two registers whatever the mode bits: no displacement.
    ("0f 20 80", 3, None), ("0f 23 45", 3, None),
    ("f3 a5", 2, None), ("f2 ae", 2, None), ("64 ac", 2, None), ("3e ff 20", 3, None),
    ("dd 44 24 08", 4, None), ("df e0", 2, None), ("da e9", 2, None), ("66 d9 30", 3, None),
    # Later opcodes, and Pentium opcodes in forms that later processors gave a new meaning.
    ("0f 44 c2", None, "0f 44 is not a Pentium opcode"),  # cmove
    ("0f 1f c0", None, "0f 1f is not"),  # nop %eax
    ("0f 19 c0", None, "0f 19 is not"),
    ("0f 1f 44 00 00", None, "0f 1f is not"),  # nopl
    ("f3 0f 1e fb", None, "0f 1e is not"),  # endbr32
    ("0f 33", None, "0f 33 is not"),  # rdpmc
    ("0f 01 d6", 3, "0f 01 /2 has no register form"),  # xtest
    ("0f 01 fc", 3, "0f 01 /7 has no register form"),  # clzero
    ("c7 f8 00 00 00 00", None, "c7 /7 is not"),  # xbegin
    ("f3 0f c7 f8", None, "0f c7 /7 is not"),  # rdpid
    ("0f c7 c8", 3, "0f c7 /1 has no register form"),
    ("8f e9 70 01 c8", None, "8f /5 is not"),  # AMD TBM's blcfill, XOP
    ("c4 e2 70 f2 d0", 2, "c4 /4 has no register form"),  # andn, VEX
    ("62 c0", 2, "62 /0 has no register form"),
    ("f2 0f 10 c8", None, "0f 10 is not"),  # movsd %xmm0,%xmm1, not the string movsd (a5)
    ("66 0f 38 f8 08", None, "0f 38 is not"),  # movdir64b
    ("db 08", None, "db 08 is not an x87 instruction"),  # fisttpl
    ("db f1", None, "db f1 is not"), ("da c1", None, "da c1 is not"),  # fcomi, fcmovb
    ("d1 f0", None, "d1 /6 is not"), ("d6", None, "d6 is not"),  # undocumented
    ("8e c8", None, "8e /1 is not"),  # mov %eax,%cs
    # Prefixes where the Pentium leaves them undefined.
    ("f2 e8 00 00 00 00", 6, "f2 before"),  # bnd call
    ("f3 c3", 2, "f3 before"),  # rep ret
    ("f2 a5", 2, "f2 before"),
    ("3e ff e0", 3, "segment prefix"),  # notrack jmp *%eax
    ("3e 74 00", 3, "segment prefix"),  # a branch hint
    ("26 aa", 2, "segment prefix"),  # stos cannot take one
    ("f0 01 c0", 3, "lock before"), ("f0 83 38 01", 4, "lock before"),
    ("67 90", 2, "address-size prefix"), ("66 d9 c0", 3, "operand-size prefix"),
    ("66 0f c8", 3, "operand-size prefix before BSWAP"),  # bswap %ax
    ("66 0f cf", 3, "operand-size prefix before BSWAP"),  # bswap %di, the last register
    ("2e 3e 8b 00", 4, "two segment prefixes"),
    ("66 66 90", 3, "two operand-size prefixes"),
    ("0f", None, "cut off"), ("8b", None, "cut off"), ("e8 00 00", None, "cut off"),
    ("26", None, "cut off"),
]

# Bytes, then the (offset, size) of each displacement, address and immediate that a base
# relocation may adjust (a relative jump's displacement is not one), and what makes the
# instruction one that flat code has no use for (None where it has a use).
FIELD_ROWS = [
    ("c7 05 00 10 00 00 01 00 00 00", ((2, 4), (6, 4)), None),  # movl $1, 0x1000
    ("8b 84 24 00 01 00 00", ((3, 4),), None), ("8b 44 24 08", ((3, 1),), None),
    ("ff 24 85 00 10 00 00", ((3, 4),), None), ("a1 00 10 00 00", ((1, 4),), None),
    ("e8 00 00 00 00", (), None), ("0f 84 00 00 00 00", (), None), ("ff 20", (), None),
    ("66 c7 06 34 12", ((3, 2),), None), ("8c d8", (), None),  # mov %ds,%eax stores
    ("ea 00 10 00 00 23 00", ((1, 4),), "a far jump"),  # ljmp $0x23
    ("9a 00 10 00 00 33 00", ((1, 4),), "a far call"),  # lcall $0x33
    ("ff 2d 00 10 00 00", ((2, 4),), "a far jump"), ("ff 18", (), "a far call"),
    ("cb", (), "a far return"), ("ca 04 00", ((1, 2),), "a far return"), ("cf", (), "IRET"),
    ("8e d8", (), "a segment register load"), ("1f", (), "a segment register load"),
    ("0f a9", (), "a segment register load"), ("c5 06", (), "a segment register load"),
    ("0f b2 06", (), "a segment register load"),
]


def main():
    failures = 0
    for hex_bytes, length, why in ROWS:
        code = bytes.fromhex(hex_bytes)
        read = decode(code)
        ok = read.length == length and (
            read.problem is None if why is None else why in (read.problem or ""))
        failures += not ok
        if not ok:
            print(f"FAIL: {hex_bytes}: read {read.length} bytes, {read.problem}; expected "
                  f"{length} bytes, {why}")
    for hex_bytes, fields, what in FIELD_ROWS:
        read = decode(bytes.fromhex(hex_bytes))
        ok = read.problem is None and read.fields == fields and not_flat(read) == what
        failures += not ok
        if not ok:
            print(f"FAIL: {hex_bytes}: fields {read.fields}, {not_flat(read)} ({read.problem}); "
                  f"expected {fields}, {what}")
    count = len(ROWS) + len(FIELD_ROWS)
    print(f"{count - failures} of {count} byte strings read as expected")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
