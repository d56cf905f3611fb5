"""What a Pentium runs: a reader of 32-bit x86 code that accepts the instructions of the
Pentium without MMX (the P5 family: P5, P54C, and the P55C less its MMX) and refuses anything
else, deciding by the bytes alone. It knows each accepted instruction's length, so a caller
can hold its reading against a disassembler's, instruction by instruction.

The tables are the Pentium's own, from Intel's "Pentium Processor Family Developer's Manual,
Volume 3: Architecture and Programming Manual": its opcode map and its instruction reference.
For what came later, Intel's "IA-32 Intel Architecture Software Developer's Manual, Volume 2"
names the processor that brought each instruction, and says what an earlier one does with its
bytes where that is defined (PAUSE). What came later is left out even where it fits the
Pentium's encoding space: CMOVcc, FCMOVcc, FCOMI/FUCOMI(P), RDPMC, SYSENTER/SYSEXIT, the
hint NOPs 0F 18-1F (long NOPs, CET's ENDBR), FISTTP, and every MMX, SSE, AVX, TSX, MPX, BMI,
... opcode. So is what a Pentium runs but Intel never documented for it (SALC D6, INT1 F1,
the SHL alias /6 of the shift group, the x87 aliases such as FSTP1 D9 D8+i and FFREEP DF
C0+i, the TEST alias F6/F7 /1): a compiler never writes them, and later processors do not all
keep them.

The prefixes are accepted only where the Pentium defines them for the instruction:
- F0 lock: on the read-modify-write forms that may be locked, with a memory operand; the
  Pentium raises an invalid-opcode fault for any other.
- F3 rep/repe: on the string instructions (INS, OUTS, MOVS, CMPS, LODS, STOS, SCAS). Also
  F3 90, which later processors name `pause`: Intel defines it as running as a NOP on every
  earlier IA-32 processor, which is what the Pentium does with it.
- F2 repne: on CMPS and SCAS only. MPX's `bnd` (F2 before a branch or return) is F2 where the
  Pentium leaves its meaning reserved, so it is refused; MPX's bound registers (0F 1A, 0F 1B)
  are not in the table.
- 26 2E 36 3E 64 65, the segment overrides: on an instruction with a memory operand that a
  segment can be chosen for (a ModRM memory operand, a moffs of MOV, MOVS/CMPS/LODS/OUTS's
  source, XLAT). Elsewhere later processors read them anew: 2E/3E before a Jcc are the
  Pentium 4's branch hints, and CET's `notrack` is 3E before an indirect CALL or JMP. Before
  a register-form indirect branch that is refused; before one through memory, 3E is the DS
  override a Pentium reads it as, which selects the flat segment the jump would use anyway,
  so the bytes mean the same jump there and are accepted, whatever objdump names them.
- 66 operand size: on every accepted instruction but BSWAP, whose result Intel leaves
  undefined for a 16-bit register, and the x87 ones, where it means something only for
  FLDENV, FNSTENV, FRSTOR and FNSAVE (their 16-bit layouts). Later processors make
  66 part of the SSE opcodes, none of which is in the table.
- 67 address size: where there is an address to size: a ModRM memory operand (then read in
  its 16-bit form), a moffs, the string instructions and XLAT, and LOOPcc/JECXZ (CX).
- At most one prefix from each of these four groups, as Intel requires; so no instruction
  read comes near the Pentium's limit of 15 bytes.
FWAIT (9B) is an instruction of its own, though disassemblers print it joined to the x87
instruction after it (`fstsw`, `fstcw`, ...).

Beside the Pentium's own rule, NOT_FLAT names what a Pentium runs but a module's flat code
never needs (far jumps, calls and returns, IRET, segment loads), and each instruction read
says where its displacements, addresses and immediates are, the only bytes of code that a base
relocation may adjust.
"""
import collections

# A read instruction: its length in bytes (None when the reader cannot tell it), why the
# Pentium lacks it (None when it has it), for a relative jump or call its displacement from the
# end of the instruction (else None), the (offset, size) of each displacement, address and
# immediate it holds, where a base relocation may adjust an address (not a relative jump's
# displacement, which a relocation would break), and its opcode (0F xx as 0x0Fxx) with its
# ModRM reg value (None without one).
Instruction = collections.namedtuple("Instruction", "length problem branch fields opcode reg",
                                     defaults=((), None, None))

