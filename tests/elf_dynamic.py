"""What a built ELF shared object asks of the dynamic linker: the libraries it needs, its own
soname, the symbols it imports, and the load-time code it has the loader call. Read from the
file itself (64-bit little-endian, the only kind the module is built as), so that the tests need
no binutils."""

import struct

_SHT_DYNSYM = 11
_SHT_DYNAMIC = 6
_DT_NEEDED = 1
_DT_SONAME = 14
_SHN_UNDEF = 0


def _sections(data):
    if data[:4] != b"\x7fELF" or data[4] != 2 or data[5] != 1:
        raise ValueError("not a 64-bit little-endian ELF file")
    shoff, = struct.unpack_from("<Q", data, 0x28)
    shentsize, shnum = struct.unpack_from("<HH", data, 0x3A)
    for i in range(shnum):
        # name, type, flags, addr, offset, size, link, info, addralign, entsize
        yield struct.unpack_from("<IIQQQQIIQQ", data, shoff + i * shentsize)


def _string(data, table_offset, index):
    start = table_offset + index
    return data[start:data.index(b"\0", start)].decode()


def _read(path):
    with open(path, "rb") as file:
        data = file.read()
    return data, list(_sections(data))


def _dynamic(path):
    data, sections = _read(path)
    entries = []
    for _, kind, _, _, offset, size, link, _, _, entsize in sections:
        if kind != _SHT_DYNAMIC:
            continue
        strings = sections[link][4]
        for at in range(offset, offset + size, entsize):
            tag, value = struct.unpack_from("<qQ", data, at)
            if tag in (_DT_NEEDED, _DT_SONAME):
                entries.append((tag, _string(data, strings, value)))
    return entries


def needed(path):
    """The DT_NEEDED entries: the sonames of the libraries the object links."""
    return [name for tag, name in _dynamic(path) if tag == _DT_NEEDED]


def soname(path):
    """The object's own DT_SONAME, or None."""
    return next((name for tag, name in _dynamic(path) if tag == _DT_SONAME), None)


def imported_symbols(path):
    """The names of the dynamic symbols the object leaves for others to define."""
    data, sections = _read(path)
    names = set()
    for _, kind, _, _, offset, size, link, _, _, entsize in sections:
        if kind != _SHT_DYNSYM:
            continue
        strings = sections[link][4]
        for at in range(offset + entsize, offset + size, entsize):  # entry 0 is the null symbol
            name, _, _, shndx = struct.unpack_from("<IBBH", data, at)
            if shndx == _SHN_UNDEF and name:
                names.add(_string(data, strings, name))
    return names


_DT_INIT = 12
_DT_FINI = 13


def load_time_code(path):
    """For each of the sections .init and .fini that the object has: (name, its address, the
    address that DT_INIT / DT_FINI gives the dynamic loader to call, or None)."""
    data, sections = _read(path)
    names_offset = sections[struct.unpack_from("<H", data, 0x3E)[0]][4]
    called = {}
    for _, kind, _, _, offset, size, _, _, _, entsize in sections:
        if kind == _SHT_DYNAMIC:
            for at in range(offset, offset + size, entsize):
                tag, value = struct.unpack_from("<qQ", data, at)
                if tag in (_DT_INIT, _DT_FINI):
                    called[tag] = value
    found = []
    for name_index, _, _, address, *_ in sections:
        name = _string(data, names_offset, name_index)
        if name in (".init", ".fini"):
            found.append((name, address, called.get(_DT_INIT if name == ".init" else _DT_FINI)))
    return found
