// Realignment targets: loci marked from known indels and from the CIGARs of
// well-mapped reads, turned into events and merged into pending targets.
#include "algo/realign/targets.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>

#include "algo/realign/realignbase.h"
#include "readdata/regions/interval.h"
#include "readdata/reads/read.h"
#include "readdata/reads/readcache.h"
#include "readdata/vcf/vcfcache.h"

namespace plx {

namespace {

// Unmapped, secondary, QC-failed and duplicate reads, mapping quality 0 and
// 255, mates on another contig: none of them is evidence of an indel.
constexpr uint32_t kTargetReadMask = 0xD0704;

bool hasIndelBit(int32_t type) {
    return (type & TargetEvent::kIndelType) != 0;
}
bool hasPointBit(int32_t type) {
    return (type & TargetEvent::kPointType) != 0;
}

int alleleClass(const char* ref, int refLength, const std::string& allele) {
    if (allele.empty() || allele.front() == '<' || allele.front() == '.' || allele.back() == '.' ||
        allele.find_first_of("[]") != std::string::npos) {
        return 5;
    }
    (void)ref;
    const int n = int(allele.size());
    if (refLength == 1 && n == 1) return 1;
    return n == refLength ? 2 : 3;
}

void splitAlleles(const char* alt, std::vector<std::string>& alleles) {
    alleles.clear();
    const char* p = alt;
    for (;;) {
        const char* comma = std::strchr(p, ',');
        if (!comma) {
            alleles.emplace_back(p);
            return;
        }
        alleles.emplace_back(p, size_t(comma - p));
        p = comma + 1;
    }
}

// Whether the interval cursor leaves locus inside the contig's intervals;
// the cursor only moves forward.
bool insideIntervals(TargetScan& scan, Locus locus) {
    const std::vector<Interval>& intervals = *scan.contigIntervals;
    while (size_t(scan.intervalIndex) < intervals.size() &&
           intervals[size_t(scan.intervalIndex)].end <= locus) {
        ++scan.intervalIndex;
    }
    return size_t(scan.intervalIndex) < intervals.size() &&
           intervals[size_t(scan.intervalIndex)].start <= locus;
}

// The marks of one scan over [low, high).
class Marker {
  public:
    Marker(TargetScan& scan, Locus low, Locus high, std::vector<LocusMark>& marks)
        : scan(scan), low(low), high(high), marks(marks) {}

    void markKnownSites();
    void markReads();

  private:
    bool inScan(int64_t locus) const { return locus >= int64_t(low) && locus < int64_t(high); }
    LocusMark& at(int64_t locus) { return marks[size_t(locus - int64_t(low))]; }
    // Traces only for loci inside the shard.
    bool traced(int64_t locus) const {
        return (realign::dbglevel & realign::kDbgLocus) && locus >= int64_t(scan.shardStart) &&
               locus < int64_t(scan.shardEnd);
    }
    void applyKnownSite(const VCFRecordView& record);
    void applyRead(const Read& read);
    void raiseByRead(int64_t locus, int32_t flags, const Read& read, const char* what);

