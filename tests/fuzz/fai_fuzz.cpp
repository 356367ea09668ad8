// Fuzz entry point: a FASTA index (.fai) and the FASTA it describes. The
// input is the index text, a NUL byte, then the FASTA text. The index is
// loaded alone, then with its FASTA through FAHandle, whose fetches follow
// the index's line layout into the file. A fetch that finds the index does
// not fit the file throws; the handle stays usable for the next one.
#include <algorithm>
#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>

#include "fuzzsupport.h"
#include "readdata/reference/fahandle.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1 << 20)) return -1;
    const auto [fai, fasta] = plx::fuzz::splitAtNul(plx::fuzz::asText(data, size));
    const std::string dir = plx::fuzz::scratchDirectory();
    const std::string faPath = dir + "/ref.fa";
    plx::fuzz::writeFile(faPath, fasta);
    plx::fuzz::writeFile(faPath + ".fai", fai);

    plx::FaiIndex alone;
    (void)plx::loadFaiIndex(alone, (faPath + ".fai").c_str());

    try {
        plx::FAHandle reference(faPath.c_str());
        plx::FAHandle copy(reference);
        static char bases[4096];
        int contigs = 0;
        for (const std::string& name : reference.index->names) {
            if (++contigs > 64) break;
            const plx::Locus length = reference.index->entries.find(name)->second.length;
            // The start, the end and the middle of the contig, a few bases
            // each, and a range past its end.
            const plx::Locus starts[] = {0, length / 2, length > 100 ? length - 100 : 0, length};
            for (plx::Locus start : starts) {
                const plx::Locus end = start + std::min<plx::Locus>(sizeof bases, 300);
                try {
                    (void)reference.fetch(name.c_str(), start, end < start ? start : end, bases);
                } catch (const std::runtime_error&) {
                }
            }
            try {
                (void)copy.fetch(name.c_str(), 0, std::min<plx::Locus>(length, sizeof bases),
                                 bases);
            } catch (const std::runtime_error&) {
            }
        }
    } catch (const std::exception&) {
    }
    return 0;
}
