"""One thread rebinds the module's AesType and __to_algmtype__ to fresh objects while others
call. Every fresh object carries its generation, so a probing call can tell which binding it
used: a call that starts after a rebind has returned must use that binding or a later one (else
it is stale), and one call must use one binding of each name throughout (else it is torn).
Shared by tests/test_threads.py and the thread stress."""

import threading

import Vesperline

NAMES = ["evp_aes_128_cbc", "evp_aes_192_cbc", "evp_aes_256_cbc",
         "evp_aes_128_ecb", "evp_aes_192_ecb", "evp_aes_256_ecb"]
KEY, IV = "0123456789abcdef", "fedcba9876543210"


class Variant:
    """An AesType value: equal to its cipher code, as the plain int it replaces is."""

    __slots__ = ("code", "generation")

    def __init__(self, code, generation):
        self.code, self.generation = code, generation

    def __eq__(self, other):
        return other == (self.code if not isinstance(other, Variant) else other.code)

    def __hash__(self):
        return hash(self.code)


class Probe:
    """A selector argument that equals no variant and notes every generation it is shown."""

    __hash__ = None

    def __init__(self):
        self.seen = set()

    def __eq__(self, other):
        self.seen.add(getattr(other, "generation", 0))
        return False


class Rebinding:
    def __init__(self):
        self.namespace = vars(Vesperline)
        self.original_type = self.namespace["AesType"]
        self.original_selector = self.namespace["__to_algmtype__"]
        self.type_generation = 0  # published only once the rebind has returned
        self.selector_generation = 0
        self.local = threading.local()
        self.lock = threading.Lock()
        self.counts = {"rebinds": 0, "probes": 0, "stale AesType": 0, "torn AesType": 0,
                       "stale __to_algmtype__": 0}

    def _selector(self, generation):
        local, select = self.local, self.original_selector

        def selector(t):
            local.generation = generation
            return select(t)

        return selector

    def rebind(self):
        generation = self.type_generation + 1
        self.namespace["AesType"] = type(
            "AesType", (), {name: Variant(code, generation) for code, name in enumerate(NAMES)})
        self.type_generation = generation
        self.namespace["__to_algmtype__"] = self._selector(generation)
        self.selector_generation = generation
        self.counts["rebinds"] += 1

    def restore(self):
        self.namespace["AesType"] = self.original_type
        self.namespace["__to_algmtype__"] = self.original_selector

    def probe(self, aes):
        """One call through each name; adds what it found to the counts."""
        least = self.type_generation
        probe = Probe()
        assert self.original_selector(probe) is None
        stale_type = min(probe.seen) < least
        torn_type = len(probe.seen) != 1
        least = self.selector_generation
        self.local.generation = 0
        aes.encrypt("probe", 0, KEY, IV)
        stale_selector = self.local.generation < least
        with self.lock:
            self.counts["probes"] += 1
            self.counts["stale AesType"] += stale_type
            self.counts["torn AesType"] += torn_type
            self.counts["stale __to_algmtype__"] += stale_selector

    def faults(self):
        return {name: count for name, count in self.counts.items()
                if name.startswith(("stale", "torn")) and count}
