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

bool KMerFactory::KeyEqual::operator()(const Kmer* a, const Kmer* b) const {
    if (a->bases == b->bases) return a->length == b->length;
    return a->length == b->length && std::strncmp(a->bases, b->bases, a->length) == 0;
}

KMerFactory::KMerFactory() : kmerIndex_(1024) {
    kmerIndex_.max_load_factor(1.0f);
    infos_.reserve(1024);
    allocateBuff();
    takeSlot();
}

KMerFactory::~KMerFactory() { freeBuffers(); }

void KMerFactory::allocateBuff() {
    static ProfileCounter* const counter = getProfileCounter("\"KMerFactory::allocateBuff\"");
    ProfileTimer timer(counter);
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
    nextSlot_ = currentBlock_ + blockUsed_;
    if (++blockUsed_ == kBlockRecords) allocateBuff();
}

uint64_t KMerFactory::getKmerId(const char* bases, uint64_t length, uint64_t hash) {
    *nextSlot_ = Kmer{length, bases, hash};
    const auto found = kmerIndex_.find(nextSlot_);
    if (found != kmerIndex_.end()) return found->second;
    // Graph vertices and the successor caches keep ids in 32 bits.
    if (kmerCount_ >= uint64_t(std::numeric_limits<int32_t>::max()))
        PLX_THROW(std::runtime_error, "k-mer table is full: more than %d distinct k-mers",
                  std::numeric_limits<int32_t>::max());
    const uint64_t id = kmerCount_;
    kmerIndex_.emplace(nextSlot_, id);
    infos_.push_back(KmerInfo{nextSlot_, {-1, -1, -1, -1, -1}});
    ++kmerCount_;
    takeSlot();
    return id;
}

const char* KMerFactory::ownSequence(std::unique_ptr<char[]> bases) {
    ownedSequences_.push_back(std::move(bases));
    return ownedSequences_.back().get();
}

}  // namespace plx
