// Registers known-content matching on the module: pdq_hash, pdq_hash_dihedral,
// pdq_distance, HashBank (with BankEntry and BankMatch), the reports'
// known_content details and the engine's set_hash_banks.
#pragma once

#include <pybind11/pybind11.h>

#include "engine/tavrin_engine.h"

namespace tavrin::python {

void bind_known_content(pybind11::module_& m, pybind11::class_<TavrinEngine>& engine);

}  // namespace tavrin::python
