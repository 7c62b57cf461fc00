// The _tavrin extension module: converts Python arguments, calls the engine
// and converts its results. The GIL is held for every call.
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "engine/tavrin_engine.h"
#include "text/text_canonicalizer.h"
#include "python/buffer_views.h"
#include "python/fs_path_caster.h"
#include "python/initialisation_guard.h"
#include "python/known_content.h"
#include "python/text_batch.h"

namespace py = pybind11;
using tavrin::ContentReport;
using tavrin::Preset;
using tavrin::TavrinConfig;
using tavrin::TavrinEngine;
using tavrin::python::FsPath;
using tavrin::python::PackedItems;

namespace {

// Raises the fixed format error unless the buffer holds exactly `format` items.
void require_format(const py::buffer_info& info, const char* format, py::ssize_t item_size, const char* message) {
    if (info.format != format || info.itemsize != item_size) throw std::runtime_error(message);
}

// A non-empty image buffer must hold every byte its dimensions promise.
void require_image_bytes(std::uint64_t available, std::uint64_t width, std::uint64_t height, std::uint64_t channels) {
    if (available == 0 || width == 0 || height == 0) return;
    std::uint64_t pixels = 0;
    std::uint64_t needed = 0;
    const bool overflow = __builtin_mul_overflow(width, height, &pixels) ||
                          __builtin_mul_overflow(pixels, channels, &needed);
    if (!overflow && available >= needed) return;
    const std::string dims = "width " + std::to_string(width) + " x height " + std::to_string(height) +
                             " x channels " + std::to_string(channels);
    throw py::value_error("image buffer holds " + std::to_string(available) + " bytes, but " + dims + " needs " +
                          (overflow ? std::string("more than 2**64 - 1") : std::to_string(needed)) + " bytes");
}

// An image buffer's pixels, checked as every image entry point checks them
// (8-bit items, every byte the dimensions promise), and the engine's view of them.
class CheckedImage {
public:
    CheckedImage(const py::buffer& buffer, std::uint64_t width, std::uint64_t height, std::uint64_t channels)
        : info_(checked(buffer, width, height, channels)), pixels_(info_), image_{pixels_.items(), width, height, channels} {}
    const tavrin::visual::ImageBuffer& image() const { return image_; }

private:
    static py::buffer_info checked(const py::buffer& buffer, std::uint64_t width, std::uint64_t height,
                                   std::uint64_t channels) {
        py::buffer_info info = buffer.request();
        require_format(info, "B", 1, "Incompatible image format: Expected uint8_t array");
        require_image_bytes(static_cast<std::uint64_t>(info.size), width, height, channels);
        return info;
    }
    py::buffer_info info_;
    PackedItems<std::uint8_t> pixels_;
    tavrin::visual::ImageBuffer image_;
};

ContentReport analyze_image(TavrinEngine& engine, const py::buffer& buffer, std::uint64_t width,
                            std::uint64_t height, std::uint64_t channels) {
    const CheckedImage checked(buffer, width, height, channels);
    return engine.analyze_image_buffer(checked.image());
}

ContentReport analyze_audio(TavrinEngine& engine, const py::buffer& buffer, std::uint32_t sample_rate) {
    const py::buffer_info info = buffer.request();
    require_format(info, "f", sizeof(float), "Incompatible audio format: Expected float array");
    const PackedItems<float> samples(info);
    return engine.analyze_audio_buffer(samples.items(), sample_rate);
}

// Text given as bytes may hold bytes that are not UTF-8; each comes back as
// one lone surrogate, so offsets counted in code points still line up.
py::str original_span(const std::string& bytes) {
    PyObject* decoded = PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "surrogateescape");
    if (decoded == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(decoded);
}

tavrin::audio::MusicEstimate analyze_music(const TavrinEngine& engine, const py::buffer& buffer,
                                           std::uint32_t sample_rate) {
    const py::buffer_info info = buffer.request();
    require_format(info, "f", sizeof(float), "Incompatible audio format: Expected float array");
    const PackedItems<float> samples(info);
    return engine.analyze_music(samples.items(), sample_rate);
}

// The report and, with the detector on, the estimate it was judged by (None
// otherwise, and for a corrupted buffer): one detector pass instead of two.
py::tuple analyze_audio_with_music(TavrinEngine& engine, const py::buffer& buffer, std::uint32_t sample_rate) {
    const py::buffer_info info = buffer.request();
    require_format(info, "f", sizeof(float), "Incompatible audio format: Expected float array");
    const PackedItems<float> samples(info);
    std::optional<tavrin::audio::MusicEstimate> music;
    ContentReport report = engine.analyze_audio_buffer(samples.items(), sample_rate, &music);
    return py::make_tuple(std::move(report), std::move(music));
}

// What OCR read in one image, for callers that report it.
struct ImageText {
    std::string text;             // the lines read, joined by newlines
    std::string keyword;          // the keyword that flagged the image, or ""
    py::object box = py::none();  // (x, y, width, height) of the line holding the keyword, or None
};

ImageText image_text(tavrin::visual::OCRResult ocr) {
    ImageText found{std::move(ocr.extracted_text), std::move(ocr.matched_keyword)};
    if (ocr.has_box)
        found.box = py::make_tuple(ocr.matched_box.x, ocr.matched_box.y, ocr.matched_box.width, ocr.matched_box.height);
    return found;
}

py::tuple analyze_image_with_text(TavrinEngine& engine, const py::buffer& buffer, std::uint64_t width,
                                  std::uint64_t height, std::uint64_t channels) {
    const CheckedImage checked(buffer, width, height, channels);
    tavrin::visual::OCRResult ocr;
    ContentReport report =
        engine.analyze_image_buffer(checked.image(), &ocr);
    return py::make_tuple(std::move(report), image_text(std::move(ocr)));
}

void enable_ocr(TavrinEngine& engine, const std::optional<std::string>& languages, const std::string& data_dir,
                const std::string& detector) {
    // Made before the engine is held, so batches wait only for the swap; made
    // with the keywords so far, so its readers load once.
    std::shared_ptr<tavrin::visual::TextRecognizer> recognizer;
    if (languages)
        recognizer = std::make_shared<tavrin::visual::TextRecognizer>(
            *languages, data_dir, tavrin::visual::TextRecognizer::kGuardSeconds, detector, engine.keywords());
    tavrin::python::exclusively(engine, [&] { engine.set_text_recognizer(std::move(recognizer)); });
}

// The candidate text lines the OCR stage would read in an image, in its
// pixels, in reading order (with the joined pieces of split lines): lets benchmarks and tests tell a line that was not
// found from one that was found and misread.
py::list find_text_lines(const py::buffer& buffer, std::uint64_t width, std::uint64_t height, std::uint64_t channels) {
    const CheckedImage checked(buffer, width, height, channels);
    const tavrin::visual::RegionLimits limits;
    const tavrin::visual::ColourImage work =
        tavrin::visual::reduce_image(checked.image(), limits);
    py::list boxes;
    const auto lines = tavrin::visual::with_joined_lines(tavrin::visual::find_text_lines(work, limits));
    for (const tavrin::visual::TextBox& b : lines)
        boxes.append(py::make_tuple(b.x * work.scale, b.y * work.scale, b.width * work.scale, b.height * work.scale));
    return boxes;
}

void bind_ocr(py::module_& m, py::class_<TavrinEngine>& engine) {
    m.attr("OCR_AVAILABLE") = tavrin::visual::TextRecognizer::available();
    m.attr("TEXT_DETECTOR_AVAILABLE") = tavrin::visual::TextDetector::available();
    py::class_<ImageText>(m, "ImageText")
        .def_readonly("text", &ImageText::text)
        .def_readonly("keyword", &ImageText::keyword)
        .def_readonly("box", &ImageText::box);
    m.def("_find_text_lines", &find_text_lines, py::arg("buffer"), py::arg("width"), py::arg("height"),
          py::arg("channels") = 3);
    engine
        .def("enable_ocr", &enable_ocr, py::arg("languages"), py::arg("data_dir") = std::string(),
             py::arg("detector") = std::string())
        .def("get_ocr_languages",
             [](const TavrinEngine& e) -> std::optional<std::string> {
                 if (e.text_recognizer() == nullptr) return std::nullopt;
                 return e.text_recognizer()->languages();
             })
        .def("analyze_image_with_text", &analyze_image_with_text, py::arg("buffer"), py::arg("width"),
             py::arg("height"), py::arg("channels") = 3);
}

// One body part the nudity detector found, with its class's name.
struct BodyPart {
    std::string label;
    int class_id = 0;
    float score = 0.0f;
    py::tuple box;  // (x, y, width, height) in the image's pixels
    bool counts = false;
};

py::list body_parts(const std::vector<tavrin::visual::BodyDetection>& found) {
    py::list out;
    for (const auto& d : found)
        out.append(BodyPart{tavrin::visual::NudityDetector::kClassNames[static_cast<std::size_t>(d.class_id)], d.class_id,
                            d.score, py::make_tuple(d.x, d.y, d.width, d.height),
                            tavrin::visual::NudityDetector::counts(d.class_id)});
    return out;
}

py::list detect_body_parts(const tavrin::visual::NudityDetector& detector, const py::buffer& buffer, std::uint64_t width,
                           std::uint64_t height, std::uint64_t channels) {
    const CheckedImage checked(buffer, width, height, channels);
    std::vector<tavrin::visual::BodyDetection> found;
    {
        py::gil_scoped_release released;
        found = detector.detect(checked.image());
    }
    return body_parts(found);
}

// The report and, with the nudity detector on, the body parts it found (None
// with it off). Judged without the GIL, holding the engine against its setters.
py::tuple analyze_image_with_body(TavrinEngine& engine, const py::buffer& buffer, std::uint64_t width,
                                  std::uint64_t height, std::uint64_t channels) {
    const CheckedImage checked(buffer, width, height, channels);
    std::vector<tavrin::visual::BodyDetection> found;
    ContentReport report;
    bool detector_on = false;
    {
        py::gil_scoped_release released;
        std::shared_lock lock(tavrin::python::engine_lock(engine));
        detector_on = engine.nudity_detector() != nullptr;
        report = engine.analyze_image_buffer(checked.image(), nullptr,
                                             &found);
    }
    return py::make_tuple(std::move(report), detector_on ? py::object(body_parts(found)) : py::object(py::none()));
}

// Both of the above from one judgement: the report, what OCR read and the body
// parts (None with the detector off), so the network runs once per image.
py::tuple analyze_image_with_text_and_body(TavrinEngine& engine, const py::buffer& buffer, std::uint64_t width,
                                           std::uint64_t height, std::uint64_t channels) {
    const CheckedImage checked(buffer, width, height, channels);
    tavrin::visual::OCRResult ocr;
    std::vector<tavrin::visual::BodyDetection> found;
    ContentReport report;
    bool detector_on = false;
    {
        py::gil_scoped_release released;
        std::shared_lock lock(tavrin::python::engine_lock(engine));
        detector_on = engine.nudity_detector() != nullptr;
        report = engine.analyze_image_buffer(checked.image(), &ocr, &found);
    }
    return py::make_tuple(std::move(report), image_text(std::move(ocr)),
                          detector_on ? py::object(body_parts(found)) : py::object(py::none()));
}

// The network's input for an image, as float32 bytes (3 planes of 320 x 320):
// lets tests compare the preparation with OpenCV's own.
py::bytes nudity_network_input(const py::buffer& buffer, std::uint64_t width, std::uint64_t height,
                               std::uint64_t channels) {
    const CheckedImage checked(buffer, width, height, channels);
    const std::vector<float> input =
        tavrin::visual::NudityDetector::network_input(checked.image());
    return py::bytes(reinterpret_cast<const char*>(input.data()), input.size() * sizeof(float));
}

void bind_nudity(py::module_& m, py::class_<TavrinEngine>& engine) {
    using tavrin::visual::NudityDetector;
    m.attr("NUDITY_DETECTOR_AVAILABLE") = NudityDetector::available();
    py::class_<BodyPart>(m, "BodyPart")
        .def_readonly("label", &BodyPart::label)
        .def_readonly("class_id", &BodyPart::class_id)
        .def_readonly("score", &BodyPart::score)
        .def_readonly("box", &BodyPart::box)
        .def_readonly("counts", &BodyPart::counts)
        .def("__repr__", [](const BodyPart& p) {
            return py::str("BodyPart(label={!r}, score={}, box={})").format(p.label, p.score, p.box);
        });
    py::class_<NudityDetector, std::shared_ptr<NudityDetector>>(m, "NudityDetector")
        .def(py::init([](const FsPath& path) { return std::make_shared<NudityDetector>(path.value.string()); }),
             py::arg("model_path"))
        .def_property_readonly("runtime", &NudityDetector::runtime)
        .def_property_readonly_static("CLASS_NAMES",
                                      [](const py::object&) {
                                          return std::vector<std::string>(NudityDetector::kClassNames.begin(),
                                                                          NudityDetector::kClassNames.end());
                                      })
        .def("detect", &detect_body_parts, py::arg("buffer"), py::arg("width"), py::arg("height"), py::arg("channels") = 3);
    m.def("_nudity_network_input", &nudity_network_input, py::arg("buffer"), py::arg("width"), py::arg("height"),
          py::arg("channels") = 3);
    engine
        .def(
            "set_nudity_detector",
            [](TavrinEngine& engine, std::shared_ptr<NudityDetector> detector) {
                tavrin::python::exclusively(engine, [&] { engine.set_nudity_detector(std::move(detector)); });
            },
            py::arg("detector"))
        .def("get_nudity_detector",
             [](const TavrinEngine& engine) {
                 return std::const_pointer_cast<NudityDetector>(engine.nudity_detector());
             })
        .def("analyze_image_with_body", &analyze_image_with_body, py::arg("buffer"), py::arg("width"), py::arg("height"),
             py::arg("channels") = 3)
        .def("analyze_image_with_text_and_body", &analyze_image_with_text_and_body, py::arg("buffer"), py::arg("width"),
             py::arg("height"), py::arg("channels") = 3);
}

}  // namespace

