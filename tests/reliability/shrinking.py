"""A bytearray argument that another thread resizes without any lock, as 3.13's own bytearray
methods do. Each round makes a full array and then empties it in place with `array.clear()`,
which frees the old storage and passes through no state but the two whole ones, so every read
of it must be one of those two: a read of freed storage shows as anything else. A resize that
meets a reader's export is refused with BufferError and tried again. Shared by
tests/test_threads.py and the thread stress."""

import sys
import sysconfig
import threading

import Vesperline

# 3.13's bytearray checks for exports and then resizes, with no lock between: a shrink that had
# passed its check just before a reader took its export still frees the storage being read. No
# reader can order that (hashlib's neither); the module's copy takes the storage again when it
# sees it moved, which leaves only a shrink that is in flight across the whole copy. From 3.14
# the shrink takes the array's lock, which the copy holds.
RESIZE_RACES_ITS_CHECK = (bool(sysconfig.get_config_var("Py_GIL_DISABLED"))
                          and sys.version_info < (3, 14))

KEY, IV = "0123456789abcdef", "fedcba9876543210"


class ShrinkingArray:
    def __init__(self):
        aes = Vesperline.Aes()
        self.sealed = aes.encrypt((bytes(range(256)) * 256).decode("latin-1"), 0, KEY, IV)
        self.states = {self._outcome(aes, self.sealed), self._outcome(aes, b"")}
        self.current = bytearray(self.sealed)
        self.lock = threading.Lock()
        self.counts = {"shrinks": 0, "refused shrinks": 0, "reads": 0, "torn reads": 0}

    @staticmethod
    def _outcome(aes, data):
        try:
            return ("ok", aes.decrypt(data, 0, KEY, IV))
        except Exception as error:  # noqa: BLE001 - the outcome is compared, type and message
            return (type(error).__name__, str(error))

    def resize(self):
        array = bytearray(self.sealed)
        self.current = array
        while True:
            try:
                array.clear()
                break
            except BufferError:  # a reader holds an export
                self.counts["refused shrinks"] += 1
        self.counts["shrinks"] += 1

    def read(self, aes):
        """One decryption of the array; True when it gave one of the array's two states."""
        whole = self._outcome(aes, self.current) in self.states
        with self.lock:
            self.counts["reads"] += 1
            self.counts["torn reads"] += not whole
        return whole
