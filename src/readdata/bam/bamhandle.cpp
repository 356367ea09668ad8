/*
 * Holds what alignment file handles share whatever their format: header and index ownership, a
 * record sanity check, fetch statistics, and the stepping of a region iterator. Format subclasses
 * supply the actual reading, which getHeader and the iterator call through virtual methods.
 * Counters gather in each handle and flow from clones into their source when the clones are
 * destroyed.
 */
#include "readdata/bam/bamhandle.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "base/clonecounters.h"
#include "base/errorformat.h"
#include "base/settings.h"

namespace plx {

namespace {

// BAMCACHE_DUMPSTAT, read once by the first handle constructed.
bool dumpStats() {
    // Unset, zero or text that does not start with a number leaves the statistics off.
    static const bool on = [] {
        const char* v = settingValue(Setting::kBAMCacheDumpstat);
        return v && std::strtol(v, nullptr, 10) != 0;
    }();
    return on;
}

}  // namespace

BAMHandle::BAMHandle(const char* path, const std::string& format) : path(path), format(format) {
    dumpStats();
}

BAMHandle::~BAMHandle() {
    if (!dumpStats()) return;
    if (parent) {
        // A clone writes into its source's counters here, so the source must outlive its clones;
        // it then prints the sum once.
        addToSourceCounters(*parent, counters);
    } else if (counters.fills > 0) {
        std::fprintf(stderr,
                     "stat: total %ld/%ld/%ld fills/seeks/fseeks %ld/%ld/%ld/%ld "
                     "records/skipped/dropped/fetched %s\n",
                     long(counters.fills), long(counters.seeks), long(counters.fseeks),
                     long(counters.records), long(counters.skipped), long(counters.dropped),
                     long(counters.fetched), path.c_str());
    }
}

void BAMHandle::setIndex(std::unique_ptr<BamIndexBase> idx) {
    ownedIndex = std::move(idx);
    index = ownedIndex.get();
}

BamHeader* BAMHandle::getHeader() {
    if (!header) readHeader();
    return header;
}

bool BAMHandle::isValidRecord(const BamRecord* rec) const {
    // -1 is accepted as no contig; the upper bound is checked only once a header is held.
    if (rec->tid < -1 || rec->mtid < -1) return false;
    if (header && (rec->tid >= header->n_targets || rec->mtid >= header->n_targets)) return false;
    if (rec->data_len < rec->l_qname || rec->l_qname == 0) return false;
    const char* name = reinterpret_cast<const char*>(rec->data);
    // The first NUL must be the name's last byte: with l_qname 5, a NUL at offset 4 passes and one
    // at offset 2 fails.
    return std::memchr(name, '\0', rec->l_qname) == name + rec->l_qname - 1;
}

void BAMHandle::freeHeader() {
    if (header) {
        bam_header_clear(header);
        std::free(header);
        header = nullptr;
    }
}

BAMHandle::FetchState::~FetchState() {
    // Within a destructor this runs the base version, not a subclass's override.
    clearRecord();
}

bool BAMHandle::FetchState::nextSequential() {
    if (handle->read(&record) > 0) {
        ++handle->counters.records;
        return true;
    }
    return false;
}

void BAMHandle::FetchState::advance() {
    if (!handle) return;
    bool found = tid >= 0 ? nextInRegion() : nextSequential();
    // A null record is how callers see the end.
    if (!found) clearRecord();
}

void BAMHandle::FetchState::clearRecord() {
    if (record) {
        std::free(record->data);
        std::free(record);
        record = nullptr;
    }
}

void refuseReadPastEnd(const std::string& path, const std::string& name, const std::string& contig,
                       uint32_t pos, uint32_t length) {
    PLX_THROW(std::runtime_error,
              "Input file %s holds read %s at %s:%u, past the end of %s (%u bases): an algo that "
              "rewrites reads would lose it",
              path, name, contig, pos + 1, contig, length);
}

}  // namespace plx
