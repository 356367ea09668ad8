// The k-mer store of one graph build: every distinct window of k bases gets a
// dense id and one Kmer record that never moves, so graphs refer to k-mers by
// id and pointer instead of comparing bases. Errors: std::runtime_error when
// the ids would no longer fit the 32-bit fields that hold them.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace plx {

// One distinct k-mer. The bases lie in an input sequence that outlives the
// store, or in one of the store's owned sequences.
struct Kmer {
    uint64_t length;
    const char* bases;
    uint64_t hash;
};

// The polynomial hash callers give the store: h = h * 33 + byte over the
// bytes taken as signed chars, modulo 2^64.
inline uint64_t kmerHash(const char* bases, uint64_t length) {
    uint64_t h = 0;
    for (uint64_t i = 0; i < length; ++i) h = h * 33 + uint64_t(int64_t(static_cast<signed char>(bases[i])));
    return h;
}

// 33^(length-1), the weight of the byte that leaves a rolling window.
inline uint64_t kmerHashLeadWeight(uint64_t length) {
    uint64_t w = 1;
    for (uint64_t i = 1; i < length; ++i) w *= 33;
    return w;
}

// The hash of the window one base on: out leaves, in enters.
inline uint64_t rollKmerHash(uint64_t h, uint64_t leadWeight, char out, char in) {
    return (h - leadWeight * uint64_t(int64_t(static_cast<signed char>(out)))) * 33 +
           uint64_t(int64_t(static_cast<signed char>(in)));
}

// Slot of a base in a successor cache: A/a 0, C/c 1, G/g 2, T/t 3; -1 for any
// other byte, which is never cached (all of them would share one slot, so a
// cached successor after N could be that of another letter).
inline int successorSlot(char base) {
    switch (base) {
        case 'A': case 'a': return 0;
        case 'C': case 'c': return 1;
        case 'G': case 'g': return 2;
        case 'T': case 't': return 3;
        default: return -1;
    }
}

// Per id: its record and the ids of its successors by the base shifted in
// (-1 while unknown). Slot 4 belongs to the layout but stays -1.
struct KmerInfo {
    const Kmer* kmer;
    int32_t next[5];
};

class KMerFactory {
  public:
    static constexpr size_t kBlockRecords = 256;

    KMerFactory();
    ~KMerFactory();
    KMerFactory(const KMerFactory&) = delete;
    KMerFactory& operator=(const KMerFactory&) = delete;

    // The id of the k-mer, added when new; hash must be kmerHash of the bases
    // (or its rolled equivalent).
    uint64_t getKmerId(const char* bases, uint64_t length, uint64_t hash);
    // The id of the k-mer when stored, else -1; adds nothing.
    int64_t findKmerId(const char* bases, uint64_t length, uint64_t hash) const;

    uint64_t size() const { return kmerCount_; }
    const KmerInfo& info(uint64_t id) const { return infos_[id]; }
    const Kmer* kmer(uint64_t id) const { return infos_[id].kmer; }
    const char* kmerBases(uint64_t id) const { return infos_[id].kmer->bases; }

    // The cached id of id's successor when base enters, or -1 (always -1
    // for a base other than A, C, G, T).
    int32_t successor(uint64_t id, char base) const {
        const int slot = successorSlot(base);
        return slot < 0 ? -1 : infos_[id].next[slot];
    }
    // Caches next as id's successor for base; a base other than A, C, G, T
    // is not cached.
    void setSuccessor(uint64_t id, char base, int32_t next) {
        const int slot = successorSlot(base);
        if (slot >= 0) infos_[id].next[slot] = next;
    }

    // Keeps bases alive as long as the store, for k-mers taken from a
    // sequence that the caller built itself; returns them.
    const char* ownSequence(std::unique_ptr<char[]> bases);

    // Makes a fresh block of records current.
    void allocateBuff();
    // Frees every block; the destructor calls it.
    void freeBuffers();

    // Layout, for tests: the blocks in allocation order and the records
    // handed out of the current one.
    const std::vector<Kmer*>& blocks() const { return blocks_; }
    size_t blockUsed() const { return blockUsed_; }

  private:
    static bool sameKmer(const Kmer* a, const Kmer* b);
    // The first slot of a hash in the index.
    size_t homeSlot(uint64_t hash) const {
        return size_t((hash * 0x9E3779B97F4A7C15ull) >> indexShift_);
    }
    // Doubles the index and places every id again.
    void growIndex();

    void takeSlot();

    std::vector<Kmer*> blocks_;
    size_t blockUsed_ = 0;
    Kmer* currentBlock_ = nullptr;
    // Open addressing with linear probing: the id of each stored k-mer, -1
    // in a free slot; a power-of-two size at most half full. No node per
    // k-mer to allocate and free.
    std::vector<int32_t> kmerIndex_;
    uint32_t indexShift_ = 64;
    Kmer* nextSlot_ = nullptr;  // the probe of the next lookup; no id owns it
    std::vector<KmerInfo> infos_;
    uint64_t kmerCount_ = 0;
    std::vector<std::unique_ptr<char[]>> ownedSequences_;
};

}  // namespace plx
