// Annotator registries, the annotator base and the read routines that
// several annotators share.
#include "algo/vcall/annotator.h"

#include <algorithm>
#include <cstdarg>
#include <cstdlib>
#include <limits>

#include "readdata/reads/mergedheader.h"

namespace plx {

namespace {

// Function-local statics: built on first use, so they exist before the
// first builder's static constructor registers into them.
std::map<std::string, AnnotatorBuilder*>& infoRegistry() {
    static std::map<std::string, AnnotatorBuilder*> registry;
    return registry;
}

std::map<std::string, AnnotatorBuilder*>& formatRegistry() {
    static std::map<std::string, AnnotatorBuilder*> registry;
    return registry;
}

AnnotatorBuilder* findIn(const std::map<std::string, AnnotatorBuilder*>& registry,
                         const std::string& name) {
    auto it = registry.find(name);
    return it == registry.end() ? nullptr : it->second;
}

// The index of the largest value (the first of equal maxima) and the gap to
// the runner-up; inactive ALTs are skipped when skipInactive.
int scanBestAllele(const std::vector<Allele>& alts, const double* row, double& gap,
                   bool skipInactive) {
    // gap is not written on this path, so callers must check for -1 before using it.
    if (std::isnan(row[0])) return -1;
    const double inf = std::numeric_limits<double>::infinity();
    double best = -inf, second = -inf;
    int bestIndex = -1;
    for (size_t i = 0; i <= alts.size(); ++i) {
        // Index 0 is REF, so allele i is alts[i - 1]; REF takes part whatever the flag says.
        if (skipInactive && i > 0 && alts[i - 1].length == 0) continue;
        const double v = row[i];
        // A later equal value falls to the runner-up branch: {-5, -2, -2} gives index 1 and gap 0.
        // A NaN past column 0 fails both tests and is ignored.
        if (v > best) {
            second = best;
            best = v;
            bestIndex = int(i);
        } else if (v > second) {
            second = v;
        }
    }
    // With a single finite candidate the runner-up is still minus infinity, so the gap is plus
    // infinity.
    gap = best - second;
    return bestIndex;
}

}  // namespace

void registerAnnotator(const char* name, int kind, AnnotatorBuilder* builder) {
    auto& registry = kind == int(kAnnotationInfo) ? infoRegistry() : formatRegistry();
    // Only the pointer is stored, so the builder must live as long as it can be looked up.
    registry[name] = builder;
}

AnnotatorBuilder* findInfoAnnotator(const std::string& name) {
    return findIn(infoRegistry(), name);
}

AnnotatorBuilder* findFormatAnnotator(const std::string& name) {
    return findIn(formatRegistry(), name);
}

const std::map<std::string, AnnotatorBuilder*>& infoAnnotatorRegistry() {
    return infoRegistry();
}

const std::map<std::string, AnnotatorBuilder*>& formatAnnotatorRegistry() {
    return formatRegistry();
}

void Annotator::addHeaderLines(VCFHeader& header) {
    for (const AnnotationDef* row = table; row->ID; ++row) {
        if (row->kind == kAnnotationInfo) {
            // Removal is unconditional, so a definition already in the header does not survive for
            // a name this annotator does not write.
            header.removeInfo(row->ID);
            if (infoNames.count(row->ID))
                header.addInfo(row->ID, row->Number, row->Type, row->Description);
        } else {
            header.removeFormat(row->ID);
            if (formatNames.count(row->ID))
                header.addFormat(row->ID, row->Number, row->Type, row->Description);
        }
    }
}

void Annotator::addInfo(VCFRecord& record, const char* name, const char* format, ...) const {
    // Leaves before va_start, so no va_end is owed.
    if (!hasInfo(name)) return;
    va_list args;
    va_start(args, format);
    record.appendInfoV(name, format, args);
    va_end(args);
}

void Annotator::addInfoInt(VCFRecord& record, const char* name, const int& v) const {
    if (hasInfo(name)) record.appendInfoInt(name, v);
}

void Annotator::addInfoFloat(VCFRecord& record, const char* name, const double& v) const {
    if (hasInfo(name)) record.appendInfoFloat(name, v);
}

int readSampleIndex(const Read* read) {
    return read->readGroup ? read->readGroup->sampleIndex : -1;
}

bool isInformativeRow(const double* row) {
    // A NaN with the sign bit set passes as informative here, though the best-allele functions
    // return -1 for it.
    return !(std::isnan(row[0]) && !std::signbit(row[0]));
}

int bestActiveAllele(const std::vector<Allele>& alts, const double* row, double& gap) {
    return scanBestAllele(alts, row, gap, true);
}

int bestAllele(const std::vector<Allele>& alts, const double* row, double& gap) {
    const int best = scanBestAllele(alts, row, gap, false);
    // Inactive ALTs compete in this scan and can hide an active allele: with REF at -3 and an
    // inactive ALT at -1 the result is -1, where bestActiveAllele gives 0. gap is set even then.
    if (best > 0 && alts[size_t(best) - 1].length == 0) return -1;
    return best;
}

int readOffsetAt(const Read* read, uint32_t pos, uint32_t typeMask) {
    AlignmentBlockIter it;
    read->beginBlocks(it, 0, 0xFFFFFFFFu, typeMask);
    // The window set by beginBlocks is replaced before the first nextBlock call, so the whole walk
    // runs on the clamped range.
    Locus beg = Locus(it.windowBegin), end = Locus(it.windowEnd);
    clampToFragment(*read, beg, end);
    it.windowBegin = int32_t(beg);
    it.windowEnd = int32_t(end);
    while (read->nextBlock(it)) {
        // Relies on blocks coming in reference order: once one starts past pos, no later one can
        // hold it.
        if (Locus(it.refBegin) > pos) break;
        // refEnd is exclusive, so a block ending at pos does not hold it.
        if (Locus(it.refEnd) <= pos) continue;
        if (it.type == kBlockDeletion) return it.queryBegin;
        // A block starting at reference 100 with queryBegin 5 puts pos 103 at offset 8.
        return it.queryBegin + int(pos - Locus(it.refBegin));
    }
    return -1;
}

}  // namespace plx
