#include "visual/text_recognizer.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <ctime>
#include <exception>
#include <future>
#include <mutex>
#include <numeric>
#include <stdexcept>

#ifdef TAVRIN_HAVE_TESSERACT
#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>
#include <set>
#include <tesseract/baseapi.h>
#include <tesseract/ocrclass.h>
#include <tesseract/resultiterator.h>
#endif

namespace tavrin::visual {

namespace {

// Splits "ara+eng" into its codes; every code is letters, digits or '_'.
std::vector<std::string> split_languages(const std::string& languages) {
    std::vector<std::string> codes;
    std::string code;
    for (std::size_t i = 0; i <= languages.size(); ++i) {
        if (i == languages.size() || languages[i] == '+') {
            if (code.empty()) throw std::invalid_argument("OCR languages must be Tesseract codes joined by '+', got '" + languages + "'");
            codes.push_back(code);
            code.clear();
            continue;
        }
        const char ch = languages[i];
        const bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_';
        if (!ok) throw std::invalid_argument("OCR languages must be Tesseract codes joined by '+', got '" + languages + "'");
        code.push_back(ch);
    }
    return codes;
}

}  // namespace

#ifdef TAVRIN_HAVE_TESSERACT

namespace {

// Tesseract's line models parallelise their arithmetic with OpenMP when the
// library was built with it (Debian's is). Every calling thread already has a
// reader of its own, so those team threads only oversubscribe the cores: they
// spin, tripling the CPU time of a read and slowing the other threads. The
// OpenMP runtime comes in with Tesseract, so it is found at run time; with
// no active parallel levels every region runs on the thread that enters it.
// This holds for the whole process, which is why it happens only once a
// recogniser is made.
void run_tesseract_single_threaded() {
    static std::once_flag once;
    std::call_once(once, [] {
        using SetLevels = void (*)(int);
        if (void* symbol = dlsym(RTLD_DEFAULT, "omp_set_max_active_levels"))
            reinterpret_cast<SetLevels>(symbol)(0);
    });
}

// Tesseract's model loading touches process-wide state; loads happen one at a time.
std::mutex& init_mutex() {
    static std::mutex m;
    return m;
}

constexpr float kMinLineConfidence = 10.0f;  // lines read less surely than this are noise
constexpr double kOutlineFillShare = 0.5;    // a line whose outline fill is this large a share of its ink is outlined

constexpr double kTargetTextHeight = 40.0;  // line height Tesseract's line models read best
constexpr std::uint64_t kReadOverheadColumns = 60;  // the fixed cost of one read, in columns
constexpr double kSameLineShare = 0.6;  // boxes overlapping this much (intersection over union) hold the same line

// Words the readers favour, split by script: each model is given those of
// its own script as a user dictionary. Tesseract takes a user dictionary only
// as a file, read when a model is loaded; a snapshot of the words lives in an
// anonymous in-memory file per script (nothing on disk, gone with the
// process), which Tesseract opens through /proc/self/fd. Immutable once made:
// reader sets hold the snapshot they were loaded with.
class Vocabulary {
public:
    Vocabulary(const std::set<std::string>& arabic, const std::set<std::string>& latin)
        : arabic_file_(word_file(arabic)), latin_file_(word_file(latin)) {}
    ~Vocabulary() {
        if (arabic_file_ >= 0) close(arabic_file_);
        if (latin_file_ >= 0) close(latin_file_);
    }
    Vocabulary(const Vocabulary&) = delete;
    Vocabulary& operator=(const Vocabulary&) = delete;

    // The user-dictionary path for a model of the given script; empty when
    // there are no words for it (or no in-memory file could be made).
    std::string path(bool latin_script) const {
        const int file = latin_script ? latin_file_ : arabic_file_;
        return file < 0 ? std::string() : "/proc/self/fd/" + std::to_string(file);
    }

private:
    static int word_file(const std::set<std::string>& words) {
        if (words.empty()) return -1;
        std::string lines;
        for (const std::string& word : words) lines.append(word).push_back('\n');
        const int file = memfd_create("tavrin-ocr-words", MFD_CLOEXEC);
        if (file < 0) return -1;
        for (std::size_t done = 0; done < lines.size();) {
            const ssize_t n = write(file, lines.data() + done, lines.size() - done);
            if (n <= 0) {
                close(file);
                return -1;
            }
            done += static_cast<std::size_t>(n);
        }
        return file;
    }

