"""Memory stays flat when every public callable is called many times on its success path and on
each of its failure paths: nothing a call makes outlives it, the error paths included."""

import gc
import sys
import sysconfig

import pytest

from conftest import CRYPTOGRAPHY_MISSING, allocator_is_instrumented, resident_bytes
from reliability import calls

MIB = 1024 * 1024
RSS_CALLS = 200_000
RSS_LIMIT = 2 * MIB
GENKEYS_IN_RSS_RUN = 3


@pytest.fixture(scope="module")
def catalogue(tmp_path_factory):
    return calls.build_cases(str(tmp_path_factory.mktemp("catalogue")))


@pytest.fixture(scope="module")
def plan(catalogue):
    return calls.call_plan(catalogue)


needs_plain_allocator = pytest.mark.skipif(
    not sys.platform.startswith("linux") or allocator_is_instrumented(),
    reason="needs Linux and the interpreter's own allocator")


def run_calls(plan, count, extra=()):
    """Makes `count` calls cycling through `plan`, with each of `extra` spread over the run."""
    spacing = count // (len(extra) + 1)
    pending = list(extra)
    for made in range(count):
        if pending and made and made % spacing == 0:
            pending.pop().outcome()
        else:
            plan[made % len(plan)].outcome()


def test_every_case_takes_the_path_it_names(catalogue):
    # The loops below prove something only if each failure case really fails the way it says.
    assert calls.verify(catalogue) == []


@needs_plain_allocator
def test_resident_memory_stays_flat_over_200000_calls(catalogue, plan, record_testsuite_property):
    genkey = [case for case in catalogue if case.cost == calls.GENKEY]
    # Warm-up: the allocator's arenas, the interpreter's caches and the module's traceback
    # entries reach their working size before the measurement starts.
    run_calls(plan, 2 * len(plan), genkey)
    gc.collect()
    before = resident_bytes()
    run_calls(plan, RSS_CALLS, genkey * GENKEYS_IN_RSS_RUN)
    gc.collect()
    growth = resident_bytes() - before
    record_testsuite_property("rss_growth_bytes", growth)
    assert growth <= RSS_LIMIT, f"resident set grew by {growth / MIB:.2f} MiB over {RSS_CALLS} calls"


@needs_plain_allocator
@pytest.mark.skipif(bool(sysconfig.get_config_var("Py_GIL_DISABLED")),
                    reason="a free-threaded build frees some blocks late: its block count swings by "
                           "hundreds either way over the same calls")
def test_no_python_object_outlives_its_call(plan):
    # Counts the interpreter's small-object blocks, which every Python object a call leaks
    # occupies. Each fast case runs 8 times per cycle, so a leak on any one path shows up as at
    # least 8 blocks per cycle.
    cycles = 5
    run_calls(plan, 2 * len(plan))
    gc.collect()
    before = sys.getallocatedblocks()
    run_calls(plan, cycles * len(plan))
    gc.collect()
    grown = sys.getallocatedblocks() - before
    assert grown < cycles * 8, f"{grown} more blocks after {cycles * len(plan)} calls"


# ---------------------------------------------------------------- the parsed-key cache

KEY_FILE = __import__("pathlib").Path(__file__).parent / "vectors" / "rsa_keys.pem"
CACHE_ROUNDS = 240
CACHE_LIMIT = 6 * MIB


@pytest.fixture(scope="module")
def distinct_private_keys():
    """32 different 2048-bit private keys (PKCS#1 texts, made once and kept with the tests),
    each with a block its public key sealed."""
    pytest.importorskip("cryptography", reason=CRYPTOGRAPHY_MISSING)
    from cryptography.hazmat.primitives import serialization
    from cryptography.hazmat.primitives.asymmetric import padding

    marker = "-----END RSA PRIVATE KEY-----\n"
    texts = [block + marker for block in KEY_FILE.read_text().split(marker) if block.strip()]
    sealed = []
    for text in texts:
        key = serialization.load_pem_private_key(text.encode(), None,
                                                 unsafe_skip_rsa_key_validation=True)
        sealed.append(key.public_key().encrypt(b"probe", padding.PKCS1v15()))
    return texts, sealed


@needs_plain_allocator
def test_key_cache_stays_bounded_over_many_distinct_private_keys(distinct_private_keys,
                                                                 record_testsuite_property):
    # Every text is new to the cache: one of 32 keys behind lines of its own. A cache that
    # kept every text and key would grow by about 60 KiB a call.
    from Vesperline import Rsa

    texts, sealed = distinct_private_keys
    filler = ("#" * 63 + "\n") * 900

    def rounds(start, count):
        rsa = Rsa()
        for index in range(start, start + count):
            text = f"{index}\n{filler}{texts[index % len(texts)]}"
            assert rsa.pri_decrypt(sealed[index % len(texts)], text) == b"probe"

    rounds(0, 2 * len(texts))
    gc.collect()
    before = resident_bytes()
    rounds(2 * len(texts), CACHE_ROUNDS)
    gc.collect()
    growth = resident_bytes() - before
    record_testsuite_property("key_cache_rss_growth_bytes", growth)
    assert growth <= CACHE_LIMIT, (
        f"resident set grew by {growth / MIB:.2f} MiB over {CACHE_ROUNDS} distinct key texts")
