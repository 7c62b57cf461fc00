// Keeps objects that hold no C++ value away from the engine, and decides what
// a second `__init__` does.
//
// A pybind11 object is a Python shell around one C++ value per bound base
// class. `Cls.__new__(Cls)` makes the shell without the value, and pybind11
// hands the functions of such an object freshly allocated, unconstructed
// storage. A second `__init__` on a live object is silently ignored by
// pybind11, so `obj.__init__(...)` would seem to succeed and change nothing.
// Both are settled here, at the one place every call passes through: the
// entry point of each bound function. The checks run before pybind11 converts
// a single argument, so no method, property accessor, operator or constructor
// of a guarded class can miss them, including the ones pybind11 defines
// itself (enumerations, pickling, the cross-module conduit), and a function
// registered later is guarded without further code.
#pragma once

#include <cstddef>
#include <cstring>
#include <initializer_list>
#include <utility>
#include <vector>

#include <pybind11/pybind11.h>

namespace tavrin::python {

// What a second `__init__` on a live object of a class does: move a freshly
// constructed value (`fresh`) over the object's own (`target`), both of the
// class's C++ type. Classes without one refuse a second `__init__`.
using Reinitialise = void (*)(void* target, void* fresh);

// Re-initialisation for plain value records that no native code keeps a
// pointer into across Python code: the value stays at its address, only its
// contents change.
template <typename T>
void reinitialise_by_assignment(void* target, void* fresh) {
    *static_cast<T*>(target) = std::move(*static_cast<T*>(fresh));
}

namespace guard_detail {

namespace pyd = pybind11::detail;

// pybind11's own entry point, with the signature it is defined with.
using Dispatch = PyObject* (*)(PyObject*, PyObject* const*, std::size_t, PyObject*);

struct State {
    Dispatch dispatch = nullptr;
    PyTypeObject* instance_base = nullptr;  // common base type of every pybind11 object
    std::vector<std::pair<PyTypeObject*, Reinitialise>> reinitialisers;
};

inline State& state() {
    static State instance;
    return instance;
}

inline PyObject* refuse_uninitialised(PyObject* obj) {
    PyErr_Format(PyExc_TypeError, "%s object is not initialised: its __init__ was never called",
                 Py_TYPE(obj)->tp_name);
    return nullptr;
}

inline PyObject* refuse_reinitialisation(PyObject* obj, const char* function) {
    PyErr_Format(PyExc_TypeError, "%s object is already initialised: %s cannot initialise it again",
                 Py_TYPE(obj)->tp_name, function);
    return nullptr;
}

// Whether `obj` holds every value it stands for. Objects that are not
// pybind11 objects (str, int, buffers, the type objects of class-level
// properties) hold none and always pass.
inline bool initialised(PyObject* obj) {
    if (!PyObject_TypeCheck(obj, state().instance_base)) return true;
    auto* inst = reinterpret_cast<pyd::instance*>(obj);
    if (inst->simple_layout) return inst->simple_instance_registered;
    pyd::values_and_holders parts(inst);
    for (auto& part : parts) {
        if (!part.instance_registered() && !parts.is_redundant_value_and_holder(part)) return false;
    }
    return true;
}

// The part of `obj` (an instance of `scope` or of a Python subclass of it)
// that holds `scope`'s value. An object with one bound base has only that
// part; one with several may have initialised some of them and not others.
inline pyd::value_and_holder part_of(PyObject* obj, PyTypeObject* scope) {
    auto* inst = reinterpret_cast<pyd::instance*>(obj);
    if (inst->simple_layout) return inst->get_value_and_holder();
    return inst->get_value_and_holder(pyd::get_type_info(scope), /*throw_if_missing=*/false);
}

inline Reinitialise reinitialiser_of(PyTypeObject* scope) {
    for (const auto& [type, reinitialise] : state().reinitialisers) {
        if (type == scope) return reinitialise;
    }
    return nullptr;
}

// `Cls.__init__(obj, *args, **kwargs)` on a live `obj`: builds a new value
// through the class's ordinary constructor, so the arguments are converted and
// refused exactly as for `Cls(...)`, then moves it over the object's value.
inline PyObject* reinitialise(PyObject* self, PyTypeObject* scope, const pyd::value_and_holder& part,
                              PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    const Reinitialise move_over = reinitialiser_of(scope);
    if (move_over == nullptr) return refuse_reinitialisation(self, "__init__");
    auto fresh = pybind11::reinterpret_steal<pybind11::object>(
        PyObject_Vectorcall(reinterpret_cast<PyObject*>(scope), args + 1, static_cast<std::size_t>(nargs - 1), kwnames));
    if (!fresh) return nullptr;
    const pyd::value_and_holder fresh_part = part_of(fresh.ptr(), scope);
    if (fresh_part.inst == nullptr || !fresh_part.instance_registered()) return refuse_uninitialised(fresh.ptr());
    move_over(part.value_ptr(), fresh_part.value_ptr());
    Py_RETURN_NONE;
}

// Replaces pybind11's entry point in every guarded function. `record` is the
// function's own record object; the arguments are the vectorcall arguments:
// `nargs` positional ones, then the values of the keywords named in `kwnames`.
inline PyObject* guarded_dispatch(PyObject* record, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    try {
        const pyd::function_record* function = pyd::function_record_ptr_from_PyObject(record);
        auto* scope = reinterpret_cast<PyTypeObject*>(function->scope.ptr());
        const Py_ssize_t count = nargs + (kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0);
        // `self` of a method is checked for the one part the method works on.
        const bool has_self = function->is_method && nargs > 0 && scope != nullptr && PyType_Check(scope) &&
                              PyObject_TypeCheck(args[0], scope);
        for (Py_ssize_t i = has_self ? 1 : 0; i < count; ++i) {
            if (!initialised(args[i])) return refuse_uninitialised(args[i]);
        }
        if (has_self) {
            const pyd::value_and_holder part = part_of(args[0], scope);
            const bool live = part.inst != nullptr && part.instance_registered();
            if (function->is_constructor) {
                if (live) {
                    return std::strcmp(function->name, "__init__") == 0
                               ? reinitialise(args[0], scope, part, args, nargs, kwnames)
                               : refuse_reinitialisation(args[0], function->name);
                }
            } else if (!live) {
                return refuse_uninitialised(args[0]);
            }
        }
        return state().dispatch(record, args, static_cast<std::size_t>(nargs), kwnames);
    } catch (pybind11::error_already_set& error) {
        error.restore();
    } catch (...) {
        pyd::try_translate_exceptions();
    }
    return nullptr;
}

// Routes one function object through the guard if it is a pybind11 function
// of this module. CPython reads the entry point from the function's method
// definition on every call, so changing it there covers every caller.
inline void guard_function(PyObject* function) {
    if (function != nullptr && PyInstanceMethod_Check(function)) function = PyInstanceMethod_GET_FUNCTION(function);
    if (function == nullptr || !PyCFunction_Check(function)) return;
    PyObject* record = PyCFunction_GET_SELF(function);
    if (record == nullptr || pyd::function_record_ptr_from_PyObject(record) == nullptr) return;
    PyMethodDef* definition = reinterpret_cast<PyCFunctionObject*>(function)->m_ml;
    const auto guarded = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&guarded_dispatch));
    if (definition->ml_meth == guarded) return;
    State& s = state();
    const auto original = reinterpret_cast<Dispatch>(reinterpret_cast<void (*)()>(definition->ml_meth));
    if (s.dispatch == nullptr) s.dispatch = original;
    if (original != s.dispatch || definition->ml_flags != (METH_FASTCALL | METH_KEYWORDS)) {
        pybind11::pybind11_fail("initialisation guard: a bound function has an unexpected entry point");
    }
    definition->ml_meth = guarded;
}

