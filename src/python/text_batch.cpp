/*
 * Turns one Python argument into a flat list of byte views, judges the readable ones with the
 * engine, and returns the verdicts as numpy columns plus two string tables. analyze_texts picks
 * one of three readers by the protocol the argument offers, and each reader appends to the same
 * vector. The views borrow memory, so its owners stay in the same call frame until the loop is
 * done. Reading input and building Python objects need the GIL; the judging loop between them runs
 * without it, under a shared lock that engine_lock picks from the engine's address.
 */
#include "python/text_batch.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <pybind11/numpy.h>

namespace py = pybind11;

namespace tavrin::python {
namespace {

// ------------------------------------------------------------ Arrow C data interface
// The structures of the Arrow C data interface (a stable C ABI). Only the
// consumer side is used: the producer's release callbacks free everything.

struct ArrowSchema {
    // Field order and types are fixed by the ABI, so fields not read here must stay in place too.
    const char* format;
    const char* name;
    const char* metadata;
    std::int64_t flags;
    std::int64_t n_children;
    ArrowSchema** children;
    ArrowSchema* dictionary;
    void (*release)(ArrowSchema*);
    void* private_data;
};

struct ArrowArray {
    std::int64_t length;
    std::int64_t null_count;
    // Counted in slots, not bytes, and applied to validity bits and offsets alike: with offset 3,
    // element 0 reads bit 3 and offsets[3] to offsets[4].
    std::int64_t offset;
    std::int64_t n_buffers;
    std::int64_t n_children;
    const void** buffers;
    ArrowArray** children;
    ArrowArray* dictionary;
    void (*release)(ArrowArray*);
    void* private_data;
};

struct ArrowArrayStream {
    // Both getters return 0 on success and an error code otherwise; the text for a failure comes
    // from get_last_error.
    int (*get_schema)(ArrowArrayStream*, ArrowSchema* out);
    int (*get_next)(ArrowArrayStream*, ArrowArray* out);
    const char* (*get_last_error)(ArrowArrayStream*);
    void (*release)(ArrowArrayStream*);
    void* private_data;
};

// ------------------------------------------------------------ per-engine lock
// Batches judge without the GIL; the only engine operation that must not
// overlap them is replacing the model. One reader-writer lock per stripe of
// engine addresses keeps that apart without a registry of live engines.

constexpr std::size_t kStripes = 64;

// ------------------------------------------------------------ messages

// Why a message was not judged; 0 means it was.
enum Status : std::uint8_t {
    kJudged = 0,
    kNull = 1,         // None, or a null Arrow cell
    kUnencodable = 2,  // a str holding a lone surrogate (no UTF-8 form)
};

// A borrowed view that owns nothing: whatever holds the bytes must outlive it. data and size carry
// meaning only while status is kJudged.
struct Message {
    const char* data = nullptr;
    std::size_t size = 0;
    std::uint8_t status = kJudged;
};

// Interns strings as small codes; code 0 is always `first`.
class Dictionary {
public:
    explicit Dictionary(std::string first) { code(first); }

    // Codes are indices into values_, handed out in order of first use. After a first value "x",
    // the calls "a", "a", "b", "x" return 1, 1, 2, 0. The check against last_ spares a hash lookup
    // when neighbouring messages give the same value.
    std::int32_t code(const std::string& value) {
        if (last_ >= 0 && values_[static_cast<std::size_t>(last_)] == value) return last_;
        // The size is read before the push below, so a new code equals the index its value is
        // about to take.
        auto [it, added] = codes_.try_emplace(value, static_cast<std::int32_t>(values_.size()));
        if (added) values_.push_back(value);
        last_ = it->second;
        return last_;
    }

