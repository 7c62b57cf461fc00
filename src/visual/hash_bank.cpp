/*
 * Parses text into bank entries and keeps banked hashes searchable by exact Hamming distance.
 * Entries from parse_bank_text go to add, which rejects duplicates, appends to parallel arrays and
 * calls rebuild_locked once enough entries wait outside the tables. Searches run through
 * search_locked, which probes the tables for indexed entries, compares the waiting ones directly
 * and yields pairs of distance and position; entry_at turns a position into an entry. A rebuild
 * reorders positions, so they are valid just while the mutex is held. Additions lock it
 * exclusively, readers shared; rebuild_locked, search_locked and entry_at rely on their caller's
 * lock.
 */
#include "visual/hash_bank.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <mutex>
#include <numeric>

namespace tavrin::visual {
namespace {

// Eleven chunks of 23 bits index the hash (its top 3 bits are in none):
// hashes within r bits differ in at most r / 11 bits of some chunk. A chunk's
// value is looked up by its top 16 bits (a table of bucket starts) and then
// its low 7 bits (stored with each entry, sorted within the bucket).
constexpr unsigned kChunks = 11;
constexpr unsigned kChunkBits = 23;
// Must not exceed 8: low_bits stores this part of the value in one byte per entry.
constexpr unsigned kLowBits = 7;
constexpr std::size_t kBuckets = std::size_t{1} << (kChunkBits - kLowBits);
// Below this many entries comparing with each is as quick as the tables.
constexpr std::size_t kMinIndexed = 4096;
// Chunks within this many bits of the query's are looked up; wider searches
// compare with every entry, which is then quicker.
constexpr int kMaxChunkRadius = 2;

// Chunk c is bits c * 23 to c * 23 + 22 of the hash, counted from the low bit of words[0]. Chunk 2
// starts at bit 46, so it takes 18 bits from words[0] and 5 from words[1].
inline unsigned chunk(const PdqHash& h, unsigned c) {
    const unsigned start = c * kChunkBits;
    const unsigned word = start / 64;
    const unsigned offset = start % 64;
    std::uint64_t value = h.words[word] >> offset;
    // The shift stays below 64 because a chunk that crosses a word has a nonzero offset. The last
    // chunk starts at bit 38 of words[3] and ends at bit 60, so it does not reach for a fifth
    // word.
    if (offset + kChunkBits > 64) value |= h.words[word + 1] << (64 - offset);
    return static_cast<unsigned>(value & ((std::uint64_t{1} << kChunkBits) - 1));
}

// The chunk-wide masks with at most kMaxChunkRadius bits set, fewest bits
// first; masks_within(r) is how many have at most r.
const std::vector<std::uint32_t>& chunk_masks() {
    // Built on first use; the language makes that initialisation safe when several searches get
    // here at once under their shared locks.
    static const std::vector<std::uint32_t> masks = [] {
        std::vector<std::uint32_t> all{0};
        for (unsigned i = 0; i < kChunkBits; ++i) all.push_back(1u << i);
        // Pairs must come after the single bits: search_locked takes the first masks_within(r)
        // masks as a prefix of this list.
        for (unsigned i = 0; i < kChunkBits; ++i)
            for (unsigned j = i + 1; j < kChunkBits; ++j) all.push_back((1u << i) | (1u << j));
        return all;
    }();
    return masks;
}

// Gives 1, 24 or 277 for radius 0, 1 or 2 (277 = 1 + 23 + 253 pairs). The radius indexes the array
// unchecked, so callers must keep it within 0 to kMaxChunkRadius.
std::size_t masks_within(int radius) {
    static constexpr std::array<std::size_t, kMaxChunkRadius + 1> counts{1, 1 + kChunkBits,
                                                                         1 + kChunkBits + kChunkBits * (kChunkBits - 1) / 2};
    return counts[static_cast<std::size_t>(radius)];
}

// The order of the entries in the tables.
bool bank_order(const PdqHash& a, const PdqHash& b) { return a < b; }

std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Strips the '\r' that a CRLF file leaves at the end of a line. Tabs stay, since a tab can be the
// delimiter and stripping it would drop an empty field.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\r')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// The fields of one line; BankFormatError for a quote left open or followed by more than blanks.
std::vector<std::string> split_fields(std::string_view line, char delimiter, std::size_t line_number) {
    // Gets at least one field even from an empty line, so callers may read fields[0]. A trailing
    // delimiter yields a last empty field: "a," gives "a" and "".
    std::vector<std::string> fields;
    std::size_t i = 0;
    while (true) {
        std::string field;
        while (i < line.size() && line[i] == ' ') ++i;
        if (i < line.size() && line[i] == '"') {
            ++i;
            bool closed = false;
            while (i < line.size()) {
                if (line[i] == '"') {
                    // A doubled quote is one literal quote and the field goes on; a lone one
                    // closes it. The delimiter is ordinary text in here, and blanks inside the
                    // quotes are kept, unlike in the unquoted branch.
                    if (i + 1 < line.size() && line[i + 1] == '"') {
                        field += '"';
                        i += 2;
                        continue;
                    }
                    ++i;
                    closed = true;
                    break;
                }
                field += line[i++];
            }
            if (!closed) throw BankFormatError(line_number, "a quoted field is not closed");
            while (i < line.size() && (line[i] == ' ' || line[i] == '\r')) ++i;
            if (i < line.size() && line[i] != delimiter)
                throw BankFormatError(line_number, "text after a quoted field's closing quote");
        } else {
            const std::size_t end = std::min(line.find(delimiter, i), line.size());
            field = std::string(trim(line.substr(i, end - i)));
            i = end;
        }
        fields.push_back(std::move(field));
        if (i >= line.size()) break;
        ++i;  // the delimiter
    }
    return fields;
}

int column_of(std::string_view name) {
    const std::string n = lower_ascii(trim(name));
    for (const char* h : {"hash", "pdq", "pdq_hash", "signal", "signal_value"})
        if (n == h) return 0;
    for (const char* l : {"label", "tag", "tags", "category"})
        if (n == l) return 1;
    for (const char* s : {"source", "content_id", "bank_content_id", "url"})
        if (n == s) return 2;
    for (const char* t : {"note", "notes", "description"})
        if (n == t) return 3;
    return -1;
}

// The field is cut and its unprintable bytes replaced to keep the message short and on one line,
// while the reported length is that of the whole field.
std::string describe_hash(std::string_view field) {
    std::string shown(field.substr(0, 80));
    for (char& c : shown)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) c = '?';
    if (field.size() > 80) shown += "...";
    return "'" + shown + "' is not a PDQ hash (64 hex digits; it has " + std::to_string(field.size()) + " characters)";
}

}  // namespace

