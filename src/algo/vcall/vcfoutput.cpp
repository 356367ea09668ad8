// The calling algo's output writer: one VCF or gVCF, or one output per
// sample group read from a split configuration, and the merge of the partial
// files of an earlier sharded run.
#include <stdio.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "algo/partialvcfs.h"
#include "algo/vcall/variantcallalgo.h"
#include "base/errorformat.h"
#include "readdata/io/bgzfhandle.h"

namespace plx {

namespace {

// Two names of one file, also when spelled differently.
bool samePath(const std::string& a, const std::string& b) {
    if (a == b) return true;
    std::error_code ea, eb;
    // weakly_canonical also resolves paths whose last parts do not exist yet, as can be the case
    // for output files. If either path fails to resolve, the two count as different.
    const auto ca = std::filesystem::weakly_canonical(a, ea);
    const auto cb = std::filesystem::weakly_canonical(b, eb);
    return !ea && !eb && ca == cb;
}

// Split lines are linked by a record ID.
void addRecordIdInfo(VCFHeader& header) {
    header.addInfo("RECID", "1", "Integer", "\"ID to link records split by sample\"");
}

}  // namespace

// Reads tab-separated lines of a group name followed by its samples. A line that begins with a tab
// continues the previous group: "a.vcf", tab, "S1" and then tab, "S2" put S1 and S2 into a.vcf.
// Lines starting with '#' are skipped, as are lines of nothing but tabs; a name used again adds to
// its group.
void VariantCallAlgo::loadSplitConfig(const std::string& path) {
    splitConfigPath = path;
    FILE* file = std::fopen(path.c_str(), "r");
    if (!file) {
        const int err = errno;
        PLX_THROW(std::invalid_argument, "%s: failed to open split config file %s, %s\n",
                  name.c_str(), path.c_str(), std::strerror(err));
    }
    char* line = nullptr;
    size_t capacity = 0;
    ssize_t length;
    int lineNumber = 0;
    std::vector<std::string>* group = nullptr;
    // A format error only sets this flag and leaves the loop, so the line buffer and the file are
    // released before the exception is thrown.
    bool failed = false;
    while ((length = ::getline(&line, &capacity, file)) >= 0) {
        ++lineNumber;
        if (line[0] == '#') continue;
        while (length > 0 && (line[length - 1] == '\t' || line[length - 1] == '\n')) --length;
        if (length == 0) continue;
        const std::string text(line, size_t(length));
        size_t tab = text.find('\t');
        const std::string groupName = text.substr(0, tab);
        if (!groupName.empty()) {
            // The pointer stays valid while further groups are added, since a map does not move
            // its elements. A name without samples still creates the group, which
            // createOutputWriter then rejects.
            group = &splitGroups[groupName];
        } else if (!group) {
            PLX_PRINT_ERROR("%s: Missing split group name at line %d in file %s\n", name.c_str(),
                            lineNumber, path.c_str());
            failed = true;
            break;
        }
        while (tab != std::string::npos) {
            const size_t from = tab + 1;
            tab = text.find('\t', from);
            std::string sample =
                text.substr(from, tab == std::string::npos ? std::string::npos : tab - from);
            // Two tabs in a row give an empty name, which is dropped.
            if (!sample.empty()) group->push_back(std::move(sample));
        }
    }
    std::free(line);
    std::fclose(file);
    if (failed) {
        PLX_THROW(std::invalid_argument, "%s: failed to load split config file %s\n", name.c_str(),
                  path.c_str());
    }
}

// Builds and opens the writer for the main output, or one that also serves the split groups. When
// splitting, every sample of the header must be in exactly one group, no group may be empty, and
// none may name the main output; the header also gains RECID.
std::unique_ptr<VCFWriter> VariantCallAlgo::createOutputWriter(
    const std::string& algoName, const std::string& outputPath,
    const std::map<std::string, std::vector<std::string>>& splitGroups, VCFHeader& header,
    const GenomeIndex::Param& param) {
    // A sharded run writes one partial file; the split happens at its merge.
    if (splitGroups.empty() || param.keepAll) {
        auto writer = std::make_unique<GVCFWriter>(algoName);
        writer->setParam(param);
        writer->open(outputPath.c_str());
        return writer;
    }

    // The main output would be opened twice.
    for (const auto& entry : splitGroups) {
        if (samePath(entry.first, outputPath)) {
            PLX_THROW(std::invalid_argument,
                      "%s: split group '%s' is the main output file; give the group another "
                      "file name\n",
                      algoName.c_str(), entry.first.c_str());
        }
    }

    addRecordIdInfo(header);
    std::map<std::string, int> sampleIndex;
    for (size_t i = 0; i < header.samples.size(); ++i) {
        // emplace keeps the first index of a repeated sample name; the later column is then
        // reported as being in no group.
        sampleIndex.emplace(header.samples[i], int(i));
    }
    std::map<std::string, std::vector<int>> groups;
    std::map<int, const std::string*> givenTo;  // sample index -> group
    // Problems are counted and printed one by one, so a single run reports them all before the
    // exception.
    int errors = 0;
    for (const auto& [groupName, samples] : splitGroups) {
        if (samples.empty()) {
            PLX_PRINT_ERROR("%s: empty split group '%s'\n", algoName.c_str(), groupName.c_str());
            ++errors;
        }
        std::vector<int>& indexes = groups[groupName];
        for (const std::string& sample : samples) {
            auto found = sampleIndex.find(sample);
            if (found == sampleIndex.end()) {
                PLX_PRINT_ERROR("%s: unknown sample name '%s' in split group '%s'\n",
                                algoName.c_str(), sample.c_str(), groupName.c_str());
                ++errors;
                continue;
            }
            // A failed emplace means the sample already has a group, even this same one, and its
            // iterator leads to the earlier group for the message.
            auto given = givenTo.emplace(found->second, &groupName);
            if (!given.second) {
                PLX_PRINT_ERROR("%s: sample name '%s' in both split group '%s' and '%s'\n",
                                algoName.c_str(), sample.c_str(), groupName.c_str(),
                                given.first->second->c_str());
                ++errors;
                continue;
            }
            indexes.push_back(found->second);
        }
    }
    for (size_t i = 0; i < header.samples.size(); ++i) {
        if (givenTo.count(int(i))) continue;
        PLX_PRINT_ERROR("%s: sample name '%s' not in any split group\n", algoName.c_str(),
                        header.samples[i].c_str());
        ++errors;
    }
    if (errors) {
        PLX_THROW(std::invalid_argument, "%s: split group configuration error\n", algoName.c_str());
    }
    auto writer = std::make_unique<VCFSplitWriter>(algoName);
    writer->setParam(param);
    writer->open(outputPath.c_str(), groups);
    return writer;
}

// Writes the merged partial files to the main output or the split groups, adds their paths to
// inputFiles and closes the writer.
void VariantCallAlgo::mergePartialFiles(const std::vector<std::string>& given) {
    PartialVcfMerge merge(name, given, callsInRegions);
    if (splitGroups.empty()) {
        writer = createOutputWriter(name, outputPath, splitGroups, header, GenomeIndex::Param());
        merge.appendTo(*writer);
    } else {
        // The split writer needs the samples before the first file is read:
        // every file has the same.
        header = merge.firstHeader();
        writer = createOutputWriter(name, outputPath, splitGroups, header, GenomeIndex::Param());
        // The merge hands its own header to this callback, so RECID has to be added here too
        // before the header is written; createOutputWriter added it only to the member header.
        merge.appendTo(*writer, [this](VCFHeader& merged) {
            addRecordIdInfo(merged);
            writer->writeHeader(merged);
        });
    }
    inputFiles.insert(inputFiles.end(), merge.paths().begin(), merge.paths().end());
    writer->close();
    writer.reset();
}

}  // namespace plx
