"""Eight threads calling every operation in a mix get exactly what one thread gets.

Every case of the call catalogue that leaves the module's namespace alone runs in each thread,
shuffled differently per thread, with the interpreter switching threads as often as it can; the
catalogue's yielding arguments give up the interpreter lock in the middle of a call, so calls
into the module interleave. Randomised results (key generation, public-key encryption) are
compared after normalising them (a generated pair's shape, the decryption of a block).
"""

import random
import sys
import threading

import pytest

from reliability import calls

THREADS = 8
ROUNDS = 2  # each case per thread; key generation once per thread


@pytest.fixture(scope="module")
def catalogue(tmp_path_factory):
    return calls.build_cases(str(tmp_path_factory.mktemp("catalogue")))


@pytest.fixture
def fast_switching():
    previous = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(previous)


def test_eight_threads_give_the_results_of_one(catalogue, fast_switching):
    cases = [case for case in catalogue if not case.shared_state]
    expected = {case.name: case.outcome() for case in cases}
    start = threading.Barrier(THREADS)
    mismatches, crashes, calls_made = [], [], []

    def worker(seed):
        order = [case for case in cases if case.cost != calls.GENKEY] * ROUNDS
        order += [case for case in cases if case.cost == calls.GENKEY]
        random.Random(seed).shuffle(order)
        try:
            start.wait()
            for case in order:
                got = case.outcome()
                if got != expected[case.name]:
                    mismatches.append((case.name, got, expected[case.name]))
            calls_made.append(len(order))
        except BaseException as error:  # noqa: BLE001 - reported below, not lost in the thread
            crashes.append(repr(error))

    threads = [threading.Thread(target=worker, args=(seed,)) for seed in range(THREADS)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=300)
    assert not [thread for thread in threads if thread.is_alive()], "a thread did not finish"
    assert crashes == []
    assert mismatches[:10] == []
    assert len(calls_made) == THREADS
