// Fuzz entry point: a tumour het pileup file as TNcnv reads it with
// --tumor_het. What the reader accepts must write back and read back the
// same, and group by contig; a small file also goes through the model's
// per-site estimates. Refusals are std::runtime_error.
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/tncnv/allelicfraction.h"
#include "algo/tncnv/hetsite.h"
#include "base/cleanup.h"
#include "fuzzsupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1 << 16)) return -1;
    const plx::fuzz::MemoryFile file(plx::fuzz::asText(data, size));
    std::vector<plx::HetSite> sites;
    try {
        sites = plx::readTumorPileup(file.path().c_str());
    } catch (const std::runtime_error&) {
        return 0;
    }
    if (sites.empty()) std::abort();  // an empty file is refused
    // A line that starts with tabs may name a contig that, written at the
    // start of a line, reads as a comment or a header.
    bool plain = true;
    for (const plx::HetSite& s : sites) plain = plain && s.contig[0] != '#' && s.contig.rfind("CONTIG", 0) != 0;
    if (plain) {
        const std::string copy = plx::fuzz::scratchDirectory() + "/copy.het";
        if (plx::writeHetSites(copy, sites) != 0) std::abort();
        std::string part, final;  // the end of the run: the copy takes its name
        if (plx::commitOutputs(&part, &final) != 0) std::abort();
        if (plx::readTumorPileup(copy.c_str()) != sites) std::abort();
    }
    plx::AllelicFraction model;
    model.inputSites = sites;
    model.orderSites();  // sorted, one run per contig: never refused here
    if (model.orderedSites.size() != sites.size()) std::abort();
    // The per-site estimates run an optimizer each: small files only.
    if (sites.size() <= 64) model.prepare();
    return 0;
}
