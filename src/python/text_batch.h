// Judging many messages in one call: the corpus path of the module.
//
// `analyze_texts` takes a sequence of str/bytes/bytearray/None or an Arrow
// string or binary array (through the Arrow C data interface, so pyarrow is
// not needed to build or import the module) and returns the verdicts as
// numpy columns. Each message gets exactly what `analyze_text` would report
// for it; no report object is made per message, and the engine runs with
// the GIL released.
#pragma once

#include <mutex>
#include <shared_mutex>

#include <pybind11/pybind11.h>

#include "engine/tavrin_engine.h"

namespace tavrin::python {

// Registers `analyze_texts` on the engine class.
void def_text_batch(pybind11::class_<TavrinEngine>& engine_class);

// The lock that batches hold (shared) while they judge without the GIL.
std::shared_mutex& engine_lock(const TavrinEngine& engine);

// Runs `operation` holding the engine exclusively against batches that
// judge without the GIL: for the engine's unsynchronised setters (a model
// replaced mid-batch would be read while it changes). The lock is taken with
// the GIL released, then the GIL is taken back, so a batch that finishes and
// needs the GIL never waits on us.
template <typename Operation>
auto exclusively(TavrinEngine& engine, Operation&& operation) {
    std::unique_lock lock(engine_lock(engine), std::defer_lock);
    {
        pybind11::gil_scoped_release released;
        lock.lock();
    }
    return operation();
}

}  // namespace tavrin::python