std::vector<BankEntry> parse_bank_text(std::string_view text, char delimiter, std::string_view default_label,
                                       std::vector<std::size_t>* lines) {
    std::vector<BankEntry> entries;
    std::array<int, 4> columns{0, 1, 2, 3};  // field index of hash, label, source, note (-1: none)
    bool first = true;
    std::size_t line_number = 0;
    std::size_t pos = 0;
    if (lines != nullptr) lines->clear();
    while (pos < text.size()) {
        // Counts skipped lines as well, so the numbers in errors and in `lines` match the file.
        // The length limit below also applies to blank and '#' lines, as it is checked before they
        // are skipped.
        ++line_number;
        std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        if (end - pos > kMaxBankLineBytes)
            throw BankFormatError(line_number, "longer than " + std::to_string(kMaxBankLineBytes) + " bytes");
        const std::string_view line = text.substr(pos, end - pos);
        pos = end + 1;
        const std::string_view content = trim(line);
        if (content.empty() || content.front() == '#') continue;
        std::vector<std::string> fields = split_fields(line, delimiter, line_number);
        if (first) {
            first = false;
            // Just the first line with content can be a header; a later line whose hash field does
            // not parse is an error.
            if (!PdqHash::from_hex(fields[0])) {
                std::array<int, 4> named{-1, -1, -1, -1};
                for (std::size_t f = 0; f < fields.size(); ++f) {
                    const int column = column_of(fields[f]);
                    // When two fields name the same column the first wins: with "tag,label,hash"
                    // the label is read from field 0.
                    if (column >= 0 && named[static_cast<std::size_t>(column)] < 0)
                        named[static_cast<std::size_t>(column)] = static_cast<int>(f);
                }
                if (named[0] < 0) {
                    // Not a header either: say what is wrong with the first field as a hash.
                    if (fields.size() == 1 || column_of(fields[0]) < 0) throw BankFormatError(line_number, describe_hash(fields[0]));
                    throw BankFormatError(line_number, "the header names no hash column (hash, pdq or signal)");
                }
                // Replaces the default order entirely, so a column the header leaves out is -1 and
                // reads as empty rather than falling back to its default position.
                columns = named;
                continue;
            }
        }
        // A line with fewer fields than the columns call for gives empty strings; for the hash
        // column that ends in the error below, for the label in the default.
        const auto field = [&](int column) -> std::string {
            const int f = columns[static_cast<std::size_t>(column)];
            return f >= 0 && static_cast<std::size_t>(f) < fields.size() ? fields[static_cast<std::size_t>(f)]
                                                                           : std::string();
        };
        const std::string hex = field(0);
        const std::optional<PdqHash> hash = PdqHash::from_hex(hex);
        if (!hash) throw BankFormatError(line_number, describe_hash(hex));
        BankEntry entry{*hash, field(1), field(2), field(3)};
        if (entry.label.empty()) entry.label = std::string(default_label);
        entries.push_back(std::move(entry));
        if (lines != nullptr) lines->push_back(line_number);
    }
    return entries;
}

