"""Aes and Rsa as types: construction, subclassing, instance layout, the pickling refusal, and
deallocation."""

import abc
import copy
import gc
import inspect
import pickle
import struct
import sys
import weakref

import pytest

import Vesperline
from conftest import allocator_is_instrumented, module_entries, position, raised, resident_bytes

Aes, Rsa = Vesperline.Aes, Vesperline.Rsa
KEY, IV = "0123456789abcdef", "fedcba9876543210"
REFUSAL = "no default __reduce__ due to non-trivial __cinit__"
PICKLING_SOURCE = position("__reduce__")[0]


def encrypts(instance):
    return instance.encrypt("probe", 0, KEY, IV)


class AesWithParameters(Aes):
    def __init__(self, label, *, size):
        self.label, self.size = label, size


class RsaChild(Rsa):
    pass


TYPES = [Aes, Rsa, AesWithParameters, RsaChild]
TYPE_IDS = [cls.__name__ for cls in TYPES]
# The names the interpreter prints for each type: the static types carry their module.
TYPE_NAMES = {Aes: "Vesperline.Aes", Rsa: "Vesperline.Rsa",
              AesWithParameters: "AesWithParameters", RsaChild: "RsaChild"}


def make(cls):
    return cls("label", size=1) if cls is AesWithParameters else cls()


# ---------------------------------------------------------------- construction

@pytest.mark.parametrize("cls, args, kwargs", [
    (Aes, (1, "x"), {"key": 2}), (Aes, (), {}), (Rsa, (None,), {}), (Rsa, (), {"any": [1]}),
])
def test_construction_ignores_its_arguments(cls, args, kwargs):
    instance = cls(*args, **kwargs)
    assert type(instance) is cls
    if cls is Aes:
        assert encrypts(instance) == encrypts(Aes())


def test_types_inherit_object_init_and_a_second_init_does_nothing():
    for cls in (Aes, Rsa):
        assert cls.__init__ is object.__init__
        assert cls.__new__ is not object.__new__
    instance = Aes()
    before = encrypts(instance)
    instance.__init__()
    instance.__init__(1, key=2)
    assert encrypts(instance) == before


def test_subclass_with_its_own_init_owns_a_working_engine():
    instance = AesWithParameters("label", size=3)
    assert (instance.label, instance.size) == ("label", 3)
    assert isinstance(instance, Aes)
    assert encrypts(instance) == encrypts(Aes())
    assert Aes.encrypt(instance, "probe", 0, KEY, IV) == encrypts(Aes())
    with pytest.raises(TypeError):
        AesWithParameters()


@pytest.mark.parametrize("base", [Aes, Rsa])
def test_abstract_subclass_cannot_be_instantiated(base):
    class Abstract(base, metaclass=abc.ABCMeta):
        @abc.abstractmethod
        def required(self):
            pass

    class Concrete(Abstract):
        def required(self):
            return "done"

    error = raised(Abstract)
    assert type(error) is TypeError
    assert "abstract" in str(error) and "required" in str(error)
    assert Concrete().required() == "done"


# ---------------------------------------------------------------- instance layout

@pytest.mark.parametrize("cls", [Aes, Rsa])
def test_instance_is_a_header_and_one_pointer(cls):
    assert cls.__basicsize__ == object.__basicsize__ + struct.calcsize("P")
    assert cls.__itemsize__ == 0
    assert cls.__dictoffset__ == 0 and cls.__weakrefoffset__ == 0


@pytest.mark.parametrize("cls", [Aes, Rsa])
def test_instance_has_no_dict_and_no_weak_references(cls):
    instance = cls()
    assert not hasattr(instance, "__dict__")
    with pytest.raises(AttributeError):
        instance.anything = 1
    with pytest.raises(TypeError):
        weakref.ref(instance)
    assert not gc.is_tracked(instance)


# ---------------------------------------------------------------- pickling refusal

