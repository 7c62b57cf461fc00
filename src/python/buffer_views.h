// Read-only views of Python buffers for the engine's image and audio entry
// points. A C-contiguous, suitably aligned buffer is viewed in place; any
// other strided buffer is first copied into one packed run in C order, so a
// sliced, transposed or reversed array gives the same result as its
// contiguous copy.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <pybind11/pybind11.h>

namespace tavrin::python {

template <typename Item>
class PackedItems {
public:
    // `info` must describe items of exactly sizeof(Item) bytes.
    explicit PackedItems(const pybind11::buffer_info& info) {
        Py_buffer* view = info.view();
        const auto count = static_cast<std::size_t>(info.size);
        const bool aligned = reinterpret_cast<std::uintptr_t>(view->buf) % alignof(Item) == 0;
        if (count == 0 || (aligned && PyBuffer_IsContiguous(view, 'C'))) {
            items_ = std::span<const Item>(static_cast<const Item*>(view->buf), count);
            return;
        }
        copy_.resize(count);
        if (PyBuffer_ToContiguous(copy_.data(), view, static_cast<Py_ssize_t>(count * sizeof(Item)), 'C') != 0) {
            throw pybind11::error_already_set();
        }
        items_ = std::span<const Item>(copy_.data(), count);
    }

    std::span<const Item> items() const { return items_; }

private:
    std::vector<Item> copy_;
    std::span<const Item> items_;
};

}  // namespace tavrin::python
