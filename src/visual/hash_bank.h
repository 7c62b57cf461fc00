#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "visual/pdq_hasher.h"

namespace tavrin::visual {

// One banked picture: its hash, the label a match reports (e.g. the kind of
// content), and optionally where it came from and a free note.
struct BankEntry {
    PdqHash hash{};
    std::string label{};
    std::string source{};
    std::string note{};
};

// A bank entry within a search radius of a hash.
struct BankMatch {
    BankEntry entry{};
    int distance = 0;
};

// A bank file or a batch of entries that cannot be used; `line` is the
// 1-based line of the file (0 when the fault has no line). Nothing of the
// file or batch was added.
class BankFormatError : public std::runtime_error {
public:
    BankFormatError(std::size_t line, const std::string& message)
        : std::runtime_error(line == 0 ? message : "line " + std::to_string(line) + ": " + message), line_(line) {}
    std::size_t line() const { return line_; }

private:
    std::size_t line_;
};

// Bank files: one entry per line, fields separated by `delimiter` (',' or
// '\t'), a field may be quoted with '"' ("" inside is one quote). Blank lines
// and lines starting with '#' are skipped. The first other line is a header
// when its first field is not a hash: it names the columns (hash: "hash",
// "pdq", "signal" or "signal_value"; label: "label", "tag", "tags",
// "category"; source: "source", "content_id", "bank_content_id", "url";
// note: "note", "notes", "description"; others are ignored). Without a
// header the columns are hash, label, source, note. An empty or missing label
// becomes `default_label`. Throws BankFormatError naming the line of the
// first fault: a hash that is not 64 hex digits, a line longer than
// kMaxBankLineBytes, an unterminated quote, a field with bytes after its
// closing quote, or a
// header without a hash column. `lines`, when given, receives each entry's
// line. Duplicates are HashBank::add's to find.
std::vector<BankEntry> parse_bank_text(std::string_view text, char delimiter, std::string_view default_label,
                                       std::vector<std::size_t>* lines = nullptr);
inline constexpr std::size_t kMaxBankLineBytes = 64 * 1024;

// Hashes and their entries, searchable for every entry within a Hamming
// distance of a hash, exactly (the results of comparing with every entry).
//
// Layout, chosen by measurement for banks of millions: the hash is cut into
// 11 chunks of 23 bits (the top 3 bits are in none). Two hashes within r bits
// differ in at most r / 11 bits of some chunk, so a search looks up, in each
// chunk's table, every value within that many bits of the query's chunk and
// checks only the entries found there (with 16 chunks of 16 bits, a bank of
// 10 million had about 150 entries per value, which made a search at 31 bits
// read some 40,000 entries; with 23 bits it reads a few thousand). A table
// is a bucket start per top 16 bits of the value, then per entry the value's
// low 7 bits (sorted within the bucket) and the entry's number in as few
// bytes as the bank's size needs: about 44 bytes an entry for 11 tables, 81
// with the hash and label. Searches wider than 32 bits compare with every
// entry. Labels are stored once each. Entries added after the tables were
// built wait in a short list that is compared one by one, and the tables are
// rebuilt when it grows past an eighth of the bank.
//
// Owns its entries. Thread safety: searches and additions may run from any
// number of threads at once; a search sees an addition wholly or not at all.
class HashBank {
public:
    HashBank() = default;
    HashBank(const HashBank&) = delete;
    HashBank& operator=(const HashBank&) = delete;

    // Adds the entries, or none of them: BankFormatError when one has an
    // empty label or its hash is already banked or given twice. The error's
    // line is lines[i] for entry i when `lines` is given (the file's lines, as
    // parse_bank_text reports them), else its 1-based position.
    void add(std::vector<BankEntry> entries, const std::vector<std::size_t>& lines = {});

    // Every entry within `radius` bits of `hash` (negative: none), nearest
    // first, equal distances in hash order.
    std::vector<BankMatch> search(const PdqHash& hash, int radius) const;
    // The first of them, if any.
    std::optional<BankMatch> nearest(const PdqHash& hash, int radius) const;
    // The nearest entry within `radius` of any of the hashes (equal distances:
    // the first in hash order), if any.
    std::optional<BankMatch> nearest_of(const PdqHash* hashes, std::size_t count, int radius) const;

    std::size_t size() const;
    // Every entry, in the bank's own order (stable for the same contents).
    std::vector<BankEntry> entries() const;
    // Bytes the bank holds in memory (entries, labels, tables), for reports.
    std::size_t memory_bytes() const;

private:
    void rebuild_locked();
    BankEntry entry_at(std::size_t position) const;
    void search_locked(const PdqHash& hash, int radius, std::vector<std::pair<int, std::uint32_t>>& found) const;

    mutable std::shared_mutex mutex;
    // Entries in bank order: the first `indexed_count` are in the tables,
    // the rest wait in insertion order.
    std::vector<PdqHash> hashes;
    std::vector<std::uint32_t> label_ids;
    std::vector<std::string> labels;  // each distinct label once
    std::unordered_map<std::string, std::uint32_t> label_index;
    std::vector<std::uint32_t> extra_offsets;  // per entry into `extras` (empty while no entry has a source or note)
    std::string extras;  // per entry with one: source, '\0', note, '\0'
    std::size_t indexed_count = 0;
    std::vector<std::uint32_t> bucket_starts;  // per chunk, 65537 bucket starts
    std::vector<std::uint8_t> low_bits;        // per chunk and entry in table order, the value's low 7 bits
    std::vector<std::uint8_t> postings;        // per chunk, entry numbers of `id_bytes` each, in table order
    unsigned id_bytes = 4;
};

}  // namespace tavrin::visual