PICKLING_ROUTES = {
    **{f"pickle-{protocol}": (lambda obj, p=protocol: pickle.dumps(obj, p))
       for protocol in range(pickle.HIGHEST_PROTOCOL + 1)},
    "copy": copy.copy,
    "deepcopy": copy.deepcopy,
    "deepcopy-in-list": lambda obj: copy.deepcopy([obj]),
    **{f"__reduce_ex__-{protocol}": (lambda obj, p=protocol: obj.__reduce_ex__(p))
       for protocol in range(pickle.HIGHEST_PROTOCOL + 1)},
    "__reduce__": lambda obj: obj.__reduce__(),
    "__setstate__": lambda obj: obj.__setstate__({}),
    "__setstate__-None": lambda obj: obj.__setstate__(None),
    "__setstate__-keyword": lambda obj: obj.__setstate__(state=(1, 2)),
    "__setstate__-through-class": lambda obj: type(obj).__setstate__(obj, {}),
}


def refusal_entry_name(cls):
    return f"Vesperline.{'Aes' if issubclass(cls, Aes) else 'Rsa'}"


@pytest.mark.parametrize("route", PICKLING_ROUTES)
@pytest.mark.parametrize("cls", TYPES, ids=TYPE_IDS)
def test_every_pickling_route_is_refused(cls, route):
    error = raised(PICKLING_ROUTES[route], make(cls))
    assert type(error) is TypeError
    assert str(error) == REFUSAL
    method = "__setstate__" if route.startswith("__setstate__") else "__reduce__"
    assert [(file, name) for file, _, name in module_entries(error)] == [
        (PICKLING_SOURCE, f"{refusal_entry_name(cls)}.{method}")]


@pytest.mark.parametrize("cls", [Aes, Rsa])
def test_refusal_methods(cls):
    reduce, setstate = vars(cls)["__reduce__"], vars(cls)["__setstate__"]
    assert (reduce.__name__, setstate.__name__) == ("__reduce__", "__setstate__")
    assert list(inspect.signature(reduce).parameters) == ["self"]
    assert list(inspect.signature(setstate).parameters) == ["self", "state"]
    assert cls.__reduce_ex__ is object.__reduce_ex__


@pytest.mark.parametrize("cls", [Aes, Rsa])
@pytest.mark.parametrize("call, message, with_entry", [
    pytest.param(lambda obj: obj.__reduce__(1),
                 "__reduce__() takes exactly 0 positional arguments (1 given)", False,
                 id="reduce-positional"),
    pytest.param(lambda obj: obj.__reduce__(protocol=2),
                 "__reduce__() got an unexpected keyword argument 'protocol'", False,
                 id="reduce-keyword"),
    pytest.param(lambda obj: obj.__setstate__(),
                 "__setstate__() takes exactly 1 positional argument (0 given)", True,
                 id="setstate-none"),
    pytest.param(lambda obj: obj.__setstate__({}, {}),
                 "__setstate__() takes exactly 1 positional argument (2 given)", True,
                 id="setstate-two"),
    pytest.param(lambda obj: obj.__setstate__({}, state={}),
                 "__setstate__() got multiple values for keyword argument 'state'", True,
                 id="setstate-both-ways"),
    pytest.param(lambda obj: obj.__setstate__(state={}, extra=1),
                 "__setstate__() got an unexpected keyword argument 'extra'", True,
                 id="setstate-extra"),
    pytest.param(lambda obj: type(obj).__reduce__(),
                 "__reduce__() needs an argument", False, id="reduce-through-class"),
])
def test_wrong_arguments_to_the_refusal_methods(cls, call, message, with_entry):
    error = raised(call, cls())
    assert (type(error), str(error)) == (TypeError, message)
    name = "__reduce__" if "__reduce__" in message else "__setstate__"
    expected = [(PICKLING_SOURCE, f"{refusal_entry_name(cls)}.{name}")] if with_entry else []
    assert [(file, entry_name) for file, _, entry_name in module_entries(error)] == expected


