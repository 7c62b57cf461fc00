/*
 * Tests the hash bank and the reader of its text files. Searches are compared with a plain scan
 * over the same entries, with hashes drawn from fixed seeds so that a failure repeats. The other
 * tests add a batch that must be refused whole, look entries up from one thread while another adds
 * more, and feed the parser small texts that either yield entries or an error naming the line.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"
#include "visual/hash_bank.h"

namespace tavrin::visual {
namespace {

PdqHash random_hash(std::mt19937_64& rng) {
    PdqHash h;
    for (auto& w : h.words) w = rng();
    return h;
}

// Shuffling all 256 positions and taking the first ones gives distinct bits, so the result lies
// exactly `bits` away from the input. Drawing positions one by one could hit the same bit twice
// and undo a flip. `bits` must not exceed 256.
PdqHash flipped(PdqHash h, int bits, std::mt19937_64& rng) {
    std::vector<unsigned> positions(256);
    for (unsigned k = 0; k < 256; ++k) positions[k] = k;
    std::shuffle(positions.begin(), positions.end(), rng);
    // The high part of a position picks the 64-bit word and the low six bits the place in it:
    // position 70 is word 1, bit 6.
    for (int i = 0; i < bits; ++i) h.words[positions[i] >> 6] ^= std::uint64_t{1} << (positions[i] & 63);
    return h;
}

// Can return fewer than `count` entries, because equal hashes are removed after the loop. Callers
// therefore compare with entries.size(), not with the number they asked for.
std::vector<BankEntry> clustered_entries(std::size_t count, std::mt19937_64& rng) {
    // Clusters of near copies, as banks of re-uploads hold, plus random hashes.
    std::vector<BankEntry> entries;
    while (entries.size() < count) {
        const PdqHash centre = random_hash(rng);
        // Members lie at most 39 bits from their centre, so two of one cluster are at most 78
        // apart. The remainders of k mix the optional fields: k = 0 has only a note, 1 only a
        // source, 2 neither and 3 both.
        for (int k = 0; k < 8 && entries.size() < count; ++k)
            entries.push_back({flipped(centre, static_cast<int>(rng() % 40), rng), "label" + std::to_string(rng() % 5),
                               k % 2 ? "src" + std::to_string(entries.size()) : "", k % 3 ? "" : "note"});
    }
    // std::unique drops only neighbouring equals, so the entries are sorted by hash first. The
    // bank refuses a batch that holds a hash twice.
    std::sort(entries.begin(), entries.end(), [](const BankEntry& a, const BankEntry& b) { return a.hash < b.hash; });
    entries.erase(std::unique(entries.begin(), entries.end(),
                              [](const BankEntry& a, const BankEntry& b) { return a.hash == b.hash; }),
                  entries.end());
    // Undoes the sorted order, so that a cluster is spread over the batches a test adds instead of
    // staying together.
    std::shuffle(entries.begin(), entries.end(), rng);
    return entries;
}

class HashBankRadius : public ::testing::TestWithParam<int> {};

// The expected list comes from hamming_distance over all entries, so an index that skips a
// candidate, or returns one beyond the radius, shows up as a difference.
TEST_P(HashBankRadius, FindsExactlyWhatComparingWithEveryEntryFinds) {
    const int radius = GetParam();
    std::mt19937_64 rng(static_cast<unsigned>(radius) + 7);
    const std::vector<BankEntry> entries = clustered_entries(30000, rng);
    HashBank bank;
    // Most in one batch (the tables), the rest later (the waiting list).
    bank.add(std::vector<BankEntry>(entries.begin(), entries.end() - 1000));
    bank.add(std::vector<BankEntry>(entries.end() - 1000, entries.end()));
    ASSERT_EQ(bank.size(), entries.size());
    for (int q = 0; q < 150; ++q) {
        // Queries lie up to 49 bits from a stored hash. Small radii thus often find nothing and
        // large ones find several members of a cluster, which covers both outcomes.
        const PdqHash query = flipped(entries[rng() % entries.size()].hash, static_cast<int>(rng() % 50), rng);
        std::vector<std::pair<int, PdqHash>> expected;
        for (const BankEntry& e : entries) {
            const int d = hamming_distance(e.hash, query);
            if (d <= radius) expected.emplace_back(d, e.hash);
        }
        // Pairs sort by distance and then by hash, so search() is held to that order too, ties
        // included.
        std::sort(expected.begin(), expected.end());
        const std::vector<BankMatch> found = bank.search(query, radius);
        // Must be an ASSERT: the loop below indexes `expected` with positions from `found`.
        ASSERT_EQ(found.size(), expected.size()) << q;
        for (std::size_t i = 0; i < found.size(); ++i) {
            EXPECT_EQ(found[i].distance, expected[i].first);
            EXPECT_EQ(found[i].entry.hash, expected[i].second);
        }
        // nearest() has to agree with the head of the sorted list: empty when nothing is in range,
        // otherwise the closest entry, and the smallest hash among equally close ones.
        const std::optional<BankMatch> best = bank.nearest(query, radius);
        ASSERT_EQ(best.has_value(), !expected.empty());
        if (best) {
            EXPECT_EQ(best->entry.hash, expected.front().second);
        }
    }
}

// Radius 0 accepts only identical hashes. The pairs 15 and 16, and 63 and 64, lie on either side
// of a multiple of 16.
INSTANTIATE_TEST_SUITE_P(Radii, HashBankRadius, ::testing::Values(0, 15, 16, 31, 48, 63, 64, 100));

TEST(HashBank, KeepsEachEntrysLabelSourceAndNote) {
    std::mt19937_64 rng(3);
    const std::vector<BankEntry> entries = clustered_entries(6000, rng);
    HashBank bank;
    bank.add(entries);
    // Radius 0 leaves the entry itself as the only possible answer, since the hashes are distinct.
    // The stride of 97 samples about sixty entries across the whole bank.
    for (std::size_t i = 0; i < entries.size(); i += 97) {
        const std::optional<BankMatch> m = bank.nearest(entries[i].hash, 0);
        ASSERT_TRUE(m);
        EXPECT_EQ(m->distance, 0);
        EXPECT_EQ(m->entry.label, entries[i].label);
        EXPECT_EQ(m->entry.source, entries[i].source);
        EXPECT_EQ(m->entry.note, entries[i].note);
    }
    EXPECT_EQ(bank.entries().size(), entries.size());
}

TEST(HashBank, RefusesDuplicatesAndEmptyLabelsWithoutAddingAnything) {
    std::mt19937_64 rng(4);
    const PdqHash a = random_hash(rng), b = random_hash(rng), c = random_hash(rng);
    HashBank bank;
    bank.add({{a, "x", "", ""}});
    // `line` is the 1-based place of the offending entry in its batch, and `says` a part of the
    // message it must produce.
    struct Case { std::vector<BankEntry> batch; std::size_t line; std::string says; };
    const std::vector<Case> cases{
        {{{b, "x", "", ""}, {a, "y", "", ""}}, 2, "already in the bank"},
        {{{b, "x", "", ""}, {c, "x", "", ""}, {b, "z", "", ""}}, 3, "already given on line 1"},
        {{{b, "x", "", ""}, {c, "", "", ""}}, 2, "needs a label"},
    };
    for (const Case& bad : cases) {
        try {
            bank.add(bad.batch);
            ADD_FAILURE() << bad.says;
        } catch (const BankFormatError& error) {
            EXPECT_EQ(error.line(), bad.line);
            EXPECT_NE(std::string(error.what()).find(bad.says), std::string::npos) << error.what();
        }
        // Each batch starts with b, which is valid on its own. Had add() stored entries before
        // checking the whole batch, b would now be found and the size would be 2.
        EXPECT_EQ(bank.size(), 1u);
        EXPECT_FALSE(bank.nearest(b, 0));
    }
}

TEST(HashBank, SearchesWhileEntriesAreAdded) {
    std::mt19937_64 rng(5);
    const std::vector<BankEntry> entries = clustered_entries(20000, rng);
    HashBank bank;
    bank.add(std::vector<BankEntry>(entries.begin(), entries.begin() + 5000));
    std::atomic<bool> done{false};
    std::atomic<int> misses{0};
    std::thread reader([&] {
        // Entries already banked before the reader started are always found.
        std::mt19937_64 local(6);
        while (!done.load()) {
            const BankEntry& e = entries[local() % 5000];
            const std::optional<BankMatch> m = bank.nearest(e.hash, 31);
            // The entry itself is at distance 0, so any farther answer counts as a miss as well.
            // Misses are counted here and judged after the join.
            if (!m || m->distance != 0) ++misses;
        }
    });
    for (std::size_t start = 5000; start < entries.size(); start += 500)
        bank.add(std::vector<BankEntry>(entries.begin() + static_cast<std::ptrdiff_t>(start),
                                        entries.begin() + static_cast<std::ptrdiff_t>(std::min(start + 500, entries.size()))));
    // Has to come before join(), because the reader leaves its loop only once it sees the flag.
    done = true;
    reader.join();
    EXPECT_EQ(misses.load(), 0);
    EXPECT_EQ(bank.size(), entries.size());
}

struct FileCase {
    std::string name, text;
    char delimiter;
    std::size_t line;   // of the error; 0: parses
    std::string says;   // in the error, or the label of the first entry
};

// Lets GoogleTest print a failing parameter by its name instead of as raw bytes.
std::ostream& operator<<(std::ostream& out, const FileCase& c) { return out << c.name; }

class BankFile : public ::testing::TestWithParam<FileCase> {};

const std::string kHash(64, 'a');
const std::string kOther = std::string(63, 'b') + "c";

TEST_P(BankFile, ParsesOrNamesTheLine) {
    const FileCase& c = GetParam();
    std::vector<std::size_t> lines;
    if (c.line == 0) {
        // "stem" is the label an entry gets when its row gives none, as the "bare" case expects.
        // `lines` receives one element for each entry.
        const std::vector<BankEntry> entries = parse_bank_text(c.text, c.delimiter, "stem", &lines);
        ASSERT_FALSE(entries.empty());
        EXPECT_EQ(entries.front().label, c.says);
        EXPECT_EQ(entries.front().hash.to_hex(), kHash);
        EXPECT_EQ(lines.size(), entries.size());
        return;
    }
    try {
        parse_bank_text(c.text, c.delimiter, "stem", &lines);
        ADD_FAILURE() << "no error";
    } catch (const BankFormatError& error) {
        EXPECT_EQ(error.line(), c.line) << error.what();
        EXPECT_NE(std::string(error.what()).find(c.says), std::string::npos) << error.what();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BankFile,
    ::testing::Values(
        FileCase{"bare", kHash + "\n", '\t', 0, "stem"},
        FileCase{"tsv", "# comment\n\n" + kHash + "\tcsam\tcase-1\tseen twice\n", '\t', 0, "csam"},
        FileCase{"header", "note,signal,tags\nx," + kHash + ",\"terror, violent\"\n", ',', 0, "terror, violent"},
        FileCase{"crlf", kHash + ",spam\r\n" + kOther + ",spam\r\n", ',', 0, "spam"},
        FileCase{"short", kHash + "\n" + kHash.substr(1) + "\tx\n", '\t', 2, "63 characters"},
        FileCase{"long", kHash + "0\n", '\t', 1, "65 characters"},
        FileCase{"bad", "\n" + kHash.substr(1) + "z\n", '\t', 2, "not a PDQ hash"},
        FileCase{"huge", kHash + "\t" + std::string(70000, 'x') + "\n", '\t', 1, "longer than"},
        FileCase{"quote", kHash + ",\"open\n", ',', 1, "not closed"},
        FileCase{"after", kHash + ",\"a\"b\n", ',', 1, "after a quoted"},
        FileCase{"nohash", "label,note\nx,y\n", ',', 1, "no hash column"}),
    testing::CaseName());

}  // namespace
}  // namespace tavrin::visual