    int arabic_file_, latin_file_;
};

// One model per language code, in the order of the codes, used by one thread
// at a time, and the vocabulary they were loaded with.
struct Readers {
    std::vector<std::unique_ptr<tesseract::TessBaseAPI>> models;
    std::shared_ptr<const Vocabulary> vocabulary;
};

// True when the UTF-8 word holds a character of U+0600-077F (lead bytes
// 0xD8-0xDD): the Arabic blocks, and the Syriac block between them.
bool in_arabic_script(const std::string& word) {
    return std::any_of(word.begin(), word.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte >= 0xD8 && byte <= 0xDD;
    });
}

struct Reading {
    std::string text;
    float confidence = -1.0f;
};

// Seconds of CPU time the calling thread has used: the runaway guard's clock.
// It counts the image's own work, so other processes sharing the core slow a
// call down without bringing the guard nearer.
double thread_cpu_seconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Reads one line image; Tesseract stops early only once the thread's CPU
// clock passes cpu_guard (a runaway read).
Reading read_line(tesseract::TessBaseAPI& api, const std::vector<std::uint8_t>& pixels, std::uint32_t w,
                  std::uint32_t h, double cpu_guard) {
    api.SetImage(pixels.data(), static_cast<int>(w), static_cast<int>(h), 1, static_cast<int>(w));
    tesseract::ETEXT_DESC monitor;
    monitor.cancel = [](void* deadline, int) { return thread_cpu_seconds() > *static_cast<const double*>(deadline); };
    monitor.cancel_this = &cpu_guard;
    Reading reading;
    if (api.Recognize(&monitor) != 0) {
        api.Clear();
        return reading;
    }
    std::unique_ptr<tesseract::ResultIterator> it(api.GetIterator());
    double weighted = 0, letters = 0;
    if (it) {
        do {
            std::unique_ptr<char[]> word(it->GetUTF8Text(tesseract::RIL_WORD));
            if (!word || word[0] == '\0') continue;
            const float conf = it->Confidence(tesseract::RIL_WORD);
            const double len = static_cast<double>(std::char_traits<char>::length(word.get()));
            weighted += conf * len;
            letters += len;
            if (!reading.text.empty()) reading.text.push_back(' ');
            reading.text += word.get();
        } while (it->Next(tesseract::RIL_WORD));
    }
    reading.confidence = letters > 0 ? static_cast<float>(weighted / letters) : -1.0f;
    // Single words of a good line may be read with little confidence; the line as a whole decides.
    if (reading.confidence < kMinLineConfidence) reading.text.clear();
    api.Clear();
    return reading;
}

// Latin letters mostly stand apart, Arabic letters join along the baseline:
// a line whose middle band breaks into many separate runs of ink per text
// height is read with a Latin-script model first.
bool looks_latin(const std::vector<std::uint8_t>& crop, std::uint32_t w, std::uint32_t h) {
    if (w == 0 || h < 4) return true;
    const std::uint32_t top = h * 2 / 5, bottom = h * 3 / 5;  // the padded box holds the text in its middle
    std::uint32_t runs = 0;
    bool inked = false;
    for (std::uint32_t x = 0; x < w; ++x) {
        bool ink = false;
        for (std::uint32_t y = top; y <= bottom && !ink; ++y) ink = crop[std::size_t{y} * w + x] < 96;
        if (ink && !inked) ++runs;
        inked = ink;
    }
    const double text_height = h / 1.5;
    return runs * text_height > 0.9 * w;
}

// The part of a found line that is read. The finder pads a line by about
// half a text height on the left and right so that its box holds the whole
// line; read with all of that margin, the photograph's clutter at the ends
// comes out as stray letters (Arabic lines suffered most) and spends the work
// budget. A quarter of the box's height (about three eighths of a text
// height) is taken off each end, unless that would leave less than a square.
// The finder clips its padded box to the image, so an end on the image's
// border has no margin: the line's letters run up to it, and nothing is taken
// off there (trimmed, a line running off the picture lost its last letter).
TextBox reading_box(const TextBox& box, std::uint32_t image_width) {
    const std::uint32_t cut = box.height / 4;
    if (box.width <= 2 * std::uint64_t{cut} + box.height) return box;
    const std::uint32_t left = box.x == 0 ? 0 : cut;
    const std::uint32_t right = std::uint64_t{box.x} + box.width >= image_width ? 0 : cut;
    return TextBox{box.x + left, box.y, box.width - left - right, box.height};
}

// Drops `left` and `right` columns at the ends of a plane, unless that would leave none.
void trim_columns(std::vector<std::uint8_t>& plane, std::uint32_t& width, std::uint32_t height, std::uint32_t left,
                  std::uint32_t right) {
    if ((left == 0 && right == 0) || width <= std::uint64_t{left} + right || plane.size() != std::size_t{width} * height)
        return;
    const std::uint32_t kept = width - left - right;
    std::vector<std::uint8_t> out(std::size_t{kept} * height);
    for (std::uint32_t y = 0; y < height; ++y)
        std::copy_n(plane.data() + std::size_t{y} * width + left, kept, out.data() + std::size_t{y} * kept);
    plane.swap(out);
    width = kept;
}

// Intersection over union of two boxes.
double overlap_share(const TextBox& a, const TextBox& b) {
    auto shared = [](std::uint32_t a0, std::uint32_t al, std::uint32_t b0, std::uint32_t bl) {
        const std::int64_t from = std::max(a0, b0), to = std::min(std::int64_t{a0} + al, std::int64_t{b0} + bl);
        return static_cast<double>(std::max<std::int64_t>(0, to - from));
    };
    const double both = shared(a.x, a.width, b.x, b.width) * shared(a.y, a.height, b.y, b.height);
    const double either = static_cast<double>(a.width) * a.height + static_cast<double>(b.width) * b.height - both;
    return either > 0 ? both / either : 0.0;
}

// The box a found line is read in: the line continued past the finder's
// ends in its own text colour (extend_line), where a letter fused with the
// photograph had stopped the finder's chain. A piece whose continuation is
// mostly a line already read stays a piece: read alone, a piece often gives
// the right reading of a word that its whole line garbles.
TextBox line_to_read(const ColourImage& work, const TextBox& found, const std::vector<TextBox>& read_boxes) {
    const TextBox whole = extend_line(work, found);
    if (whole == found) return found;
    for (const TextBox& done : read_boxes)
        if (overlap_share(whole, done) >= kSameLineShare) return found;
    return whole;
}

bool latin_code(const std::string& code) {
    return code != "ara" && code != "fas" && code != "urd" && code != "pus" && code != "Arabic";
}

}  // namespace

