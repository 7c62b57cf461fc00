// Conversion between Python path-like objects and native filesystem paths,
// following the interpreter's own filesystem encoding (os.fsencode and
// os.fsdecode), so every path the interpreter can name reaches the engine
// unchanged.
#pragma once

#include <filesystem>
#include <string>

#include <pybind11/pybind11.h>

namespace tavrin::python {

// A filesystem path argument or property value.
struct FsPath {
    std::filesystem::path value;
};

}  // namespace tavrin::python

namespace pybind11::detail {

template <>
struct type_caster<tavrin::python::FsPath> {
    PYBIND11_TYPE_CASTER(tavrin::python::FsPath, io_name("os.PathLike | str | bytes | bytearray", "str"));

    // Accepts str, bytes, bytearray and any os.PathLike. A str that the
    // filesystem encoding cannot represent does not convert (TypeError).
    bool load(handle src, bool /*convert*/) {
        if (PyByteArray_Check(src.ptr())) {
            value.value = std::string(PyByteArray_AS_STRING(src.ptr()),
                                      static_cast<std::size_t>(PyByteArray_GET_SIZE(src.ptr())));
            return true;
        }
        object fspath = reinterpret_steal<object>(PyOS_FSPath(src.ptr()));
        if (!fspath) {
            PyErr_Clear();
            return false;
        }
        object encoded = fspath;
        if (PyUnicode_Check(fspath.ptr())) {
            encoded = reinterpret_steal<object>(PyUnicode_EncodeFSDefault(fspath.ptr()));
            if (!encoded) {
                PyErr_Clear();
                return false;
            }
        }
        char* data = nullptr;
        Py_ssize_t size = 0;
        if (PyBytes_AsStringAndSize(encoded.ptr(), &data, &size) != 0) {
            PyErr_Clear();
            return false;
        }
        value.value = std::string(data, static_cast<std::size_t>(size));
        return true;
    }

    static handle cast(const tavrin::python::FsPath& path, return_value_policy, handle) {
        const std::string& native = path.value.native();
        PyObject* decoded = PyUnicode_DecodeFSDefaultAndSize(native.data(), static_cast<Py_ssize_t>(native.size()));
        if (decoded == nullptr) throw error_already_set();
        return decoded;
    }
};

}  // namespace pybind11::detail
