"""What scripts/wheels does to and checks of each wheel, in Python.

    wheels.py finish WHEEL LICENSE PLATFORM OUTDIR   the wheel with the bundled OpenSSL's licence
                                                     and terms in its metadata and the platform
                                                     tag PLATFORM, written into OUTDIR; every
                                                     entry dated SOURCE_DATE_EPOCH (required), so
                                                     that equal contents make equal wheels
    wheels.py check WHEEL MAX_GLIBC MAX_BYTES [PATH ...]
                                                     the module inside exports its init function
                                                     alone, needs no libcrypto and no C++ runtime,
                                                     takes its unwinder from libgcc_s.so.1,
                                                     uses no glibc symbol newer than MAX_GLIBC,
                                                     has a build-id, runs its .init and .fini
                                                     code, and names none of the PATHs (folders
                                                     of the machine that built it); every entry
                                                     is a regular file; the wheel is at most
                                                     MAX_BYTES; an aarch64 module also holds
                                                     OpenSSL's ARMv8 code for AES, SHA-2 and the
                                                     bignums
"""

import base64
import hashlib
import os
import re
import stat
import struct
import subprocess
import sys
import tempfile
import time
import zipfile

# The licence file travels under the dist-info's licenses/ folder, under this path.
OPENSSL_LICENSE = "openssl/LICENSE.txt"
LICENSE_EXPRESSION = "MIT AND Apache-2.0"
# What a manylinux wheel may need from the system (the policy's own list, less what we do not use).
ALLOWED_NEEDED = {"libc.so.6", "libm.so.6", "libpthread.so.0", "libdl.so.2", "librt.so.1",
                  "ld-linux-x86-64.so.2", "ld-linux-aarch64.so.1", "libgcc_s.so.1"}
# The unwinder is libgcc_s's, the one glibc's pthread_exit unwinds a thread with: a copy inside the
# module would be handed that unwind's state through our frames, and crash.
UNWINDER = "_Unwind_RaiseException"
# ELF machine numbers (e_machine) and the objdump that reads each.
EM_X86_64, EM_AARCH64 = 62, 183
OBJDUMP = {EM_X86_64: "objdump", EM_AARCH64: "aarch64-linux-gnu-objdump"}
# OpenSSL's ARMv8 code, by the instructions only its assembly uses (the module is stripped, so
# its functions have no names left); it picks them at run time from what getauxval says the CPU
# has, in a constructor (OPENSSL_cpuid_setup), which the loader runs from DT_INIT_ARRAY.
ARMV8_INSTRUCTIONS = {"aese": "AES (Crypto Extension)", "sha256h": "SHA-256 (Crypto Extension)",
                      "sha512h": "SHA-512 (Crypto Extension)", "pmull": "GHASH (PMULL)"}


