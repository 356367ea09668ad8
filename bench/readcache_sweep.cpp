// Sweeps a BAM through the read cache in consecutive 1000-base windows, as a
// walker does, and prints the number of reads (flags 0x704 excluded) that
// start in the windows. bench/readcache_sweep.sh times it against
// samtools view -c -F 0x704 on the same file.
//
//   readcache_sweep in.bam
#include <algorithm>
#include <cstdio>
#include <list>
#include <stdexcept>
#include <vector>

#include "readdata/bam/bamhandle.h"
#include "readdata/reads/read.h"
#include "readdata/reads/readcache.h"

using namespace plx;

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: readcache_sweep in.bam\n");
        return 2;
    }
    try {
        std::unique_ptr<BAMHandle> input = openBAMHandle(argv[1], nullptr, true);
        ReadCache cache({input.get()});
        const BamHeader* header = input->getHeader();
        constexpr Locus kWindow = 1000;
        uint64_t count = 0;
        std::list<Read*> reads;
        for (int t = 0; t < header->n_targets; ++t) {
            const Contig* contig = cache.setContig(header->target_name[t]);
            if (!contig) continue;
            for (uint64_t w = 0; w < contig->length; w += kWindow) {
                const Locus beg = Locus(w);
                const Locus end = Locus(std::min<uint64_t>(contig->length, w + kWindow));
                cache.advance(beg, end);
                reads.clear();
                cache.getReads(beg, end, 0x704, reads);
                for (const Read* r : reads) count += Locus(r->pos) >= beg;
            }
        }
        std::printf("%llu\n", static_cast<unsigned long long>(count));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s", argv[1], e.what());
        return 1;
    }
    return 0;
}
