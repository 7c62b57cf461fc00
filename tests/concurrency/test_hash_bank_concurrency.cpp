// Several threads search one bank of known content while another keeps adding
// batches to it (some refused whole for a duplicate), so that the tables are
// rebuilt several times under the searches. Run under ThreadSanitizer, this
// shows that searches and additions are properly synchronised; the checks
// show that a search sees every batch added before it began, whole batches
// only, and never an entry of a refused batch.
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "visual/hash_bank.h"

namespace {

using tavrin::visual::BankEntry;
using tavrin::visual::BankFormatError;
using tavrin::visual::HashBank;
using tavrin::visual::PdqHash;

constexpr std::size_t kStart = 5000;  // past the size from which the bank builds tables
constexpr std::size_t kBatch = 200;
constexpr int kBatches = 30;
constexpr int kRoundsPerBatch = 8;

PdqHash random_hash(std::mt19937_64& random) {
    PdqHash hash;
    for (auto& word : hash.words) word = random();
    return hash;
}

std::vector<BankEntry> batch_of(std::mt19937_64& random, std::size_t count, const std::string& label) {
    std::vector<BankEntry> entries;
    for (std::size_t i = 0; i < count; ++i) entries.push_back({random_hash(random), label, "", i % 3 == 0 ? "note" : ""});
    return entries;
}

}  // namespace

TEST(Concurrency, BankSearchesRunAlongsideAdditions) {
    std::mt19937_64 random(20261218);
    HashBank bank;
    bank.add(batch_of(random, kStart, "start"));
    // Good batches, each followed every fifth time by one refused whole: it
    // repeats an entry of the batch before it.
    std::vector<std::vector<BankEntry>> batches;
    std::vector<BankEntry> refused;  // the new entries of the refused batches
    for (int b = 0; b < kBatches; ++b) {
        batches.push_back(batch_of(random, kBatch, "batch" + std::to_string(b)));
        if (b % 5 == 0) {
            std::vector<BankEntry> bad = batch_of(random, 20, "refused");
            refused.insert(refused.end(), bad.begin(), bad.end());
            bad.push_back(batches.back().front());
            batches.push_back(std::move(bad));
        }
    }
    std::atomic<int> done{0};  // batches whose add() has returned
    std::atomic<bool> failed{false};

    std::atomic<int> started{0};
    std::thread writer([&] {
        while (started.load() < 3) std::this_thread::yield();
        for (std::size_t b = 0; b < batches.size(); ++b) {
            const bool bad = batches[b].front().label == "refused";
            try {
                bank.add(batches[b]);
                if (bad) failed = true;
            } catch (const BankFormatError&) {
                if (!bad) failed = true;
            }
            done.store(static_cast<int>(b) + 1, std::memory_order_release);
        }
    });
    std::vector<std::thread> readers;
    std::atomic<long> searches{0};
    for (int t = 0; t < 3; ++t) {
        readers.emplace_back([&, t] {
            std::mt19937_64 mine(static_cast<std::uint64_t>(t) + 1);
            std::size_t last_size = 0;
            started.fetch_add(1);
            int seen = -1;
            int rounds = 0;
            do {
                const int finished = done.load(std::memory_order_acquire);
                // A few rounds per batch, then let the writer in (a shared
                // mutex may otherwise keep it waiting behind the readers).
                rounds = finished == seen ? rounds + 1 : 0;
                seen = finished;
                if (rounds >= kRoundsPerBatch) {
                    std::this_thread::yield();
                    continue;
                }
                // Every entry of a batch added before now is found, exactly and nearby.
                if (finished > 0) {
                    const auto& batch = batches[static_cast<std::size_t>(mine() % static_cast<std::uint64_t>(finished))];
                    if (batch.front().label != "refused") {
                        const BankEntry& wanted = batch[mine() % batch.size()];
                        PdqHash near = wanted.hash;
                        near.words[0] ^= 0x10101u;  // three bits away
                        const auto found = bank.search(near, 31);
                        if (found.empty() || found.front().entry.hash != wanted.hash || found.front().distance != 3 ||
                            found.front().entry.label != wanted.label)
                            failed = true;
                        const auto nearest = bank.nearest_of(&near, 1, 16);
                        if (!nearest || nearest->entry.hash != wanted.hash) failed = true;
                    }
                }
                // Nothing of a refused batch is ever found.
                const BankEntry& stranger = refused[mine() % refused.size()];
                if (!bank.search(stranger.hash, 0).empty()) failed = true;
                // The size grows by whole batches.
                const std::size_t size = bank.size();
                if (size < last_size || (size - kStart) % kBatch != 0) failed = true;
                last_size = size;
                searches.fetch_add(1, std::memory_order_relaxed);
            } while (done.load(std::memory_order_acquire) < static_cast<int>(batches.size()));
        });
    }
    writer.join();
    for (auto& reader : readers) reader.join();
    EXPECT_FALSE(failed.load());
    EXPECT_GT(searches.load(), 0);
    EXPECT_EQ(bank.size(), kStart + kBatch * static_cast<std::size_t>(kBatches));
    EXPECT_EQ(bank.entries().size(), bank.size());
}
