"""AesType and __to_algmtype__: the six variant names, the equality tests that map a value to a
cipher code, and the AesType binding looked up once for every call."""

import builtins
import decimal
import fractions
import types

import pytest

import Vesperline
from conftest import callable_entry, module_entries, raised

AesType = Vesperline.AesType
to_algmtype = Vesperline.__to_algmtype__
NAMES = ["evp_aes_128_cbc", "evp_aes_192_cbc", "evp_aes_256_cbc",
         "evp_aes_128_ecb", "evp_aes_192_ecb", "evp_aes_256_ecb"]


def entry(index=None):
    """The entry of a failing test number `index` (0 to 5), or of a failed binding (None)."""
    return callable_entry("__to_algmtype__", None if index is None else NAMES[index])


def test_aes_type_holds_the_six_codes_in_order():
    content = vars(AesType)
    assert [name for name in content if not name.startswith("__")] == NAMES
    for code, name in enumerate(NAMES):
        assert type(content[name]) is int and content[name] == code
    assert content["__module__"] == "Vesperline"
    assert type(AesType) is type
    assert AesType.__mro__ == (AesType, object)


SELECTIONS = [pytest.param(getattr(AesType, name), code, id=name)
              for code, name in enumerate(NAMES)] + [
    pytest.param(True, 1, id="True"),
    pytest.param(False, 0, id="False"),
    pytest.param(4.0, 4, id="float"),
    pytest.param(3 + 0j, 3, id="complex"),
    pytest.param(decimal.Decimal(2), 2, id="Decimal"),
    pytest.param(fractions.Fraction(10, 2), 5, id="Fraction"),
    pytest.param(6, None, id="6"),
    pytest.param(-1, None, id="-1"),
    pytest.param(2.5, None, id="2.5"),
    pytest.param(1 << 64, None, id="huge"),
    pytest.param("evp_aes_128_cbc", None, id="name"),
    pytest.param("0", None, id="digit"),
    pytest.param(b"\0", None, id="bytes"),
    pytest.param(None, None, id="None"),
    pytest.param(AesType, None, id="the-class"),
    pytest.param(object(), None, id="object"),
]


@pytest.mark.parametrize("value, code", SELECTIONS)
def test_value_equal_to_a_variant_gives_its_code(value, code):
    for result in (to_algmtype(value), to_algmtype(t=value)):
        if code is None:
            assert result is None
        else:
            assert type(result) is int and result == code


class Compared:
    """Logs what it is compared with; answers with `answer(other)`."""

    def __init__(self, answer=lambda other: False):
        self.answer = answer
        self.seen = []

    def __eq__(self, other):
        self.seen.append(other)
        return self.answer(other)

    __hash__ = None


def test_tests_run_in_variant_order_with_the_value_on_the_left():
    value = Compared()
    assert to_algmtype(value) is None
    assert value.seen == [0, 1, 2, 3, 4, 5]
    value = Compared(lambda other: other == 2)
    assert to_algmtype(value) == 2
    assert value.seen == [0, 1, 2]


def test_value_equal_to_everything_gives_the_first_code():
    assert to_algmtype(Compared(lambda other: True)) == 0


class Truth:
    def __init__(self, truth):
        self.truth = truth

    def __bool__(self):
        if isinstance(self.truth, Exception):
            raise self.truth
        return self.truth


@pytest.mark.parametrize("answer, code", [
    pytest.param(lambda other: other == 4 and "yes", 4, id="truthy-str"),
    pytest.param(lambda other: other == 4 and Truth(True), 4, id="object-true"),
    pytest.param(lambda other: None, None, id="None-is-false"),
    pytest.param(lambda other: 0, None, id="zero-is-false"),
    pytest.param(lambda other: NotImplemented, None, id="not-implemented-falls-back"),
    pytest.param(lambda other: Truth(False), None, id="object-false"),
])
def test_comparison_result_is_taken_by_its_truth(answer, code):
    assert to_algmtype(Compared(answer)) == code


@pytest.mark.parametrize("index", range(6))
@pytest.mark.parametrize("where", ["comparison", "truth-test"])
def test_failure_in_a_test_reports_that_tests_line(index, where):
    failure = LookupError(f"test {index}")
    if where == "comparison":
        def answer(other):
            if other == index:
                raise failure
            return False
    else:
        def answer(other):
            return Truth(failure if other == index else False)
    error = raised(to_algmtype, Compared(answer))
    assert error is failure
    assert module_entries(error) == [entry(index)]


def test_code_is_fixed_whatever_the_attribute_holds(monkeypatch):
    monkeypatch.setattr(AesType, "evp_aes_128_cbc", 7)
    monkeypatch.setattr(AesType, "evp_aes_256_ecb", "last")
    assert to_algmtype(7) == 0
    assert to_algmtype(0) is None
    assert to_algmtype("last") == 5
    assert to_algmtype(AesType.evp_aes_192_ecb) == 4


