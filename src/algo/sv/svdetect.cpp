// The SV detection run: parameters, type switches, breakpoint loading,
// point merging and the life of the SV text.
#include "algo/sv/svdetect.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "algo/sv/pairingstages.h"
#include "algo/sv/svlines.h"
#include "algo/sv/svrealign.h"
#include "algo/sv/synscan.h"
#include "base/cleanup.h"
#include "base/system.h"
#include "readdata/vcf/vcfcache.h"
#include "readdata/vcf/vcfsort.h"

namespace plx {

// Turns evidence records into points, merges points that show the same sequence, and drives the
// stages that write SV lines, which are then sorted into the result. RunSVDetection fixes the
// effective thresholds and type bits, loads the points, and in syn mode merges overlapping ones
// before anything is written. Points, groups and the open text are then shared by the scan,
// pairing and realignment stages, which pass on their progress through them. The text has to be
// closed before the sort reads it. The type bits come from a comma-separated list, where an
// unknown name is reported and adds no bit.
uint32_t svTypeCode(const char* token, size_t length) {
    std::string name(token, length);
    for (char& c : name) c = char(std::toupper(static_cast<unsigned char>(c)));
    if (name == "DEL") return kSvDel;
    if (name == "INV") return kSvInv;
    if (name == "DUP") return kSvDup;
    if (name == "FUS") return kSvFus;
    if (name == "ALL") return kSvAll;
    std::fprintf(stderr, "Error: unrecognized SV Type: %s\n", name.c_str());
    return 0;
}

// Removals are collected separately and applied at the end, so their place in the list does not
// matter: "ALL,-INV" and "-INV,ALL" both give 15 & ~2 = 13. Without ALL they have no effect, so
// "DEL,-DEL" still gives 1. Empty text returns 0, which lets the caller put in its defaults.
uint32_t parseSVTypeList(const std::string& text) {
    uint32_t named = 0, removed = 0;
    bool all = false;
    size_t from = 0;
    while (from <= text.size()) {
        size_t comma = text.find(',', from);
        if (comma == std::string::npos) comma = text.size();
        const char* token = text.data() + from;
        size_t length = comma - from;
        // At the last token comma equals text.size(), so this moves from past the end and stops
        // the loop. The loop condition is <= so that an empty last token is still visited and
        // skipped.
        from = comma + 1;
        const bool remove = length > 0 && token[0] == '-';
        if (remove) ++token, --length;
        // Empty items, as in "DEL,,INV", are skipped silently. A lone "-" goes on to svTypeCode
        // and is reported there as an unknown name.
        if (length == 0 && !remove) continue;
        const uint32_t bit = svTypeCode(token, length);
        if (remove) {
            removed |= bit;
        } else if (bit == kSvAll) {
            all = true;
        } else {
            named |= bit;
        }
    }
    return all ? kSvAll & ~removed : named;
}

// Walks each contig in windows of 1000 and turns every record that starts in the window into one
// point. The returned count includes records that the mapping quality filter drops afterwards, so
// it can exceed the number of stored points.
uint64_t loadBreakpoints(VCFCache& evidence, const std::vector<Contig>& contigs, bool synMode,
                         float minMapQ, PackedSeqArena& arena, PointMap& points) {
    constexpr Locus kWindow = 1000;
    uint64_t lines = 0;
    std::vector<const VCFRecordView*> records;
    std::string ref, alt;
    for (const Contig& contig : contigs) {
        evidence.setContig(contig.name.c_str());
        if (contig.start >= contig.length) continue;
        for (Locus s = contig.start;; s += kWindow) {
            evidence.fetch(s, s + kWindow);
            records.clear();
            evidence.getOverlapping(s, s + kWindow, records);
            for (const VCFRecordView* v : records) {
                // A record reaching over a window border is returned for both windows. Taking it
                // only where it starts keeps it from being loaded twice: one from 990 to 1010
                // belongs to window 0 and is skipped at s = 1000. Records that start before
                // contig.start are dropped by the same test.
                if (v->pos < s) continue;
                PointMtStruct point;
                point.pos = v->pos + 1;
                point.endPos = v->end + 1;
                // These buffers are reused between records, so without the clearing a record that
                // lacks a field would inherit the bases of the previous one.
                ref.clear();
                alt.clear();
                VCFFieldIterator it;
                for (it.init(v, -1); it.count >= 0; it.next()) {
                    const std::string_view key(it.key, size_t(it.keyLength));
                    const std::string_view value(it.value ? it.value : "", it.value ? size_t(it.valueLength) : 0);
                    if (key == "type") {
                        point.side = value.empty() ? '\0' : value[0];
                    } else if (key == "ref") {
                        ref.assign(value);
                    } else if (key == "alt") {
                        alt.assign(value);
                    } else if (key == "tmapq") {
                        // The view need not end in a null character, which strtoll relies on, so
                        // the value is copied into a string first. Empty or non-numeric text
                        // yields 0.
                        point.mapqSum = uint32_t(std::strtoll(std::string(value).c_str(), nullptr, 10));
                    } else if (key == "rd") {
                        point.depth = uint32_t(std::strtoll(std::string(value).c_str(), nullptr, 10));
                    } else if (key == "rct") {
                        point.support = uint32_t(std::strtol(std::string(value).c_str(), nullptr, 10));
                    }
                }
                ++lines;
                // Keeps a point when its mean quality, the sum over the supporting reads, is
                // strictly above the limit. With a limit of 6, a sum of 60 over 10 reads is
                // dropped and 61 over 10 is kept. The negated form also drops 0 / 0, because NaN
                // fails every comparison. Syn mode skips the filter.
                if (!synMode && !(float(point.mapqSum) / float(point.support) > minMapQ)) continue;
                packPointBases(point, alt, ref, arena);
                points[v->chrom()].push_back(point);
            }
            // The sum is taken in 64 bits so that it cannot wrap near the top of the position
            // range. For a length of 2500 and a start of 0, the windows begin at 0, 1000 and 2000.
            if (uint64_t(s) + kWindow >= contig.length) break;
        }
    }
    return lines;
}

// Numbers follow the name order of the point map, not the order of the contig list, so "chr10"
// comes before "chr2". The number is also the position in ordered, and the two must stay in step.
// A contig with points that is not in the list gets no number; if the list repeats a name, its
// last entry is used.
void buildContigIndex(const std::vector<Contig>& contigs, const PointMap& points,
                      std::map<std::string, int32_t>& index, std::vector<Contig>& ordered) {
    std::map<std::string, const Contig*> byName;
    for (const Contig& c : contigs) byName[c.name] = &c;
    index.clear();
    ordered.clear();
    for (const auto& [name, list] : points) {
        const auto it = byName.find(name);
        if (it == byName.end()) continue;
        index[name] = int32_t(ordered.size());
        ordered.push_back(*it->second);
    }
}

uint64_t countPoints(const PointMap& points) {
    uint64_t n = 0;
    for (const auto& [name, list] : points) n += list.size();
    return n;
}

// Raises the required support as the number of points with more than 3 supporting reads grows,
// testing the largest limit first. The limits are exclusive: 1,200,000 such points give 7, while
// exactly 100,000 still give 3. The count is taken over all points passed in, and wellSupported
// may be null.
int32_t autoMinReadSupport(const PointMap& points, uint64_t* wellSupported) {
    uint64_t n = 0;
    for (const auto& [name, list] : points)
        for (const PointMtStruct& p : list) n += p.support > 3;
    if (wellSupported) *wellSupported = n;
    if (n > 1800000) return 12;
    if (n > 1500000) return 10;
    if (n > 1000000) return 7;
    if (n > 100000) return 5;
    return 3;
}

// --- merging ---

namespace {

// The point's bases in reference orientation and the breakpoint's offset.
std::string canonical(const PointMtStruct& p, int32_t& anchor) {
    std::string s(size_t(p.leftLen) + p.rightLen, 'A');
    for (size_t i = 0; i < s.size(); ++i) s[i] = packedBaseAt(p.bases, i);
    if (p.side == 'L') {
        anchor = p.leftLen;
        return s;
    }
    // Reversing the sequence moves the cut to its distance from the other end. With leftLen 4 and
    // rightLen 6, the cut lies after 6 bases of the reversed string.
    anchor = p.rightLen;
    return reverseComplementString(s);
}

}  // namespace

// Lays both sequences on one axis, joins them into their union and cuts that union at each anchor.
// A positive shift is how far B starts inside A, a negative one how far A starts inside B. With A
// = ACGTT, B = GTTCA and shift 2, the union is ACGTTCA; anchors 3 in A and 1 in B both cut it
// after ACG. Parts 0 and 1 belong to A, parts 2 and 3 to B.
void splitUnionSequence(std::string parts[4], int32_t shift, const std::string& seqA,
                        const std::string& seqB, int32_t anchorA, int32_t anchorB) {
    const int64_t offA = std::max<int64_t>(-shift, 0), offB = std::max<int64_t>(shift, 0);
    const int64_t n = std::max(offA + int64_t(seqA.size()), offB + int64_t(seqB.size()));
    std::string u(size_t(n), 'N');
    for (int64_t i = 0; i < n; ++i) {
        if (i >= offA && i < offA + int64_t(seqA.size())) {
            u[size_t(i)] = seqA[size_t(i - offA)];
        } else {
            // Positions outside A are read from B without a check, so the two sequences must
            // overlap or touch. A gap between them would index outside seqB. The non-negative
            // length test in findExactOverlap ensures this for its calls.
            u[size_t(i)] = seqB[size_t(i - offB)];
        }
    }
    const size_t cutA = size_t(offA + anchorA), cutB = size_t(offB + anchorB);
    parts[0] = u.substr(0, cutA);
    parts[1] = u.substr(cutA);
    parts[2] = u.substr(0, cutB);
    parts[3] = u.substr(cutB);
}

// Returns false when an overlap was found and parts is filled, and true when none matched; callers
// depend on this sense. The search starts at the shift that puts both cuts on the same spot and
// moves outwards, so the match with the smallest distance between the cuts wins. For a = 3 and b =
// 1 the order is 2, 3, 1, 4, 0, as far as steps allows.
bool findExactOverlap(const std::string& seqA, const std::string& seqB, std::string parts[4],
                      int32_t a, int32_t b) {
    const int64_t lenA = int64_t(seqA.size()), lenB = int64_t(seqB.size());
    const int64_t d = int64_t(a) - b;
    // The bound can be negative for short sequences: then no step runs.
    const int64_t steps = std::max<int64_t>(
        0, std::max(std::min<int64_t>(a, lenB - b - 1), std::min<int64_t>(b, lenA - a - 1)));
    auto tryShift = [&](int64_t s) {
        // The sequence that starts later must begin before the other's cut, and its own cut must
        // fall before the last base of the other. For s >= 0, B's cut lies at s + b in A, which
        // gives the bound lenA - b - 1; the second line is the mirror case.
        const bool eligible = (s >= 0 && s < std::min<int64_t>(a, lenA - b - 1)) ||
                              (s < 0 && -s < std::min<int64_t>(b, lenB - a - 1));
        if (!eligible) return false;
        const int64_t offA = std::max<int64_t>(s, 0), offB = std::max<int64_t>(-s, 0);
        const int64_t len = std::min(lenA - offA, lenB - offB);
        // The whole shared stretch has to be identical; a single differing base rejects the shift.
        if (len < 0 || seqA.compare(size_t(offA), size_t(len), seqB, size_t(offB), size_t(len)) != 0)
            return false;
        splitUnionSequence(parts, int32_t(s), seqA, seqB, a, b);
        return true;
    };
    for (int64_t j = 0; j < steps; ++j) {
        if (tryShift(d + j)) return false;
        // At j = 0 both directions are the same shift, so the second try is left out.
        if (j > 0 && tryShift(d - j)) return false;
    }
    return true;
}

// Stores the merged bases in the point and ties it to the group. For an 'L' point the part left of
// the cut is passed first, otherwise the part right of it, in the same slots that loadBreakpoints
// fills with alt and ref.
void assignMergedSequence(PointMtStruct& point, std::vector<PMUGroup>& groups,
                          const std::string& left, const std::string& right, int16_t groupIndex,
                          const PMUGroup::Member& member, PackedSeqArena& store) {
    if (point.side == 'L') {
        packPointBases(point, left, right, store);
    } else {
        packPointBases(point, right, left, store);
    }
    // A point already in this group gets the new bases but is not listed as a member a second
    // time.
    if (point.group == groupIndex) return;
    groups[size_t(groupIndex)].members.push_back(member);
    point.group = groupIndex;
}

// Tries B as it stands and then its reverse complement, and on a match gives both points the union
// sequence and a common group. Returns false without changing either point when nothing matches.
bool mergeOverlappingPoints(PointMtStruct& a, PointMtStruct& b, std::vector<PMUGroup>& groups,
                            const PMUGroup::Member& memberA, const PMUGroup::Member& memberB,
                            PackedSeqArena& store) {
    // Two points that both have a group are left alone, so existing groups are never joined; a
    // merge can only add an ungrouped point or start a new group.
    if (a.group >= 0 && b.group >= 0) return false;
    int32_t anchorA = 0, anchorB = 0;
    const std::string seqA = canonical(a, anchorA), seqB = canonical(b, anchorB);
    std::string parts[4];
    std::string bLeft, bRight;
    if (!findExactOverlap(seqA, seqB, parts, anchorA, anchorB)) {
        bLeft = parts[2];
        bRight = parts[3];
    } else {
        const std::string seqB2 = reverseComplementString(seqB);
        // In the reversed sequence the cut is counted from the other end, hence size minus
        // anchorB.
        if (findExactOverlap(seqA, seqB2, parts, anchorA, int32_t(seqB.size()) - anchorB))
            return false;
        // Parts 2 and 3 describe B reversed, so going back swaps the sides as well as
        // complementing them. With parts AAC and GT, the union AACGT turns into ACGTT, cut as AC
        // and GTT.
        bLeft = reverseComplementString(parts[3]);
        bRight = reverseComplementString(parts[2]);
    }
    int16_t group;
    if (a.group >= 0) {
        group = a.group;
    } else if (b.group >= 0) {
        group = b.group;
    } else {
        groups.push_back(PMUGroup{});
        group = int16_t(groups.size() - 1);
    }
    assignMergedSequence(a, groups, parts[0], parts[1], group, memberA, store);
    assignMergedSequence(b, groups, bLeft, bRight, group, memberB, store);
    return true;
}

// --- the run ---

namespace {

// Thresholds that are actually in force, after defaults that depend on the mode or the data have
// replaced parameters that were not given.
struct Effective {
    int32_t maxSVSize;
    float minMapQ;
    int32_t minReadSupport;
};

// The first dump shows the raw type list, sample names and read support; the final one shows the
// resolved quality and read support. With final false, samples must hold at least two entries.
void dumpParams(const char* title, const TNsvParams& p, const Effective& e, bool final,
                const std::vector<std::string>& samples) {
    std::fprintf(stderr, "%s\n", title);
    std::fprintf(stderr, "\tsyn_mode=%d\n\tpairend_mode=%d\n", p.syn_mode, p.pairend_mode);
    if (!final) {
        std::fprintf(stderr, "\tsv_type=%s\n\tmin_mapQ=%d\n", p.sv_type.c_str(), p.min_mapQ);
        std::fprintf(stderr, "\tNormal sample=%s\n\tTumor_sample=%s\n", samples[0].c_str(),
                     samples[1].c_str());
    } else {
        std::fprintf(stderr, "\tmin_mapQ=%g\n", double(e.minMapQ));
    }
    std::fprintf(stderr,
                 "\tgaptolinit=%d\n\tMinSVSize=%d\n\tMaxSVSize=%d\n\tMinMutLen=%d\n\tMinReadSupport=%d\n"
                 "\tInitMinMutLen=%d\n\tInitMinReadSupport=%d\n\tminMatchLen=%d\n\tMaxGap=%d\n"
                 "\tMinGap=%d\n\tisize_margin=%d\n\tminReadPairSupport=%d\n\tmin_read_support=%d\n",
                 p.gaptolinit, p.MinSVSize, e.maxSVSize, p.MinMutLen, p.MinReadSupport,
                 p.InitMinMutLen, p.InitMinReadSupport, p.minMatchLen, p.MaxGap, p.MinGap,
                 p.isize_margin, p.minReadPairSupport, final ? e.minReadSupport : p.sv_min_read_support);
}

}  // namespace

// The order of the steps matters: points are loaded before contigs are numbered, merged before the
// scan and pairing read them, and released only after the last stage that uses them.
int RunSVDetection(const std::string& algoName, thread_coop* pool, const std::string& dataPath,
                   const std::string& matePath, const std::string& svVcfPath,
                   const TNsvParams& param, const std::vector<std::string>& samples,
                   const char* svMapCmd, const char* referencePath, const std::string& scratchName,
                   const std::vector<std::string>& pileupNames, const std::vector<Contig>& contigs,
                   bool debug, FAHandle* reference, ReadCache* reads, int32_t tumorSampleId,
                   const TNsvParams& stageParam, const std::string& tempDir) {
    // The scratch name, and the text once made, go however the run ends.
    struct RunFiles {
        const std::string& scratch;
        std::string unsorted;
        ~RunFiles() {
            if (!unsorted.empty()) removeCreated(unsorted);
            if (!scratch.empty()) removeCreated(scratch);
        }
    } runFiles{scratchName, {}};
    const bool syn = param.syn_mode != 0;
    const std::string normalSample = samples.size() > 0 ? samples[0] : std::string();
    const std::string tumorSample = samples.size() > 1 ? samples[1] : std::string();
    Effective eff{};
    // An explicit maximum wins; otherwise syn mode uses 1,000,000 and the default mode the largest
    // 32-bit signed value. This is set before the first dump because both dumps print it.
    eff.maxSVSize = param.MaxSVSize_given ? param.MaxSVSize : syn ? 1000000 : 2147483647;
    eff.minReadSupport = param.sv_min_read_support;
    if (debug) {
        dumpParams("Input params: ", param, eff, false, {normalSample, tumorSample});
        svMemoryLine("");
    }

    uint32_t types = parseSVTypeList(param.sv_type);
    // Defaults apply to an empty parameter only. A list with nothing but unknown names keeps types
    // at 0 and does not fall back to them.
    if (param.sv_type.empty()) types = syn ? (kSvDel | kSvInv | kSvDup) : kSvFus;
    std::fprintf(stderr, "SV detections with ");
    for (auto [bit, text] : {std::pair{kSvDel, "DEL"}, {kSvInv, "INV"}, {kSvDup, "DUP"}, {kSvFus, "FUS"}})
        if (types & bit) std::fprintf(stderr, "%s ", text);
    std::fprintf(stderr, "\n");

    eff.minMapQ = param.min_mapQ_given ? float(param.min_mapQ) : syn ? -1.0f : 6.0f;

    auto evidence = std::make_unique<VCFCache>(dataPath.c_str());
    // A debug run takes its contigs from the evidence file instead of the caller's list, and the
    // final sort uses the same choice.
    const std::vector<Contig> loadContigs = debug ? evidence->getContigs() : contigs;
    PackedSeqArena arena;
    PointMap points;
    const uint64_t lines = loadBreakpoints(*evidence, loadContigs, syn, eff.minMapQ, arena, points);
    if (debug) std::fprintf(stderr, "Read %llu records\n", static_cast<unsigned long long>(lines));

    std::map<std::string, int32_t> contigIndex;
    std::vector<Contig> numbered;
    buildContigIndex(loadContigs, points, contigIndex, numbered);

    uint64_t wellSupported = 0;
    const int32_t automatic = autoMinReadSupport(points, &wellSupported);
    const uint64_t total = countPoints(points);
    if (debug) {
        uint64_t above = 0;
        for (const auto& [name, list] : points)
            for (const PointMtStruct& p : list) above += int64_t(p.support) > automatic;
        std::fprintf(stderr, "With default min_read_support (3), there are %llu breaking points\n",
                     static_cast<unsigned long long>(wellSupported));
        std::fprintf(stderr, "With min_read_support %d, there are %llu breaking points\n", automatic,
                     static_cast<unsigned long long>(above));
        std::fprintf(stderr, "With MapQ threshold %g, there are %llu breaking points\n",
                     double(eff.minMapQ), static_cast<unsigned long long>(total));
        svMemoryLine("");
        std::fprintf(stderr, "\rLoad %llu.                     \n", static_cast<unsigned long long>(total));
    }

    std::vector<PMUGroup> groups;
    if (syn && total > 0) {
        for (auto a = points.begin(); a != points.end(); ++a) {
            if (debug) std::fprintf(stderr, "\rZorar %s........              ", a->first.c_str());
            for (size_t i = 0; i < a->second.size(); ++i) {
                // Starting at a's own contig, and there at i + 1, visits each pair of points once,
                // across contigs too. The work grows with the square of the number of points. The
                // merge changes points in place and never resizes the lists, so the indices stored
                // in the groups stay valid.
                for (auto b = a; b != points.end(); ++b) {
                    for (size_t j = b == a ? i + 1 : 0; j < b->second.size(); ++j) {
                        mergeOverlappingPoints(a->second[i], b->second[j], groups, {a->first, i},
                                               {b->first, j}, arena);
                    }
                }
            }
        }
    }
    if (debug) std::fprintf(stderr, "\rDetecting                                 ");

    const std::string unsortedPath = svVcfPath + ".unsorted";
    SVText text;
    text.create(unsortedPath);
    // Set once create has returned, so from here on the destructor also removes the text.
    runFiles.unsorted = unsortedPath;
    text.reference = reference;
    text.writeHeader(syn, tumorSample, normalSample);
    ImpreciseStages imprecise(pileupNames);
    imprecise.scan(text, points, groups, types, param.gaptolinit, uint32_t(param.MinSVSize),
                   uint32_t(eff.maxSVSize));

    // Values above -1000 count as given, including 0 and other negatives; -1000 and below select
    // the automatic threshold. The scan above does not receive this value.
    eff.minReadSupport = param.sv_min_read_support > -1000 ? param.sv_min_read_support : automatic;
    if (debug) std::fprintf(stderr, "\rmin_read_support = %d                \n", eff.minReadSupport);
    // These inputs point at locals of this function, so the lists and the text must stay in place
    // while the stages run.
    PairingStageInputs inputs;
    inputs.pool = pool;
    inputs.points = &points;
    inputs.groups = &groups;
    inputs.contigIds = &contigIndex;
    inputs.numbered = &numbered;
    inputs.param = &param;
    inputs.stageParam = &stageParam;
    inputs.types = types;
    inputs.minReadSupport = eff.minReadSupport;
    inputs.maxSVSize = eff.maxSVSize;
    inputs.wellSupported = wellSupported;
    inputs.text = &text;
    inputs.reference = reference;
    inputs.reads = reads;
    inputs.matePath = matePath;
    inputs.tumorSampleId = tumorSampleId;
    inputs.debug = debug;
    PairingStages stages(inputs);
    // Breakends pair in either mode; insertions and read pairs in the
    // default mode only.
    if (types & kSvFus) stages.pairBreakends();
    if (debug) {
        dumpParams("Final params: ", param, eff, true, {normalSample, tumorSample});
        svMemoryLine("After BND pairng: ");
        std::fprintf(stderr, "Elapsed time in BND pairing %g seconds; \n\r",
                     getWallTime() - stages.checkpoint);
        stages.checkpoint = getWallTime();
    }
    // This step does not depend on the chosen types here; they are handed over through
    // inputs.types.
    if (!syn) stages.pairInsertionsAndReads();

    if (svMapCmd) {
        if (debug) std::fprintf(stderr, "\rRealigning...   \r");
        RealignSettings realign;
        realign.command = svMapCmd;
        realign.reference = referencePath ? referencePath : "";
        // Without a scratch name, the output path serves as the prefix for the realignment files.
        realign.prefix = scratchName.empty() ? svVcfPath : scratchName;
        realign.debug = debug;
        realign.reportFusions = (types & kSvFus) != 0;
        realign.minMutLen = param.MinMutLen;
        // This is the MinReadSupport parameter, not the resolved minimum the pairing stages use.
        realign.minReadSupport = param.MinReadSupport;
        realign.initMinMutLen = param.InitMinMutLen;
        realign.initMinReadSupport = param.InitMinReadSupport;
        imprecise.realign(text, points, groups, realign, uint32_t(param.MinSVSize),
                          uint32_t(eff.maxSVSize));
    }

    text.close();
    // Every call is written: the points and the evidence reader go before
    // the sort, the run's last memory peak.
    evidence.reset();
    PointMap().swap(points);
    arena.blocks.clear();
    // Swapping with an empty vector releases the storage, whereas clear() would keep its capacity
    // through the sort.
    std::vector<PMUGroup>().swap(groups);
    sortVcfFiles(algoName, loadContigs, {unsortedPath}, svVcfPath.c_str(), tempDir, nullptr, pool);
    // The path stays in runFiles, so its destructor makes the same call again on return.
    removeCreated(unsortedPath);
    if (debug) {
        std::fprintf(stderr, "\rIdentified %u SVs             \n", imprecise.svCount);
        svMemoryLine("");
    }
    return 0;
}

}  // namespace plx
