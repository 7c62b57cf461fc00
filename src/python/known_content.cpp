// Known content in the module: PDQ hashes of image buffers, banks of hashes
// and the engine's switch for matching images against them.
#include "python/known_content.h"

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/stl.h>

#include "python/buffer_views.h"
#include "python/text_batch.h"
#include "visual/hash_bank.h"
#include "visual/pdq_hasher.h"

namespace py = pybind11;

namespace tavrin::python {
namespace {

using visual::BankEntry;
using visual::BankMatch;
using visual::HashBank;
using visual::PdqHash;

// Built on the first call, which C++ makes once even when threads race for it. Later calls share
// this one const object, including calls that run without the GIL.
const visual::PdqHasher& hasher() {
    static const visual::PdqHasher instance;
    return instance;
}

// Raises ValueError for text that from_hex refuses. The message quotes at most the first 80 bytes,
// so an overlong argument does not end up in it whole.
PdqHash parse_hash(std::string_view hex) {
    const std::optional<PdqHash> hash = PdqHash::from_hex(hex);
    if (!hash) throw py::value_error("not a PDQ hash (64 hex digits): " + std::string(hex.substr(0, 80)));
    return *hash;
}

// The image's bytes as the engine reads them, with the same checks as analyze_image_buffer.
template <class Result>
std::optional<Result> hash_image(const py::buffer& buffer, std::uint64_t width, std::uint64_t height,
                                 std::uint64_t channels,
                                 std::optional<Result> (visual::PdqHasher::*compute)(const visual::ImageBuffer&) const) {
    const py::buffer_info info = buffer.request();
    if (info.format != "B" || info.itemsize != 1) throw std::runtime_error("Incompatible image format: Expected uint8_t array");
    const PackedItems<std::uint8_t> pixels(info);
    const visual::ImageBuffer image{pixels.items(), width, height, channels};
    // Declared after info, so destroyed before it: the GIL is held again by the time the
    // buffer_info destructor releases Python's view of the buffer. Swapping the two would release
    // that view without the GIL.
    py::gil_scoped_release released;
    return (hasher().*compute)(image);
}

// Adds a bank file's text; the BankFormatError becomes ValueError("line N: ...").
std::size_t add_text(HashBank& bank, const py::bytes& data, const std::string& delimiter,
                     const std::string& default_label) {
    // size() counts bytes, so an empty string is refused, and so is a single character that takes
    // several bytes in UTF-8.
    if (delimiter.size() != 1) throw py::value_error("the delimiter is one character");
    // A view into the bytes object, not a copy. It stays valid without the GIL because the
    // caller's argument keeps that immutable object alive for the whole call.
    const std::string_view text = data;
    py::gil_scoped_release released;
    std::vector<std::size_t> lines;
    try {
        std::vector<BankEntry> entries = visual::parse_bank_text(text, delimiter[0], default_label, &lines);
        // Counted before the move below, which may leave entries empty.
        const std::size_t count = entries.size();
        bank.add(std::move(entries), lines);
        return count;
    } catch (const visual::BankFormatError& error) {
        // On the throw, held gives the GIL back first and released then takes it again, so
        // pybind11 turns the exception into a ValueError with the GIL held.
        py::gil_scoped_acquire held;
        throw py::value_error(error.what());
    }
}

}  // namespace

// Call it once ContentReport is registered on the module, because it is looked up there by name,
// and before the module's copyreg loop, which looks up the classes registered here.
void bind_known_content(py::module_& m, py::class_<TavrinEngine>& engine) {
    m.attr("PDQ_MIN_QUALITY") = visual::PdqHasher::kMinimumQuality;
    m.attr("DEFAULT_HASH_THRESHOLD") = TavrinEngine::kDefaultHashThreshold;
    m.def(
        "pdq_hash",
        [](const py::buffer& buffer, std::uint64_t width, std::uint64_t height,
           std::uint64_t channels) -> std::optional<py::tuple> {
            const auto result = hash_image(buffer, width, height, channels, &visual::PdqHasher::hash);
            // An empty result reaches Python as None, not as an exception, so callers must test
            // for it before unpacking the pair.
            if (!result) return std::nullopt;
            return py::make_tuple(result->hash.to_hex(), result->quality);
        },
        py::arg("buffer"), py::arg("width"), py::arg("height"), py::arg("channels") = 3);
    m.def(
        "pdq_hash_dihedral",
        [](const py::buffer& buffer, std::uint64_t width, std::uint64_t height,
           std::uint64_t channels) -> std::optional<py::tuple> {
            const auto result = hash_image(buffer, width, height, channels, &visual::PdqHasher::hash_dihedral);
            if (!result) return std::nullopt;
            std::vector<std::string> hashes;
            for (const PdqHash& h : result->hashes) hashes.push_back(h.to_hex());
            return py::make_tuple(hashes, result->quality);
        },
        py::arg("buffer"), py::arg("width"), py::arg("height"), py::arg("channels") = 3);
    m.def(
        "pdq_distance", [](std::string_view a, std::string_view b) { return visual::hamming_distance(parse_hash(a), parse_hash(b)); },
        py::arg("a"), py::arg("b"));

    py::class_<BankEntry>(m, "BankEntry")
        .def_property_readonly("hash", [](const BankEntry& e) { return e.hash.to_hex(); })
        .def_readonly("label", &BankEntry::label)
        .def_readonly("source", &BankEntry::source)
        .def_readonly("note", &BankEntry::note);
    py::class_<BankMatch>(m, "BankMatch")
        .def_readonly("entry", &BankMatch::entry)
        .def_readonly("distance", &BankMatch::distance);
    // The shared_ptr holder is what lets set_hash_banks take these objects as shared pointers.
    py::class_<HashBank, std::shared_ptr<HashBank>>(m, "HashBank")
        .def(py::init<>())
        .def("add_text", &add_text, py::arg("data"), py::arg("delimiter") = ",", py::arg("default_label") = "")
        .def(
            "add",
            [](HashBank& bank, std::string_view hash, const std::string& label, const std::string& source,
               const std::string& note) {
                // Parsed outside the try, so the error for a malformed hash keeps its full text
                // and is not trimmed like the bank's own.
                BankEntry entry{parse_hash(hash), label, source, note};
                try {
                    bank.add({std::move(entry)});
                } catch (const visual::BankFormatError& error) {
                    const std::string message = error.what();
                    throw py::value_error(message.substr(message.find(": ") + 2));  // one entry: no line
                }
            },
            py::arg("hash"), py::arg("label"), py::arg("source") = "", py::arg("note") = "")
        .def(
            "search",
            [](const HashBank& bank, std::string_view hash, int radius) {
                const PdqHash query = parse_hash(hash);
                py::gil_scoped_release released;
                // The matches are built without the GIL. It is taken back as the lambda returns,
                // before pybind11 converts them to Python objects.
                return bank.search(query, radius);
            },
            py::arg("hash"), py::arg("radius"))
        .def(
            "nearest",
            [](const HashBank& bank, std::string_view hash, int radius) {
                const PdqHash query = parse_hash(hash);
                py::gil_scoped_release released;
                return bank.nearest(query, radius);
            },
            py::arg("hash"), py::arg("radius"))
        .def("entries", &HashBank::entries, py::call_guard<py::gil_scoped_release>())
        .def("memory_bytes", &HashBank::memory_bytes)
        .def("__len__", &HashBank::size);

    using Known = ContentReport::KnownContentDetails;
    py::class_<Known>(m, "KnownContentDetails")
        .def_readonly("matched", &Known::matched)
        .def_readonly("bank", &Known::bank)
        .def_readonly("label", &Known::label)
        .def_readonly("source", &Known::source)
        .def_readonly("distance", &Known::distance);
    // Reopens the class the module has already registered. The borrow does not check the type, so
    // the attribute must still be that class.
    py::reinterpret_borrow<py::class_<ContentReport>>(m.attr("ContentReport"))
        .def_readonly("known_content", &ContentReport::known_content);

    engine
        .def(
            "set_hash_banks",
            [](TavrinEngine& e, const std::vector<std::pair<std::string, std::shared_ptr<HashBank>>>& banks,
               int threshold, bool dihedral) {
                std::vector<TavrinEngine::NamedBank> named;
                for (const auto& [name, bank] : banks) {
                    // pybind11 turns None into a null pointer, so it has to be refused here.
                    if (bank == nullptr) throw py::type_error("a bank is a HashBank, not None");
                    named.push_back({name, bank});
                }
                // A hash of 64 hex digits has 256 bits, so two hashes differ in 0 to 256 of them.
                // Both ends are accepted; -1 and 257 are not.
                if (threshold < 0 || threshold > 256) throw py::value_error("the threshold is 0 to 256 bits");
                // Reached only after every check has passed, so a bad bank or threshold raises
                // with the engine's settings untouched.
                exclusively(e, [&] { e.set_hash_banks(std::move(named), threshold, dihedral); });
            },
            py::arg("banks"), py::arg("threshold") = TavrinEngine::kDefaultHashThreshold, py::arg("dihedral") = false)
        .def("get_hash_threshold", &TavrinEngine::hash_threshold)
        .def("get_hash_dihedral", &TavrinEngine::hash_dihedral)
        .def("get_hash_bank_names", [](const TavrinEngine& e) {
            std::vector<std::string> names;
            for (const auto& b : e.hash_banks()) names.push_back(b.name);
            return names;
        });
}

}  // namespace tavrin::python