inline void guard_class_functions(pybind11::handle cls) {
    const pybind11::object members = cls.attr("__dict__");
    for (const pybind11::handle value : members.attr("values")()) {
        if (PyObject_TypeCheck(value.ptr(), &PyProperty_Type)) {
            for (const char* accessor : {"fget", "fset", "fdel"}) guard_function(value.attr(accessor).ptr());
        } else if (PyObject_TypeCheck(value.ptr(), &PyStaticMethod_Type) ||
                   PyObject_TypeCheck(value.ptr(), &PyClassMethod_Type)) {
            guard_function(value.attr("__func__").ptr());
        } else {
            guard_function(value.ptr());
        }
    }
}

// Attribute access on an object that holds no value raises, so the object
// cannot even hand out bound methods. Dunder names stay reachable: pickle
// initialises a new object through `__setstate__`.
extern "C" inline PyObject* initialised_getattro(PyObject* self, PyObject* name) {
    const bool dunder = PyUnicode_Check(name) && PyUnicode_GET_LENGTH(name) >= 2 &&
                        PyUnicode_READ_CHAR(name, 0) == '_' && PyUnicode_READ_CHAR(name, 1) == '_';
    if (!dunder && !reinterpret_cast<pyd::instance*>(self)->get_value_and_holder().instance_registered()) {
        return refuse_uninitialised(self);
    }
    return PyObject_GenericGetAttr(self, name);
}

}  // namespace guard_detail

// Guards every pybind11 class of `module`, the ones registered so far: each
// function of the class refuses objects that were never initialised, in any
// argument position, and a second `__init__` (or `__setstate__`) on a live
// object raises TypeError, except for the classes listed in `reinitialisable`,
// whose `__init__` then re-initialises the object in place. Call it once,
// after the last registration.
inline void guard_initialisation(const pybind11::module_& module,
                                 std::initializer_list<std::pair<const char*, Reinitialise>> reinitialisable) {
    guard_detail::State& s = guard_detail::state();
    s.instance_base = reinterpret_cast<PyTypeObject*>(pybind11::detail::get_internals().instance_base);
    for (const auto& [name, reinitialise] : reinitialisable) {
        s.reinitialisers.emplace_back(reinterpret_cast<PyTypeObject*>(module.attr(name).ptr()), reinitialise);
    }
    const pybind11::object namespace_ = module.attr("__dict__");
    for (const pybind11::handle value : namespace_.attr("values")()) {
        if (!PyType_Check(value.ptr())) continue;
        auto* type = reinterpret_cast<PyTypeObject*>(value.ptr());
        if (pybind11::detail::get_type_info(type) == nullptr || !value.attr("__module__").equal(module.attr("__name__"))) {
            continue;
        }
        guard_detail::guard_class_functions(value);
        type->tp_getattro = guard_detail::initialised_getattro;
        PyType_Modified(type);
    }
}

}  // namespace tavrin::python