# The operands after the opcode, as tokens:
#   rm   a ModRM byte (and SIB and displacement) for a register or memory operand
#   mem  the same, where only a memory operand is defined (the register form is invalid on a
#        Pentium, and a later instruction on a later processor)
#   reg  a ModRM byte naming two registers whatever its mode bits (MOV to and from CRn, DRn):
#        one byte, no SIB or displacement, as the processor reads it
#   b w  an immediate of 1 or 2 bytes
#   z    an immediate of 4 bytes, 2 with the operand-size prefix
#   a    an address (moffs) of 4 bytes, 2 with the address-size prefix
#   p    a far pointer: z and a 2-byte selector
# A dict instead of a string holds a group: the operands for each value of the ModRM reg
# field that the Pentium defines.
ALL_REGS = range(8)


def _fill(table, first, last, operands):
    for opcode in range(first, last + 1):
        table[opcode] = operands


def _group(regs, operands):
    return {reg: operands for reg in regs}


ONE_BYTE = {}
for _base in range(0x00, 0x40, 8):  # ADD OR ADC SBB AND SUB XOR CMP, in their six forms
    _fill(ONE_BYTE, _base, _base + 3, "rm")
    ONE_BYTE[_base + 4] = "b"
    ONE_BYTE[_base + 5] = "z"
# PUSH/POP ES, CS, SS, DS (0F, POP CS on the 8086, is the escape); DAA DAS AAA AAS. 26 2E 36
# 3E are prefixes.
for _opcode in (0x06, 0x07, 0x0E, 0x16, 0x17, 0x1E, 0x1F, 0x27, 0x2F, 0x37, 0x3F):
    ONE_BYTE[_opcode] = ""
_fill(ONE_BYTE, 0x40, 0x5F, "")  # INC, DEC, PUSH, POP of a register
ONE_BYTE.update({
    0x60: "", 0x61: "",  # PUSHA POPA
    0x62: "mem",  # BOUND; its register form is EVEX on later processors
    0x63: "rm",  # ARPL
    0x68: "z", 0x69: "rm z", 0x6A: "b", 0x6B: "rm b",  # PUSH imm, IMUL r, r/m, imm
})
_fill(ONE_BYTE, 0x6C, 0x6F, "")  # INS OUTS
_fill(ONE_BYTE, 0x70, 0x7F, "b")  # Jcc rel8
ONE_BYTE.update({
    # The immediate group: ADD OR ADC SBB AND SUB XOR CMP. 82 is 80 again, as every x86
    # before x86-64 decodes it (the Pentium's opcode map lists it).
    0x80: _group(ALL_REGS, "rm b"), 0x81: _group(ALL_REGS, "rm z"),
    0x82: _group(ALL_REGS, "rm b"), 0x83: _group(ALL_REGS, "rm b"),
    0x84: "rm", 0x85: "rm", 0x86: "rm", 0x87: "rm",  # TEST XCHG
    0x88: "rm", 0x89: "rm", 0x8A: "rm", 0x8B: "rm",  # MOV
    0x8C: _group(range(6), "rm"),  # MOV r/m, Sreg: ES CS SS DS FS GS
    0x8D: "mem",  # LEA
    0x8E: _group((0, 2, 3, 4, 5), "rm"),  # MOV Sreg, r/m; not into CS
    0x8F: _group((0,), "rm"),  # POP r/m; the other values are AMD's XOP prefix
})
_fill(ONE_BYTE, 0x90, 0x9F, "")  # XCHG eAX (90 NOP), CBW CWD, FWAIT, PUSHF POPF SAHF LAHF
ONE_BYTE[0x9A] = "p"  # CALL far
_fill(ONE_BYTE, 0xA0, 0xA3, "a")  # MOV eAX to and from moffs
_fill(ONE_BYTE, 0xA4, 0xAF, "")  # MOVS CMPS, TEST eAX (A8 A9, below), STOS LODS SCAS
ONE_BYTE.update({0xA8: "b", 0xA9: "z"})
_fill(ONE_BYTE, 0xB0, 0xB7, "b")  # MOV r8, imm
_fill(ONE_BYTE, 0xB8, 0xBF, "z")  # MOV r, imm
# The shift group: ROL ROR RCL RCR SHL SHR, (6: undocumented) SAR.
SHIFTS = (0, 1, 2, 3, 4, 5, 7)
ONE_BYTE.update({
    0xC0: _group(SHIFTS, "rm b"), 0xC1: _group(SHIFTS, "rm b"),
    0xC2: "w", 0xC3: "",  # RET
    0xC4: "mem", 0xC5: "mem",  # LES LDS; their register forms are VEX on later processors
    # MOV r/m, imm; the other values are TSX's XABORT and XBEGIN (C6 F8, C7 F8).
    0xC6: _group((0,), "rm b"), 0xC7: _group((0,), "rm z"),
    0xC8: "w b", 0xC9: "",  # ENTER LEAVE
    0xCA: "w", 0xCB: "", 0xCC: "", 0xCD: "b", 0xCE: "", 0xCF: "",  # RETF INT3 INT INTO IRET
    0xD0: _group(SHIFTS, "rm"), 0xD1: _group(SHIFTS, "rm"),
    0xD2: _group(SHIFTS, "rm"), 0xD3: _group(SHIFTS, "rm"),
    0xD4: "b", 0xD5: "b",  # AAM AAD, with any base
    0xD7: "",  # XLAT
})
_fill(ONE_BYTE, 0xE0, 0xE3, "b")  # LOOPNE LOOPE LOOP JECXZ
_fill(ONE_BYTE, 0xE4, 0xE7, "b")  # IN OUT with a port number
ONE_BYTE.update({0xE8: "z", 0xE9: "z", 0xEA: "p", 0xEB: "b"})  # CALL JMP, JMP far, JMP rel8
_fill(ONE_BYTE, 0xEC, 0xEF, "")  # IN OUT through DX
ONE_BYTE.update({
    0xF4: "", 0xF5: "",  # HLT CMC
    # TEST NOT NEG MUL IMUL DIV IDIV (1, a TEST alias, undocumented).
    0xF6: {0: "rm b", **_group(range(2, 8), "rm")},
    0xF7: {0: "rm z", **_group(range(2, 8), "rm")},
})
_fill(ONE_BYTE, 0xF8, 0xFD, "")  # CLC STC CLI STI CLD STD
ONE_BYTE.update({
    0xFE: _group((0, 1), "rm"),  # INC DEC r/m8
    # INC DEC, CALL, CALL far, JMP, JMP far, PUSH
    0xFF: {0: "rm", 1: "rm", 2: "rm", 3: "mem", 4: "rm", 5: "mem", 6: "rm"},
})