struct TextRecognizer::Pool {
    std::vector<std::string> codes;
    std::string data_dir;
    std::mutex mutex;
    std::vector<std::unique_ptr<Readers>> idle;  // all loaded with `vocabulary`
    std::set<std::string> arabic_words, latin_words;  // every word added so far
    std::shared_ptr<const Vocabulary> vocabulary;     // their snapshot, once taken
    bool snapshot_current = true;                     // no word was added since
    std::atomic<std::uint64_t> lines{0};
    std::atomic<std::uint64_t> guard_stops{0};

    std::unique_ptr<Readers> make(std::shared_ptr<const Vocabulary> words) const {
        auto readers = std::make_unique<Readers>();
        readers->vocabulary = std::move(words);
        std::lock_guard<std::mutex> lock(init_mutex());
        for (const std::string& code : codes) {
            auto api = std::make_unique<tesseract::TessBaseAPI>();
            api->SetVariable("debug_file", "/dev/null");
            // The user dictionary is read while the model loads, so it is an init-time setting.
            std::vector<std::string> names, values;
            const std::string user_words = readers->vocabulary ? readers->vocabulary->path(latin_code(code)) : std::string();
            if (!user_words.empty()) {
                names.emplace_back("user_words_file");
                values.push_back(user_words);
            }
            if (api->Init(data_dir.empty() ? nullptr : data_dir.c_str(), code.c_str(), tesseract::OEM_LSTM_ONLY, nullptr, 0,
                          &names, &values, false) != 0)
                throw std::runtime_error("cannot load the OCR model for language '" + code + "'" +
                                         (data_dir.empty() ? std::string() : " from " + data_dir));
            api->SetPageSegMode(tesseract::PSM_RAW_LINE);
            // Every line handed over is already dark on light. Left on, Tesseract
            // reads each weak line a second time inverted (most photograph lines
            // are weak), which costs about a tenth of an image's time for about
            // one keyword in 240 found.
            api->SetVariable("tessedit_do_invert", "0");
            readers->models.push_back(std::move(api));
        }
        return readers;
    }
    // Takes a snapshot of the words if any were added since the last; the
    // caller holds `mutex`. The snapshot is taken when a read needs it, not on
    // every add, so adding many keywords one by one stays linear.
    void refresh_snapshot() {
        if (snapshot_current) return;
        vocabulary = std::make_shared<const Vocabulary>(arabic_words, latin_words);
        snapshot_current = true;
        idle.clear();
    }
    std::unique_ptr<Readers> borrow() {
        std::shared_ptr<const Vocabulary> current;
        {
            std::lock_guard<std::mutex> lock(mutex);
            refresh_snapshot();
            if (!idle.empty()) {
                std::unique_ptr<Readers> r = std::move(idle.back());
                idle.pop_back();
                return r;
            }
            current = vocabulary;
        }
        return make(std::move(current));
    }
    // Loads a set with the current words unless one is idle already.
    void ready() {
        std::shared_ptr<const Vocabulary> current;
        {
            std::lock_guard<std::mutex> lock(mutex);
            refresh_snapshot();
            if (!idle.empty()) return;
            current = vocabulary;
        }
        give_back(make(std::move(current)));
    }
    void give_back(std::unique_ptr<Readers> r) {
        std::lock_guard<std::mutex> lock(mutex);
        // A set loaded with older words is dropped; the next borrow loads the current ones.
        if (snapshot_current && r->vocabulary == vocabulary) idle.push_back(std::move(r));
    }
    void add_words(const std::vector<std::string>& phrases) {
        std::lock_guard<std::mutex> lock(mutex);
        for (const std::string& phrase : phrases)
            for (std::string& word : words_of(phrase)) {
                const bool added = (in_arabic_script(word) ? arabic_words : latin_words).insert(std::move(word)).second;
                if (added) snapshot_current = false;
            }
    }

