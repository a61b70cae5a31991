"""What scripts/wheels does to and checks of each wheel, in Python.

    wheels.py finish WHEEL LICENSE PLATFORM OUTDIR   the wheel with the bundled OpenSSL's licence
                                                     and terms in its metadata and the platform
                                                     tag PLATFORM, written into OUTDIR
    wheels.py check WHEEL MAX_GLIBC MAX_BYTES        the module inside exports its init function
                                                     alone, needs no libcrypto and no C++ runtime,
                                                     takes its unwinder from libgcc_s.so.1,
                                                     uses no glibc symbol newer than MAX_GLIBC,
                                                     and the wheel is at most MAX_BYTES; an
                                                     aarch64 module also holds OpenSSL's ARMv8
                                                     code for AES, SHA-2 and the bignums
"""

import base64
import hashlib
import os
import re
import subprocess
import sys
import tempfile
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


def finish(wheel, license_file, platform, outdir):
    name = os.path.basename(wheel)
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
            if item.filename != f"{info}/RECORD":
                members[item.filename] = (item, source.read(item))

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
    members[f"{info}/licenses/{OPENSSL_LICENSE}"] = (
        zipfile.ZipInfo(f"{info}/licenses/{OPENSSL_LICENSE}", item.date_time), license_text)

    target = os.path.join(outdir, f"{distribution}-{version}-{python_tag}-{abi_tag}-{platform}.whl")
    record = [_record_line(member, data) for member, (_, data) in members.items()]
    record.append(f"{info}/RECORD,,")
    with zipfile.ZipFile(target, "w", zipfile.ZIP_DEFLATED, compresslevel=9) as out:
        for member, (item, data) in members.items():
            entry = zipfile.ZipInfo(member, item.date_time)
            entry.external_attr = item.external_attr or (0o644 << 16)
            entry.compress_type = zipfile.ZIP_DEFLATED
            out.writestr(entry, data)
        entry = zipfile.ZipInfo(f"{info}/RECORD", item.date_time)
        entry.external_attr = 0o644 << 16
        entry.compress_type = zipfile.ZIP_DEFLATED
        out.writestr(entry, "\n".join(record) + "\n")
    print(target)


def _version_key(text):
    return tuple(int(part) for part in text.split("."))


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


def check(wheel, max_glibc, max_bytes):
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
          f"needs {' '.join(needed)}" + (f"; ARMv8 code: {armv8[1]}" if armv8 else ""))
    if problems:
        sys.exit(f"{name}: " + "; ".join(problems))


if __name__ == "__main__":
    commands = {"finish": finish, "check": check}
    if len(sys.argv) < 2 or sys.argv[1] not in commands:
        sys.exit(__doc__)
    commands[sys.argv[1]](*sys.argv[2:])