# After 0F: the 286's and 386's system and general instructions, the 486's (BSWAP, XADD,
# CMPXCHG, INVD, WBINVD, INVLPG) and the Pentium's own (CPUID, RDTSC, RDMSR, WRMSR, RSM,
# CMPXCHG8B, and CR4 among the control registers).
TWO_BYTE = {
    0x00: _group(range(6), "rm"),  # SLDT STR LLDT LTR VERR VERW
    # SGDT SIDT LGDT LIDT, SMSW, LMSW, INVLPG. The register forms of the memory-only ones are
    # the later MONITOR, MWAIT, XGETBV, VMCALL, XEND, XTEST, SWAPGS, RDTSCP, CLZERO, ...
    0x01: {0: "mem", 1: "mem", 2: "mem", 3: "mem", 4: "rm", 6: "rm", 7: "mem"},
    0x02: "rm", 0x03: "rm",  # LAR LSL
    0x06: "",  # CLTS
    0x08: "", 0x09: "",  # INVD WBINVD
    # UD2: an invalid opcode on every processor, which is its use (to mark code that must
    # never be reached). Intel named it with the Pentium Pro; a Pentium faults on it as well.
    0x0B: "",
    # MOV to and from CR0, CR2, CR3, CR4 and DR0-DR7. The test registers (0F 24, 0F 26) left
    # with the 486: a Pentium reaches them through RDMSR/WRMSR.
    0x20: _group((0, 2, 3, 4), "reg"), 0x21: "reg",
    0x22: _group((0, 2, 3, 4), "reg"), 0x23: "reg",
    0x30: "", 0x31: "", 0x32: "",  # WRMSR RDTSC RDMSR
    0xA0: "", 0xA1: "", 0xA2: "",  # PUSH FS, POP FS, CPUID
    0xA3: "rm", 0xA4: "rm b", 0xA5: "rm",  # BT, SHLD
    0xA8: "", 0xA9: "", 0xAA: "",  # PUSH GS, POP GS, RSM
    0xAB: "rm", 0xAC: "rm b", 0xAD: "rm", 0xAF: "rm",  # BTS, SHRD, IMUL r, r/m
    0xB0: "rm", 0xB1: "rm",  # CMPXCHG
    0xB2: "mem", 0xB3: "rm", 0xB4: "mem", 0xB5: "mem",  # LSS, BTR, LFS, LGS
    0xB6: "rm", 0xB7: "rm",  # MOVZX
    0xBA: _group((4, 5, 6, 7), "rm b"),  # BT BTS BTR BTC with an immediate
    0xBB: "rm", 0xBC: "rm", 0xBD: "rm",  # BTC, BSF, BSR
    0xBE: "rm", 0xBF: "rm",  # MOVSX
    0xC0: "rm", 0xC1: "rm",  # XADD
    0xC7: _group((1,), "mem"),  # CMPXCHG8B
}
_fill(TWO_BYTE, 0x80, 0x8F, "z")  # Jcc rel32
_fill(TWO_BYTE, 0x90, 0x9F, "rm")  # SETcc
BSWAP = range(0x0FC8, 0x0FD0)
_fill(TWO_BYTE, 0xC8, 0xCF, "")  # BSWAP, of a 32-bit register only