void HashBank::add(std::vector<BankEntry> entries, const std::vector<std::size_t>& lines) {
    const auto where = [&](std::size_t i) { return i < lines.size() ? lines[i] : i + 1; };
    for (std::size_t i = 0; i < entries.size(); ++i)
        if (entries[i].label.empty()) throw BankFormatError(where(i), "an entry needs a label");
    // Duplicates within the batch: neighbours once the batch is in hash order.
    std::vector<std::uint32_t> order(entries.size());
    std::iota(order.begin(), order.end(), 0u);
    // Equal hashes are ordered by position, so the error names the later entry as the duplicate
    // and the earlier one as already given. With several duplicates, the one lowest in hash order
    // is reported, not the one on the earliest line.
    std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
        if (entries[a].hash != entries[b].hash) return entries[a].hash < entries[b].hash;
        return a < b;
    });
    for (std::size_t k = 1; k < order.size(); ++k)
        if (entries[order[k]].hash == entries[order[k - 1]].hash)
            throw BankFormatError(where(order[k]), "hash " + entries[order[k]].hash.to_hex() + " is already given on line " +
                                                       std::to_string(where(order[k - 1])));
    // Held from the check against the bank to the last append: releasing it between them would let
    // another add bank the same hash. The checks that throw BankFormatError all come before the
    // first change to the bank, which is what makes the addition all or nothing.
    std::unique_lock lock(mutex);
    // Duplicates of banked hashes: the tables' entries are in bank order, the
    // waiting ones are sorted here.
    std::vector<PdqHash> waiting(hashes.begin() + static_cast<std::ptrdiff_t>(indexed_count), hashes.end());
    std::sort(waiting.begin(), waiting.end(), bank_order);
    const auto indexed_end = hashes.begin() + static_cast<std::ptrdiff_t>(indexed_count);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const PdqHash& h = entries[i].hash;
        // The indexed part can be searched in place because rebuild_locked leaves it sorted; the
        // waiting part is in insertion order, hence the sorted copy.
        if (std::binary_search(hashes.begin(), indexed_end, h, bank_order) ||
            std::binary_search(waiting.begin(), waiting.end(), h, bank_order))
            throw BankFormatError(where(i), "hash " + h.to_hex() + " is already in the bank");
    }
    waiting.clear();
    waiting.shrink_to_fit();
    const bool had_extras = !extra_offsets.empty();
    // extra_offsets is either empty or exactly as long as `hashes`. The first batch with a source
    // or note backfills offset 0 for the entries already banked, and from then on each entry
    // pushes an offset, even one without extras.
    bool any_extras = had_extras;
    for (const BankEntry& e : entries) any_extras = any_extras || !e.source.empty() || !e.note.empty();
    if (any_extras && !had_extras) {
        extras.assign(2, '\0');  // offset 0: no source, no note
        extra_offsets.assign(hashes.size(), 0u);
    }
    hashes.reserve(hashes.size() + entries.size());
    label_ids.reserve(label_ids.size() + entries.size());
    for (BankEntry& e : entries) {
        hashes.push_back(e.hash);
        // A new label's id is the index it is about to get in `labels`, so the map and the vector
        // must grow together.
        const auto [it, inserted] = label_index.try_emplace(e.label, static_cast<std::uint32_t>(labels.size()));
        if (inserted) labels.push_back(e.label);
        label_ids.push_back(it->second);
        if (any_extras) {
            if (e.source.empty() && e.note.empty()) {
                extra_offsets.push_back(0u);
            } else {
                extra_offsets.push_back(static_cast<std::uint32_t>(extras.size()));
                extras += e.source;
                extras += '\0';
                extras += e.note;
                extras += '\0';
            }
        }
    }
    const std::size_t unindexed = hashes.size() - indexed_count;
    // With nothing indexed, the 4097th entry triggers the first build. With 80,000 indexed the
    // limit is 10,000, so the rebuild comes with the 10,001st waiting entry; tying it to the
    // bank's size keeps the cost of rebuilding in proportion to its growth.
    if (hashes.size() >= kMinIndexed && unindexed > std::max(kMinIndexed, indexed_count / 8)) rebuild_locked();
}

