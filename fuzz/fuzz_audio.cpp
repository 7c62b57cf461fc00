// Arbitrary float samples (NaN, infinities, denormals, huge values) and sample
// rates through the spectrum and tempo analyzers and the engine's audio path,
// each compared bit for bit with a straightforward reference.
//
// Input: u32 rate, u8 rate mode, u16 sample count, u8 flags (bit 0: tile the
// payload up to the count; bit 1: pulse train, the payload sounding only in
// every p-th frame of 512 samples; bits 2-3: preset; bit 4: frame size for the
// envelope read as 64 bits; bit 5: the engine's music detector on), u8 pulse
// period, u16/u64 envelope frame size,
// u8 prefix length for the spectrum analysis (mod 96 samples); the rest are the samples
// (little-endian binary32).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "audio/bpm_energy_analyzer.h"
#include "audio/music_detector.h"
#include "audio/spectrum_analyzer.h"
#include "engine/tavrin_engine.h"
#include "reference.h"

namespace {

using tavrin::audio::BPMEnergyAnalyzer;
using tavrin::audio::MusicDetector;
using tavrin::audio::MusicEstimate;
using tavrin::audio::SpectrumAnalyzer;

// Bounds only the tiled input. The count is a u16 doubled, up to 131070, so the cap takes effect
// above 32768; an untiled payload is as long as the input makes it.
constexpr std::size_t kMaxSamples = 1 << 16;

// Sizes are compared first because the loop indexes want by the length of got.
void check_floats(const std::vector<float>& got, const std::vector<float>& want, const char* what) {
    FUZZ_CHECK(got.size() == want.size(), "%s: %zu values, expected %zu", what, got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        FUZZ_CHECK(ref::same_float(got[i], want[i]), "%s[%zu] = %.9g, expected %.9g", what, i, got[i], want[i]);
    }
}

// Checks a report made with the detector off. Rules that hold for any buffer come first, then the
// early exits in order: no samples or no rate, then corruption. Only a buffer that passes both is
// compared with the reference tempo and the preset's rule.
void check_report(const tavrin::ContentReport& r, std::span<const float> x, std::uint32_t rate,
                  tavrin::Preset preset) {
    FUZZ_CHECK(!r.text.flagged && r.text.matched_pattern.empty() && !r.visual.flagged &&
                   r.visual.skin_percentage == 0.0f,
               "an audio report carries text or image findings");
    if (r.audio.flagged) {
        FUZZ_CHECK(r.violation_type == "MUSIC_DETECTED" || r.violation_type == "HIGH_ENERGY_AUDIO",
                   "flagged audio with violation %s", r.violation_type.c_str());
    }
    // Corruption excludes every other audio finding, so a corrupted report may carry neither a
    // score, a tempo nor a flag.
    if (r.audio.corrupted) {
        FUZZ_CHECK(r.risk_score == 0.0f && r.audio.bpm == 0.0f && !r.audio.flagged, "corrupted report with findings");
    }
    if (x.empty() || rate == 0) {
        FUZZ_CHECK(r.is_safe && r.risk_score == 0.0f && r.violation_type == "NONE" && !r.audio.corrupted &&
                       !r.audio.flagged && r.audio.bpm == 0.0f,
                   "no samples or no rate must give the initial report");
        return;
    }
    // The reference level supplies both the corruption verdict and the RMS that the MODERATE rule
    // needs further down.
    const ref::Spectrum level = ref::level(x, rate);
    FUZZ_CHECK(r.audio.corrupted == level.corrupted, "corrupted %d, expected %d", r.audio.corrupted, level.corrupted);
    if (level.corrupted) {
        FUZZ_CHECK(!r.is_safe && r.violation_type == "CORRUPTED_AUDIO", "corrupted audio not reported as such");
        return;
    }
    const ref::Tempo t = ref::tempo(x, rate);
    FUZZ_CHECK(ref::same_float(r.audio.bpm, t.bpm), "bpm %.9g, expected %.9g", r.audio.bpm, t.bpm);
    bool flag = false;
    const char* code = "NONE";
    // STRICT flags any detected music, while MODERATE also wants an RMS above 0.8: music at 0.5 is
    // flagged by the first and passed by the second. Any other preset expects no flag.
    if (t.music && preset == tavrin::Preset::STRICT) {
        flag = true;
        code = "MUSIC_DETECTED";
    } else if (t.music && preset == tavrin::Preset::MODERATE && level.rms > 0.8f) {
        flag = true;
        code = "HIGH_ENERGY_AUDIO";
    }
    FUZZ_CHECK(r.audio.flagged == flag && r.is_safe == !flag && r.violation_type == code,
               "report {flagged %d, %s}, expected {%d, %s} (music %d, rms %.9g, preset %d)", r.audio.flagged,
               r.violation_type.c_str(), flag, code, t.music, level.rms, static_cast<int>(preset));
    // The risk is the tempo confidence when flagged and exactly 0 otherwise, even if the reference
    // found music that the preset lets through.
    FUZZ_CHECK(ref::same_float(r.risk_score, flag ? t.confidence : 0.0f), "risk %.9g", r.risk_score);
    if (flag) FUZZ_CHECK(r.risk_score > 0.15f && r.risk_score <= 1.0f && r.audio.bpm > 110.0f, "flag out of range");
}

// Compares every field, features included, so it can serve both the repeat-call check and the
// zeroed-copy check in check_music.
bool same_estimate(const MusicEstimate& a, const MusicEstimate& b) {
    bool same = ref::same_float(a.probability, b.probability) && ref::same_float(a.tempo_bpm, b.tempo_bpm) &&
                ref::same_float(a.beat_strength, b.beat_strength) && a.music_detected == b.music_detected;
    for (std::size_t i = 0; i < a.features.size(); ++i) same = same && ref::same_float(a.features[i], b.features[i]);
    return same;
}

// The detector's invariants on any buffer: a probability, finite features,
// a tempo only inside its search range, the same answer twice, and
// non-finite or absurd samples read exactly as zeros.
MusicEstimate check_music(std::span<const float> x, std::uint32_t rate) {
    const MusicDetector detector;
    const MusicEstimate e = detector.analyze(x, rate);
    // Comparisons with NaN are false, so this range check rejects a NaN probability too. The tempo
    // and beat strength checks below work the same way.
    FUZZ_CHECK(e.probability >= 0.0f && e.probability <= 1.0f, "music probability %.9g", e.probability);
    FUZZ_CHECK(e.music_detected == (e.probability >= 0.5f), "verdict %d for probability %.9g", e.music_detected,
               e.probability);
    // Zero stands for no tempo and is the one value allowed outside 39 to 250.
    FUZZ_CHECK(e.tempo_bpm == 0.0f || (e.tempo_bpm >= 39.0f && e.tempo_bpm <= 250.0f), "music tempo %.9g",
               e.tempo_bpm);
    FUZZ_CHECK(e.beat_strength >= 0.0f && e.beat_strength <= 1.0f, "beat strength %.9g", e.beat_strength);
    for (const float f : e.features) FUZZ_CHECK(std::isfinite(f), "a feature is %.9g", f);
    FUZZ_CHECK(same_estimate(e, detector.analyze(x, rate)), "two calls disagree");
    std::vector<float> zeroed(x.begin(), x.end());
    bool changed = false;
    for (float& v : zeroed) {
        // The negated comparison is deliberate: NaN fails <= and so is zeroed, which a plain >
        // test would miss. A magnitude of exactly 1.0e6 is kept.
        if (!(std::fabs(v) <= 1.0e6f)) {
            v = 0.0f;
            changed = true;
        }
    }
    // If nothing was zeroed, the copy equals x and the repeat call above has already covered it.
    if (changed) FUZZ_CHECK(same_estimate(e, detector.analyze(zeroed, rate)), "unusable samples are not silence");
    return e;
}

}  // namespace

