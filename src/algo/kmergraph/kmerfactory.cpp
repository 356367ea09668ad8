// The k-mer store: records in fixed blocks, a lookup that probes with the
// next free record so that a new k-mer is stored without a copy.
#include "algo/kmergraph/kmerfactory.h"

#include <cstdlib>
#include <cstring>
#include <limits>

#include "base/alloc.h"
#include "base/errorformat.h"
#include "base/profile.h"

namespace plx {

namespace {

// Interns k-mers: equal base windows get the same dense id and the same record at a fixed address.
// A lookup fills the spare record, probes the hash index from the home slot, and either returns
// the stored id, leaving the spare for reuse, or adopts the spare as the new record and takes
// another. Ids are positions in the info table, and the index holds only those ids, so it can be
// rebuilt at any time from the records.
constexpr uint32_t kInitialIndexBits = 11;

}  // namespace

bool KMerFactory::sameKmer(const Kmer* a, const Kmer* b) {
    // Records pointing at the same bases need no byte comparison, only equal lengths.
    if (a->bases == b->bases) return a->length == b->length;
    return a->length == b->length && std::strncmp(a->bases, b->bases, a->length) == 0;
}

KMerFactory::KMerFactory()
    : kmerIndex_(size_t(1) << kInitialIndexBits, -1), indexShift_(64 - kInitialIndexBits) {
    // 1024 is half of the initial 2048 slots, the count reached before the index first doubles.
    infos_.reserve(1024);
    // The block must exist before the first slot is taken from it.
    allocateBuff();
    takeSlot();
}

KMerFactory::~KMerFactory() { freeBuffers(); }

void KMerFactory::allocateBuff() {
    static ProfileCounter* const counter = getProfileCounter("\"KMerFactory::allocateBuff\"");
    ProfileTimer timer(counter);
    // Reserving first means the push_back below cannot throw and leak the block just allocated.
    blocks_.reserve(blocks_.size() + 1);
    currentBlock_ = static_cast<Kmer*>(checkedMalloc(kBlockRecords * sizeof(Kmer)));
    blocks_.push_back(currentBlock_);
    blockUsed_ = 0;
}

void KMerFactory::freeBuffers() {
    for (Kmer* block : blocks_) std::free(block);
    blocks_.clear();
    currentBlock_ = nullptr;
    nextSlot_ = nullptr;
    blockUsed_ = 0;
}

// Hands out the next record as the probe; the block's last record makes a
// new block current at once.
void KMerFactory::takeSlot() {
    // The address is taken before the counter moves: at the 256th record a new block becomes
    // current, but nextSlot_ still points at the old block's last record.
    nextSlot_ = currentBlock_ + blockUsed_;
    if (++blockUsed_ == kBlockRecords) allocateBuff();
}

void KMerFactory::growIndex() {
    if (indexShift_ <= 33)
        PLX_THROW(std::runtime_error, "k-mer table is full: more than %d distinct k-mers",
                  int64_t(kmerCount_));
    // The shift and the size change together: 11 index bits give shift 53 and 2048 slots, 12 give
    // 52 and 4096.
    --indexShift_;
    kmerIndex_.assign(kmerIndex_.size() * 2, -1);
    const size_t mask = kmerIndex_.size() - 1;
    for (uint64_t id = 0; id < kmerCount_; ++id) {
        // Homes depend on the shift, so every id is placed anew; the stored hash spares rereading
        // the bases.
        size_t slot = homeSlot(infos_[id].kmer->hash);
        while (kmerIndex_[slot] >= 0) slot = (slot + 1) & mask;
        kmerIndex_[slot] = int32_t(id);
    }
}

uint64_t KMerFactory::getKmerId(const char* bases, uint64_t length, uint64_t hash) {
    *nextSlot_ = Kmer{length, bases, hash};
    const size_t mask = kmerIndex_.size() - 1;
    size_t slot = homeSlot(hash);
    // The index is at most half full, so a free slot always ends the probe; that slot is where a
    // new id goes.
    for (; kmerIndex_[slot] >= 0; slot = (slot + 1) & mask) {
        const Kmer* stored = infos_[size_t(kmerIndex_[slot])].kmer;
        if (stored->hash == hash && sameKmer(stored, nextSlot_)) return uint64_t(kmerIndex_[slot]);
    }
    // Graph vertices and the successor caches keep ids in 32 bits.
    if (kmerCount_ >= uint64_t(std::numeric_limits<int32_t>::max()))
        PLX_THROW(std::runtime_error, "k-mer table is full: more than %d distinct k-mers",
                  std::numeric_limits<int32_t>::max());
    const uint64_t id = kmerCount_;
    kmerIndex_[slot] = int32_t(id);
    infos_.push_back(KmerInfo{nextSlot_, {-1, -1, -1, -1, -1}});
    ++kmerCount_;
    // With 2048 slots the 1025th k-mer triggers the doubling.
    if (kmerCount_ * 2 > kmerIndex_.size()) growIndex();
    takeSlot();
    return id;
}

int64_t KMerFactory::findKmerId(const char* bases, uint64_t length, uint64_t hash) const {
    const Kmer probe{length, bases, hash};
    const size_t mask = kmerIndex_.size() - 1;
    for (size_t slot = homeSlot(hash); kmerIndex_[slot] >= 0; slot = (slot + 1) & mask) {
        const Kmer* stored = infos_[size_t(kmerIndex_[slot])].kmer;
        if (stored->hash == hash && sameKmer(stored, &probe)) return kmerIndex_[slot];
    }
    return -1;
}

const char* KMerFactory::ownSequence(std::unique_ptr<char[]> bases) {
    // Growth of the vector moves the owning pointers, not the arrays, so addresses returned
    // earlier stay valid.
    ownedSequences_.push_back(std::move(bases));
    return ownedSequences_.back().get();
}

}  // namespace plx