PYBIND11_MODULE(_tavrin, m, py::multiple_interpreters::not_supported()) {
    m.doc() = "tavrin " TAVRIN_VERSION " High-Performance Content Moderation Engine";

    py::enum_<Preset>(m, "Preset")
        .value("STRICT", Preset::STRICT)
        .value("MODERATE", Preset::MODERATE)
        .export_values();

    py::class_<ContentReport::TextDetails>(m, "TextDetails")
        .def_readonly("flagged", &ContentReport::TextDetails::flagged)
        .def_readonly("matched_pattern", &ContentReport::TextDetails::matched_pattern);
    py::class_<ContentReport::VisualDetails>(m, "VisualDetails")
        .def_readonly("flagged", &ContentReport::VisualDetails::flagged)
        .def_readonly("skin_percentage", &ContentReport::VisualDetails::skin_percentage);
    py::class_<ContentReport::AudioDetails>(m, "AudioDetails")
        .def_readonly("flagged", &ContentReport::AudioDetails::flagged)
        .def_readonly("corrupted", &ContentReport::AudioDetails::corrupted)
        .def_readonly("bpm", &ContentReport::AudioDetails::bpm);
    py::class_<ContentReport>(m, "ContentReport")
        .def_readonly("is_safe", &ContentReport::is_safe)
        .def_readonly("risk_score", &ContentReport::risk_score)
        .def_readonly("violation_type", &ContentReport::violation_type)
        .def_readonly("text", &ContentReport::text)
        .def_readonly("visual", &ContentReport::visual)
        .def_readonly("audio", &ContentReport::audio);

    py::class_<TavrinConfig>(m, "TavrinConfig")
        .def(py::init([](Preset preset, const std::string& model_path, std::vector<std::string> initial_keywords) {
                 return TavrinConfig{preset, std::filesystem::path(model_path), std::move(initial_keywords)};
             }),
             py::arg("preset") = Preset::STRICT, py::arg("model_path") = std::string(),
             py::arg("initial_keywords") = std::vector<std::string>())
        .def_readwrite("preset", &TavrinConfig::preset)
        .def_property(
            "model_path", [](const TavrinConfig& config) { return FsPath{config.model_path}; },
            [](TavrinConfig& config, FsPath path) { config.model_path = std::move(path.value); })
        .def_readwrite("initial_keywords", &TavrinConfig::initial_keywords);

    py::class_<TavrinEngine> engine_class(m, "TavrinEngine");
    engine_class
        .def(py::init<const TavrinConfig&>(), py::arg("config") = TavrinConfig())
        .def(py::init<Preset>(), py::arg("preset"))
        .def("add_keyword", &TavrinEngine::add_keyword, py::arg("keyword"))
        .def("add_keywords", static_cast<void (TavrinEngine::*)(const std::vector<std::string>&)>(&TavrinEngine::add_keywords),
             py::arg("keywords"))
        .def(
            "load_model",
            [](TavrinEngine& engine, const FsPath& path) {
                return tavrin::python::exclusively(engine, [&] { return engine.load_model(path.value); });
            },
            py::arg("model_path"))
        .def("analyze_text", &TavrinEngine::analyze_text, py::arg("text"))
        .def("analyze_image_buffer", &analyze_image, py::arg("buffer"), py::arg("width"), py::arg("height"),
             py::arg("channels") = 3)
        .def("analyze_audio_buffer", &analyze_audio, py::arg("buffer"), py::arg("sample_rate") = 44100)
        .def("set_preset", &TavrinEngine::set_preset, py::arg("preset"))
        .def("get_preset", &TavrinEngine::get_preset)
        .def(
            "semantic_score",
            [](const TavrinEngine& engine, std::string_view text) -> std::optional<float> {
                tavrin::text::SemanticVerdict verdict = engine.semantic_verdict(text);
                if (!verdict.evaluated) return std::nullopt;
                return verdict.score;
            },
            py::arg("text"))
        .def(
            "semantic_tokens",
            [](const TavrinEngine& engine, std::string_view text) {
                py::list out;
                for (const std::string& token : engine.semantic_tokens(text)) out.append(py::bytes(token));
                return out;
            },
            py::arg("text"));
    tavrin::python::def_text_batch(engine_class);

    // The hardened text policy, its matches and the canonical text form.
    py::enum_<tavrin::TextPolicy>(m, "TextPolicy")
        .value("EXACT", tavrin::TextPolicy::EXACT)
        .value("HARDENED", tavrin::TextPolicy::HARDENED);
    py::enum_<tavrin::text::KeywordLanguage>(m, "KeywordLanguage")
        .value("AUTO", tavrin::text::KeywordLanguage::AUTO)
        .value("ENGLISH", tavrin::text::KeywordLanguage::ENGLISH)
        .value("ARABIZI", tavrin::text::KeywordLanguage::ARABIZI);
    py::class_<tavrin::text::TextMatch>(m, "TextMatch")
        .def_readonly("keyword", &tavrin::text::TextMatch::keyword)
        .def_readonly("start", &tavrin::text::TextMatch::start)
        .def_readonly("end", &tavrin::text::TextMatch::end)
        .def_readonly("byte_start", &tavrin::text::TextMatch::byte_start)
        .def_readonly("byte_end", &tavrin::text::TextMatch::byte_end)
        .def_property_readonly("text", [](const tavrin::text::TextMatch& match) { return original_span(match.span); })
        .def("__repr__", [](const tavrin::text::TextMatch& match) {
            return py::str("TextMatch(keyword={!r}, start={}, end={}, text={!r})")
                .format(py::str(match.keyword), match.start, match.end, original_span(match.span));
        });
    // A keyword match an allowed phrase excuses, and that phrase's occurrence.
    py::class_<tavrin::text::ExcusedMatch>(m, "ExcusedMatch")
        .def_property_readonly("keyword", [](const tavrin::text::ExcusedMatch& e) { return e.match.keyword; })
        .def_property_readonly("start", [](const tavrin::text::ExcusedMatch& e) { return e.match.start; })
        .def_property_readonly("end", [](const tavrin::text::ExcusedMatch& e) { return e.match.end; })
        .def_property_readonly("text", [](const tavrin::text::ExcusedMatch& e) { return original_span(e.match.span); })
        .def_property_readonly("phrase", [](const tavrin::text::ExcusedMatch& e) { return e.phrase.keyword; })
        .def_property_readonly("phrase_start", [](const tavrin::text::ExcusedMatch& e) { return e.phrase.start; })
        .def_property_readonly("phrase_end", [](const tavrin::text::ExcusedMatch& e) { return e.phrase.end; })
        .def_property_readonly("phrase_text", [](const tavrin::text::ExcusedMatch& e) { return original_span(e.phrase.span); })
        .def("__repr__", [](const tavrin::text::ExcusedMatch& e) {
            return py::str("ExcusedMatch(keyword={!r}, start={}, end={}, phrase={!r}, phrase_start={}, phrase_end={})")
                .format(py::str(e.match.keyword), e.match.start, e.match.end, py::str(e.phrase.keyword), e.phrase.start,
                        e.phrase.end);
        });
    m.def(
        "canonical_text",
        [](std::string_view text, std::size_t spaced_letter_run, bool join_punctuated) {
            const tavrin::text::JoinRule rule{spaced_letter_run, join_punctuated};
            return original_span(tavrin::text::TextCanonicalizer::canonicalize(text, rule));
        },
        py::arg("text"), py::kw_only(), py::arg("spaced_letter_run") = tavrin::text::JoinRule{}.spaced_letter_run,
        py::arg("join_punctuated") = tavrin::text::JoinRule{}.join_punctuated);

    // Registered after the types they name, so their signatures show Python names.
    py::reinterpret_borrow<py::class_<TavrinEngine>>(m.attr("TavrinEngine"))
        .def(
            "set_text_policy",
            [](TavrinEngine& engine, tavrin::TextPolicy policy) {
                tavrin::python::exclusively(engine, [&] { engine.set_text_policy(policy); });
            },
            py::arg("policy"))
        .def("get_text_policy", &TavrinEngine::get_text_policy)
        .def(
            "add_keywords_in",
            [](TavrinEngine& engine, const std::vector<std::string>& keywords, tavrin::text::KeywordLanguage language) {
                engine.add_keywords(keywords, language);
            },
            py::arg("keywords"), py::arg("language"))
        .def("add_allowed_phrase", &TavrinEngine::add_allowed_phrase, py::arg("phrase"))
        .def("add_allowed_phrases", &TavrinEngine::add_allowed_phrases, py::arg("phrases"))
        .def("find_matches", &TavrinEngine::find_matches, py::arg("text"))
        .def("find_excused_matches", &TavrinEngine::find_excused_matches, py::arg("text"));
    // The music detector's estimate and the engine's switch for it.
    using tavrin::audio::MusicEstimate;
    py::class_<MusicEstimate>(m, "MusicEstimate")
        .def_readonly("probability", &MusicEstimate::probability)
        .def_readonly("music_detected", &MusicEstimate::music_detected)
        .def_readonly("tempo_bpm", &MusicEstimate::tempo_bpm)
        .def_readonly("beat_strength", &MusicEstimate::beat_strength)
        .def_property_readonly("features", [](const MusicEstimate& e) {
            return std::vector<float>(e.features.begin(), e.features.end());
        });
    engine_class
        .def(
            "set_music_detector",
            [](TavrinEngine& engine, bool enabled) {
                tavrin::python::exclusively(engine, [&] { engine.set_music_detector(enabled); });
            },
            py::arg("enabled"))
        .def("get_music_detector", &TavrinEngine::get_music_detector)
        .def("analyze_music", &analyze_music, py::arg("buffer"), py::arg("sample_rate") = 44100)
        .def("analyze_audio_with_music", &analyze_audio_with_music, py::arg("buffer"), py::arg("sample_rate") = 44100);
    bind_ocr(m, engine_class);
    bind_nudity(m, engine_class);
    tavrin::python::bind_known_content(m, engine_class);

    // Pickle protocols 0 and 1 would have copyreg construct these objects
    // through pybind11's common base class, which aborts the interpreter.
    // Every protocol is routed through the protocol-2 reduction instead, which
    // either works (Preset) or raises TypeError (classes that cannot be pickled).
    const py::object copyreg = py::module_::import("copyreg");
    const py::cpp_function reduce_as_protocol_2([](py::handle obj) { return obj.attr("__reduce_ex__")(2); });
    for (const char* name : {"Preset", "TextDetails", "VisualDetails", "AudioDetails", "ContentReport", "TavrinConfig",
                             "TavrinEngine", "TextPolicy", "KeywordLanguage", "TextMatch", "ExcusedMatch",
                             "MusicEstimate", "ImageText", "KnownContentDetails", "BankEntry", "BankMatch",
                             "HashBank"}) {
        copyreg.attr("pickle")(m.attr(name), reduce_as_protocol_2);
    }

    // Last, once every class is complete: no function of any class may see an
    // object whose __init__ never ran, nor construct over a live one. A
    // configuration is a plain record that the engine copies, so __init__ may
    // fill it again; the other classes refuse a second __init__ (an engine
    // may be referenced by a call in progress, and presets are shared values).
    tavrin::python::guard_initialisation(
        m, {{"TavrinConfig", &tavrin::python::reinitialise_by_assignment<TavrinConfig>}});
}
