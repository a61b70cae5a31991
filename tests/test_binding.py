"""What the shared binder does for every callable beyond each one's own argument table: methods
called through their class, keyword names that only compare equal, and the frames of the
traceback entries it adds. The per-callable tables live beside each callable's tests."""

import pytest

import Vesperline
from conftest import callable_entry, module_entries, module_frames, raised

Aes, Rsa, hash_class = Vesperline.Aes, Vesperline.Rsa, Vesperline.hash
KEY, IV = "0123456789abcdef", "fedcba9876543210"
MD5_HEADER = callable_entry("hash.md5")


def descriptor_message(method, owner, received):
    return (f"descriptor '{method}' requires a 'Vesperline.{owner}' object but received a "
            f"'{received}'")


# A method called through its class: the instance is checked before any binding, and neither
# failure adds an entry.
THROUGH_CLASS = {
    "encrypt-nothing": (lambda: Aes.encrypt(), "encrypt() needs an argument"),
    "encrypt-keywords-only": (lambda: Aes.encrypt(data="d", type=0, key=KEY, iv=IV),
                              "encrypt() needs an argument"),
    "decrypt-nothing": (lambda: Aes.decrypt(), "decrypt() needs an argument"),
    "pub_decrypt-nothing": (lambda: Rsa.pub_decrypt(), "pub_decrypt() needs an argument"),
    "pri_encrypt-keywords-only": (lambda: Rsa.pri_encrypt(data="d", pri_key="k"),
                                  "pri_encrypt() needs an argument"),
    "encrypt-on-int": (lambda: Aes.encrypt(1, "d", 0, KEY, IV),
                       descriptor_message("encrypt", "Aes", "int")),
    "encrypt-on-None": (lambda: Aes.encrypt(None),
                        descriptor_message("encrypt", "Aes", "NoneType")),
    "encrypt-on-str": (lambda: Aes.encrypt("d", 0, KEY, IV),
                       descriptor_message("encrypt", "Aes", "str")),
    "decrypt-on-Rsa": (lambda: Aes.decrypt(Rsa(), b"", 0, KEY, IV),
                       descriptor_message("decrypt", "Aes", "Vesperline.Rsa")),
    "pub_encrypt-on-Aes": (lambda: Rsa.pub_encrypt(Aes(), "d", "k"),
                           descriptor_message("pub_encrypt", "Rsa", "Vesperline.Aes")),
    "pri_decrypt-on-class": (lambda: Rsa.pri_decrypt(Rsa, b"", "k"),
                             descriptor_message("pri_decrypt", "Rsa", "type")),
}


@pytest.mark.parametrize("case", THROUGH_CLASS)
def test_method_through_its_class_needs_an_instance_first(case):
    call, message = THROUGH_CLASS[case]
    error = raised(call)
    assert (type(error), str(error)) == (TypeError, message)
    assert module_entries(error) == []


class SubclassOfAes(Aes):
    pass


def test_method_through_its_class_accepts_a_subclass_instance():
    assert Aes.encrypt(SubclassOfAes(), "d", 0, KEY, IV) == Aes().encrypt("d", 0, KEY, IV)


class ComparesBadly(str):
    __hash__ = str.__hash__

    def __eq__(self, other):
        raise LookupError("no comparison")


class Name(str):
    __hash__ = str.__hash__


@pytest.mark.parametrize("call, failed", [
    pytest.param(lambda keywords: hash_class.md5(**keywords), MD5_HEADER, id="md5"),
    pytest.param(lambda keywords: hash_class.md5("a", **keywords), MD5_HEADER,
                 id="md5-after-positional"),
    pytest.param(lambda keywords: Aes().encrypt("d", 0, KEY, **keywords),
                 callable_entry("Aes.encrypt"), id="encrypt"),
])
def test_exception_from_comparing_a_keyword_ends_the_call(call, failed):
    error = raised(call, {ComparesBadly("text"): "abc"})
    assert (type(error), str(error)) == (LookupError, "no comparison")
    assert module_entries(error) == [failed]


def test_keyword_of_a_str_subclass_binds_by_equality_and_is_named_as_written():
    assert hash_class.md5(**{Name("text"): "abc"}) == hash_class.md5("abc")
    error = raised(lambda: hash_class.md5("a", **{Name("extra"): 1}))
    assert str(error) == "md5() got an unexpected keyword argument 'extra'"
    assert module_entries(error) == [MD5_HEADER]


@pytest.mark.parametrize("call", [
    pytest.param(lambda: hash_class.md5(), id="binding"),
    pytest.param(lambda: hash_class.sha256withfile(""), id="engine"),
    pytest.param(lambda: Aes().decrypt("text", 0, KEY, IV), id="conversion"),
    pytest.param(lambda: Aes().__reduce__(), id="refusal"),
])
def test_entries_are_frames_in_the_module_namespace(call):
    error = raised(call)
    frames = module_frames(error)
    assert frames
    assert all(frame.f_globals is vars(Vesperline) for frame in frames)