    // The words of a keyword: a user dictionary holds single words.
    static std::vector<std::string> words_of(const std::string& phrase) {
        std::vector<std::string> words;
        std::string word;
        for (const char c : phrase) {
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
                if (!word.empty()) words.push_back(std::move(word));
                word.clear();
            } else {
                word.push_back(c);
            }
        }
        if (!word.empty()) words.push_back(std::move(word));
        return words;
    }
};

TextRecognizer::TextRecognizer(const std::string& languages, const std::string& data_dir, double guard_seconds,
                               const std::string& detector_model, const std::vector<std::string>& vocabulary)
    : languages_(languages), limits_(), guard_seconds_(guard_seconds), pool_(std::make_unique<Pool>()) {
    pool_->codes = split_languages(languages);
    pool_->data_dir = data_dir;
    // The detector's network is compiled on another thread while the
    // language models load: set-up takes the longer of the two, not both.
    std::future<std::unique_ptr<TextDetector>> detector;
    if (!detector_model.empty())
        detector = std::async(std::launch::async, [&detector_model] { return std::make_unique<TextDetector>(detector_model); });
    run_tesseract_single_threaded();
    std::exception_ptr readers_failed;
    try {
        pool_->add_words(vocabulary);
        pool_->ready();  // fails here, not on the first image, when a model is missing
    } catch (...) {
        readers_failed = std::current_exception();
    }
    if (detector.valid()) detector_ = detector.get();  // an unusable detector is reported first
    if (readers_failed) std::rethrow_exception(readers_failed);
}

