#!/usr/bin/env python3
"""Finishes the type library that widl compiles from gyrovane.idl.

widl cannot say three things the library must say, so they are applied to its output here, in
the binary type library format (MSFT) that widl writes and the system's LoadTypeLib reads:

  * the order of the types: widl adds a type to the library where it is first used, so the
    enumerations that _Gyrovane's methods take would come before _Gyrovane (or, declared first,
    before everything); --order gives the published order;
  * per-constant help strings on enumerations (widl refuses helpstring on an enum member):
    --enum-helpstrings gives each constant its own name as its help string;
  * the non-extensible flag on a dispinterface (widl refuses nonextensible there):
    --nonextensible NAME sets it.

Everything else is copied unchanged. Offsets inside segments stay valid because only the
string segment grows (at its end) and the typeinfo records are permuted whole; the references
to typeinfos (type descriptions, implemented-interface records, GUID and name table entries,
the typeinfos' own index fields) are remapped, and the file is laid out again.

usage: finish_tlb.py IN OUT [--order A,B,...] [--enum-helpstrings] [--nonextensible NAME ...]
"""

import argparse
import struct
import sys

HEADER_SIZE = 0x54
HELPDLL_FLAG = 0x100
SEGMENTS = 15
SEG_TYPEINFO, SEG_IMPINFO, SEG_IMPFILES, SEG_REFTAB, SEG_GUIDHASH, SEG_GUID, SEG_NAMEHASH, \
    SEG_NAME, SEG_STRING, SEG_TYPDESC = range(10)
TYPEINFO_SIZE = 0x64
TKIND_ENUM, TKIND_INTERFACE, TKIND_DISPATCH, TKIND_COCLASS = 0, 3, 4, 5
VT_USERDEFINED = 0x1D
TYPEFLAG_FNONEXTENSIBLE = 0x80
VAR_RECORD_SIZE = 0x14  # a variable record without its optional fields

# Fields of a typeinfo record (MSFT_TypeInfoBase), as int32 indexes.
TI_TYPEKIND, TI_MEMOFFSET, TI_CELEMENT, TI_FLAGS, TI_NAME, TI_DATATYPE1 = 0, 1, 6, 12, 13, 21


def fail(message):
    sys.exit(f"finish_tlb: {message}")


