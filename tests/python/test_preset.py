"""The `Preset` enumeration as Python sees it."""

import copy
import enum
import operator
import pickle

import pytest

import _tavrin
from _tavrin import Preset

MEMBERS = [("STRICT", 0), ("MODERATE", 1)]


@pytest.mark.parametrize("name, value", MEMBERS)
def test_exported_members_are_the_class_attributes_themselves(name, value):
    member = getattr(Preset, name)
    assert getattr(_tavrin, name) is member
    assert type(member) is Preset
    assert member.value == value
    assert member.name == name


@pytest.mark.parametrize("name, value", MEMBERS)
def test_construction_from_a_value_builds_a_new_equal_instance(name, value):
    member = getattr(Preset, name)
    built = Preset(value)
    assert built == member
    assert built is not member
    assert built is not Preset(value)
    assert built.name == name


@pytest.mark.parametrize("value", [2, 5, 7, -1, 2**31 - 1, -(2**31)])
def test_values_that_are_no_member_are_held_and_named_question_marks(value):
    preset = Preset(value)
    assert preset.value == value
    assert int(preset) == value
    assert preset.name == "???"
    assert str(preset) == "Preset.???"
    assert repr(preset) == f"<Preset.???: {value}>"
    assert preset != Preset.STRICT and preset != Preset.MODERATE


@pytest.mark.parametrize("name, value", MEMBERS)
def test_str_and_repr_of_members(name, value):
    member = getattr(Preset, name)
    assert str(member) == f"Preset.{name}"
    assert repr(member) == f"<Preset.{name}: {value}>"


@pytest.mark.parametrize(
    "argument",
    [2**31, -(2**31) - 1, 2**64, 1.0, 0.0, "STRICT", "0", None, [0]],
    ids=repr,
)
def test_constructor_rejects_anything_but_a_32_bit_int(argument):
    with pytest.raises(TypeError, match="incompatible constructor arguments"):
        Preset(argument)


def test_constructor_needs_a_value():
    with pytest.raises(TypeError):
        Preset()


EQUALITY_CASES = [
    (Preset.STRICT, Preset.STRICT, True),
    (Preset.STRICT, Preset(0), True),
    (Preset.MODERATE, Preset(1), True),
    (Preset(9), Preset(9), True),
    (Preset.STRICT, Preset.MODERATE, False),
    (Preset.STRICT, None, False),
    (Preset.STRICT, 0, False),
    (Preset.MODERATE, 1, False),
    (Preset.MODERATE, 1.0, False),
    (Preset.MODERATE, True, False),
    (Preset.STRICT, "STRICT", False),
    (Preset.STRICT, object(), False),
]


@pytest.mark.parametrize("left, right, equal", EQUALITY_CASES, ids=repr)
def test_equality_compares_presets_by_value_and_everything_else_as_different(left, right, equal):
    assert (left == right) is equal
    assert (left != right) is (not equal)


def test_reflected_comparison_with_int_is_also_false():
    assert (0 == Preset.STRICT) is False
    assert (1 != Preset.MODERATE) is True


@pytest.mark.parametrize("op", [operator.lt, operator.le, operator.gt, operator.ge])
def test_presets_are_not_ordered(op):
    with pytest.raises(TypeError):
        op(Preset.STRICT, Preset.MODERATE)


@pytest.mark.parametrize(
    "op",
    [operator.add, operator.sub, operator.mul, operator.and_, operator.or_, operator.xor, operator.lshift],
)
def test_presets_have_no_arithmetic_or_bitwise_operators(op):
    with pytest.raises(TypeError):
        op(Preset.MODERATE, Preset.MODERATE)
    with pytest.raises(TypeError):
        op(Preset.MODERATE, 1)


def test_unary_operators_are_not_defined():
    with pytest.raises(TypeError):
        -Preset.MODERATE
    with pytest.raises(TypeError):
        ~Preset.MODERATE


@pytest.mark.parametrize("value", [0, 1, 5, 2**31 - 1])
def test_int_index_value_and_hash_are_the_integer(value):
    preset = Preset(value)
    assert int(preset) == value
    assert operator.index(preset) == value
    assert preset.value == value
    assert hash(preset) == hash(value) == value


def test_moderate_converts_to_one_everywhere():
    assert int(Preset.MODERATE) == Preset.MODERATE.value == hash(Preset.MODERATE) == 1
    assert ["strict", "moderate"][Preset.MODERATE] == "moderate"
    assert {Preset.STRICT: "s", Preset.MODERATE: "m"}[Preset(1)] == "m"


def test_members_mapping_is_a_new_dict_in_registration_order():
    members = Preset.__members__
    assert type(members) is dict
    assert list(members) == ["STRICT", "MODERATE"]
    assert members["STRICT"] is Preset.STRICT
    assert members["MODERATE"] is Preset.MODERATE
    members["EXTRA"] = Preset(3)
    assert Preset.__members__ is not members
    assert list(Preset.__members__) == ["STRICT", "MODERATE"]


def test_class_docstring_lists_the_members():
    doc = Preset.__doc__
    assert doc.startswith("Members:")
    paragraphs = [line.strip() for line in doc.splitlines() if line.strip()]
    assert paragraphs == ["Members:", "STRICT", "MODERATE"]


@pytest.mark.parametrize("value", [0, 1, 5, -3])
@pytest.mark.parametrize("protocol", range(0, pickle.HIGHEST_PROTOCOL + 1))
def test_pickle_round_trip_keeps_the_value(value, protocol):
    original = Preset(value)
    loaded = pickle.loads(pickle.dumps(original, protocol=protocol))
    assert type(loaded) is Preset
    assert loaded == original
    assert loaded.value == value
    assert loaded.name == original.name


@pytest.mark.parametrize("copier", [copy.copy, copy.deepcopy])
@pytest.mark.parametrize("value", [0, 1, 12])
def test_copy_round_trip_gives_an_equal_new_instance(copier, value):
    original = Preset(value)
    duplicate = copier(original)
    assert duplicate == original
    assert duplicate.value == value


def test_getstate_is_the_integer():
    assert Preset.MODERATE.__getstate__() == 1
    assert Preset(42).__getstate__() == 42


def test_is_a_pybind11_class_and_not_a_standard_enum():
    assert not issubclass(Preset, enum.Enum)
    assert not isinstance(Preset.STRICT, enum.Enum)
    assert not isinstance(Preset.STRICT, int)
    assert not issubclass(Preset, int)


def test_value_and_name_are_read_only_and_no_attributes_can_be_added():
    member = Preset(1)
    with pytest.raises(AttributeError):
        member.value = 0
    with pytest.raises(AttributeError):
        member.name = "STRICT"
    with pytest.raises(AttributeError):
        member.extra = 1
    assert member.value == 1
    assert not hasattr(member, "__dict__")