# The x87 instructions by their first byte: the ModRM reg values of the memory forms, and the
# second bytes of the register forms. Left out: FCMOVcc (DA C0-DF, DB C0-DF) and FCOMI,
# FUCOMI, FCOMIP, FUCOMIP (DB E8-F7, DF E8-F7), which came with the Pentium Pro; FISTTP
# (DB /1, DD /1, DF /1), with SSE3; the 8087's and 287's FENI, FDISI and FSETPM (DB E0, E1,
# E4), which a 387 or later ignores; and the undocumented aliases (D9 D8-DF, DC D0-DF, DD
# C8-CF, DE D0-D8 DA-DF, DF C0-DF).
X87_MEMORY = {
    0xD8: ALL_REGS,  # FADD FMUL FCOM FCOMP FSUB FSUBR FDIV FDIVR m32
    0xD9: (0, 2, 3, 4, 5, 6, 7),  # FLD FST FSTP m32, FLDENV FLDCW FNSTENV FNSTCW
    0xDA: ALL_REGS,  # FIADD ... FIDIVR m32int
    0xDB: (0, 2, 3, 5, 7),  # FILD FIST FISTP m32int, FLD FSTP m80
    0xDC: ALL_REGS,  # FADD ... FDIVR m64
    0xDD: (0, 2, 3, 4, 6, 7),  # FLD FST FSTP m64, FRSTOR FNSAVE FNSTSW
    0xDE: ALL_REGS,  # FIADD ... FIDIVR m16int
    0xDF: (0, 2, 3, 4, 5, 6, 7),  # FILD FIST FISTP m16int, FBLD, FILD m64int, FBSTP, FISTP m64int
}
X87_REGISTER = {
    0xD8: range(0xC0, 0x100),  # FADD FMUL FCOM FCOMP FSUB FSUBR FDIV FDIVR st, st(i)
    # FLD, FXCH, FNOP, FCHS FABS FTST FXAM, the constants, and F2XM1 ... FCOS
    0xD9: (*range(0xC0, 0xD1), 0xE0, 0xE1, 0xE4, 0xE5, *range(0xE8, 0xEF), *range(0xF0, 0x100)),
    0xDA: (0xE9,),  # FUCOMPP
    0xDB: (0xE2, 0xE3),  # FNCLEX FNINIT
    0xDC: (*range(0xC0, 0xD0), *range(0xE0, 0x100)),  # FADD FMUL FSUB(R) FDIV(R) st(i), st
    0xDD: (*range(0xC0, 0xC8), *range(0xD0, 0xF0)),  # FFREE, FST, FSTP, FUCOM, FUCOMP
    0xDE: (*range(0xC0, 0xD0), 0xD9, *range(0xE0, 0x100)),  # FADDP FMULP, FCOMPP, FSUB(R)P ...
    0xDF: (0xE0,),  # FNSTSW AX
}
# The x87 forms that have a 16-bit layout: FLDENV, FNSTENV, FRSTOR, FNSAVE.
X87_OPERAND_SIZED = {(0xD9, 4), (0xD9, 6), (0xDD, 4), (0xDD, 6)}

