#!/usr/bin/env python3
"""Vesperline's performance targets, measured side by side in one run.

Every figure is a ratio between the module and a baseline timed in the same run: hashlib for
the digests, the `cryptography` package and pycryptodome for small AES calls, and the raw
libcrypto program of bench/raw for large AES calls and the RSA primitives. The machine is
shared and noisy, so the contenders are interleaved: each round times every contender a few
times (the raw program runs once per round, between the Python samples), a round's figure for
a contender is its best sample, and the reported ratio is the median over the rounds of the
per-round ratios. The ratio of the best samples over the whole run is shown beside it; when
the two disagree on the verdict the row is marked as noisy. Key generation is random in its
running time, so there the ratio is one of medians over all runs, with a bootstrap interval.

It is a report, not a test: it exits 0 whether the targets are met or not. See README.md.
"""

import argparse
import dataclasses
import hashlib
import itertools
import json
import os
import platform
import random
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import timeit
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
RAW_NAME = "vesperline_raw_baseline"
# The top-level build first (the documented way), then the stand-alone one.
RAW_BUILDS = [
    (ROOT / "build" / "bench", ROOT / "build" / "bench" / "bench" / "raw" / RAW_NAME),
    (ROOT / "build" / "bench-raw", ROOT / "build" / "bench-raw" / RAW_NAME),
]

MIB = 1 << 20
AES_KEY = "0123456789abcdef"
AES_IV = "fedcba9876543210"
RSA_MESSAGE = "Vesperline benchmark message 32B"


# --- Competitors -----------------------------------------------------------------------------

try:
    from cryptography.hazmat.primitives import padding as crypto_padding
    from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

    HAVE_CRYPTOGRAPHY = True
except ImportError:
    HAVE_CRYPTOGRAPHY = False
try:
    from Crypto.Cipher import AES as CryptoAES
    from Crypto.Util.Padding import pad as crypto_pad

    HAVE_PYCRYPTODOME = True
except ImportError:
    HAVE_PYCRYPTODOME = False


def log(message):
    print(message, file=sys.stderr, flush=True)


# --- Where to run ------------------------------------------------------------------------------


class CpuPinning:
    """Keeps this process, and so the raw program it starts, on one CPU, chosen as the quietest
    before each set of rounds. Other jobs on a shared machine come and go; left to the
    scheduler, the long-running interpreter can share a busy CPU for seconds while each
    short-lived raw process lands on an idle one, which skews every ratio the same way."""

    def __init__(self, choice):
        self.choice = choice  # "auto", "none" or a CPU number
        self.allowed = sorted(os.sched_getaffinity(0))
        if choice not in ("auto", "none"):
            os.sched_setaffinity(0, {int(choice)})

    @staticmethod
    def _busy_and_total():
        times = {}
        for line in Path("/proc/stat").read_text().splitlines():
            name, *fields = line.split()
            if name.startswith("cpu") and name != "cpu":
                values = [int(v) for v in fields]
                times[int(name[3:])] = (sum(values) - values[3] - values[4], sum(values))
        return times

    def quietest(self, count, window=0.2):
        """The `count` CPUs of those allowed that were least busy over `window` seconds."""
        before = self._busy_and_total()
        time.sleep(window)
        after = self._busy_and_total()

        def busy(cpu):
            spent = after[cpu][1] - before[cpu][1]
            return (after[cpu][0] - before[cpu][0]) / spent if spent else 1.0

        return sorted((cpu for cpu in self.allowed if cpu in after), key=busy)[:count]

    def choose(self, window=0.2):
        if self.choice != "auto":
            return
        os.sched_setaffinity(0, set(self.quietest(1, window)))

    def thread_cpus(self):
        """Two CPUs for a benchmark's two threads, each of which pins itself to one: the two
        quietest with --cpu auto, else the first two allowed."""
        if self.choice == "auto":
            return self.quietest(2)
        return self.allowed[:2]

    def describe(self):
        if self.choice == "auto":
            return "pinned to the quietest CPU, chosen again before each figure set"
        if self.choice == "none":
            return "not pinned"
        return f"pinned to CPU {self.choice}"


PINNING = None


# --- Timing --------------------------------------------------------------------------------


class Contender:
    """One Python-side thing to time: a statement run `number` times per sample."""

    def __init__(self, name, stmt, env, sample_seconds):
        self.name = name
        self.timer = timeit.Timer(stmt, globals=env)
        self.number = self._calibrate(sample_seconds)

    def _calibrate(self, sample_seconds):
        self.timer.timeit(1)  # first call: imports, lazy set-up, cold caches
        number = 1
        while True:
            spent = self.timer.timeit(number)
            if spent >= sample_seconds / 4 or number >= 1 << 24:
                break
            number *= 4
        return max(1, round(number * sample_seconds / max(spent, 1e-9)))

    def sample(self):
        """Seconds per call, from one timed loop (the garbage collector is off meanwhile)."""
        return self.timer.timeit(self.number) / self.number


def run_rounds(rounds, reps, contenders, raw=None):
    """Times the contenders in `rounds` rounds of `reps` samples each, rotating their order;
    the raw program, when given, runs once per round among the Python samples (a little earlier
    in even rounds, later in odd ones). Returns {name: [[samples of one round], ...]}."""
    PINNING.choose()
    results = {c.name: [] for c in contenders}
    for round_index in range(rounds):
        current = {c.name: [] for c in contenders}
        shift = round_index % len(contenders)
        order = contenders[shift:] + contenders[:shift]
        raw_at = reps // 2 if round_index % 2 == 0 else reps - reps // 2
        for rep in range(reps + 1):
            if raw is not None and rep == raw_at:
                for name, samples in raw().items():
                    current.setdefault(name, []).extend(samples)
            if rep < reps:
                for contender in order if rep % 2 == 0 else order[::-1]:
                    current[contender.name].append(contender.sample())
        for name, samples in current.items():
            results.setdefault(name, []).append(samples)
    return results


# --- The raw libcrypto program ---------------------------------------------------------------


def build_raw():
    """Path of the raw baseline program, built (or brought up to date) first."""
    cmake = shutil.which("cmake")
    if cmake is None:
        for _, binary in RAW_BUILDS:
            if binary.exists():
                return binary
        sys.exit("bench: cmake not found and the raw baseline is not built; see bench/README.md")
    configures = [
        [
            cmake,
            "-S",
            str(ROOT),
            "-B",
            str(RAW_BUILDS[0][0]),
            "-DVESPERLINE_BUILD_MODULE=OFF",
            "-DVESPERLINE_BUILD_BENCH=ON",
        ],
        # On its own, for a tree whose engines do not configure.
        [cmake, "-S", str(ROOT / "bench" / "raw"), "-B", str(RAW_BUILDS[1][0])],
    ]
    # An existing build is only brought up to date; otherwise configure, first as part of the
    # project.
    existing = [
        i for i, (build_dir, _) in enumerate(RAW_BUILDS) if (build_dir / "CMakeCache.txt").exists()
    ]
    failures = []
    for index in existing + [i for i in range(len(RAW_BUILDS)) if i not in existing]:
        build_dir, binary = RAW_BUILDS[index]
        steps = [[cmake, "--build", str(build_dir), "--target", RAW_NAME, "-j", "4"]]
        if index not in existing:
            log(f"bench: building the raw baseline in {build_dir}")
            steps.insert(0, configures[index])
        for step in steps:
            done = subprocess.run(step, capture_output=True, text=True)
            if done.returncode != 0:
                failures.append(f"{' '.join(step)}:\n{done.stdout[-1500:]}{done.stderr[-1500:]}")
                break
        else:
            if binary.exists():
                return binary
    sys.exit("bench: could not build the raw baseline; see bench/README.md\n" + "\n".join(failures))