// Decodes the header, builds one sample buffer, and runs every check on that buffer and rate:
// first the analyzers against their references, then the engine. The header reads are separate
// statements because their order defines the input layout.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ref::Reader in(data, size);
    std::uint32_t rate = in.u32();
    // Mode 0 keeps any 32-bit rate, mode 1 gives 0 to 48000 and mode 3 gives 0 to 5999, so a zero
    // rate is reachable. Mode 2 gives multiples of 512 from 512 to 32768, so a second holds a
    // whole number of 512-sample frames, such as 4 at rate 2048.
    switch (in.u8() % 4) {
        case 0: break;
        case 1: rate %= 48001; break;
        case 2: rate = 512 * (1 + rate % 64); break;
        default: rate %= 6000; break;
    }
    const std::size_t count = std::min<std::size_t>(in.u16() * std::size_t{2}, kMaxSamples);
    const std::uint8_t flags = in.u8();
    const std::uint8_t period = in.u8() % 16 + 2;
    const std::uint64_t frame = (flags & 16) ? in.u64() : in.u16();
    const std::size_t prefix = in.u8() % 96;
    const std::string raw = in.rest();
    // The division drops up to three trailing bytes. Copying with memcpy avoids reading floats
    // through a char pointer.
    std::vector<float> payload(raw.size() / sizeof(float));
    if (!payload.empty()) std::memcpy(payload.data(), raw.data(), payload.size() * sizeof(float));

    std::vector<float> samples;
    // An empty payload comes here whatever the flags say, which keeps the modulo by payload.size()
    // below from dividing by zero.
    if ((flags & 3) == 0 || payload.empty()) {
        samples = payload;
    } else {
        samples.resize(count);
        for (std::size_t i = 0; i < count; ++i) {
            // With period 4, frames 0, 4 and 8 sound, that is samples 0 to 511, 2048 to 2559 and
            // so on. The payload index follows i, so the payload does not restart at each pulse.
            // Bit 1 alone also tiles.
            const bool sounding = !(flags & 2) || (i / 512) % period == 0;
            samples[i] = sounding ? payload[i % payload.size()] : 0.0f;
        }
    }
    const std::span<const float> x(samples);

    // The transform on a short prefix, the full analysis on a longer one.
    const auto small = x.first(std::min<std::size_t>(x.size(), 40));
    const auto bins = SpectrumAnalyzer::compute_dft(small);
    const auto want_bins = ref::dft(small);
    // 40 samples give 21 bins, and an empty prefix must still give one.
    FUZZ_CHECK(bins.size() == want_bins.size() && bins.size() == small.size() / 2 + 1, "dft of %zu samples: %zu bins",
               small.size(), bins.size());
    for (std::size_t k = 0; k < bins.size(); ++k) {
        FUZZ_CHECK(ref::same_float(bins[k].real(), want_bins[k].real()) &&
                       ref::same_float(bins[k].imag(), want_bins[k].imag()),
                   "dft bin %zu differs", k);
    }
    const SpectrumAnalyzer spectrum;
    const auto head = x.first(std::min(x.size(), prefix));
    const auto s = spectrum.analyze(head, rate);
    const auto want_s = ref::analyze_spectrum(head, rate);
    FUZZ_CHECK(s.is_corrupted == want_s.corrupted && ref::same_float(s.rms_energy, want_s.rms) &&
                   ref::same_float(s.spectral_centroid, want_s.centroid),
               "analyze = {%.9g, %.9g, %d}, expected {%.9g, %.9g, %d}", s.rms_energy, s.spectral_centroid,
               s.is_corrupted, want_s.rms, want_s.centroid, want_s.corrupted);

    // Envelope with an arbitrary frame size, autocorrelation of a prefix.
    check_floats(BPMEnergyAnalyzer::compute_onset_envelope(x, frame), ref::onset_envelope(x, frame), "envelope");
    // Raw samples stand in for an envelope here, so NaN and infinities reach the autocorrelation
    // directly. The prefix keeps its quadratic cost small.
    const auto values = x.first(std::min<std::size_t>(x.size(), 160));
    check_floats(BPMEnergyAnalyzer::compute_autocorrelation(values), ref::autocorrelation(values), "autocorrelation");

    // Tempo: bit for bit the full autocorrelation followed by the peak search.
    const BPMEnergyAnalyzer tempo_analyzer;
    const auto t = tempo_analyzer.calculate_bpm(x, rate);
    const auto want_t = ref::tempo(x, rate);
    FUZZ_CHECK(ref::same_float(t.tempo_bpm, want_t.bpm) && t.music_detected == want_t.music &&
                   ref::same_float(t.confidence, want_t.confidence),
               "calculate_bpm = {%.9g, %d, %.9g}, expected {%.9g, %d, %.9g}", t.tempo_bpm, t.music_detected,
               t.confidence, want_t.bpm, want_t.music, want_t.confidence);
    // These bounds do not depend on the reference, so they still catch a mistake that both sides
    // share.
    if (t.music_detected) {
        FUZZ_CHECK(t.tempo_bpm > 110.0f && t.confidence > 0.15f && t.confidence <= 1.0f, "music outside its bounds");
    }
    // A NaN confidence is tolerated only without detected music, because the check above fails on
    // NaN.
    FUZZ_CHECK(std::isnan(t.confidence) || (t.confidence >= 0.0f && t.confidence <= 1.0f), "confidence %.9g",
               t.confidence);

    // Flags of 36, for example, select preset 1 and turn the detector on.
    const auto preset = static_cast<tavrin::Preset>((flags >> 2) & 3);
    tavrin::TavrinEngine engine(preset);
    // Runs for every input, whether or not bit 5 turns the engine's detector on.
    const MusicEstimate music = check_music(x, rate);
    if (!(flags & 32)) {
        check_report(engine.analyze_audio_buffer(x, rate), x, rate, preset);
        return 0;
    }
    // The detector on: corruption and the MODERATE rule as before, STRICT's
    // music verdict the detector's.
    engine.set_music_detector(true);
    const tavrin::ContentReport r = engine.analyze_audio_buffer(x, rate);
    // A second engine that never enables the detector gives the baseline for whatever the detector
    // must leave alone.
    tavrin::TavrinEngine plain(preset);
    const tavrin::ContentReport off = plain.analyze_audio_buffer(x, rate);
    FUZZ_CHECK(r.audio.corrupted == off.audio.corrupted, "corruption differs with the detector on");
    // For these buffers the detector must not alter the report at all, so the baseline is compared
    // directly and the checks on its verdict are skipped.
    if (r.audio.corrupted || x.empty() || rate == 0) {
        FUZZ_CHECK(r.is_safe == off.is_safe && r.violation_type == off.violation_type && r.risk_score == off.risk_score &&
                       r.audio.bpm == off.audio.bpm,
                   "detector changed the report of an unusable buffer");
        return 0;
    }
    FUZZ_CHECK(same_estimate(engine.analyze_music(x, rate), music), "engine and detector disagree");
    // With the detector on, the reported tempo is the detector's under every preset, so it is not
    // compared with the baseline.
    FUZZ_CHECK(ref::same_float(r.audio.bpm, music.tempo_bpm), "bpm %.9g, detector %.9g", r.audio.bpm, music.tempo_bpm);
    // Under STRICT the risk score becomes the detector's probability instead of the tempo
    // confidence.
    if (preset == tavrin::Preset::STRICT) {
        FUZZ_CHECK(r.audio.flagged == music.music_detected && r.is_safe == !music.music_detected &&
                       r.violation_type == (music.music_detected ? "MUSIC_DETECTED" : "NONE") &&
                       ref::same_float(r.risk_score, music.music_detected ? music.probability : 0.0f),
                   "STRICT report {%d, %s, %.9g} for detector {%d, %.9g}", r.audio.flagged, r.violation_type.c_str(),
                   r.risk_score, music.music_detected, music.probability);
    } else {
        // Outside STRICT the verdict, code and score still come from the tempo analyzer and
        // loudness, so they must equal the baseline even though the tempo may differ.
        FUZZ_CHECK(r.is_safe == off.is_safe && r.violation_type == off.violation_type &&
                       ref::same_float(r.risk_score, off.risk_score),
                   "the loudness rule changed with the detector on");
    }
    return 0;
}
