"""Memory stays flat when every public callable is called many times on its success path and on
each of its failure paths: nothing a call makes outlives it, the error paths included."""

import gc
import sys

import pytest

from conftest import allocator_is_instrumented, resident_bytes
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