# The forms a lock prefix may come before (with a memory operand): ADD OR ADC SBB AND SUB XOR
# to memory, XCHG, the immediate group but CMP, NOT NEG, INC DEC, and after 0F: BTS BTR BTC,
# CMPXCHG, XADD, CMPXCHG8B. A key is the opcode (0F xx as 0x0Fxx) and the ModRM reg value,
# or None for all of them.
LOCKABLE = {
    *((opcode, None) for base in range(0x00, 0x38, 8) for opcode in (base, base + 1)),
    (0x86, None), (0x87, None),
    *((opcode, reg) for opcode in (0x80, 0x81, 0x82, 0x83) for reg in range(7)),
    (0xF6, 2), (0xF6, 3), (0xF7, 2), (0xF7, 3), (0xFE, 0), (0xFE, 1), (0xFF, 0), (0xFF, 1),
    (0x0FAB, None), (0x0FB3, None), (0x0FBB, None), *((0x0FBA, reg) for reg in (5, 6, 7)),
    (0x0FB0, None), (0x0FB1, None), (0x0FC0, None), (0x0FC1, None), (0x0FC7, 1),
}
STRING = {0x6C, 0x6D, 0x6E, 0x6F, 0xA4, 0xA5, 0xA6, 0xA7, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF}
COMPARING_STRING = {0xA6, 0xA7, 0xAE, 0xAF}
# The implicit memory operands whose segment may be chosen: MOVS CMPS LODS OUTS's source,
# XLAT's table, MOV's moffs.
SEGMENT_OVERRIDABLE = {0x6E, 0x6F, 0xA4, 0xA5, 0xA6, 0xA7, 0xAC, 0xAD, 0xD7,
                       0xA0, 0xA1, 0xA2, 0xA3}
# Address size counts for the string instructions, XLAT, LOOPcc and JECXZ and the moffs.
ADDRESS_SIZED = STRING | {0xD7, 0xE0, 0xE1, 0xE2, 0xE3, 0xA0, 0xA1, 0xA2, 0xA3}
RELATIVE_BRANCHES = {*range(0x70, 0x80), 0xE0, 0xE1, 0xE2, 0xE3, 0xE8, 0xE9, 0xEB,
                     *range(0x0F80, 0x0F90)}

PREFIX_GROUPS = {0xF0: "lock/repeat", 0xF2: "lock/repeat", 0xF3: "lock/repeat",
                 0x26: "segment", 0x2E: "segment", 0x36: "segment", 0x3E: "segment",
                 0x64: "segment", 0x65: "segment", 0x66: "operand-size", 0x67: "address-size"}


def modrm_length(code, at, address16):
    """The length of the ModRM byte at `at` with its SIB byte and displacement, and the
    displacement's size (it comes last)."""
    mod, rm = code[at] >> 6, code[at] & 7
    if mod == 3:
        return 1, 0
    if address16:
        displacement = {0: 2 if rm == 6 else 0, 1: 1, 2: 2}[mod]
        return 1 + displacement, displacement
    length = 1
    displacement = {0: 0, 1: 1, 2: 4}[mod]
    if rm == 4:
        length += 1
        if mod == 0 and code[at + 1] & 7 == 5:
            displacement = 4
    if mod == 0 and rm == 5:
        displacement = 4
    return length + displacement, displacement


def opcode_text(opcode):
    return f"0f {opcode & 0xFF:02x}" if opcode > 0xFF else f"{opcode:02x}"


def decode(code, at=0):
    """Reads the instruction at code[at:] as a Pentium would, in 32-bit code."""
    try:
        return _decode(code, at)
    except IndexError:
        return Instruction(None, "cut off by the end of the code", None)