    TargetScan& scan;
    Locus low, high;
    std::vector<LocusMark>& marks;
    std::vector<std::string> alleles;
    std::vector<const VCFRecordView*> records;
    std::list<Read*> reads;
};

void Marker::markKnownSites() {
    for (VCFCache* cache : scan.knownSites) {
        records.clear();
        cache->getOverlapping(low, high, records);
        for (const VCFRecordView* record : records) applyKnownSite(*record);
    }
}

void Marker::applyKnownSite(const VCFRecordView& record) {
    const int64_t s = record.pos;
    const char* ref = record.column(VCFRecordView::kRef);
    const char* alt = record.column(VCFRecordView::kAlt);
    const char* id = record.column(VCFRecordView::kId);
    const int64_t r = int64_t(std::strlen(ref));

    if (r == 1 && std::strlen(alt) == 1) {
        if (!inScan(s)) return;
        LocusMark& m = at(s);
        m.flags |= LocusMark::kPoint;
        if (traced(s)) std::fprintf(stderr, "locus:%d set point event by event %s\n", int(s + 1), id);
        if (m.flags & LocusMark::kIndel) {
            m.farestPos = int32_t(s + 1);
            if (traced(s))
                std::fprintf(stderr, "locus:%d set by event %s farestPos=%d\n", int(s + 1), id,
                             m.farestPos);
        }
        return;
    }

    splitAlleles(alt, alleles);
    const int cls = classifyVariant(ref, int(r), alleles);
    if (cls == 5) return;
    if (cls == 2 || cls == 0) {
        // Nothing new; an indel already marked here reaches over the record.
        for (int64_t k = 0; k < r; ++k) {
            if (!inScan(s + k) || !(at(s + k).flags & LocusMark::kIndel)) continue;
            at(s + k).farestPos = int32_t(s + r);
            if (traced(s + k))
                std::fprintf(stderr, "locus:%d set by event %s farestPos=%d\n", int(s + k + 1), id,
                             int(s + r));
        }
        return;
    }
    if (r == 1 && cls == 3 && alleles.size() == 1 && s >= int64_t(low)) {
        // An insertion after the REF base.
        if (!inScan(s)) return;
        LocusMark& m = at(s);
        m.flags |= LocusMark::kIndel | LocusMark::kInsertion | LocusMark::kKnown;
        m.farestPos = int32_t(s + 1);
        if (traced(s))
            std::fprintf(stderr, "locus:%d set insert by event %s farestPos=%d\n", int(s + 1), id,
                         m.farestPos);
        return;
    }
    for (int64_t k = 0; k < r; ++k) {
        if (!inScan(s + k)) continue;
        LocusMark& m = at(s + k);
        if (cls == 1 || cls == 4) {
            m.flags |= LocusMark::kPoint;
            if (traced(s + k))
                std::fprintf(stderr, "locus:%d set point event by event %s\n", int(s + k + 1), id);
            if (cls == 1 && (m.flags & LocusMark::kIndel)) {
                m.farestPos = int32_t(s + k + 1);
                if (traced(s + k))
                    std::fprintf(stderr, "locus:%d set by event %s farestPos=%d\n", int(s + k + 1),
                                 id, m.farestPos);
            }
        }
        if (cls == 3 || cls == 4) {
            m.flags |= LocusMark::kIndel | LocusMark::kKnown;
            m.farestPos = int32_t(s + r);
            if (traced(s + k))
                std::fprintf(stderr, "locus:%d set indel by event %s farestPos=%d\n",
                             int(s + k + 1), id, m.farestPos);
        }
    }
}

void Marker::markReads() {
    reads.clear();
    scan.reads->getReads(low, high, kTargetReadMask, reads);
    for (const Read* read : reads) applyRead(*read);
}

void Marker::raiseByRead(int64_t locus, int32_t flags, const Read& read, const char* what) {
    LocusMark& m = at(locus);
    m.flags |= flags;
    m.farestPos = std::max(m.farestPos, read.end);
    if (traced(locus))
        std::fprintf(stderr, "locus:%d %s by read %s farestPos=%d\n", int(locus + 1), what,
                     read.name, int(read.end));
}

void Marker::applyRead(const Read& read) {
    AlignmentBlockIter it;
    read.beginBlocks(it, low, high, kBlockMatch | kBlockInsertion | kBlockDeletion);
    // A short fragment: only the part of the read inside it is evidence.
    const bool paired = (read.flag & 0x1) && !(read.flag & 0xC);
    const bool oneReverse = bool(read.flag & 0x10) != bool(read.flag & 0x20);
    if (read.insertSize <= 100 && read.insertSize != 0 && paired && oneReverse) {
        if (read.flag & 0x10) {
            if (int64_t(read.end) > int64_t(read.matePos) + 1)
                it.windowBegin = int32_t(std::max<int64_t>(it.windowBegin, read.matePos));
        } else if (int64_t(read.pos) <= int64_t(read.matePos) + read.insertSize) {
            it.windowEnd = int32_t(
                std::min<int64_t>(it.windowEnd, int64_t(read.pos) + std::abs(int64_t(read.insertSize))));
        }
    }
    while (read.nextBlock(it)) {
        if (it.type == kBlockDeletion) {
            for (int64_t locus = it.refBegin; locus < it.refEnd; ++locus)
                if (inScan(locus)) raiseByRead(locus, LocusMark::kIndel, read, "set del");
        } else if (it.type == kBlockMatch) {
            for (int64_t locus = it.refBegin; locus < it.refEnd; ++locus)
                if (inScan(locus)) raiseByRead(locus, 0, read, "update farestPos");
        }
        if (it.nextType == kBlockInsertion && it.refEnd <= int64_t(high) &&
            inScan(int64_t(it.refEnd) - 1)) {
            raiseByRead(int64_t(it.refEnd) - 1, LocusMark::kIndel | LocusMark::kInsertion, read,
                        "set insertion");
        }
    }
}

void traceEvent(const TargetEvent& e, int32_t flags) {
    std::fprintf(stderr, "locus:%s:%d-%d indel:%c point:%c insertion:%c farestPos:%d\n", e.contig,
                 int(e.locusStart + 1), int(e.locusEnd + 1), (flags & LocusMark::kIndel) ? 't' : 'f',
                 (flags & LocusMark::kPoint) ? 't' : 'f', (flags & LocusMark::kInsertion) ? 't' : 'f',
                 e.farestPos);
    std::fprintf(stderr, "Event: start=%d stop=%d farestPos:%d\n", e.start < 0 ? -1 : e.start + 1,
                 e.stop < 0 ? -1 : e.stop + 1, e.farestPos);
}

}  // namespace

TargetEvent::TargetEvent(const char* contig, uint32_t locusStart, uint32_t locusEnd,
                         int32_t farestPos, int32_t type, bool known)
    : contig(contig),
      locusStart(locusStart),
      locusEnd(locusEnd),
      farestPos(farestPos),
      type(type),
      known(known) {
    if (hasIndelBit(type)) {
        start = int32_t(locusStart);
        stop = int32_t(locusEnd);
    }
    if (hasPointBit(type)) pointLoci.push_back(int32_t(locusStart));
}

void TargetEvent::absorb(const TargetEvent& e) {
    known = known || e.known;
    if (hasIndelBit(e.type)) {
        if (start == -1) start = e.start;
        stop = e.stop;
        farestPos = e.farestPos;
    }
    if (hasPointBit(e.type)) {
        const int32_t p = e.pointLoci.empty() ? int32_t(e.locusStart) : e.pointLoci.front();
        // Points close after each other stretch the span over them.
        if (!pointLoci.empty() && int64_t(p) - pointLoci.back() <= 9) {
            const int32_t q = pointLoci.back();
            farestPos = e.farestPos;
            stop = std::max(stop, p);
            start = (start != -1 && start < q) ? start : q;
        }
        pointLoci.push_back(p);
    }
}

uint32_t TargetEvent::cleaningStart() const {
    return start == -1 ? locusStart : std::max(locusStart, uint32_t(start));
}

int classifyVariant(const char* ref, int refLength, const std::vector<std::string>& alts) {
    int cls = 0;
    for (const std::string& allele : alts) {
        const int c = alleleClass(ref, refLength, allele);
        if (cls == 0) {
            cls = c;
        } else if (cls != c) {
            return 4;
        }
    }
    return cls;
}

void execCreateTarget(TargetScan& scan, Locus low, Locus high, std::vector<LocusMark>& marks,
                      std::vector<TargetEvent>& pending) {
    if (high <= low) return;
    if (scan.hasIntervalList) {
        if (!scan.contigIntervals) return;
        const std::vector<Interval>& intervals = *scan.contigIntervals;
        while (size_t(scan.intervalIndex) < intervals.size() &&
               intervals[size_t(scan.intervalIndex)].end <= low) {
            ++scan.intervalIndex;
        }
        if (size_t(scan.intervalIndex) >= intervals.size() ||
            intervals[size_t(scan.intervalIndex)].start >= high) {
            return;
        }
    }

    marks.assign(size_t(high - low), LocusMark{});
    Marker marker(scan, low, high, marks);
    marker.markKnownSites();
    if (scan.reads) marker.markReads();

    const bool traceEvents = realign::dbglevel & realign::kDbgEvent;
    for (Locus locus = low; locus < high; ++locus) {
        const LocusMark& m = marks[size_t(locus - low)];
        if (!(m.flags & (LocusMark::kIndel | LocusMark::kPoint)) || m.farestPos == -1) continue;
        if (scan.hasIntervalList && !insideIntervals(scan, locus)) continue;
        int32_t type = 0;
        if (m.flags & LocusMark::kIndel) type |= TargetEvent::kIndelType;
        if (m.flags & LocusMark::kPoint) type |= TargetEvent::kPointType;
        const Locus locusEnd = (m.flags & LocusMark::kInsertion) ? locus + 1 : locus;
        TargetEvent event(scan.contig, locus, locusEnd, m.farestPos, type,
                          (m.flags & LocusMark::kKnown) != 0);
        if (traceEvents && locus >= scan.shardStart && locus < scan.shardEnd)
            traceEvent(event, m.flags);
        if (pending.empty() || pending.back().farestPos <= 0 ||
            int64_t(pending.back().farestPos) <= int64_t(event.locusStart)) {
            pending.push_back(std::move(event));
        } else {
            pending.back().absorb(event);
        }
    }
}

}  // namespace plx