TextRecognizer::~TextRecognizer() = default;

bool TextRecognizer::available() { return true; }

std::uint64_t TextRecognizer::lines_read() const { return pool_->lines.load(std::memory_order_relaxed); }

std::uint64_t TextRecognizer::guard_stops() const { return pool_->guard_stops.load(std::memory_order_relaxed); }

void TextRecognizer::add_vocabulary(const std::vector<std::string>& keywords) { pool_->add_words(keywords); }

void TextRecognizer::load_readers() { pool_->ready(); }

// The detector's lines first: where it sees a line, the finder on a busy
// photograph often sees only fragments fused with the photograph. Then the
// finder's, which hold the small and faint lines the detector misses, and
// often read a line the detector also found better (its box is drawn from
// the letters themselves), so they are not dropped as repeats; but not the
// finder's lines the detector's map rules out.
std::vector<TextBox> TextRecognizer::lines_to_read(const ColourImage& work) const {
    std::vector<TextBox> lines;
    TextMap map;
    if (detector_) lines = detector_->find_lines(work, limits_.max_lines, &map);
    for (const TextBox& found : with_joined_lines(find_text_lines(work, limits_))) {
        // A tall line where the network marks nothing is the photograph's
        // texture: reading it costs much and finds nothing.
        if (map.rules_out(found)) continue;
        if (std::find(lines.begin(), lines.end(), found) == lines.end()) lines.push_back(found);
    }
    return lines;
}