def _decode(code, start):
    at = start
    prefixes = {}
    problem = None
    while code[at] in PREFIX_GROUPS:
        group = PREFIX_GROUPS[code[at]]
        if group in prefixes:
            problem = problem or f"two {group} prefixes"
        prefixes[group] = code[at]
        at += 1
    opcode = code[at]
    at += 1
    if opcode == 0x0F:
        opcode = 0x0F00 | code[at]
        at += 1
        operands = TWO_BYTE.get(opcode & 0xFF)
    else:
        operands = ONE_BYTE.get(opcode)
    operand16 = "operand-size" in prefixes
    address16 = "address-size" in prefixes
    if 0xD8 <= opcode <= 0xDF:
        mod, reg = code[at] >> 6, code[at] >> 3 & 7
        if code[at] not in X87_REGISTER[opcode] if mod == 3 else reg not in X87_MEMORY[opcode]:
            return Instruction(None, f"{opcode:02x} {code[at]:02x} is not an x87 instruction of "
                               "the Pentium", None)
        if operand16 and (mod == 3 or (opcode, reg) not in X87_OPERAND_SIZED):
            problem = problem or ("an operand-size prefix before an x87 instruction "
                                  "without a 16-bit form")
        operands = "rm"
    if operands is None:
        return Instruction(None, f"{opcode_text(opcode)} is not a Pentium opcode", None)
    if isinstance(operands, dict):
        reg = code[at] >> 3 & 7
        if reg not in operands:
            return Instruction(None, f"{opcode_text(opcode)} /{reg} is not a Pentium instruction",
                               None)
        operands = operands[reg]
    # The ModRM byte's mode and reg value, where there is one.
    mod = reg = None
    immediate = 0
    fields = []
    for token in operands.split():
        if token in ("rm", "mem", "reg"):
            mod, reg = code[at] >> 6, code[at] >> 3 & 7
            if token == "reg":
                mod = 3
                at += 1
                continue
            if token == "mem" and mod == 3:
                problem = problem or (f"{opcode_text(opcode)} /{reg} has no register form "
                                      "on a Pentium")
            length, displacement = modrm_length(code, at, address16)
            at += length
            if displacement:
                fields.append((at - displacement - start, displacement))
        else:
            immediate = {"b": 1, "w": 2, "z": 2 if operand16 else 4,
                         "a": 2 if address16 else 4, "p": 4 if operand16 else 6}[token]
            # A far pointer's offset comes before its selector.
            fields.append((at - start, immediate - 2 if token == "p" else immediate))
            at += immediate
    if at > len(code):
        raise IndexError
    length = at - start
    branch = None
    if opcode in RELATIVE_BRANCHES:
        branch = int.from_bytes(code[at - immediate:at], "little", signed=True)
        fields.pop()
    memory = mod is not None and mod != 3
    lock_repeat = prefixes.get("lock/repeat")
    if lock_repeat == 0xF0 and not (
            memory and ((opcode, None) in LOCKABLE or (opcode, reg) in LOCKABLE)):
        problem = problem or "lock before an instruction that cannot be locked"
    if lock_repeat == 0xF3 and opcode not in STRING and opcode != 0x90:
        problem = problem or "f3 before an instruction that is not a string one"
    if lock_repeat == 0xF2 and opcode not in COMPARING_STRING:
        problem = problem or "f2 before an instruction other than CMPS and SCAS"
    if "segment" in prefixes and not (memory or opcode in SEGMENT_OVERRIDABLE):
        problem = problem or "a segment prefix before an instruction without a memory operand"
    if operand16 and opcode in BSWAP:
        problem = problem or ("an operand-size prefix before BSWAP, which Intel leaves "
                              "undefined for a 16-bit register")
    if address16 and not (memory or opcode in ADDRESS_SIZED):
        problem = problem or "an address-size prefix before an instruction without an address"
    return Instruction(length, problem, branch, tuple(fields), opcode, reg)


# What flat 32-bit code, in a process that Windows has set up, has no use for, though a Pentium
# runs it: the far jumps, calls and returns, which load CS (a far jump or call to selector 0x33
# switches 64-bit Windows into 64-bit code, which the check does not read), IRET, which loads
# it from the stack, and every load of another segment register. A module's compiler never
# writes them. Keyed by opcode and ModRM reg value, or None for every value.
NOT_FLAT = {
    (0x9A, None): "a far call", (0xFF, 3): "a far call",
    (0xEA, None): "a far jump", (0xFF, 5): "a far jump",
    (0xCA, None): "a far return", (0xCB, None): "a far return", (0xCF, None): "IRET",
    **{(opcode, None): "a segment register load"
       for opcode in (0x8E, 0x07, 0x17, 0x1F, 0x0FA1, 0x0FA9, 0xC4, 0xC5, 0x0FB2, 0x0FB4,
                      0x0FB5)},
}


def not_flat(read):
    """What makes a read instruction one that flat code has no use for (NOT_FLAT), or None."""
    return NOT_FLAT.get((read.opcode, read.reg)) or NOT_FLAT.get((read.opcode, None))