def test_missing_attribute_fails_at_its_test(namespace):
    lacking = type("AesType", (), {name: code for code, name in enumerate(NAMES)
                                   if name != "evp_aes_128_ecb"})
    namespace.setattr(Vesperline, "AesType", lacking)
    assert to_algmtype(1) == 1
    error = raised(to_algmtype, 4)
    expected = raised(getattr, lacking, "evp_aes_128_ecb")
    assert (type(error), str(error)) == (AttributeError, str(expected))
    assert module_entries(error) == [entry(3)]


def test_rebound_aes_type_is_the_one_compared(namespace):
    aes = Vesperline.Aes()
    under_variant_5 = aes.encrypt("x", 5, "k" * 32, "")
    namespace.setattr(Vesperline, "AesType", types.SimpleNamespace(
        **{name: f"name {code}" for code, name in enumerate(NAMES)}))
    assert to_algmtype("name 3") == 3
    assert to_algmtype(3) is None
    assert aes.encrypt("x", "name 5", "k" * 32, "") == under_variant_5

    class Partial:
        evp_aes_128_cbc = "only"

    namespace.setattr(Vesperline, "AesType", Partial)
    assert to_algmtype("only") == 0
    error = raised(to_algmtype, "other")
    assert type(error) is AttributeError
    assert module_entries(error) == [entry(1)]


def test_aes_type_is_looked_up_once_for_every_call(namespace):
    replacement = types.SimpleNamespace(**{name: -1 for name in NAMES})
    replacement.evp_aes_192_ecb = "replaced"

    def answer(other):
        # Rebinding during a comparison changes the next call, never the rest of this one.
        Vesperline.AesType = replacement
        return other == "replaced"

    value = Compared(answer)
    assert to_algmtype(value) is None
    assert value.seen == [0, 1, 2, 3, 4, 5]
    assert to_algmtype(value) == 4
    assert value.seen[6:] == [-1, -1, -1, -1, "replaced"]


def test_deleted_aes_type_fails_every_call(namespace):
    namespace.delattr(Vesperline, "AesType")
    for value in (0, "x", None):
        error = raised(to_algmtype, value)
        assert (type(error), str(error)) == (NameError, "name 'AesType' is not defined")
        assert module_entries(error) == [entry(0)]
    error = raised(Vesperline.Aes().decrypt, b"\0" * 16, 0, "k" * 16, "i" * 16)
    assert (type(error), str(error)) == (NameError, "name 'AesType' is not defined")
    assert module_entries(error) == [callable_entry("Aes.decrypt", "body"), entry(0)]


def test_aes_type_is_found_among_the_builtins(namespace):
    namespace.setattr(builtins, "AesType", types.SimpleNamespace(
        **{name: -code for code, name in enumerate(NAMES)}), raising=False)
    namespace.delattr(Vesperline, "AesType")
    assert to_algmtype(-2) == 2
    assert to_algmtype(2) is None


@pytest.mark.parametrize("bind, message", [
    pytest.param(lambda: to_algmtype(), "__to_algmtype__() takes exactly 1 positional argument "
                 "(0 given)", id="none"),
    pytest.param(lambda: to_algmtype(1, 2), "__to_algmtype__() takes exactly 1 positional "
                 "argument (2 given)", id="two"),
    pytest.param(lambda: to_algmtype(type=1), "__to_algmtype__() takes exactly 1 positional "
                 "argument (0 given)", id="other-keyword"),
    pytest.param(lambda: to_algmtype(u=1, t=1), "__to_algmtype__() got an unexpected keyword "
                 "argument 'u'", id="unexpected"),
    pytest.param(lambda: to_algmtype(1, t=1), "__to_algmtype__() got multiple values for "
                 "keyword argument 't'", id="multiple-values"),
    pytest.param(lambda: to_algmtype(T=1), "__to_algmtype__() takes exactly 1 positional "
                 "argument (0 given)", id="case-matters"),
])
def test_binding_failures_report_the_header_line(bind, message):
    error = raised(bind)
    assert (type(error), str(error)) == (TypeError, message)
    assert module_entries(error) == [entry()]


class KeyText(str):
    """A str subclass, equal to the name and hashed alike: the dict treats it as the name."""

    __hash__ = str.__hash__


@pytest.mark.parametrize("make_key", [
    pytest.param(lambda name: "".join(list(name)), id="equal-str-not-interned"),
    pytest.param(KeyText, id="str-subclass"),
])
def test_rebinding_through_an_equal_key_is_seen(make_key, namespace):
    namespace.setattr(Vesperline, "AesType", Vesperline.AesType)  # restored after the test
    to_algmtype(3)  # the current binding is in use
    replacement = types.SimpleNamespace(**{name: f"by {code}" for code, name in enumerate(NAMES)})
    vars(Vesperline)[make_key("AesType")] = replacement
    assert to_algmtype("by 3") == 3
    assert to_algmtype(3) is None