// Sorts the whole bank by hash and builds the tables anew. The caller must hold the mutex
// exclusively, as positions change and the arrays are swapped.
void HashBank::rebuild_locked() {
    const std::size_t n = hashes.size();
    std::vector<std::uint32_t> order(n);
    std::iota(order.begin(), order.end(), 0u);
    std::sort(order.begin(), order.end(),
              [&](std::uint32_t a, std::uint32_t b) { return bank_order(hashes[a], hashes[b]); });
    {
        // The same permutation must be applied to hashes, label_ids and extra_offsets, or entries
        // would take on each other's labels and notes.
        std::vector<PdqHash> sorted(n);
        for (std::size_t i = 0; i < n; ++i) sorted[i] = hashes[order[i]];
        hashes.swap(sorted);
    }
    {
        std::vector<std::uint32_t> sorted(n);
        for (std::size_t i = 0; i < n; ++i) sorted[i] = label_ids[order[i]];
        label_ids.swap(sorted);
        if (!extra_offsets.empty()) {
            for (std::size_t i = 0; i < n; ++i) sorted[i] = extra_offsets[order[i]];
            extra_offsets.swap(sorted);
        }
    }
    order.clear();
    order.shrink_to_fit();

    // Positions run from 0 to n - 1, so 65,536 entries still fit in 2 bytes and 65,537 need 3.
    id_bytes = n <= 0x10000u ? 2 : n <= 0x1000000u ? 3 : 4;
    bucket_starts.assign(kChunks * (kBuckets + 1), 0u);
    low_bits.assign(kChunks * n, 0u);
    // The extra four bytes let search_locked read a full 32-bit word at the last entry number
    // without running past the end.
    postings.assign(kChunks * n * id_bytes + sizeof(std::uint32_t), 0u);
    // Per chunk, a counting sort by the whole chunk value.
    std::vector<std::uint32_t> next(std::size_t{1} << kChunkBits);
    for (unsigned c = 0; c < kChunks; ++c) {
        std::fill(next.begin(), next.end(), 0u);
        // First pass: next[value] counts the entries with that value. The loop over values then
        // turns each count into the first slot for its value.
        for (std::size_t i = 0; i < n; ++i) ++next[chunk(hashes[i], c)];
        std::uint32_t total = 0;
        std::uint32_t* starts = bucket_starts.data() + c * (kBuckets + 1);
        for (std::size_t value = 0; value < next.size(); ++value) {
            // A value whose low 7 bits are zero is the first of its bucket, so the running total
            // there is the bucket's start. Value 641 lies in bucket 5, which starts at value 640,
            // and has low bits 1.
            if ((value & ((1u << kLowBits) - 1)) == 0) starts[value >> kLowBits] = total;
            const std::uint32_t count = next[value];
            next[value] = total;
            total += count;
        }
        // Closes the last bucket, so that starts[bucket + 1] is a valid end for each bucket.
        starts[kBuckets] = total;
        std::uint8_t* lows = low_bits.data() + c * n;
        std::uint8_t* ids = postings.data() + c * n * id_bytes;
        for (std::size_t i = 0; i < n; ++i) {
            const unsigned value = chunk(hashes[i], c);
            // Second pass: takes the next free slot for the value. Slots rise with the value,
            // which leaves the low bits sorted within each bucket as the search's equal_range
            // needs.
            const std::uint32_t at = next[value]++;
            const std::uint32_t id = static_cast<std::uint32_t>(i);
            lows[at] = static_cast<std::uint8_t>(value & ((1u << kLowBits) - 1));
            // Copies the first id_bytes bytes of the number, which are its low ones on a
            // little-endian machine; the search reads them back the same way.
            std::memcpy(ids + static_cast<std::size_t>(at) * id_bytes, &id, id_bytes);
        }
    }
    indexed_count = n;
}