def _record_line(name, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{name},sha256={digest},{len(data)}"


def _source_date():
    epoch = os.environ.get("SOURCE_DATE_EPOCH")
    if not epoch or not epoch.isdigit():
        sys.exit("SOURCE_DATE_EPOCH must be set to the seconds of the sources' date")
    # A zip entry's date has two-second steps and starts in 1980.
    return time.gmtime(max(int(epoch), 315532800))[:6]


def _regular_file(member, date, mode):
    entry = zipfile.ZipInfo(member, date)
    entry.create_system = 3  # Unix, so that the mode below is read
    entry.external_attr = (stat.S_IFREG | mode) << 16
    entry.compress_type = zipfile.ZIP_DEFLATED
    return entry


def _section(data, wanted):
    """(offset, size) in the file of the ELF section named wanted, or None."""
    shoff, = struct.unpack_from("<Q", data, 0x28)
    shentsize, shnum, shstrndx = struct.unpack_from("<HHH", data, 0x3A)
    headers = [struct.unpack_from("<IIQQQQIIQQ", data, shoff + i * shentsize) for i in range(shnum)]
    names = headers[shstrndx][4]
    for name, _, _, _, offset, size, *_ in headers:
        if data[names + name:data.index(b"\0", names + name)].decode() == wanted:
            return offset, size
    return None


def _content_build_id(module):
    """The module with its build-id set to the SHA-1 of what ships (the id itself as zeros).

    The linker computes it over the unstripped file, and the debug information of zig's runtime
    archives differs from one build of them to the next, so two builds of the same sources would
    ship the same code under two ids."""
    found = _section(module, ".note.gnu.build-id")
    if found is None:
        sys.exit("the module has no build-id note to set")
    offset, _ = found
    name_size, desc_size, kind = struct.unpack_from("<III", module, offset)
    desc = offset + 12 + (name_size + 3) // 4 * 4
    if kind != 3 or module[offset + 12:offset + 12 + name_size] != b"GNU\0" or desc_size != 20:
        sys.exit("the build-id note is not a GNU SHA-1 one")
    zeroed = module[:desc] + bytes(desc_size) + module[desc + desc_size:]
    return zeroed[:desc] + hashlib.sha1(zeroed).digest() + zeroed[desc + desc_size:]


def finish(wheel, license_file, platform, outdir):
    name = os.path.basename(wheel)
    date = _source_date()
    parts = name[:-len(".whl")].split("-")
    if len(parts) != 5:
        sys.exit(f"not a wheel name without build tag: {name}")
    distribution, version, python_tag, abi_tag, _ = parts
    info = f"{distribution}-{version}.dist-info"
    with open(license_file, "rb") as file:
        license_text = file.read()
    members = {}
    with zipfile.ZipFile(wheel) as source:
        for item in source.infolist():
            if item.filename == f"{info}/RECORD":
                continue
            data = source.read(item)
            if item.filename.endswith(".so"):
                data = _content_build_id(data)
            members[item.filename] = (item, data)

    item, metadata = members[f"{info}/METADATA"]
    head, separator, body = metadata.decode().partition("\n\n")
    lines = head.split("\n")
    if "License-Expression: MIT" not in lines:
        sys.exit(f"{name}: no 'License-Expression: MIT' to extend")
    lines[lines.index("License-Expression: MIT")] = f"License-Expression: {LICENSE_EXPRESSION}"
    last_license_file = max(i for i, line in enumerate(lines) if line.startswith("License-File: "))
    lines.insert(last_license_file + 1, f"License-File: {OPENSSL_LICENSE}")
    members[f"{info}/METADATA"] = (item, ("\n".join(lines) + separator + body).encode())

    item, wheel_file = members[f"{info}/WHEEL"]
    text = wheel_file.decode()
    tag_lines = [line for line in text.splitlines() if line.startswith("Tag: ")]
    arch = re.fullmatch(r"manylinux_\d+_\d+_(\w+)", platform)
    if arch is None:
        sys.exit(f"not a manylinux platform tag: {platform}")
    if tag_lines != [f"Tag: {python_tag}-{abi_tag}-linux_{arch.group(1)}"]:
        sys.exit(f"{name}: unexpected tags {tag_lines}")
    text = text.replace(tag_lines[0], f"Tag: {python_tag}-{abi_tag}-{platform}")
    members[f"{info}/WHEEL"] = (item, text.encode())
    members[f"{info}/licenses/{OPENSSL_LICENSE}"] = (None, license_text)

    target = os.path.join(outdir, f"{distribution}-{version}-{python_tag}-{abi_tag}-{platform}.whl")
    record = [_record_line(member, data) for member, (_, data) in members.items()]
    record.append(f"{info}/RECORD,,")
    with zipfile.ZipFile(target, "w", zipfile.ZIP_DEFLATED, compresslevel=9) as out:
        for member, (item, data) in members.items():
            executable = item is not None and (item.external_attr >> 16) & 0o111
            out.writestr(_regular_file(member, date, 0o755 if executable else 0o644), data)
        out.writestr(_regular_file(f"{info}/RECORD", date, 0o644), "\n".join(record) + "\n")
    print(target)


def _version_key(text):
    return tuple(int(part) for part in text.split("."))


def _dynamic_entry(headers, tag):
    found = re.search(rf"^\s*{tag}\s+0x([0-9a-f]+)$", headers, re.M)
    return int(found.group(1), 16) if found else None


def _load_time_code_problems(objdump, module, headers):
    """Each of .init and .fini that the module has is a function that DT_INIT / DT_FINI calls."""
    sections = subprocess.run([objdump, "-h", module], capture_output=True, text=True,
                              check=True).stdout
    problems = []
    for section, tag in ((".init", "INIT"), (".fini", "FINI")):
        found = re.search(rf"^\s*\d+\s+\{section}\s+([0-9a-f]+)\s+([0-9a-f]+)", sections, re.M)
        if not found:
            continue
        address = int(found.group(2), 16)
        if _dynamic_entry(headers, tag) != address:
            problems.append(f"{section} at {address:#x} is not what DT_{tag} names "
                            f"({_dynamic_entry(headers, tag)})")
            continue
        code = subprocess.run([objdump, "-d", "--no-show-raw-insn", "-j", section, module],
                              capture_output=True, text=True, check=True).stdout
        instructions = re.findall(r"^\s*[0-9a-f]+:\s+(\S+)", code, re.M)
        returns = [i for i, name in enumerate(instructions) if name in ("ret", "retq")]
        if returns != [len(instructions) - 1]:
            problems.append(f"{section} is not one function that ends in its one return: "
                            f"{instructions}")
    return problems


def _machine(path):
    with open(path, "rb") as file:
        header = file.read(20)
    if header[:4] != b"\x7fELF":
        sys.exit(f"{path}: not an ELF file")
    return int.from_bytes(header[18:20], "little")


def armv8_code(module, headers):
    """What an aarch64 module lacks of OpenSSL's ARMv8 code, and what it has."""
    text = subprocess.run([OBJDUMP[EM_AARCH64], "-d", "--no-show-raw-insn", module],
                          capture_output=True, text=True, check=True).stdout
    counts = {name: len(re.findall(r"\t%s\s" % name, text)) for name in ARMV8_INSTRUCTIONS}
    missing = [f"{name} ({what})" for name, what in ARMV8_INSTRUCTIONS.items() if not counts[name]]
    if not re.search(r"^\s*INIT_ARRAY\s", headers, re.M):
        missing.append("DT_INIT_ARRAY (the CPU probe would never run)")
    found = ", ".join(f"{counts[name]} {name}" for name in ARMV8_INSTRUCTIONS)
    return missing, found


def check(wheel, max_glibc, max_bytes, *build_paths):
    name = os.path.basename(wheel)
    size = os.path.getsize(wheel)
    problems = []
    if size > int(max_bytes):
        problems.append(f"{size} bytes, more than {max_bytes}")
    with tempfile.TemporaryDirectory() as folder, zipfile.ZipFile(wheel) as archive:
        modules = [member for member in archive.namelist() if member.endswith(".so")]
        if len(modules) != 1:
            sys.exit(f"{name}: expected one extension module, found {modules}")
        with open(os.path.join(folder, "module.so"), "wb") as out:
            out.write(archive.read(modules[0]))
        module = os.path.join(folder, "module.so")
        machine = _machine(module)
        if machine not in OBJDUMP:
            sys.exit(f"{name}: a module for ELF machine {machine}, which no check here reads")
        objdump = OBJDUMP[machine]
        dynamic = subprocess.run([objdump, "-T", module],
                                 capture_output=True, text=True, check=True).stdout
        headers = subprocess.run([objdump, "-p", module],
                                 capture_output=True, text=True, check=True).stdout
        notes = subprocess.run(["readelf", "-n", module],
                               capture_output=True, text=True, check=True).stdout
        problems += _load_time_code_problems(objdump, module, headers)
        with open(module, "rb") as module_file:
            binary = module_file.read()
        problems += [f"names {path}, a folder of the machine that built it"
                     for path in build_paths if path.encode() in binary]
        problems += [f"{item.filename} is no regular file (mode {item.external_attr >> 16:o})"
                     for item in archive.infolist()
                     if not stat.S_ISREG(item.external_attr >> 16)]
        armv8 = armv8_code(module, headers) if machine == EM_AARCH64 else None
        licenses = [member for member in archive.namelist()
                    if member.endswith(f".dist-info/licenses/{OPENSSL_LICENSE}")]
        metadata = next(archive.read(member).decode() for member in archive.namelist()
                        if member.endswith(".dist-info/METADATA"))
    exported, versions, unwinder = [], set(), []
    for line in dynamic.splitlines():
        fields = line.split()
        if len(fields) < 6 or not re.match(r"^[0-9a-f]{16}$", fields[0]):
            continue
        if fields[-1] == UNWINDER:
            unwinder.append(line)
        versions.update(re.findall(r"\b(GLIBC[A-Z]*_[0-9.]+|CXXABI_[0-9.]+|OPENSSL_[0-9.]+)\b", line))
        if "*UND*" not in line:
            exported.append(fields[-1])
    needed = re.findall(r"^\s*NEEDED\s+(\S+)", headers, re.M)
    build_id = re.search(r"Build ID: ([0-9a-f]+)", notes)
    if not build_id:
        problems.append("no build-id")
    glibc = sorted({v.split("_", 1)[1] for v in versions if v.startswith("GLIBC_")}, key=_version_key)
    foreign = sorted(v for v in versions if not v.startswith("GLIBC_"))
    if exported != ["PyInit_Vesperline"]:
        problems.append(f"exports {exported}, not PyInit_Vesperline alone")
    if foreign:
        problems.append(f"symbol versions of other libraries: {foreign}")
    if glibc and _version_key(glibc[-1]) > _version_key(max_glibc):
        problems.append(f"needs GLIBC_{glibc[-1]}, newer than {max_glibc}")
    from_libgcc_s = (len(unwinder) == 1 and "*UND*" in unwinder[0]
                     and re.search(r"\bGCC_3\.0\b", unwinder[0]))
    if "libgcc_s.so.1" not in needed or not from_libgcc_s:
        problems.append(f"{UNWINDER} not taken from libgcc_s.so.1: {unwinder}")
    if set(needed) - ALLOWED_NEEDED:
        problems.append(f"needs {sorted(set(needed) - ALLOWED_NEEDED)}")
    if not licenses:
        problems.append(f"no {OPENSSL_LICENSE} in the dist-info")
    if f"License-Expression: {LICENSE_EXPRESSION}\n" not in metadata:
        problems.append(f"metadata without License-Expression: {LICENSE_EXPRESSION}")
    if armv8 and armv8[0]:
        problems.append(f"no ARMv8 code of OpenSSL's: {', '.join(armv8[0])}")
    print(f"{name}: {size / 1e6:.2f} MB, exports {' '.join(exported)}, highest GLIBC_{glibc[-1]}, "
          f"needs {' '.join(needed)}, build-id {build_id.group(1) if build_id else 'none'}"
          + (f"; ARMv8 code: {armv8[1]}" if armv8 else ""))
    if problems:
        sys.exit(f"{name}: " + "; ".join(problems))


if __name__ == "__main__":
    commands = {"finish": finish, "check": check}
    if len(sys.argv) < 2 or sys.argv[1] not in commands:
        sys.exit(__doc__)
    commands[sys.argv[1]](*sys.argv[2:])