std::vector<TextLine> TextRecognizer::read(const ImageBuffer& image) const {
    std::vector<TextLine> out;
    const ColourImage work = reduce_image(image, limits_);
    const std::vector<TextBox> boxes = lines_to_read(work);
    if (boxes.empty()) return out;

    std::unique_ptr<Readers> readers = pool_->borrow();
    struct Return {
        Pool& pool;
        std::unique_ptr<Readers>& r;
        ~Return() { pool.give_back(std::move(r)); }
    } give_back{*pool_, readers};
    // The guard's clock starts here: finding lines and loading readers are
    // bounded by construction, and their cost varies with what ran before
    // (a network's first run at a size, readers reloaded for new keywords).
    const double guard = thread_cpu_seconds() + guard_seconds_;
    bool guard_passed = false;
    auto past_guard = [&] { return guard_passed || (guard_passed = thread_cpu_seconds() > guard); };

    std::uint64_t spent = 0;  // reading work so far, in columns of normalised line height
    std::vector<TextBox> read_boxes;
    for (const TextBox& found : boxes) {
        if (spent >= limits_.read_columns || past_guard()) break;
        const TextBox box = line_to_read(work, found, read_boxes);
        if (std::find(read_boxes.begin(), read_boxes.end(), box) != read_boxes.end()) continue;
        read_boxes.push_back(box);
        // The padded box is about 1.5 text heights tall; bring the text near the height the models prefer.
        const double text_height = box.height / 1.5;
        const double factor = std::clamp(kTargetTextHeight / text_height, 0.35, 3.0);
        const TextBox crop_box = reading_box(box, work.width);
        // Two binarisations of the line, each read by every model: Otsu's split
        // of its most contrasted plane, and its text colour against all others
        // (text over a background of two colours, which one threshold cannot split).
        std::vector<std::uint8_t> planes[2];
        std::uint32_t widths[2] = {0, 0}, heights[2] = {0, 0};
        planes[0] = line_plane(work, crop_box, factor, widths[0], heights[0]);
        // The colour clusters are told apart by which one keeps off the box's
        // edges, so they are found on the whole padded box, then cut like the other.
        planes[1] = line_plane_by_colour(work, box, factor, widths[1], heights[1]);
        const std::uint32_t cut_right = (box.x + box.width) - (crop_box.x + crop_box.width);
        trim_columns(planes[1], widths[1], heights[1], static_cast<std::uint32_t>(std::lround((crop_box.x - box.x) * factor)),
                     static_cast<std::uint32_t>(std::lround(cut_right * factor)));
        // The colour cluster that keeps off the box's edges is the text, so
        // that cluster's ink that reaches the top or bottom edge is the
        // photograph's (a dark shape of the same colour crossing the line).
        clear_edge_ink(planes[1], widths[1], heights[1]);
        std::vector<std::string> readings;  // each distinct reading once: the binarisations often agree
        bool out_of_time = false;
        auto read_with_models = [&](const std::vector<std::uint8_t>& crop, std::uint32_t w, std::uint32_t h) {
            // The models in the order this line's shape suggests.
            const bool latin = looks_latin(crop, w, h);
            std::vector<std::size_t> order(readers->models.size());
            std::iota(order.begin(), order.end(), std::size_t{0});
            std::stable_partition(order.begin(), order.end(),
                                  [&](std::size_t i) { return latin_code(pool_->codes[i]) == latin; });
            for (std::size_t index : order) {
                tesseract::TessBaseAPI* api = readers->models[index].get();
                // The work budget makes the same image read the same way on any machine and under
                // any load; the guard only stops a runaway read.
                if (past_guard()) {
                    out_of_time = true;
                    break;
                }
                const std::uint64_t cost = std::uint64_t{w} + kReadOverheadColumns;
                if (spent + cost > limits_.read_columns && spent > 0) {
                    out_of_time = true;
                    break;
                }
                spent += cost;
                pool_->lines.fetch_add(1, std::memory_order_relaxed);
                Reading r = read_line(*api, crop, w, h, guard);
                // Every model's reading is kept: a model's confidence on another
                // script's line is no guide to which reading is right, and the
                // keyword search only finds what one of them read.
                if (r.text.empty() || std::find(readings.begin(), readings.end(), r.text) != readings.end()) continue;
                readings.push_back(std::move(r.text));
            }
        };
        for (int p = 0; p < 2 && !out_of_time; ++p) {
            const std::vector<std::uint8_t>& crop = planes[p];
            const std::uint32_t w = widths[p], h = heights[p];
            if (crop.empty()) continue;
            read_with_models(crop, w, h);
        }
        // Outlined letters binarise hollow and read as nothing or as noise; a
        // line whose rings enclose much fill is read a third time, filled. Last,
        // so that it spends only what the work budget has left.
        if (!out_of_time && !planes[0].empty()) {
            double share = 0;
            const std::vector<std::uint8_t> filled = fill_outlines(planes[0], widths[0], heights[0], share);
            if (share >= kOutlineFillShare) read_with_models(filled, widths[0], heights[0]);
        }
        if (readings.empty()) continue;
        std::string text = std::move(readings.front());  // the readings of all models, joined
        for (std::size_t i = 1; i < readings.size(); ++i) text.append(" ").append(readings[i]);
        const std::uint32_t s = work.scale;
        out.push_back(TextLine{std::move(text), TextBox{box.x * s, box.y * s, box.width * s, box.height * s}});
    }
    if (past_guard()) pool_->guard_stops.fetch_add(1, std::memory_order_relaxed);
    return out;
}

#else  // built without Tesseract

struct TextRecognizer::Pool {};

TextRecognizer::TextRecognizer(const std::string& languages, const std::string&, double guard_seconds,
                               const std::string&, const std::vector<std::string>&)
    : languages_(languages), limits_(), guard_seconds_(guard_seconds) {
    split_languages(languages);
    throw std::runtime_error("this build has no OCR (Tesseract was not found when it was built)");
}

TextRecognizer::~TextRecognizer() = default;

bool TextRecognizer::available() { return false; }

std::uint64_t TextRecognizer::lines_read() const { return 0; }

std::uint64_t TextRecognizer::guard_stops() const { return 0; }

void TextRecognizer::add_vocabulary(const std::vector<std::string>&) {}

void TextRecognizer::load_readers() {}

std::vector<TextLine> TextRecognizer::read(const ImageBuffer&) const { return {}; }

std::vector<TextBox> TextRecognizer::lines_to_read(const ColourImage&) const { return {}; }

#endif

}  // namespace tavrin::visual