// Appends to `found` without clearing or sorting it. The caller must hold the mutex, at least
// shared, and go on holding it while it uses the positions.
void HashBank::search_locked(const PdqHash& hash, int radius,
                             std::vector<std::pair<int, std::uint32_t>>& found) const {
    if (radius < 0) return;
    const auto check = [&](std::size_t i) {
        const int d = hamming_distance(hashes[i], hash);
        if (d <= radius) found.emplace_back(d, static_cast<std::uint32_t>(i));
    };
    std::size_t linear_from = indexed_count;
    // Radius 31 gives 2, so 277 values are probed per chunk; radius 12 gives 1 and 24 values. From
    // radius 33 the quotient is 3, beyond the masks, and the loop at the end compares with the
    // whole bank instead.
    const int chunk_radius = radius / static_cast<int>(kChunks);
    if (indexed_count == 0 || chunk_radius > kMaxChunkRadius) {
        linear_from = 0;
    } else {
        const std::vector<std::uint32_t>& masks = chunk_masks();
        const std::size_t mask_count = masks_within(chunk_radius);
        std::array<unsigned, kChunks> query;
        for (unsigned c = 0; c < kChunks; ++c) query[c] = chunk(hash, c);
        const std::size_t n = indexed_count;
        // An entry is taken from the first chunk it is close enough in, so it is checked once.
        const auto first_close_chunk = [&](std::size_t i, unsigned c) {
            // An entry close to the query in chunks 3 and 7 turns up in both tables: it is taken
            // at chunk 3 and refused at chunk 7, because chunk 3 is within the radius. Within one
            // chunk it cannot repeat, as the masks are distinct.
            for (unsigned earlier = 0; earlier < c; ++earlier)
                if (std::popcount(chunk(hashes[i], earlier) ^ query[earlier]) <= chunk_radius) return false;
            return true;
        };
        // Entry numbers are read four bytes at a time, so shorter ones bring along bytes of their
        // neighbour that this mask removes. Four bytes are a separate case because shifting a
        // 32-bit value by 32 is undefined.
        const std::uint32_t id_mask = id_bytes == 4 ? 0xFFFFFFFFu : (1u << (8 * id_bytes)) - 1u;
        // A chunk's probes land in buckets, low bits, entry numbers and hashes
        // scattered over the bank's memory. They are taken in stages, each
        // stage prefetching what the next reads for all of the chunk's probes,
        // so that the memory reads of one stage overlap instead of waiting one
        // after the other. The entries checked, and their order, are those of
        // probing one value after the other.
        std::vector<std::uint32_t> buckets(mask_count);
        std::vector<std::uint32_t> positions;
        std::vector<std::uint32_t> candidates;
        for (unsigned c = 0; c < kChunks; ++c) {
            const std::uint32_t* starts = bucket_starts.data() + c * (kBuckets + 1);
            const std::uint8_t* lows = low_bits.data() + c * n;
            const std::uint8_t* ids = postings.data() + c * n * id_bytes;
            for (std::size_t m = 0; m < mask_count; ++m) {
                // Flipping the mask's bits in the query's chunk gives one value to look up; its
                // top 16 bits choose the bucket and its low 7 are matched inside it below.
                buckets[m] = (query[c] ^ masks[m]) >> kLowBits;
                __builtin_prefetch(starts + buckets[m]);
            }
            for (std::size_t m = 0; m < mask_count; ++m) __builtin_prefetch(lows + starts[buckets[m]]);
            positions.clear();
            for (std::size_t m = 0; m < mask_count; ++m) {
                const unsigned bucket = buckets[m];
                const auto low = static_cast<std::uint8_t>((query[c] ^ masks[m]) & ((1u << kLowBits) - 1));
                const auto [first, last] = std::equal_range(lows + starts[bucket], lows + starts[bucket + 1], low);
                for (const std::uint8_t* k = first; k != last; ++k) {
                    const auto at = static_cast<std::uint32_t>(k - lows);
                    __builtin_prefetch(ids + static_cast<std::size_t>(at) * id_bytes);
                    positions.push_back(at);
                }
            }
            candidates.clear();
            for (const std::uint32_t at : positions) {
                std::uint32_t id;
                std::memcpy(&id, ids + static_cast<std::size_t>(at) * id_bytes, sizeof id);
                const std::uint32_t i = id & id_mask;
                __builtin_prefetch(&hashes[i]);
                candidates.push_back(i);
            }
            for (const std::uint32_t i : candidates)
                if (first_close_chunk(i, c)) check(i);
        }
    }
    // Covers the waiting entries after a table search, or the whole bank when linear_from was set
    // to 0.
    for (std::size_t i = linear_from; i < hashes.size(); ++i) check(i);
}