    // The values in code order; text that is not UTF-8 keeps its bytes as
    // surrogate escapes (os.fsdecode's rule), so no code is ever unreadable.
    py::list to_python() const {
        // Creates Python objects, so the caller must hold the GIL.
        py::list out;
        for (const std::string& value : values_) {
            PyObject* text = PyUnicode_DecodeUTF8(value.data(), static_cast<Py_ssize_t>(value.size()), "surrogateescape");
            if (text == nullptr) throw py::error_already_set();
            out.append(py::reinterpret_steal<py::object>(text));
        }
        return out;
    }

private:
    std::vector<std::string> values_;
    std::unordered_map<std::string, std::int32_t> codes_;
    std::int32_t last_ = -1;
};

// Reads the views of one Arrow string or binary array into `out`.
void append_arrow_messages(const ArrowSchema& schema, const ArrowArray& array, std::vector<Message>& out) {
    const std::string_view format = schema.format == nullptr ? std::string_view() : std::string_view(schema.format);
    // The capital formats carry 64-bit offsets, the small ones 32-bit; reading one as the other
    // would yield wrong ranges.
    const bool large = format == "U" || format == "Z";
    if (!(large || format == "u" || format == "z")) {
        throw py::type_error("analyze_texts: an Arrow array must hold string or binary values (format " +
                             std::string(format) + " given)");
    }
    // These layouts have exactly three buffers: validity bits, offsets, then the bytes themselves.
    if (array.length < 0 || array.offset < 0 || array.n_buffers != 3) {
        throw py::value_error("analyze_texts: malformed Arrow array");
    }
    const std::size_t length = static_cast<std::size_t>(array.length);
    const std::size_t offset = static_cast<std::size_t>(array.offset);
    const auto* validity = static_cast<const std::uint8_t*>(array.buffers[0]);
    const void* offsets = array.buffers[1];
    const char* data = static_cast<const char*>(array.buffers[2]);
    // An empty array may come without offsets, since no slot of it is read.
    if (length > 0 && offsets == nullptr) throw py::value_error("analyze_texts: malformed Arrow array");
    // A null_count of -1 means the producer has not counted, so anything but 0 consults the
    // bitmap.
    const bool has_nulls = validity != nullptr && array.null_count != 0;
    out.reserve(out.size() + length);
    for (std::size_t i = 0; i < length; ++i) {
        const std::size_t slot = offset + i;
        Message message;
        // Bits are numbered from the least significant, and a set bit means valid: slot 10 is bit
        // 2 of byte 1.
        if (has_nulls && ((validity[slot / 8] >> (slot % 8)) & 1) == 0) {
            message.status = kNull;
            out.push_back(message);
            continue;
        }
        std::int64_t begin = 0;
        std::int64_t end = 0;
        // Slot i spans offsets[i] to offsets[i + 1]: offsets 0, 3, 3, 7 describe messages of 3, 0
        // and 4 bytes.
        if (large) {
            begin = static_cast<const std::int64_t*>(offsets)[slot];
            end = static_cast<const std::int64_t*>(offsets)[slot + 1];
        } else {
            begin = static_cast<const std::int32_t*>(offsets)[slot];
            end = static_cast<const std::int32_t*>(offsets)[slot + 1];
        }
        // A reversed pair such as 4, 2 would become a huge size once cast to unsigned. A null data
        // buffer is accepted only for empty messages.
        if (begin < 0 || end < begin || (data == nullptr && end > begin)) {
            throw py::value_error("analyze_texts: malformed Arrow array offsets");
        }
        message.data = data == nullptr ? "" : data + begin;
        message.size = static_cast<std::size_t>(end - begin);
        out.push_back(message);
    }
}

// Keeps an imported Arrow array (or a stream's arrays) alive and released.
struct ArrowImport {
    std::vector<ArrowSchema> schemas;
    // A deque leaves existing entries where they are when it grows, so references to earlier
    // arrays stay valid.
    std::deque<ArrowArray> arrays;
    ArrowImport() = default;
    // A copy would call the same release callbacks a second time.
    ArrowImport(const ArrowImport&) = delete;
    ArrowImport& operator=(const ArrowImport&) = delete;
    ~ArrowImport() {
        for (ArrowArray& array : arrays) {
            // A null release marks an entry that holds nothing, such as the one left by the end of
            // a stream.
            if (array.release != nullptr) array.release(&array);
        }
        for (ArrowSchema& schema : schemas) {
            if (schema.release != nullptr) schema.release(&schema);
        }
    }
};

template <typename T>
T* capsule_pointer(const py::handle capsule, const char* name) {
    // The name must match the capsule's own; on a mismatch Python has already set the error that
    // is rethrown here. The pointer is borrowed from the capsule.
    void* pointer = PyCapsule_GetPointer(capsule.ptr(), name);
    if (pointer == nullptr) throw py::error_already_set();
    return static_cast<T*>(pointer);
}

// The messages of an object with __arrow_c_array__ (an Arrow array).
// `keep` holds the capsules whose destructors release the array.
void read_arrow_array(const py::handle texts, std::vector<Message>& messages, py::list& keep) {
    const py::tuple pair = texts.attr("__arrow_c_array__")();
    if (pair.size() != 2) throw py::type_error("analyze_texts: __arrow_c_array__ must return two capsules");
    // Stored before the buffers are read, because pair goes away on return while the messages
    // still point into the array.
    keep.append(pair);
    const auto* schema = capsule_pointer<ArrowSchema>(pair[0], "arrow_schema");
    const auto* array = capsule_pointer<ArrowArray>(pair[1], "arrow_array");
    append_arrow_messages(*schema, *array, messages);
}

// The messages of an object with __arrow_c_stream__ (a chunked array).
void read_arrow_stream(const py::handle texts, std::vector<Message>& messages, py::list& keep, ArrowImport& imported) {
    const py::object capsule = texts.attr("__arrow_c_stream__")();
    keep.append(capsule);
    auto* stream = capsule_pointer<ArrowArrayStream>(capsule, "arrow_array_stream");
    const auto fail = [stream]() {
        const char* reason = stream->get_last_error != nullptr ? stream->get_last_error(stream) : nullptr;
        throw std::runtime_error(std::string("analyze_texts: reading the Arrow stream failed: ") +
                                 (reason != nullptr ? reason : "no reason given"));
    };
    // The new entry is zeroed, so its release is null and the destructor skips it unless the
    // producer fills it in.
    imported.schemas.emplace_back();
    if (stream->get_schema(stream, &imported.schemas.back()) != 0) fail();
    // Chunks are joined end to end: chunks of 3 and 2 messages become rows 0 to 4.
    while (true) {
        imported.arrays.emplace_back();
        ArrowArray& array = imported.arrays.back();
        array.release = nullptr;
        if (stream->get_next(stream, &array) != 0) fail();
        if (array.release == nullptr) break;  // the end of the stream
        append_arrow_messages(imported.schemas.back(), array, messages);
    }
}

// The messages of a Python sequence of str/bytes/bytearray/None. str and
// bytes are viewed in place (`items` keeps them alive); bytearray contents
// are copied, since another thread could resize one while we judge.
void read_sequence(const py::handle texts, std::vector<Message>& messages, py::object& items,
                   std::deque<std::string>& copies) {
    // These types are sequences themselves: "abc" would otherwise be judged as three messages of
    // one letter.
    if (PyUnicode_Check(texts.ptr()) || PyBytes_Check(texts.ptr()) || PyByteArray_Check(texts.ptr())) {
        throw py::type_error("analyze_texts: expected a sequence of messages, not a single message");
    }
    // The tuple holds its own reference to each item, so a list changed by another thread during
    // judging cannot free a message. Other iterables are accepted as well and are consumed here.
    PyObject* tuple = PySequence_Tuple(texts.ptr());
    if (tuple == nullptr) throw py::error_already_set();
    items = py::reinterpret_steal<py::object>(tuple);
    const Py_ssize_t count = PyTuple_GET_SIZE(tuple);
    messages.reserve(static_cast<std::size_t>(count));
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* item = PyTuple_GET_ITEM(tuple, i);
        Message message;
        if (PyUnicode_Check(item)) {
            Py_ssize_t size = 0;
            // The UTF-8 form is cached inside the str object, so the pointer lives as long as the
            // item. size counts bytes: "é" gives 2.
            const char* data = PyUnicode_AsUTF8AndSize(item, &size);
            if (data == nullptr) {
                // The pending exception has to go, as the batch continues and only this row is
                // marked.
                PyErr_Clear();
                message.status = kUnencodable;
            } else {
                message.data = data;
                message.size = static_cast<std::size_t>(size);
            }
        } else if (PyBytes_Check(item)) {
            message.data = PyBytes_AS_STRING(item);
            message.size = static_cast<std::size_t>(PyBytes_GET_SIZE(item));
        } else if (PyByteArray_Check(item)) {
            // With a vector, growth could move short strings, whose bytes sit inside the string
            // object, and leave earlier views dangling.
            copies.emplace_back(PyByteArray_AS_STRING(item), static_cast<std::size_t>(PyByteArray_GET_SIZE(item)));
            message.data = copies.back().data();
            message.size = copies.back().size();
        } else if (item == Py_None) {
            message.status = kNull;
        } else {
            // One item of a wrong type fails the whole call before anything is judged.
            throw py::type_error("analyze_texts: texts[" + std::to_string(i) +
                                 "] must be str, bytes, bytearray or None, not " +
                                 std::string(Py_TYPE(item)->tp_name));
        }
        messages.push_back(message);
    }
}

py::dict analyze_texts(TavrinEngine& engine, const py::handle texts) {
    std::vector<Message> messages;
    py::list keep;  // capsules of Arrow input: released when we return
    py::object items;
    std::deque<std::string> copies;
    // Declared after keep and so destroyed before it: stream arrays are released while the
    // stream's capsule still exists.
    ArrowImport imported;
    if (py::hasattr(texts, "__arrow_c_array__")) {
        read_arrow_array(texts, messages, keep);
    } else if (py::hasattr(texts, "__arrow_c_stream__")) {
        read_arrow_stream(texts, messages, keep, imported);
    } else {
        read_sequence(texts, messages, items, copies);
    }

    const auto count = static_cast<py::ssize_t>(messages.size());
    py::array_t<bool> is_safe(count);
    py::array_t<float> risk_score(count);
    py::array_t<std::int32_t> violation_code(count);
    py::array_t<std::int32_t> pattern_code(count);
    py::array_t<std::uint8_t> status(count);
    // Raw pointers are taken while the GIL is held, so the loop below writes plain memory and
    // touches no Python object.
    bool* safe_out = is_safe.mutable_data();
    float* risk_out = risk_score.mutable_data();
    std::int32_t* violation_out = violation_code.mutable_data();
    std::int32_t* pattern_out = pattern_code.mutable_data();
    std::uint8_t* status_out = status.mutable_data();
    // A default report supplies the row values for messages that are not judged, and its two
    // strings become code 0 in the tables.
    const ContentReport initial;
    Dictionary violations(initial.violation_type);
    Dictionary patterns(initial.text.matched_pattern);
    {
        py::gil_scoped_release released;
        // The GIL must be given up before this wait: exclusively() takes the GIL back while
        // holding the lock, so a batch waiting here with the GIL would deadlock with it.
        // Destruction runs in reverse, so the lock is dropped before the GIL is requested again.
        std::shared_lock lock(engine_lock(engine));
        for (std::size_t i = 0; i < messages.size(); ++i) {
            const Message& message = messages[i];
            status_out[i] = message.status;
            // Such rows get default verdicts, so only status tells them apart from judged ones.
            if (message.status != kJudged) {
                safe_out[i] = initial.is_safe;
                risk_out[i] = initial.risk_score;
                violation_out[i] = 0;
                pattern_out[i] = 0;
                continue;
            }
            const ContentReport report = engine.analyze_text(std::string_view(message.data, message.size));
            safe_out[i] = report.is_safe;
            risk_out[i] = report.risk_score;
            violation_out[i] = violations.code(report.violation_type);
            pattern_out[i] = patterns.code(report.text.matched_pattern);
        }
    }
    // Row i's label is violation_types[violation_code[i]], and patterns works the same way; codes
    // 0, 1, 1, 0 need only two table entries.
    py::dict out;
    out["is_safe"] = std::move(is_safe);
    out["risk_score"] = std::move(risk_score);
    out["violation_code"] = std::move(violation_code);
    out["violation_types"] = violations.to_python();
    out["pattern_code"] = std::move(pattern_code);
    out["patterns"] = patterns.to_python();
    out["status"] = std::move(status);
    return out;
}

}  // namespace

// The same engine maps to the same mutex on each call. Two engines may share one, which merely
// makes them wait for each other, but a thread must not hold the locks of two engines at once, as
// it could be locking one mutex twice.
std::shared_mutex& engine_lock(const TavrinEngine& engine) {
    static std::array<std::shared_mutex, kStripes> stripes;
    const auto address = reinterpret_cast<std::uintptr_t>(&engine);
    // Dividing by the alignment drops low bits that are always zero. With alignment 8, address
    // 4160 gives 520 and stripe 8; without the division only every eighth stripe would be used.
    return stripes[(address / alignof(TavrinEngine)) % kStripes];
}

// The bound function takes texts as a plain handle, so pybind11 converts nothing and the readers
// do the type checks.
void def_text_batch(py::class_<TavrinEngine>& engine_class) {
    engine_class.def("analyze_texts", &analyze_texts, py::arg("texts"));
}

}  // namespace tavrin::python