def build_raw_against(prefix):
    """The raw baseline built against the OpenSSL under `prefix` (a static one is linked in, as
    the wheels link it), in a build folder of its own."""
    cmake = shutil.which("cmake")
    if cmake is None:
        sys.exit("bench: --raw-openssl needs cmake")
    prefix = Path(prefix).resolve()
    build_dir = ROOT / "build" / f"bench-raw-{prefix.name}"
    static = not list((prefix / "lib").glob("libcrypto.so*"))
    steps = [
        [cmake, "-S", str(ROOT / "bench" / "raw"), "-B", str(build_dir),
         f"-DOPENSSL_ROOT_DIR={prefix}", f"-DOPENSSL_USE_STATIC_LIBS={'ON' if static else 'OFF'}",
         f"-DCMAKE_BUILD_RPATH={prefix / 'lib'}"],
        [cmake, "--build", str(build_dir), "--target", RAW_NAME, "-j", "4"],
    ]
    # FindOpenSSL reads libcrypto.pc through pkg-config where it has one: the prefix's own,
    # never the system's, whose Libs.private may name libraries the prefix's libcrypto does not
    # need (Debian unstable's: -lz -lzstd), as scripts/wheels does for the module.
    env = {name: value for name, value in os.environ.items() if name != "PKG_CONFIG_PATH"}
    env["PKG_CONFIG_LIBDIR"] = str(prefix / "lib" / "pkgconfig")
    for step in steps:
        done = subprocess.run(step, capture_output=True, text=True, env=env)
        if done.returncode != 0:
            sys.exit(f"bench: {' '.join(step)} failed:\n{done.stdout[-1500:]}{done.stderr[-1500:]}")
    return build_dir / RAW_NAME


def bundled_openssl(module_file):
    """The version text of the OpenSSL linked into the module (a wheel's), or None when the
    module loads the system's libcrypto.so."""
    data = Path(module_file).read_bytes()
    if b"libcrypto.so" in data:
        return None
    found = set(re.findall(rb"\0(OpenSSL \d+\.\d+\.\d+ +\d+ [A-Z][a-z]+ \d{4})\0", data))
    if len(found) != 1:
        sys.exit(f"bench: {module_file} needs no libcrypto.so, but holds no single OpenSSL "
                 f"version text ({found})")
    return found.pop().decode()


class RawProgram:
    def __init__(self, path):
        self.path = str(path)
        self.version = json.loads(self._run(["version"])[0])["openssl"]
        self.checks = {}

    def _run(self, args):
        done = subprocess.run([self.path] + args, capture_output=True, text=True)
        if done.returncode != 0:
            sys.exit(f"bench: {self.path} {' '.join(args)} failed:\n{done.stderr}")
        return done.stdout.splitlines()

    def measure(self, mode, **options):
        """Runs one batch; returns {"raw:" + op: [seconds per op of each sample]}."""
        args = [mode]
        for key, value in options.items():
            args += ["--" + key.replace("_", "-"), str(value)]
        results = {}
        for line in self._run(args):
            record = json.loads(line)
            self.checks[record["op"]] = record["check"]
            results["raw:" + record["op"]] = [ns * 1e-9 for ns in record["samples_ns"]]
        return results


# --- The module without kept keys ------------------------------------------------------------

# The module reads VESPERLINE_RETAIN_KEYS once, when it is imported, so the figures with no key
# material kept between calls come from a child interpreter that imports it with the setting.
RETENTION_CHILD = r"""
import json, sys, timeit
import Vesperline
job = json.loads(sys.argv[1])
env = {"V": Vesperline}
exec(job["setup"], env)
samples = {"module": Vesperline.__file__}
for name, statement, number in job["statements"]:
    timer = timeit.Timer(statement, globals=env)
    timer.timeit(number)
    samples[name] = [timer.timeit(number) / number for _ in range(job["reps"])]
print(json.dumps(samples))
"""


class RetentionOffChild:
    """Runs once per round, like the raw program: a child interpreter with VESPERLINE_RETAIN_KEYS=0
    times each statement `reps` times over the count calibrated for it in this process."""

    def __init__(self, V, setup, statements, contenders, reps):
        numbers = {c.name: c.number for c in contenders}
        self.module = V.__file__
        self.setup = setup
        self.statements = [(name + RETENTION_OFF, statement, numbers[name])
                           for name, statement in statements]
        self.reps = reps

    def __call__(self):
        job = json.dumps({"setup": self.setup, "statements": self.statements, "reps": self.reps})
        env = dict(os.environ, VESPERLINE_RETAIN_KEYS="0")
        done = subprocess.run([sys.executable, "-c", RETENTION_CHILD, job], env=env,
                              capture_output=True, text=True)
        if done.returncode != 0:
            sys.exit(f"bench: the child without kept keys failed:\n{done.stderr[-2000:]}")
        samples = json.loads(done.stdout)
        if samples.pop("module") != self.module:
            log("bench: MISMATCH: the child without kept keys imported another module")
        return samples


RETENTION_OFF = " no kept keys"


def retention_rows(group, pairs):
    """Info rows: a figure without kept keys over the same figure with them."""
    return [time_ratio(group, f"  {label}, VESPERLINE_RETAIN_KEYS=0: time / kept keys",
                       name + RETENTION_OFF, name) for label, name in pairs]


# --- Figures ---------------------------------------------------------------------------------


@dataclasses.dataclass
class Row:
    group: str
    figure: str
    module: str  # contender names
    baseline: str
    higher_is_better: bool  # ratio = baseline/module (speed-up, throughput) or module/baseline
    target: float = None  # None: shown for information only
    nbytes: int = 0  # throughput rows show MB/s
    by_medians: bool = False  # ratio of medians over all samples, with a bootstrap interval
    note: str = ""
    # filled in by evaluate()
    module_value: float = None
    baseline_value: float = None
    ratio: float = None
    best_ratio: float = None
    spread: str = ""
    verdict: str = ""

    def _ratio(self, module_time, baseline_time):
        if self.higher_is_better:
            return baseline_time / module_time
        return module_time / baseline_time

    def _meets(self, ratio):
        return ratio >= self.target if self.higher_is_better else ratio <= self.target

    def evaluate(self, results):
        if self.verdict:  # already marked as not measurable
            return self
        module_rounds, baseline_rounds = results[self.module], results[self.baseline]
        if self.by_medians:
            module_all = [s for r in module_rounds for s in r]
            baseline_all = [s for r in baseline_rounds for s in r]
            self.module_value = statistics.median(module_all)
            self.baseline_value = statistics.median(baseline_all)
            self.ratio = self._ratio(self.module_value, self.baseline_value)
            low, high = bootstrap_interval(module_all, baseline_all, self._ratio)
            self.spread = f"90% [{low:.2f}, {high:.2f}]"
            straddles = low <= self.target <= high if self.target is not None else False
        else:
            module_best = [min(r) for r in module_rounds]
            baseline_best = [min(r) for r in baseline_rounds]
            per_round = [self._ratio(m, b) for m, b in zip(module_best, baseline_best)]
            self.ratio = statistics.median(per_round)
            # The values shown are those of the round whose ratio is the median one, so that
            # the table reads consistently; best-of-N looks at the whole run instead.
            middle = min(range(len(per_round)), key=lambda i: abs(per_round[i] - self.ratio))
            self.module_value = module_best[middle]
            self.baseline_value = baseline_best[middle]
            self.best_ratio = self._ratio(min(module_best), min(baseline_best))
            if len(per_round) >= 4:
                q = statistics.quantiles(per_round, n=4)
                self.spread = f"IQR {100 * (q[2] - q[0]) / self.ratio:.0f}%"
        if self.target is None:
            self.verdict = "info"
        else:
            self.verdict = "PASS" if self._meets(self.ratio) else "FAIL"
            if self.best_ratio is not None and self._meets(self.best_ratio) != self._meets(
                self.ratio
            ):
                self.verdict += " (noisy)"
            if self.by_medians and straddles:
                self.verdict += " (within noise)"
        return self

    def show_value(self, seconds):
        if seconds is None:
            return "-"
        if self.nbytes:
            return f"{self.nbytes / seconds / 1e6:.0f} MB/s"
        if seconds < 1e-6:
            return f"{seconds * 1e9:.0f} ns"
        unit, scale = ("us", 1e-6) if seconds < 1e-3 else ("ms", 1e-3) if seconds < 1 else ("s", 1)
        return f"{seconds / scale:.3g} {unit}"

    def show_target(self):
        if self.target is None:
            return "-"
        return (">= " if self.higher_is_better else "<= ") + f"{self.target:g}"


