#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "visual/image_buffer.h"
#include "visual/text_detector.h"
#include "visual/text_regions.h"

namespace tavrin::visual {

// One line of text read from an image, with where it was found (pixels of the
// image as given).
struct TextLine {
    std::string text{};  // UTF-8 words in reading order, separated by spaces
    TextBox box{};
};

// Reads the text in images: finds candidate lines (find_text_lines), then
// reads each with Tesseract, with every configured language's model (the
// line's shape only decides which goes first), keeping every reading that is
// not noise: models are unreliable judges of a line in another script. Each
// line is read binarised two ways (line_plane on the line without most of
// its end margins, line_plane_by_colour), and a third time with the fill of
// its outlines as ink when its letters look outlined (fill_outlines).
//
// Owns its Tesseract readers: a pool of reader sets, each used by one thread
// at a time (a Tesseract API object must never be shared by two threads at
// once). A call borrows a set, or makes one when all are busy, and returns it;
// the pool holds as many sets as calls ever ran at the same time. Borrows the
// image only for the call and keeps nothing of it.
//
// Thread safety: read() may be called from any number of threads at once.
//
// Work per image is counted, and the count alone decides what is read: the
// image is reduced to limits().max_side, at most limits().max_lines lines are
// looked at, and reading stops when the work budget (limits().read_columns:
// the summed width of the line images handed to Tesseract, at reading height,
// plus a fixed cost per read) is spent. So an image is read the same way on
// any machine, in any worker, on the first call and under any load; about
// 0.2 s of one core at 1080p. A clock remains only as a guard against a
// runaway read (guard_seconds of the calling thread's CPU time, counted once
// the lines are found and the readers are in hand), set far beyond what any
// image's counted work takes, so that it never decides a reading. Builds
// without Tesseract can make no recogniser: the constructor then throws
// std::runtime_error("this build has no OCR").
class TextRecognizer {
public:
    // languages: Tesseract language codes joined by '+', e.g. "ara+eng".
    // data_dir: where the *.traineddata files are; empty for Tesseract's default.
    // Throws std::invalid_argument for an empty or malformed language list and
    // std::runtime_error when a language's model cannot be loaded.
    // detector_model: a learned text detector's model (see TextDetector) whose
    // lines are read before the finder's; empty for none. Throws
    // std::runtime_error when it cannot be loaded or this build has no detector.
    // vocabulary: the first words to favour (see add_vocabulary), so that the
    // readers are loaded once, with them, rather than again for the first image.
    // guard_seconds: the runaway guard, in CPU seconds of the reading thread
    // per image. The default is over ten times the reading phase of the
    // slowest image measured (a 4K photograph full of lines).
    static constexpr double kGuardSeconds = 5.0;
    explicit TextRecognizer(const std::string& languages, const std::string& data_dir = std::string(),
                            double guard_seconds = kGuardSeconds, const std::string& detector_model = std::string(),
                            const std::vector<std::string>& vocabulary = {});
    ~TextRecognizer();
    TextRecognizer(const TextRecognizer&) = delete;
    TextRecognizer& operator=(const TextRecognizer&) = delete;

    // True when this build can recognise text.
    static bool available();

    // The lines read from the image, in the order they were read; empty for an
    // unusable image (no data, fewer than 3 channels, fewer bytes than its
    // dimensions need) or one without text.
    std::vector<TextLine> read(const ImageBuffer& image) const;

    // Words the models should favour: the engine's keywords. Each word goes,
    // as a user dictionary, to the models of its script (words with Arabic
    // letters to the Arabic-script models, others to the rest), so that a
    // keyword missing from a model's own dictionary, as most insults are, is
    // not read as a near word: on photographs this finds more Arabic keywords,
    // none on photographs without text, but a word one letter away from a
    // keyword is read as the keyword a little more often (about one phrase in
    // 200 of such words). Phrases are split into words. Words accumulate;
    // reader sets loaded before a change are replaced as calls return them.
    // Safe alongside read() from any thread; a call already reading finishes
    // with the words it started with.
    void add_vocabulary(const std::vector<std::string>& keywords);
    // Loads a reader set with the words added so far, unless one is ready:
    // the next image then does not wait for the models to load. Safe
    // alongside read() from any thread.
    void load_readers();

    const std::string& languages() const { return languages_; }
    const RegionLimits& limits() const { return limits_; }

    // Lines handed to Tesseract since construction, over all calls (a measure
    // of work for tests and benchmarks).
    std::uint64_t lines_read() const;
    // Images whose reading reached the runaway guard, since construction: it
    // should stay 0 (a measure for benchmarks).
    std::uint64_t guard_stops() const;

private:
    std::vector<TextBox> lines_to_read(const ColourImage& work) const;

    struct Pool;
    std::string languages_;
    RegionLimits limits_;
    double guard_seconds_;
    std::unique_ptr<TextDetector> detector_;
    std::unique_ptr<Pool> pool_;
};

}  // namespace tavrin::visual