class TypeLib:
    def __init__(self, data):
        self.data = data
        if data[:4] != b"MSFT":
            fail("not an MSFT type library")
        self.header = bytearray(data[:HEADER_SIZE])
        varflags, = struct.unpack_from("<I", data, 0x14)
        count, = struct.unpack_from("<i", data, 0x20)
        pos = HEADER_SIZE
        self.helpdll = b""
        if varflags & HELPDLL_FLAG:
            self.helpdll = data[pos:pos + 4]
            pos += 4
        self.count = count
        pos += 4 * count  # the typeinfo offsets, rebuilt on writing
        self.segdir = []
        self.segments = []
        for i in range(SEGMENTS):
            offset, length, res08, res0c = struct.unpack_from("<iiii", data, pos)
            pos += 16
            self.segdir.append([offset, length, res08, res0c])
            self.segments.append(bytearray(data[offset:offset + length]) if offset >= 0 else bytearray())
        self.records = [bytearray(self.segments[SEG_TYPEINFO][i * TYPEINFO_SIZE:(i + 1) * TYPEINFO_SIZE])
                        for i in range(count)]
        self.blocks = [bytearray(self.member_block(r)) for r in self.records]

    @staticmethod
    def field(record, index):
        return struct.unpack_from("<i", record, index * 4)[0]

    @staticmethod
    def set_field(record, index, value):
        struct.pack_into("<i", record, index * 4, value)

    def member_counts(self, record):
        element = self.field(record, TI_CELEMENT)
        return element & 0xFFFF, (element >> 16) & 0xFFFF

    def member_block(self, record):
        functions, variables = self.member_counts(record)
        members = functions + variables
        if members == 0:
            return b""
        start = self.field(record, TI_MEMOFFSET)
        records_size, = struct.unpack_from("<i", self.data, start)
        return self.data[start:start + 4 + records_size + 12 * members]

    def name(self, name_offset):
        names = self.segments[SEG_NAME]
        length = names[name_offset + 8]
        return names[name_offset + 12:name_offset + 12 + length].decode("ascii")

    def type_name(self, index):
        return self.name(self.field(self.records[index], TI_NAME))

    def add_string(self, text):
        raw = text.encode("ascii")
        entry = struct.pack("<H", len(raw)) + raw
        size = max(8, (len(entry) + 3) & ~3)
        entry += b"W" * (size - len(entry))
        strings = self.segments[SEG_STRING]
        offset = len(strings)
        strings += entry
        return offset

    # --- the three finishing steps ---

    def reorder(self, order):
        names = [self.type_name(i) for i in range(self.count)]
        if sorted(names) != sorted(order):
            fail(f"--order names {order}, the library has {names}")
        new_index = {old: order.index(name) for old, name in enumerate(names)}

        def remap(ref):
            # References to this library's typeinfos are their record offsets; imported types
            # are odd (an import-table offset plus one), and negative values mean none.
            if ref < 0 or ref & 1 or ref % TYPEINFO_SIZE or ref // TYPEINFO_SIZE >= self.count:
                return ref
            return new_index[ref // TYPEINFO_SIZE] * TYPEINFO_SIZE

        descs = self.segments[SEG_TYPDESC]
        for pos in range(0, len(descs), 8):
            kind, ref = struct.unpack_from("<ii", descs, pos)
            if kind & 0xFFFF == VT_USERDEFINED:
                struct.pack_into("<i", descs, pos + 4, remap(ref))
        refs = self.segments[SEG_REFTAB]
        for pos in range(0, len(refs), 16):
            ref, = struct.unpack_from("<i", refs, pos)
            struct.pack_into("<i", refs, pos, remap(ref))
        guids = self.segments[SEG_GUID]
        for pos in range(0, len(guids), 24):
            ref, = struct.unpack_from("<i", guids, pos + 16)
            struct.pack_into("<i", guids, pos + 16, remap(ref))
        names_seg = self.segments[SEG_NAME]
        pos = 0
        while pos < len(names_seg):
            ref, = struct.unpack_from("<i", names_seg, pos)
            struct.pack_into("<i", names_seg, pos, remap(ref))
            pos += 12 + ((names_seg[pos + 8] + 3) & ~3)
        for record in self.records:
            kind = self.field(record, TI_TYPEKIND) & 0xF
            if kind in (TKIND_INTERFACE, TKIND_DISPATCH):
                self.set_field(record, TI_DATATYPE1, remap(self.field(record, TI_DATATYPE1)))

        for old, record in enumerate(self.records):
            typekind = self.field(record, TI_TYPEKIND)
            self.set_field(record, TI_TYPEKIND, (typekind & 0xFFFF) | (new_index[old] << 16))
        permuted = [None] * self.count
        for old in range(self.count):
            permuted[new_index[old]] = (self.records[old], self.blocks[old])
        self.records = [r for r, _ in permuted]
        self.blocks = [b for _, b in permuted]

    def add_enum_helpstrings(self):
        for index, record in enumerate(self.records):
            if self.field(record, TI_TYPEKIND) & 0xF != TKIND_ENUM:
                continue
            functions, variables = self.member_counts(record)
            members = functions + variables
            block = self.blocks[index]
            records_size, = struct.unpack_from("<i", block, 0)
            tail = 4 + records_size
            ids = block[tail:tail + 4 * members]
            names = struct.unpack_from(f"<{members}i", block, tail + 4 * members)
            offsets = struct.unpack_from(f"<{members}i", block, tail + 8 * members)
            rebuilt = bytearray()
            new_offsets = []
            for i in range(members):
                start = 4 + offsets[i]
                info, = struct.unpack_from("<i", block, start)
                size = info & 0xFFFF
                entry = bytearray(block[start:start + size])
                if size == VAR_RECORD_SIZE:
                    help_offset = self.add_string(self.name(names[i]))
                    entry += struct.pack("<ii", 0, help_offset)  # help context, help string
                    struct.pack_into("<i", entry, 0, (info & ~0xFFFF) | len(entry))
                new_offsets.append(len(rebuilt))
                rebuilt += entry
            self.blocks[index] = (struct.pack("<i", len(rebuilt)) + rebuilt + ids +
                                  struct.pack(f"<{members}i", *names) +
                                  struct.pack(f"<{members}i", *new_offsets))

    def set_nonextensible(self, name):
        for index, record in enumerate(self.records):
            if self.type_name(index) == name:
                self.set_field(record, TI_FLAGS, self.field(record, TI_FLAGS) | TYPEFLAG_FNONEXTENSIBLE)
                return
        fail(f"no type {name}")

    # --- writing ---

    def write(self):
        self.segments[SEG_TYPEINFO] = bytearray(b"".join(self.records))
        prefix = HEADER_SIZE + len(self.helpdll) + 4 * self.count + 16 * SEGMENTS
        # Segments keep the order they had in the file; empty ones stay absent.
        order = sorted((i for i in range(SEGMENTS) if self.segdir[i][0] >= 0),
                       key=lambda i: self.segdir[i][0])
        body = bytearray()
        for i in order:
            self.segdir[i][0] = prefix + len(body)
            self.segdir[i][1] = len(self.segments[i])
            body += self.segments[i]
        # The member blocks follow the segments, in typeinfo order.
        members_start = prefix + len(body)
        position = members_start
        records = bytearray()
        for record, block in zip(self.records, self.blocks):
            record = bytearray(record)
            self.set_field(record, TI_MEMOFFSET, position)
            records += record
            position += len(block)
        start = self.segdir[SEG_TYPEINFO][0] - prefix
        body[start:start + len(records)] = records

        out = bytearray(self.header)
        out += self.helpdll
        out += struct.pack(f"<{self.count}i", *(i * TYPEINFO_SIZE for i in range(self.count)))
        for entry in self.segdir:
            out += struct.pack("<iiii", *entry)
        out += body
        for block in self.blocks:
            out += block
        return bytes(out)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("input")
    parser.add_argument("output")
    parser.add_argument("--order", help="type names in their published order, comma-separated")
    parser.add_argument("--enum-helpstrings", action="store_true")
    parser.add_argument("--nonextensible", action="append", default=[])
    args = parser.parse_args()

    with open(args.input, "rb") as f:
        lib = TypeLib(f.read())
    if args.order:
        lib.reorder(args.order.split(","))
    if args.enum_helpstrings:
        lib.add_enum_helpstrings()
    for name in args.nonextensible:
        lib.set_nonextensible(name)
    with open(args.output, "wb") as f:
        f.write(lib.write())


if __name__ == "__main__":
    main()