def bootstrap_interval(module, baseline, ratio, resamples=2000, seed=1):
    rng = random.Random(seed)
    ratios = sorted(
        ratio(
            statistics.median(rng.choices(module, k=len(module))),
            statistics.median(rng.choices(baseline, k=len(baseline))),
        )
        for _ in range(resamples)
    )
    return ratios[int(0.05 * resamples)], ratios[int(0.95 * resamples) - 1]


def not_measured(row, why):
    row.verdict = "n/a"
    row.note = why
    return row


def time_ratio(group, figure, module, baseline, target=None, **extra):
    """A row whose ratio is module time / baseline time (lower is better)."""
    return Row(group, figure, module, baseline, False, target, **extra)


def speed_ratio(group, figure, module, baseline, target=None, **extra):
    """A row whose ratio is baseline time / module time: a speed-up or a throughput ratio."""
    return Row(group, figure, module, baseline, True, target, **extra)


def timed(env, cfg, statements):
    """Contenders for (name, statement) pairs, all evaluated in `env`."""
    return [Contender(name, statement, env, cfg.sample) for name, statement in statements]


# --- Groups ----------------------------------------------------------------------------------

DIGESTS = ("md5", "sha256")


def pattern_text(size):
    """The text both sides encrypt: 'a' + i % 26, as the raw program builds it."""
    alphabet = "abcdefghijklmnopqrstuvwxyz"
    return (alphabet * (size // 26 + 1))[:size]


def bench_hash(V, cfg):
    env = {"hash": V.hash, "hashlib": hashlib, "hashlib_file": hashlib_file}
    results, rows = {}, []

    log("bench: digests of a short text")
    statements = []
    for algo in DIGESTS:
        statements += [(f"{algo} abc", f'hash.{algo}("abc")'),
                       (f"hashlib {algo} abc", f'hashlib.{algo}("abc".encode()).digest()')]
        rows.append(time_ratio("hash", f'{algo}("abc"): time / hashlib', f"{algo} abc",
                               f"hashlib {algo} abc", 0.75))
    results.update(run_rounds(cfg.rounds, cfg.reps, timed(env, cfg, statements)))

    log("bench: digests of a 1 MiB text")
    env["text"] = pattern_text(MIB)
    env["data"] = env["text"].encode()
    statements = []
    for algo in DIGESTS:
        if getattr(V.hash, algo)(env["text"]) != getattr(hashlib, algo)(env["data"]).digest():
            log(f"bench: MISMATCH: hash.{algo} of the 1 MiB text differs from hashlib")
        statements += [(f"{algo} 1MiB", f"hash.{algo}(text)"),
                       (f"hashlib {algo} bytes", f"hashlib.{algo}(data).digest()"),
                       (f"hashlib {algo} encode", f"hashlib.{algo}(text.encode()).digest()")]
        rows += [speed_ratio("hash", f"{algo} 1 MiB text: throughput / hashlib on bytes",
                             f"{algo} 1MiB", f"hashlib {algo} bytes", 0.9, nbytes=MIB),
                 speed_ratio("hash", f"{algo} 1 MiB text: throughput / hashlib incl. encode",
                             f"{algo} 1MiB", f"hashlib {algo} encode", 0.9, nbytes=MIB)]
    results.update(run_rounds(cfg.rounds, cfg.reps, timed(env, cfg, statements)))

    log(f"bench: digests of a {cfg.file_mib} MiB file")
    with tempfile.TemporaryDirectory(prefix="vesperline-bench-", dir=cfg.tmpdir) as tmp:
        env["path"] = path = os.path.join(tmp, "data.bin")
        with open(path, "wb") as f:
            for _ in range(cfg.file_mib):
                f.write(os.urandom(MIB))
        hashlib_file(path, hashlib.md5)  # into the page cache
        statements = []
        for algo in DIGESTS:
            expected = hashlib_file(path, getattr(hashlib, algo))
            if getattr(V.hash, algo + "withfile")(path) != expected:
                log(f"bench: MISMATCH: hash.{algo}withfile differs from hashlib")
            statements += [(f"{algo}withfile", f"hash.{algo}withfile(path)"),
                           (f"hashlib {algo} file", f"hashlib_file(path, hashlib.{algo})")]
            rows.append(speed_ratio(
                "hash", f"{algo}withfile {cfg.file_mib} MiB: throughput / hashlib 1 MiB reads",
                f"{algo}withfile", f"hashlib {algo} file", 0.9, nbytes=cfg.file_mib * MIB))
        results.update(run_rounds(cfg.file_rounds, cfg.reps, timed(env, cfg, statements)))
    return [row.evaluate(results) for row in rows]


def hashlib_file(path, constructor, piece=MIB):
    """hashlib's best plain-Python file digest: unbuffered 1 MiB reads into one reused buffer."""
    digest = constructor()
    buffer = bytearray(piece)
    view = memoryview(buffer)
    with open(path, "rb", buffering=0) as f:
        while True:
            count = f.readinto(buffer)
            if not count:
                break
            digest.update(view[:count])
    return digest.digest()


def cryptography_encrypt(data, key, iv):
    padder = crypto_padding.PKCS7(128).padder()
    padded = padder.update(data) + padder.finalize()
    encryptor = Cipher(algorithms.AES(key), modes.CBC(iv)).encryptor()
    return encryptor.update(padded) + encryptor.finalize()


def pycryptodome_encrypt(data, key, iv):
    return CryptoAES.new(key, CryptoAES.MODE_CBC, iv).encrypt(crypto_pad(data, 16))


# (label, installed, its encryption, contender name, statement, required speed-up)
AES_COMPETITORS = (
    ("cryptography", HAVE_CRYPTOGRAPHY, cryptography_encrypt, "cryptography 16",
     "cryptography_encrypt(d16, key_b, iv_b)", 15.0),
    ("pycryptodome", HAVE_PYCRYPTODOME, pycryptodome_encrypt, "pycryptodome 16",
     "pycryptodome_encrypt(d16, key_b, iv_b)", 5.0),
)

# (figure, contender name, statement, raw operation, required throughput ratio)
AES_LARGE = (
    ("AES-128-CBC encrypt 1 MiB: throughput / raw EVP", "cbc encrypt 1MiB",
     "aes.encrypt(text, AesType.evp_aes_128_cbc, key, iv)", "aes-128-cbc-encrypt", 0.9),
    ("AES-128-CBC decrypt 1 MiB: throughput / raw EVP", "cbc decrypt 1MiB",
     "aes.decrypt(cbc, AesType.evp_aes_128_cbc, key, iv)", "aes-128-cbc-decrypt", 0.7),
    ("AES-128-ECB encrypt 1 MiB: throughput / raw EVP", "ecb encrypt 1MiB",
     "aes.encrypt(text, AesType.evp_aes_128_ecb, key, iv)", "aes-128-ecb-encrypt", 0.7),
)


def bench_aes(V, cfg, raw):
    aes = V.Aes()
    small_text = "sixteen chars ok"
    # The competitors get bytes; the module gets str and has to encode it.
    env = {"Aes": V.Aes, "AesType": V.AesType, "aes": aes, "key": AES_KEY, "iv": AES_IV,
           "key_b": AES_KEY.encode(), "iv_b": AES_IV.encode(), "t16": small_text,
           "d16": small_text.encode(), "cryptography_encrypt": cryptography_encrypt,
           "pycryptodome_encrypt": pycryptodome_encrypt}
    expected = aes.encrypt(small_text, V.AesType.evp_aes_128_cbc, AES_KEY, AES_IV)
    results, rows = {}, []

    log("bench: AES-128-CBC of a 16-character text")
    statements = [("Aes().encrypt 16", "Aes().encrypt(t16, AesType.evp_aes_128_cbc, key, iv)"),
                  ("aes.encrypt 16", "aes.encrypt(t16, AesType.evp_aes_128_cbc, key, iv)")]
    info_rows = []
    for label, installed, encrypt, name, statement, target in AES_COMPETITORS:
        row = speed_ratio("aes", f"Aes().encrypt 16 chars: speed-up over {label}",
                          "Aes().encrypt 16", name, target)
        if not installed:
            rows.append(not_measured(row, f"{label} not installed"))
            continue
        if encrypt(env["d16"], env["key_b"], env["iv_b"]) != expected:
            log(f"bench: MISMATCH: {label}'s AES-128-CBC differs from the module's")
        statements.append((name, statement))
        rows.append(row)
        info_rows.append(speed_ratio(
            "aes", f"  same, instance made once: speed-up over {label}", "aes.encrypt 16", name))
    contenders = timed(env, cfg, statements)
    retention_off = RetentionOffChild(
        V, "Aes, AesType, aes = V.Aes, V.AesType, V.Aes()\n"
           f"t16, key, iv = {small_text!r}, {AES_KEY!r}, {AES_IV!r}",
        statements[:2], contenders, cfg.reps)
    results.update(run_rounds(cfg.rounds, cfg.reps, contenders, raw=retention_off))
    rows += info_rows
    rows += retention_rows("aes", [("Aes().encrypt 16 chars", "Aes().encrypt 16"),
                                   ("same, instance made once", "aes.encrypt 16")])

    log("bench: AES-128 of a 1 MiB text against raw libcrypto")
    env["text"] = text = pattern_text(MIB)
    env["cbc"] = aes.encrypt(text, V.AesType.evp_aes_128_cbc, AES_KEY, AES_IV)
    contenders = timed(env, cfg, [(name, statement) for _, name, statement, _, _ in AES_LARGE])
    inner = min(c.number for c in contenders)
    results.update(run_rounds(cfg.rounds, cfg.reps, contenders, raw=lambda: raw.measure(
        "aes", bytes=MIB, key=AES_KEY, iv=AES_IV, samples=cfg.reps, inner=inner)))
    for figure, name, statement, op, target in AES_LARGE:
        if hashlib.sha256(eval(statement, env)).hexdigest() != raw.checks.get(op):
            log(f"bench: MISMATCH: the module's {op} output differs from raw libcrypto's")
        rows.append(speed_ratio("aes", figure, name, "raw:" + op, target, nbytes=MIB))
    return [row.evaluate(results) for row in rows]


def module_rsa_works(V, pub, pri):
    rsa = V.Rsa()
    expected = RSA_MESSAGE.encode()
    try:
        return (rsa.pub_decrypt(rsa.pri_encrypt(RSA_MESSAGE, pri), pub) == expected
                and rsa.pri_decrypt(rsa.pub_encrypt(RSA_MESSAGE, pub), pri) == expected)
    except RuntimeError as error:
        log(f"bench: the module's RSA operations fail: {error}")
        return False


def bench_genkey(V, cfg, raw):
    """Module and raw key generations in alternating batches of three. Returns the row and the
    pairs the module made (none when its genkey does not work)."""
    row = time_ratio("rsa", "genkey: time / raw generate + 2 PEM writes (medians)", "genkey",
                     "raw:rsa-genkey-pem", 1.0, by_medians=True)
    log(f"bench: RSA-2048 key generation, {cfg.genkey_runs} runs each side")
    PINNING.choose()
    results = {"genkey": [], "raw:rsa-genkey-pem": []}
    pairs = []
    for batch, start in enumerate(range(0, cfg.genkey_runs, 3)):
        count = min(3, cfg.genkey_runs - start)
        raw_batch = lambda: results["raw:rsa-genkey-pem"].append(  # noqa: E731
            raw.measure("genkey", samples=count, warmup=0)["raw:rsa-genkey-pem"])
        if batch % 2:
            raw_batch()
        times = []
        for _ in range(count):
            started = time.perf_counter()
            pair = V.Rsa.genkey()
            times.append(time.perf_counter() - started)
            if pair is None:
                return not_measured(row, "module genkey returned None"), []
            pairs.append(pair)
        results["genkey"].append(times)
        if batch % 2 == 0:
            raw_batch()
    return row.evaluate(results), pairs


# (method, statement, raw operation, required time ratio)
RSA_OPS = (
    ("pri_encrypt", "rsa.pri_encrypt(msg, pri)", "rsa-private-encrypt", 1.15),
    ("pri_decrypt", "rsa.pri_decrypt(ct, pri)", "rsa-private-decrypt", 1.15),
    ("pub_encrypt", "rsa.pub_encrypt(msg, pub)", "rsa-public-encrypt", 1.3),
    ("pub_decrypt", "rsa.pub_decrypt(sig, pub)", "rsa-public-decrypt", 1.3),
)
# Key texts taken in turn, more than any cache of the module keeps parsed, so that every call
# meets a text it has not just seen.
UNCACHED_KEYS = 6
# (method, statement over the next pair of the cycle, raw operation, required time ratio)
RSA_FRESH_OPS = (
    ("pri_encrypt", "rsa.pri_encrypt(msg, pris[next(pri_turn)])", "rsa-fresh-private-encrypt",
     1.15),
    ("pri_decrypt", "rsa.pri_decrypt(*ct_pris[next(pri_turn)])", "rsa-fresh-private-decrypt",
     1.15),
    ("pub_encrypt", "rsa.pub_encrypt(msg, pubs[next(pub_turn)])", "rsa-fresh-public-encrypt", 1.3),
    ("pub_decrypt", "rsa.pub_decrypt(*sig_pubs[next(pub_turn)])", "rsa-fresh-public-decrypt", 1.3),
)
REFUSAL = """
try:
    rsa.pri_decrypt(ct, not_pem)
except RuntimeError:
    pass
"""
CRYPTOGRAPHY_LOADS = """
key = load_pem_private_key(next(pri_bytes_cycle), None{skip})
key.decrypt(next(own_ct_cycle), pkcs1v15)
"""
# The first private operation of a new process on a key it has never seen, timed inside it.
FIRST_CALL = """
import sys, time
from Vesperline import Rsa
ct, pri = bytes.fromhex(sys.argv[1]), sys.argv[2]
rsa = Rsa()
started = time.perf_counter()
rsa.pri_decrypt(ct, pri)
print(time.perf_counter() - started)
"""


def fresh_key_contenders(cfg, env, rsa, others):
    """The statements that take keys in turn from `others`, and their rows. The two operations of
    a kind share one turn, so that the texts come strictly in turn and each is one the module's
    cache no longer holds; they are timed apart from the cached calls, whose key they would
    otherwise evict."""
    env["pubs"], env["pris"] = pubs, pris = [p for p, _ in others], [p for _, p in others]
    cts = [rsa.pub_encrypt(RSA_MESSAGE, p) for p in pubs]
    env["pri_turn"] = itertools.cycle(range(len(others)))
    env["pub_turn"] = itertools.cycle(range(len(others)))
    env["ct_pris"] = list(zip(cts, pris))
    env["sig_pubs"] = [(rsa.pri_encrypt(RSA_MESSAGE, pri), pub) for pub, pri in others]
    statements = [(f"{method} new key", statement) for method, statement, _, _ in RSA_FRESH_OPS]
    rows = [time_ratio("rsa", f"{method}, key not cached: time / raw PEM framing + PKCS#1 DER + op",
                       f"{method} new key", "raw:" + op, target)
            for method, _, op, target in RSA_FRESH_OPS]
    if HAVE_CRYPTOGRAPHY:
        from cryptography.hazmat.primitives.asymmetric import padding as crypto_rsa_padding
        from cryptography.hazmat.primitives.serialization import load_pem_private_key

        env["load_pem_private_key"] = load_pem_private_key
        env["pkcs1v15"] = crypto_rsa_padding.PKCS1v15()
        env["pri_bytes_cycle"] = itertools.cycle([p.encode() for p in pris])
        env["own_ct_cycle"] = itertools.cycle(cts)
        for name, skip in (("cryptography load + decrypt", ""),
                           ("cryptography load unvalidated + decrypt",
                            ", unsafe_skip_rsa_key_validation=True")):
            statements.append((name, CRYPTOGRAPHY_LOADS.format(skip=skip)))
            rows.append(time_ratio("rsa", f"  {name}, key not cached: time / raw", name,
                                   "raw:rsa-fresh-private-decrypt"))
    return timed(env, cfg, statements), rows


def first_calls_in_new_processes(rounds, ct, pri):
    """Seconds of the first pri_decrypt in each of `rounds` new interpreters, one per round."""
    times = []
    for _ in range(rounds):
        done = subprocess.run([sys.executable, "-c", FIRST_CALL, ct.hex(), pri],
                              capture_output=True, text=True)
        if done.returncode != 0:
            log(f"bench: the first call in a new process failed:\n{done.stderr[-1500:]}")
            return None
        times.append([float(done.stdout)])
    return times


def bench_rsa(V, cfg, raw):
    genkey_row, pairs = bench_genkey(V, cfg, raw)
    working = bool(pairs) and module_rsa_works(V, *pairs[0])
    if working:
        pub, pri = pairs[0]
    else:
        log("bench: the module's RSA engine does not work; timing raw libcrypto only")
        pub, pri = fallback_key_pair()
    others = pairs[1:1 + UNCACHED_KEYS] if working else []
    if working and len(others) < UNCACHED_KEYS:
        log(f"bench: fewer than {UNCACHED_KEYS + 1} key pairs made; no rows for keys not cached")
        others = []

    rows = [time_ratio("rsa", f"{method}: time / raw {op[4:].replace('-', ' ')}", method,
                       "raw:" + op, target) for method, _, op, target in RSA_OPS]
    contenders, fresh = [], []
    inner_private, inner_public = 5, 200
    fresh_private, fresh_public = 5, 50
    if working:
        rsa = V.Rsa()
        env = {"rsa": rsa, "msg": RSA_MESSAGE, "pub": pub, "pri": pri,
               "sig": rsa.pri_encrypt(RSA_MESSAGE, pri), "ct": rsa.pub_encrypt(RSA_MESSAGE, pub),
               # The private key text without its armour lines: 1.7 KiB holding no PEM block.
               "not_pem": "\n".join(line for line in pri.splitlines() if "-----" not in line)}
        contenders = timed(env, cfg, [(method, statement) for method, statement, _, _ in RSA_OPS]
                           + [("pri_decrypt not PEM", REFUSAL)])
        rows.append(time_ratio(
            "rsa", "pri_decrypt, 1.7 KiB text not PEM: time / cached pri_decrypt",
            "pri_decrypt not PEM", "pri_decrypt", 0.05))
        inner_private = min(c.number for c in contenders[:2])
        inner_public = min(c.number for c in contenders[2:4])
        if others:
            fresh, fresh_rows = fresh_key_contenders(cfg, env, rsa, others)
            rows += fresh_rows
            fresh_private = min(c.number for c in fresh[:2])
            fresh_public = min(c.number for c in fresh[2:4])

    results = {}
    with tempfile.TemporaryDirectory(prefix="vesperline-bench-", dir=cfg.tmpdir) as tmp:
        def key_file(name, text):
            path = os.path.join(tmp, name)
            Path(path).write_text(text)
            return path

        pri_path, pub_path = key_file("pri.pem", pri), key_file("pub.pem", pub)

        def raw_batch():
            return raw.measure("rsa", private_key=pri_path, public_key=pub_path,
                               message=RSA_MESSAGE, samples=cfg.reps,
                               inner_private=inner_private, inner_public=inner_public)

        log("bench: RSA-2048 operations against raw libcrypto on a parsed key")
        if contenders:
            kept_key = [(method, statement) for method, statement, _, _ in RSA_OPS
                        if method in ("pri_encrypt", "pub_encrypt")]
            retention_off = RetentionOffChild(
                V, f"rsa, msg = V.Rsa(), {RSA_MESSAGE!r}\n"
                   f"pri, pub = open({pri_path!r}).read(), open({pub_path!r}).read()",
                kept_key, contenders, cfg.reps)
            rows += retention_rows("rsa", [(f"{method}, same key", method)
                                           for method, _ in kept_key])
            results.update(run_rounds(cfg.rounds, cfg.reps, contenders,
                                      raw=lambda: {**raw_batch(), **retention_off()}))
        else:
            for _ in range(cfg.rounds):
                for name, samples in raw_batch().items():
                    results.setdefault(name, []).append(samples)
        if fresh:
            fresh_files = {
                "private_keys": ",".join(key_file(f"pri{i}.pem", p)
                                         for i, (_, p) in enumerate(others)),
                "public_keys": ",".join(key_file(f"pub{i}.pem", p)
                                        for i, (p, _) in enumerate(others)),
            }
            log(f"bench: RSA-2048 operations with {len(others)} keys in turn against raw libcrypto")
            results.update(run_rounds(cfg.rounds, cfg.reps, fresh, raw=lambda: raw.measure(
                "rsa-fresh", message=RSA_MESSAGE, samples=cfg.reps, inner_private=fresh_private,
                inner_public=fresh_public, **fresh_files)))
    if fresh:
        log("bench: the first private operation in new processes")
        first = first_calls_in_new_processes(cfg.rounds, env["ct"], pri)
        row = time_ratio("rsa", "  first pri_decrypt in a new process: time / raw, key not cached",
                         "first call", "raw:rsa-fresh-private-decrypt")
        if first is None:
            rows.append(not_measured(row, "the new process failed"))
        else:
            results["first call"] = first
            rows.append(row)
    for op, check in raw.checks.items():
        if check == "bad":
            log(f"bench: raw {op} did not give the message back")
    if working and (hashlib.sha256(env["sig"]).hexdigest()
                    != raw.checks.get("rsa-private-encrypt")):
        log("bench: MISMATCH: the module's pri_encrypt output differs from raw libcrypto's")
    if not working:
        for row in rows:
            row.baseline_value = statistics.median(min(r) for r in results[row.baseline])
            not_measured(row, "module RSA engine not working")
    return [row.evaluate(results) for row in rows] + [genkey_row]


def fallback_key_pair():
    """A 2048-bit pair in the module's PEM forms, for timing the raw side alone."""
    from cryptography.hazmat.primitives import serialization
    from cryptography.hazmat.primitives.asymmetric import rsa as crypto_rsa

    key = crypto_rsa.generate_private_key(public_exponent=65537, key_size=2048)
    pri = key.private_bytes(
        serialization.Encoding.PEM,
        serialization.PrivateFormat.TraditionalOpenSSL,
        serialization.NoEncryption(),
    ).decode()
    pub = (
        key.public_key()
        .public_bytes(serialization.Encoding.PEM, serialization.PublicFormat.PKCS1)
        .decode()
    )
    return pub, pri




# --- Without the GIL -------------------------------------------------------------------------

THREAD_WORK_MIB = 4


class TwoThreads:
    """Two threads, each pinned to its own CPU from inside itself, that wait at a barrier, run
    their piece of work and meet again, so a round times the work and not the starting of
    threads. The sequential side runs in the first of them, on the same CPU, through the same
    barriers."""

    def __init__(self, cpus):
        self.work = None
        self.sequential = False
        self.start = threading.Barrier(3)
        self.done = threading.Barrier(3)
        self.threads = [threading.Thread(target=self._loop, args=(cpu, index), daemon=True)
                        for index, cpu in enumerate(cpus)]
        for thread in self.threads:
            thread.start()

    def _loop(self, cpu, index):
        os.sched_setaffinity(0, {cpu})
        while True:
            self.start.wait()
            if self.work is None:
                return
            if not self.sequential:
                self.work()
            elif index == 0:
                self.work()
                self.work()
            self.done.wait()

    def _time(self, work, sequential):
        self.work, self.sequential = work, sequential
        t0 = time.perf_counter()
        self.start.wait()
        self.done.wait()
        return time.perf_counter() - t0

    def run(self, work):
        """Seconds for both threads to run `work` once each, side by side."""
        return self._time(work, False)

    def run_twice_in_one(self, work):
        """Seconds for the first thread to run `work` twice while the other waits."""
        return self._time(work, True)

    def close(self):
        self.work = None
        self.start.wait()


def gil_enabled():
    return getattr(sys, "_is_gil_enabled", lambda: True)()


SMALL_CALLS = (
    ("small AES call (16 B, AES-128-CBC)",
     "aes.encrypt('attack at dawn!!', 0, '0123456789abcdef', 'fedcba9876543210')"),
    ("hash.md5('abc')", "V.hash.md5('abc')"),
)
SMALL_SETUP = "import Vesperline as V; aes = V.Aes()"


def small_call_seconds(python, statement, rounds):
    """Best-of-rounds seconds per call of `statement` in a fresh `python`."""
    script = (
        "import sys, timeit\n"
        f"t = timeit.Timer({statement!r}, {SMALL_SETUP!r})\n"
        "n = t.autorange()[0]\n"
        f"print(min(t.timeit(n) / n for _ in range({rounds})))\n"
    )
    # A build with the GIL refuses to start with PYTHON_GIL=0, which this run may have been given.
    env = {name: value for name, value in os.environ.items() if name != "PYTHON_GIL"}
    if python == sys.executable:
        env["PYTHON_GIL"] = "0"
    done = subprocess.run([python, "-c", script], capture_output=True, text=True, env=env)
    if done.returncode != 0:
        raise RuntimeError(done.stderr.strip().splitlines()[-1])
    return float(done.stdout)


SCALING_SECONDS = 0.3


def calls_made(statement, namespace, cpus):
    """Calls of `statement` that len(cpus) threads make in SCALING_SECONDS, each thread pinned to
    its own CPU from inside itself (pinning the process lets the scheduler share one CPU). Each
    thread compiles its own loop into its own namespace: a loop function or closure that both
    threads called would have its reference count bounced between the two CPUs on every call,
    and the figure would measure that instead of `statement`."""
    made = [0] * len(cpus)
    start, stop = threading.Barrier(len(cpus) + 1), threading.Event()
    source = ("def loop(stop):\n"
              "    count = 0\n"
              "    while not stop.is_set():\n"
              "        for _ in range(100):\n"
              f"            {statement}\n"
              "        count += 100\n"
              "    return count\n")

    def worker(index):
        os.sched_setaffinity(0, {cpus[index]})
        own = dict(namespace)
        exec(source, own)
        start.wait()
        made[index] = own["loop"](stop)

    threads = [threading.Thread(target=worker, args=(index,)) for index in range(len(cpus))]
    for thread in threads:
        thread.start()
    start.wait()
    time.sleep(SCALING_SECONDS)
    stop.set()
    for thread in threads:
        thread.join()
    return sum(made)


def scaling_rows(V, cfg):
    """Calls that two threads make against one thread's, for small calls and hashlib's own."""
    namespace = {"V": V, "aes": V.Aes(), "hashlib": hashlib, "AES_KEY": AES_KEY, "AES_IV": AES_IV}
    calls = (
        ("Aes().encrypt of 16 characters",
         'V.Aes().encrypt("attack at dawn!!", 0, AES_KEY, AES_IV)', 1.6),
        # No target: both threads load the one instance from their globals, and the interpreter's
        # own increment and decrement of its shared count are most of what they contend for.
        ("one shared aes.encrypt of 16 characters",
         'aes.encrypt("attack at dawn!!", 0, AES_KEY, AES_IV)', None),
        ("hash.md5('abc')", 'V.hash.md5("abc")', 1.6),
        ("hashlib.md5(b'abc').digest() (the peer)", 'hashlib.md5(b"abc").digest()', None),
    )
    cpus = PINNING.thread_cpus()
    rows = []
    for figure, statement, target in calls:
        row = speed_ratio("threads", f"{figure}: calls, 2 threads / 1 thread", "two", "one",
                          target, note="each thread pinned to its own CPU")
        if len(cpus) < 2:
            rows.append(not_measured(row, "needs two CPUs"))
            continue
        results = {"two": [], "one": []}
        for _ in range(cfg.rounds):
            results["one"].append([SCALING_SECONDS / calls_made(statement, namespace, cpus[:1])])
            results["two"].append([SCALING_SECONDS / calls_made(statement, namespace, cpus)])
        rows.append(row.evaluate(results))
    return rows


def bench_threads(V, cfg, gil_python):
    """Two threads against the same work in sequence, on a build without the GIL; and the
    small calls beside a build of the same CPython with the GIL."""
    rows = []
    figures = (
        ("AES-128-CBC encrypt 4 MiB", 1, None),
        ("SHA-256 of 4 MiB", 1, None),
        ("RSA-2048 private decrypt", 16, None),
    )
    cpus = PINNING.thread_cpus()
    if gil_enabled() or len(cpus) < 2:
        why = "the GIL is on" if gil_enabled() else "needs two CPUs"
        for figure, _, _ in figures:
            rows.append(not_measured(time_ratio("threads", f"{figure}: two threads / sequential",
                                                "two", "seq", 0.6), why))
    else:
        text = pattern_text(THREAD_WORK_MIB * MIB)
        aes, rsa = V.Aes(), V.Rsa()
        public, private = V.Rsa.genkey()
        block = rsa.pub_encrypt(RSA_MESSAGE, public)
        units = {
            figures[0][0]: lambda: aes.encrypt(text, 0, AES_KEY, AES_IV),
            figures[1][0]: lambda: V.hash.sha256(text),
            figures[2][0]: lambda: rsa.pri_decrypt(block, private),
        }
        pool = TwoThreads(cpus)
        try:
            for figure, repeat, _ in figures:
                unit = units[figure]

                def work(unit=unit, repeat=repeat):
                    for _ in range(repeat):
                        unit()

                work()
                results = {"two": [], "seq": []}
                for _ in range(cfg.rounds):
                    two, seq = [], []
                    for _ in range(cfg.reps):
                        two.append(pool.run(work))
                        seq.append(pool.run_twice_in_one(work))
                    results["two"].append(two)
                    results["seq"].append(seq)
                note = f"{repeat} calls per thread" if repeat > 1 else ""
                rows.append(time_ratio("threads", f"{figure}: two threads / sequential", "two",
                                       "seq", 0.6, note=note).evaluate(results))
        finally:
            pool.close()
    rows += scaling_rows(V, cfg)
    for figure, statement in SMALL_CALLS:
        row = time_ratio("threads", f"{figure}: free-threaded / GIL build", "ft", "gil")
        if gil_enabled() or gil_python is None:
            rows.append(not_measured(row, "needs a free-threaded run and --gil-python"))
            continue
        results = {"ft": [], "gil": []}
        for _ in range(max(3, cfg.rounds // 3)):
            results["ft"].append([small_call_seconds(sys.executable, statement, cfg.reps)])
            results["gil"].append([small_call_seconds(gil_python, statement, cfg.reps)])
        rows.append(row.evaluate(results))
    return rows


# --- Report ----------------------------------------------------------------------------------


def print_table(rows):
    headers = (
        "group",
        "figure",
        "module",
        "baseline",
        "ratio",
        "best-of-N",
        "spread",
        "target",
        "verdict",
    )
    lines = []
    for row in rows:
        lines.append(
            (
                row.group,
                row.figure,
                row.show_value(row.module_value),
                row.show_value(row.baseline_value),
                "-" if row.ratio is None else f"{row.ratio:.2f}",
                "-" if row.best_ratio is None else f"{row.best_ratio:.2f}",
                row.spread or "-",
                row.show_target(),
                row.verdict + (f": {row.note}" if row.note else ""),
            )
        )
    widths = [max(len(h), *(len(line[i]) for line in lines)) for i, h in enumerate(headers)]

    def fmt(cells):
        return "  ".join(
            c.ljust(w) if i < 2 or i == 8 else c.rjust(w)
            for i, (c, w) in enumerate(zip(cells, widths))
        ).rstrip()

    print(fmt(headers))
    print(fmt(["-" * w for w in widths]))
    for line in lines:
        print(fmt(line))


# Contender names as the plot's legend shows them: the module, the module in another setting or
# on another input, and the four kinds of baseline.
FAMILIES = ("Vesperline", "Vesperline, other setting or input", "hashlib", "cryptography",
            "pycryptodome", "raw libcrypto")
COLOURS = ("#1f5fa8", "#8fb3de", "#7f7f7f", "#d9822b", "#8c564b", "#2ca02c")


def contender_family(name):
    if name.startswith("raw:"):
        return "raw libcrypto"
    for family in ("hashlib", "cryptography", "pycryptodome"):
        if name.startswith(family):
            return family
    return "Vesperline"


def contender_label(name):
    family = contender_family(name)
    if family == "hashlib" and name.endswith("encode"):
        return "hashlib, encode in the call"
    return family


def plot_rows(rows, path, heading):
    """A PNG of the figures. Each group of bars is one contender (the module, unless coloured
    otherwise) beside every baseline it was measured against, as time per call relative to the
    group's first bar (log scale), each bar labelled with its absolute value (MB/s for
    throughput figures). A figure of the module against itself (another setting, another input)
    adds a bar to the group of the module's usual figure."""
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        sys.exit("bench: --plot needs matplotlib (pip install matplotlib)")

    # contender -> [(label, family, relative time, seconds, row)], the contender first. A bar's
    # length is its row's ratio, so that the plot says what the table says; the labels are the
    # best samples of that row's median round.
    clusters = {}
    for row in rows:
        if row.ratio is None or row.module_value is None or row.baseline_value is None:
            continue
        title = row.figure.split(":", 1)[0].strip()
        module_vs_module = (contender_family(row.module) == "Vesperline"
                            and contender_family(row.baseline) == "Vesperline")
        if module_vs_module and row.baseline in clusters:
            # The module's time in the other case over its usual time.
            relative = 1 / row.ratio if row.higher_is_better else row.ratio
            variant = title.rsplit(",", 1)[-1].strip()
            clusters[row.baseline].append(
                (f"Vesperline, {variant}", FAMILIES[1], relative, row.module_value, row))
            continue
        bars = clusters.get(row.module)
        if bars is None:
            if title.startswith("same,") and clusters:  # a variant of the figure above it
                title = list(clusters.values())[-1][0][0] + title[len("same"):]
            bars = clusters[row.module] = [
                (title, contender_family(row.module), 1.0, row.module_value, row)]
        relative = row.ratio if row.higher_is_better else 1 / row.ratio
        label = contender_label(row.baseline)
        if all(existing != label for existing, *_ in bars[1:]):
            bars.append((label, contender_family(row.baseline), relative, row.baseline_value, row))

    colours = dict(zip(FAMILIES, COLOURS))
    names, positions, shown, y = [], [], [], 0.0
    bar_count = sum(len(bars) for bars in clusters.values()) + len(clusters)
    fig, axis = plt.subplots(figsize=(11, 0.28 * bar_count + 1.6))
    for bars in clusters.values():
        for index, (label, family, relative, seconds, row) in enumerate(bars):
            axis.barh(y, relative, height=0.8, color=colours[family],
                      label=family if family not in shown else None)
            if family not in shown:
                shown.append(family)
            axis.text(relative * 1.04, y, row.show_value(seconds), va="center", fontsize=7)
            positions.append(y)
            names.append((label, index == 0))
            y += 1
        y += 0.8
    axis.set_yticks(positions)
    axis.set_yticklabels([label for label, _ in names], fontsize=7)
    for tick, (_, first) in zip(axis.get_yticklabels(), names):
        if first:
            tick.set_fontweight("bold")
    axis.invert_yaxis()
    axis.set_xscale("log")
    axis.axvline(1.0, color="black", linewidth=0.6)
    axis.set_xlabel("time per call relative to the group's first bar (log scale; shorter is "
                    "faster; labels: time per call, or MB/s for throughput)", fontsize=8)
    axis.set_title("\n".join(heading), fontsize=8, loc="left")
    axis.legend(loc="lower right", fontsize=7)
    axis.grid(axis="x", which="both", linewidth=0.3, alpha=0.5)
    axis.margins(x=0.15)
    fig.tight_layout()
    fig.savefig(path, dpi=100)
    plt.close(fig)


def competitor_versions():
    from importlib import metadata

    found = []
    for name in ("cryptography", "pycryptodome"):
        try:
            found.append(f"{name} {metadata.version(name)}")
        except metadata.PackageNotFoundError:
            found.append(f"{name} not installed")
    return ", ".join(found)


# What OpenSSL's ARMv8 code asks of an aarch64 CPU: the bits of getauxval(AT_HWCAP) it reads.
AARCH64_HWCAP = {"aes": 1 << 3, "pmull": 1 << 4, "sha2": 1 << 6, "sha512": 1 << 21}


def machine_line():
    model = "?"
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    if platform.machine() == "aarch64":
        # aarch64 Linux names no CPU model, and under qemu-user /proc/cpuinfo is the host's: what
        # the CPU (or the emulator) offers OpenSSL is what the kernel's auxiliary vector says.
        import ctypes
        getauxval = ctypes.CDLL(None).getauxval
        getauxval.restype, getauxval.argtypes = ctypes.c_ulong, [ctypes.c_ulong]
        hwcap = getauxval(16)  # AT_HWCAP
        offered = [name for name, bit in AARCH64_HWCAP.items() if hwcap & bit]
        model = (f"aarch64 with {' '.join(offered) or 'none of ' + ' '.join(AARCH64_HWCAP)}"
                 + (f" (/proc/cpuinfo: {model})" if model != "?" else ""))
    return f"{model}, {os.cpu_count()} CPUs, load {' '.join(f'{x:.2f}' for x in os.getloadavg())}"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument(
        "--only",
        default="hash,aes,rsa",
        help="comma-separated groups to run: hash, aes, rsa, threads (default: hash, aes, "
        "rsa; threads: two threads against sequential work, needs a free-threaded build)",
    )
    parser.add_argument("--quick", action="store_true", help="fewer rounds and shorter samples")
    parser.add_argument("--rounds", type=int, help="rounds per figure (default 15, quick 7)")
    parser.add_argument(
        "--genkey-runs", type=int, help="key generations per side (default 25, quick 9)"
    )
    parser.add_argument("--raw", type=Path, help="the raw baseline program (default: build it)")
    parser.add_argument("--raw-openssl", type=Path, help="build the raw baseline against the "
                        "OpenSSL under this prefix (for a wheel: the static OpenSSL it carries)")
    parser.add_argument(
        "--cpu",
        default="auto",
        help="CPU for this process and the raw program: a number, 'auto' (the "
        "quietest, chosen again before each figure set; default) or 'none'",
    )
    parser.add_argument("--tmpdir", help="where the large file and the key files go")
    parser.add_argument("--gil-python", help="threads group: an interpreter of the same CPython "
                        "with the GIL and the module installed, for the small calls beside it")
    parser.add_argument("--json", type=Path, help="also write the figures to this file")
    parser.add_argument("--plot", type=Path, help="also draw the figures into this PNG file "
                        "(needs matplotlib)")
    args = parser.parse_args()

    groups = [g.strip() for g in args.only.split(",") if g.strip()]
    unknown = set(groups) - {"hash", "aes", "rsa", "threads"}
    if unknown:
        parser.error(f"unknown group(s): {', '.join(sorted(unknown))}")

    try:
        import Vesperline as V
    except ImportError as error:
        sys.exit(
            f"bench: cannot import Vesperline ({error}); install it (pip install .) or put its "
            "build directory on PYTHONPATH"
        )
    global PINNING
    PINNING = CpuPinning(args.cpu)

    cfg = argparse.Namespace(
        rounds=args.rounds or (7 if args.quick else 15),
        file_rounds=args.rounds or (3 if args.quick else 7),
        reps=5,
        sample=0.005 if args.quick else 0.01,
        file_mib=64,
        genkey_runs=args.genkey_runs or (9 if args.quick else 25),
        tmpdir=args.tmpdir,
    )
    raw = None
    if {"aes", "rsa"} & set(groups):
        # A wheel computes with the OpenSSL inside it: its raw rows are measured against a raw
        # program on that same release, never silently against the system's.
        bundled = bundled_openssl(V.__file__)
        if args.raw_openssl:
            raw = RawProgram(build_raw_against(args.raw_openssl))
        elif args.raw or bundled is None:
            raw = RawProgram(args.raw or build_raw())
        else:
            sys.exit(f"bench: the module carries {bundled}; pass --raw-openssl PREFIX (the "
                     "OpenSSL it was built with, e.g. scripts/wheels' static one) or --raw")
        if bundled is not None and raw.version != bundled:
            sys.exit(f"bench: the module carries {bundled}, the raw baseline runs on {raw.version}")

    started = time.time()
    mode = "quick" if args.quick else "full"
    heading = [
        f"Vesperline benchmarks: {mode} run, groups {', '.join(groups)}",
        f"machine: {machine_line()}",
        f"python {platform.python_version()} (hashlib on {__import__('ssl').OPENSSL_VERSION}); "
        f"{competitor_versions()}",
    ]
    print(heading[0])
    print(heading[1])
    print(
        f"python {platform.python_version()} (hashlib on {__import__('ssl').OPENSSL_VERSION}); "
        f"module {V.__file__}"
    )
    print(competitor_versions())
    if raw is not None:
        print(f"raw baseline: {raw.path} ({raw.version})")
        heading.append(f"raw baseline on {raw.version}")
    print(
        f"{cfg.rounds} rounds x {cfg.reps} samples of ~{cfg.sample * 1000:.0f} ms per contender, "
        f"interleaved, {PINNING.describe()}"
    )
    print(
        "ratio: median over the rounds of the ratio of the two sides' best samples in the round; "
        "module, baseline: the best samples of that median round (genkey: medians of all runs); "
        "best-of-N: ratio of the best samples of the whole run"
    )
    print()

    rows = []
    if "hash" in groups:
        rows += bench_hash(V, cfg)
    if "aes" in groups:
        rows += bench_aes(V, cfg, raw)
    if "rsa" in groups:
        rows += bench_rsa(V, cfg, raw)
    if "threads" in groups:
        rows += bench_threads(V, cfg, args.gil_python)

    print_table(rows)
    failed = [row for row in rows if row.verdict.startswith("FAIL")]
    print()
    print(
        f"{len(rows)} figures, {sum(r.verdict.startswith('PASS') for r in rows)} PASS, "
        f"{len(failed)} FAIL, in {time.time() - started:.0f} s; load now "
        f"{' '.join(f'{x:.2f}' for x in os.getloadavg())}"
    )
    print(
        "The machine is shared: figures move by several percent between runs. (noisy): the "
        "best-of-N ratio gives the other verdict; (within noise): the 90% interval of a ratio of "
        "medians holds the target."
    )
    if failed:
        print("FAIL: " + "; ".join(row.figure for row in failed))
    if args.json:
        args.json.write_text(json.dumps([dataclasses.asdict(row) for row in rows], indent=2) + "\n")
    if args.plot:
        plot_rows(rows, args.plot, heading)
        print(f"plot: {args.plot}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