def test_refusal_method_of_one_type_refuses_an_instance_of_the_other():
    error = raised(Aes.__reduce__, Rsa())
    assert (type(error), str(error)) == (
        TypeError,
        "descriptor '__reduce__' requires a 'Vesperline.Aes' object but received a "
        "'Vesperline.Rsa'")


class PicklableAes(Aes):
    def __reduce__(self):
        return (PicklableAes, ())


def test_subclass_overriding_reduce_pickles():
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        restored = pickle.loads(pickle.dumps(PicklableAes(), protocol))
        assert type(restored) is PicklableAes
        assert encrypts(restored) == encrypts(Aes())
    assert type(copy.deepcopy(PicklableAes())) is PicklableAes


# ---------------------------------------------------------------- deallocation

@pytest.mark.parametrize("cls", TYPES, ids=TYPE_IDS)
def test_deallocation_keeps_the_exception_being_handled(cls):
    try:
        raise LookupError("being handled")
    except LookupError:
        instance = make(cls)
        del instance
        assert str(sys.exc_info()[1]) == "being handled"


@pytest.mark.parametrize("cls", TYPES, ids=TYPE_IDS)
def test_deallocation_keeps_an_exception_in_flight(cls):
    # The temporary instance is released while the call's TypeError is pending; losing or
    # replacing it would surface as a SystemError or another exception.
    error = raised(lambda: Vesperline.hash.md5(make(cls)))
    assert type(error) is TypeError
    assert str(error) == (
        f"Argument 'text' has incorrect type (expected str, got {TYPE_NAMES[cls]})")


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads /proc")
@pytest.mark.parametrize("cls", TYPES, ids=TYPE_IDS)
def test_many_instances_leave_no_memory_behind(cls):
    if allocator_is_instrumented():
        pytest.skip("the allocator is instrumented and keeps freed memory")
    count = 200_000
    for _ in range(count // 4):
        make(cls)
    gc.collect()
    blocks, resident, type_references = (
        sys.getallocatedblocks(), resident_bytes(), sys.getrefcount(cls))
    for _ in range(count):
        make(cls)
    gc.collect()
    # A leaked engine or object costs at least 16 bytes and one block per instance.
    assert sys.getallocatedblocks() - blocks < count // 100
    assert resident_bytes() - resident < count * 4
    assert sys.getrefcount(cls) == type_references


# method -> (header line, line of the refusal itself) in the pickling source
REFUSAL_LINES = {"__reduce__": (2, 3), "__setstate__": (5, 6)}


@pytest.mark.parametrize("route", PICKLING_ROUTES)
@pytest.mark.parametrize("cls", TYPES, ids=TYPE_IDS)
def test_pickling_refusal_entry_names_file_line_and_method(cls, route):
    error = raised(PICKLING_ROUTES[route], make(cls))
    method = "__setstate__" if route.startswith("__setstate__") else "__reduce__"
    assert module_entries(error) == [
        (PICKLING_SOURCE, REFUSAL_LINES[method][1], f"{refusal_entry_name(cls)}.{method}")]


@pytest.mark.parametrize("cls", [Aes, Rsa])
@pytest.mark.parametrize("call", [
    pytest.param(lambda obj: obj.__setstate__(), id="none"),
    pytest.param(lambda obj: obj.__setstate__({}, {}), id="two"),
    pytest.param(lambda obj: obj.__setstate__({}, state={}), id="both-ways"),
    pytest.param(lambda obj: obj.__setstate__(state={}, extra=1), id="extra"),
])
def test_setstate_binding_failure_entry_is_at_the_header_line(cls, call):
    error = raised(call, cls())
    assert module_entries(error) == [
        (PICKLING_SOURCE, REFUSAL_LINES["__setstate__"][0],
         f"{refusal_entry_name(cls)}.__setstate__")]