BankEntry HashBank::entry_at(std::size_t i) const {
    BankEntry entry{hashes[i], labels[label_ids[i]], {}, {}};
    if (!extra_offsets.empty()) {
        // Each string is read up to its '\0', and the note begins just after the source's. Offset
        // 0 points at two '\0' bytes, so both come out empty.
        const char* p = extras.data() + extra_offsets[i];
        entry.source = p;
        entry.note = p + entry.source.size() + 1;
    }
    return entry;
}

std::vector<BankMatch> HashBank::search(const PdqHash& hash, int radius) const {
    std::shared_lock lock(mutex);
    std::vector<std::pair<int, std::uint32_t>> found;
    search_locked(hash, radius, found);
    // Banked hashes are distinct, so distance and then hash settle the order fully, whether an
    // entry came from the tables or the waiting list.
    std::sort(found.begin(), found.end(), [&](const auto& a, const auto& b) {
        if (a.first != b.first) return a.first < b.first;
        return hashes[a.second] < hashes[b.second];
    });
    std::vector<BankMatch> matches;
    matches.reserve(found.size());
    for (const auto& [distance, i] : found) matches.push_back(BankMatch{entry_at(i), distance});
    return matches;
}

std::optional<BankMatch> HashBank::nearest(const PdqHash& hash, int radius) const {
    return nearest_of(&hash, 1, radius);
}

std::optional<BankMatch> HashBank::nearest_of(const PdqHash* query, std::size_t count, int radius) const {
    // One shared lock spans all the queries, so they see the same bank and best.second stays a
    // valid position until entry_at reads it.
    std::shared_lock lock(mutex);
    std::vector<std::pair<int, std::uint32_t>> found;
    bool have = false;
    std::pair<int, std::uint32_t> best{};
    for (std::size_t q = 0; q < count; ++q) {
        found.clear();
        // Later queries need not look beyond the best distance so far: after a match at 12, a
        // search that began at 31 probes 24 values per chunk instead of 277. Equal distances are
        // still found, which the tie-break by hash depends on.
        search_locked(query[q], have ? best.first : radius, found);
        for (const auto& candidate : found) {
            if (!have || candidate.first < best.first ||
                (candidate.first == best.first && hashes[candidate.second] < hashes[best.second])) {
                best = candidate;
                have = true;
            }
        }
    }
    if (!have) return std::nullopt;
    return BankMatch{entry_at(best.second), best.first};
}

std::size_t HashBank::size() const {
    std::shared_lock lock(mutex);
    return hashes.size();
}

// Indexed entries come in hash order, followed by the waiting ones in insertion order; an addition
// that triggers a rebuild changes the order.
std::vector<BankEntry> HashBank::entries() const {
    std::shared_lock lock(mutex);
    std::vector<BankEntry> all;
    all.reserve(hashes.size());
    for (std::size_t i = 0; i < hashes.size(); ++i) all.push_back(entry_at(i));
    return all;
}

std::size_t HashBank::memory_bytes() const {
    std::shared_lock lock(mutex);
    // Uses capacities, so reserved but unused space counts too. The share for labels is an
    // estimate: two string objects each, for the copy in `labels` and the key in label_index.
    std::size_t bytes = hashes.capacity() * sizeof(PdqHash) + label_ids.capacity() * sizeof(std::uint32_t) +
                        extra_offsets.capacity() * sizeof(std::uint32_t) + extras.capacity() +
                        bucket_starts.capacity() * sizeof(std::uint32_t) + low_bits.capacity() + postings.capacity();
    for (const std::string& label : labels) bytes += label.capacity() + sizeof(std::string) * 2 + 16;
    return bytes;
}

}  // namespace tavrin::visual
