// External realignment: FASTQ records of the remaining junctions, the
// aligner run through the shell, the SAM text read back and the lines of
// what it placed.
#include "algo/sv/svrealign.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "base/cleanup.h"
#include "base/errorformat.h"

// Gives junctions that are still unexplained a second chance by sending them through an external
// aligner. realignCandidates gathers the live points no reported junction matches, writes them and
// the four candidate lists as FASTQ, and runs the user's command. loadRealignedHits then moves the
// records' positions in place, or fills the hit table for points, and the printers turn the
// results into lines. The read name is the link between the two directions: it carries the list's
// key, a contig or side, and an index. Lists must therefore keep their order from writing until
// reporting ends.
extern char** environ;

namespace plx {

namespace {

// The sequence doubles as the quality string, which gives the quality line the length FASTQ
// demands without inventing separate values.
void fastqRecord(std::FILE* file, const std::string& name, const std::string& seq) {
    std::fprintf(file, "@%s\n%s\n+\n%s\n", name.c_str(), seq.c_str(), seq.c_str());
}

// n is the record's index in its list, and loadRealignedHits uses it to find the record again. The
// middle may contain underscores, since the reader cuts at the first and last one:
// RS_chr1_random_7 gives RS, chr1_random and 7.
std::string recordName(const char* key, const std::string& middle, size_t n) {
    return std::string(key) + "_" + middle + "_" + std::to_string(n);
}

// Empty fields are kept, so column numbers stay right: "a", tab, tab, "b" gives three parts. An
// empty text gives one empty part, not none.
std::vector<std::string> splitAt(const std::string& text, char ch) {
    std::vector<std::string> out;
    for (size_t from = 0;;) {
        const size_t at = text.find(ch, from);
        out.push_back(text.substr(from, at == std::string::npos ? at : at - from));
        if (at == std::string::npos) return out;
        from = at + 1;
    }
}

// Positions by contig, index 0 reverse strand, 1 forward.
using StrandPositions = std::map<std::string, std::vector<int32_t>[2]>;
// The left-side placement with the lowest coverage ratio so far on one strand of a contig.
// INT32_MAX in pos means no placement has been accepted, even though cov may already hold a
// starting value.
struct BestEntry {
    std::vector<float> cov;
    int32_t pos = INT32_MAX;
};

// Carries left-side hits from one SAM line to later ones, so that right-side hits can be paired
// with them. A left hit with a new record number empties what the previous record left; the
// pairing therefore relies on the SAM text keeping the L-then-R order of the FASTQ.
struct PairingWork {
    StrandPositions ddPositions, idPositions;
    std::map<std::string, BestEntry[2]> best;
    float bestSum = 0;
    bool bestSumKnown = true;
    long lastDD = -1, lastID = -1;
};

// Pairs the right-side hit a with each stored left hit on the same contig and strand, and keeps
// the closest pair. The record's present distance is the one to beat: with ends 1000 and 9000,
// forward hits at 2000 and 5000 replace them because 3000 is less than 8000. On the reverse strand
// the two hits swap roles as start and end.
void pairByDistance(CandidateState& state, SVRealignRecord& r, int32_t a, bool forward,
                    const std::string& rname, StrandPositions& positions) {
    auto it = positions.find(rname);
    if (it == positions.end()) return;
    int64_t best = std::llabs(int64_t(r.posB) - r.posA);
    for (int32_t f : it->second[forward ? 1 : 0]) {
        const int32_t start = forward ? f : a, end = forward ? a : f;
        const std::vector<float> means =
            meanWindowCoverage(*state.caches, *state.coveragePrefixes, uint32_t(std::min(start, end)),
                               uint32_t(std::max(start, end)), rname);
        // With two coverage means the depth can veto a pair: a span that runs forward is dropped
        // when its ratio is above 1, one that runs backward when it is below 1.
        if (means.size() == 2) {
            const float ratio = coverageRatio(means);
            // -1: no normal depth, nothing to judge by.
            if (ratio >= 0 && ((start < end && ratio > 1) || (end < start && ratio < 1))) continue;
        }
        const int64_t d = std::llabs(int64_t(f) - a);
        if (d < best) {
            r.posA = start;
            r.posB = end;
            r.contig = rname;
            best = d;
        }
    }
}

// Joins a right-side hit with the best left-side entry of the same contig and strand, choosing by
// the sum of both coverage ratios rather than by distance. A hit whose known ratio is not below
// the record's own ratioB is turned away at once.
void pairByCoverage(SVRealignRecord& r, int32_t a, const std::vector<float>& cov, bool forward,
                    const std::string& rname, PairingWork& work) {
    const float c = coverageRatio(cov);
    if (!(c < 0 || c < r.ratioB)) return;
    auto it = work.best.find(rname);
    if (it == work.best.end()) return;
    const BestEntry& e = it->second[forward ? 1 : 0];
    // The left entry must have been placed, and must lie before the right hit on the forward
    // strand or after it on the reverse.
    if (e.pos == INT32_MAX || (forward ? e.pos >= a : e.pos <= a)) return;
    const float other = coverageRatio(e.cov);
    const bool known = c >= 0 && other >= 0;
    const float sum = other + c;
    // Sums are compared when both are known. If either one rests on a negative ratio the new pair
    // is taken. From a best of 1.3, a pair with 0.6 and 0.5 is accepted at 1.1, and the next known
    // pair must go below that.
    if (known && work.bestSumKnown && sum >= work.bestSum) return;
    work.bestSum = sum;
    work.bestSumKnown = known;
    r.posA = e.pos;
    r.posB = a;
    r.realignEnd = forward ? 1 : 0;
    r.contig = rname;
    r.covA = e.cov;
    r.covB = cov;
}

// Creates path, which must not exist yet, recorded for the clean-up of a
// failing run; its descriptor.
int createExclusive(const std::string& path) {
    int fd = -1;
    createRecorded([&]() -> std::string {
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        return fd >= 0 ? path : std::string();
    });
    if (fd < 0) PLX_THROW(std::runtime_error, "Failed to open file %s: %s", path, std::strerror(errno));
    return fd;
}

// Runs the aligner; its exit status, or -1 with errno text in failure when
// it could not start.
int runAligner(const RealignSettings& s, const std::string& fq, const std::string& sam,
               std::string& failure) {
    // The user's command stays shell text; the paths are parameters.
    const std::string script = std::string(s.command) + " \"$1\" <\"$2\" >\"$3\"";
    // The second "sh" fills $0, so the reference, FASTQ and SAM paths become $1, $2 and $3. As
    // quoted parameters they are not parsed as shell text, and spaces in them do no harm.
    const char* argv[] = {"sh", "-c", script.c_str(), "sh", s.reference.c_str(), fq.c_str(),
                          sam.c_str(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!s.debug) posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    // posix_spawn returns its error number instead of setting errno, which is why rc goes to
    // strerror below.
    const int rc = posix_spawn(&pid, "/bin/sh", &actions, nullptr, const_cast<char* const*>(argv),
                               environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        failure = std::strerror(rc);
        return -1;
    }
    int status = 0;
    // A signal handled by this process can interrupt the wait; only that case is retried, or the
    // child would be left unreaped and its status lost.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            failure = std::strerror(errno);
            return -1;
        }
    }
    // A command the shell can't find ends up here too, as a positive exit status such as 127, not
    // as -1. Death by a signal is reported as -1 with its own text.
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    failure = std::string("killed by signal ") + std::to_string(WTERMSIG(status));
    return -1;
}

// Removes the stage's files however it ends.
struct RemoveFiles {
    std::vector<std::string> paths;
    // Runs on a normal return and while an exception unwinds, so no exit path of the stage needs
    // its own removal.
    ~RemoveFiles() {
        for (const std::string& p : paths) removeCreated(p);
    }
};

}  // namespace

// Builds the junction as read on both strands. On the reverse complement the offset counts from
// the other end: with side L, leftLen 30 and rightLen 50 the sequence has 80 bases, and the
// offsets are 30 and 50.
void junctionPair(const PointMtStruct& p, ReportedJunction out[2]) {
    const std::string l = leftPart(p), r = rightPart(p);
    out[0].seq = p.side == 'L' ? l + r : r + l;
    out[0].junction = p.side == 'L' ? int32_t(p.leftLen) : int32_t(p.rightLen);
    out[1].seq = reverseComplementString(out[0].seq);
    out[1].junction = int32_t(out[0].seq.size()) - out[0].junction;
}

// Slides b along a and accepts a shift if the whole overlap is identical and reaches across both
// junctions. A shift s lines up a[s] with b[0]; a negative one lines up a[0] with b[-s]. The
// search starts at d, where the two junctions coincide, and moves outward in both directions.
bool junctionOverlapMatch(const ReportedJunction& a, const ReportedJunction& b) {
    const int64_t la = int64_t(a.seq.size()), lb = int64_t(b.seq.size());
    const int64_t ja = a.junction, jb = b.junction;
    const int64_t d = ja - jb;
    // These limits keep both junctions inside the overlap. For two sequences of 100 bases with
    // junctions 60 and 50, posLimit is 49 and negLimit 39, so shifts from -38 to 48 are allowed
    // and the search starts at 10.
    const int64_t posLimit = std::min(ja, la - jb - 1), negLimit = std::min(jb, lb - ja - 1);
    auto allowed = [&](int64_t s) { return (s >= 0 && s < posLimit) || (s < 0 && s > -negLimit); };
    auto agree = [&](int64_t s) {
        const int64_t offA = std::max<int64_t>(s, 0), offB = std::max<int64_t>(-s, 0);
        const int64_t n = std::min(la - offA, lb - offB);
        // n is checked first because a negative length means an offset past a sequence's end,
        // where compare would throw.
        return n >= 0 && a.seq.compare(size_t(offA), size_t(n), b.seq, size_t(offB), size_t(n)) == 0;
    };
    // A junction at a sequence end makes this negative: no shift to try.
    const int64_t k = std::max<int64_t>(
        0, std::max(std::min(jb, la - ja - 1), std::min(ja, lb - jb - 1)));
    for (int64_t i = 0; i < k; ++i) {
        if (allowed(d + i) && agree(d + i)) return true;
        // i of zero is left out here, since the line above has already tried that same shift.
        if (i > 0 && allowed(d - i) && agree(d - i)) return true;
    }
    return false;
}

// These names carry the contig as their middle part, which the reader compares with the contig the
// aligner reports.
void writeJunctionFastq(const std::vector<SVRealignRecord>& list, std::FILE* file, const char* key) {
    for (size_t i = 0; i < list.size(); ++i)
        fastqRecord(file, recordName(key, list[i].contig, i), list[i].seq);
}

// Each L record must directly precede its R: the reader collects the left hits first and pairs
// every right hit with those it already holds.
void writePairFastq(const std::vector<SVRealignRecord>& list, std::FILE* file, const char* key) {
    for (size_t i = 0; i < list.size(); ++i) {
        fastqRecord(file, recordName(key, "L", i), list[i].seq);
        fastqRecord(file, recordName(key, "R", i), list[i].seq2);
    }
}

// Writes the left part of each live point that has enough evidence. hits is made parallel to
// points, so index n means the same point in both; points that are not written keep their slot,
// and the indices don't shift.
void writePointFastq(const std::vector<PointMtStruct*>& points, const std::string& contig,
                     const std::vector<PMUGroup>& groups, const PointMap& pointMap,
                     std::vector<HitRecord>& hits, std::FILE* file, int32_t minMutLen,
                     int32_t minReadSupport, int32_t initMinMutLen, int32_t initMinReadSupport) {
    hits.resize(points.size());
    for (size_t n = 0; n < points.size(); ++n) {
        // INT32_MAX marks a point without a placement and must be set before the skips below,
        // since reportHitRecords tests it for every slot.
        hits[n].pos = INT32_MAX;
        const PointMtStruct& p = *points[n];
        if (!pointAlive(p, groups)) continue;
        const double q = meanMapq(&p);
        const int64_t s = totalSupport(groups, pointMap, {&p});
        // Two pairs of limits apply, and meeting either is enough. The left part must be strictly
        // longer than the length limit, while support may equal its limit: with a minimum length
        // of 20, a 20-base part fails.
        if (q >= 5 && ((minMutLen < p.leftLen && s >= minReadSupport) ||
                       (initMinMutLen < p.leftLen && s >= initMinReadSupport))) {
            fastqRecord(file, recordName("RS", contig, n), leftPart(p));
            hits[n].meanMapq = q;
            hits[n].support = int32_t(s);
        }
    }
}

// Reads the SAM text line by line and applies each placement to the record its name points to. It
// returns 0, or -1 if the text can't be opened or a line is malformed; changes made by earlier
// lines stay in place then.
int loadRealignedHits(const std::string& samPath, const RealignPoints& realignPoints,
                      CandidateState& state, HitRecords& hits, uint32_t maxSize) {
    std::ifstream in(samPath);
    if (!in) return -1;
    const bool twoPrefixes = state.coveragePrefixes->size() == 2;
    PairingWork work;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line[0] == '@') continue;
        const std::vector<std::string> fields = splitAt(line, '\t');
        // SAM has eleven mandatory columns. An empty line splits into a single field and so counts
        // as malformed too.
        if (fields.size() < 11) {
            std::fprintf(stderr, "Wrong line from: %s:\n", samPath.c_str());
            for (const std::string& f : fields) std::fprintf(stderr, " %s", f.c_str());
            std::fprintf(stderr, "\n");
            return -1;
        }
        const long flag = std::strtol(fields[1].c_str(), nullptr, 10);
        // Flag bit 4 marks an unmapped read, whose position means nothing; bit 16, tested next,
        // marks the reverse strand.
        if (flag & 4) continue;
        const bool forward = (flag & 16) == 0;
        const std::string& rname = fields[2];
        const int32_t pos = int32_t(std::strtol(fields[3].c_str(), nullptr, 10));
        const int32_t mapq = int32_t(std::strtol(fields[4].c_str(), nullptr, 10));
        // Prefix, middle part, index; the middle is a contig name, which may
        // hold '_' itself.
        const std::string& qname = fields[0];
        const size_t first = qname.find('_'), last = qname.rfind('_');
        // A name needs two separate underscores to yield three parts; with one, first and last
        // coincide.
        if (first == std::string::npos || first == last) {
            std::fprintf(stderr, "Wrong Qname:");
            for (const std::string& part : splitAt(qname, '_')) std::fprintf(stderr, " %s", part.c_str());
            std::fprintf(stderr, "\n");
            return -1;
        }
        const std::string prefix = qname.substr(0, first);
        const std::string middle = qname.substr(first + 1, last - first - 1);
        const long n = std::strtol(qname.c_str() + last + 1, nullptr, 10);
        const int code = svPrefixCode(prefix);
        // An unknown prefix costs just this line, whereas a name without the three parts ends the
        // reading.
        if (code < 0) {
            std::fprintf(stderr, "Unrecognized SV prefix: %s\n", prefix.c_str());
            continue;
        }
        if (n < 0) continue;
        const size_t k = size_t(n);
        switch (code) {
            case 0: {  // RS
                auto points = realignPoints.find(middle);
                auto records = hits.find(middle);
                if (points == realignPoints.end() || records == hits.end() ||
                    k >= points->second.size() || k >= records->second.size())
                    break;
                HitRecord& h = records->second[k];
                const int64_t at = points->second[k]->pos;
                // The first hit is taken wherever it lies. After that, a hit on the point's own
                // contig replaces one on another contig, or one farther away. For a point at
                // chr1:1000, hits at chr2:50, chr1:9000 and chr1:1500 end with chr1:1500.
                const bool take = h.pos == INT32_MAX ||
                                  (rname == middle && (h.contig != middle ||
                                                       std::llabs(pos - at) < std::llabs(h.pos - at)));
                if (take) {
                    h.pos = pos;
                    h.mapq = mapq;
                    h.contig = rname;
                }
                break;
            }
            case 1: {  // DS
                if (!forward || rname != middle || k >= state.listDS->size()) break;
                SVRealignRecord& r = (*state.listDS)[k];
                // posA stays fixed, and posB moves when the new hit is strictly closer to it than
                // the current one, so of equal hits the first stays.
                if (std::llabs(int64_t(pos) - r.posA) < std::llabs(int64_t(r.posB) - r.posA)) r.posB = pos;
                break;
            }
            case 2: {  // IS
                if (!forward || rname != middle || k >= state.listIS->size()) break;
                SVRealignRecord& r = (*state.listIS)[k];
                const int32_t h = pos + r.junction;
                // Multiplying by realignEnd turns the distance into one measured outward from
                // posB. With realignEnd 1, posB 1000, junction 40 and pos 1200, h is 1240 and g
                // 240; with -1 the same hit gives -240 and is dropped as lying on the wrong side.
                const int64_t g = (int64_t(h) - r.posB) * r.realignEnd;
                if (g < 0 || g > int64_t(maxSize)) break;
                if (twoPrefixes) {
                    const std::vector<float> cov =
                        coverageAround(*state.caches, *state.coveragePrefixes, uint32_t(h), r.contig);
                    const float c = coverageRatio(cov);
                    // ratioA is overwritten with each accepted hit, so it holds the lowest ratio
                    // so far and later hits have to beat it.
                    if (c >= 0 && c < r.ratioA) {
                        r.ratioA = c;
                        r.posA = h;
                        (r.realignEnd == -1 ? r.covA : r.covB) = cov;
                    }
                } else if (g < int64_t(r.junction) + r.posA - r.posB) {
                    r.posA = h;
                }
                break;
            }
            case 3: {  // DD
                if (k >= state.listDD->size()) break;
                SVRealignRecord& r = (*state.listDD)[k];
                if (middle == "L") {
                    // o is the edge of the left sequence that faces the junction. SAM gives the
                    // leftmost base on either strand, so a forward 60-base hit at 500 yields 560
                    // and a reverse one 500. The right side below mirrors this.
                    const int32_t o = forward ? pos + int32_t(r.seq.size()) : pos;
                    if (n != work.lastDD) work.ddPositions.clear();
                    work.lastDD = n;
                    work.ddPositions[rname][forward ? 1 : 0].push_back(o);
                } else if (middle == "R") {
                    const int32_t o = forward ? pos : pos + int32_t(r.seq2.size());
                    pairByDistance(state, r, o, forward, rname, work.ddPositions);
                }
                break;
            }
            case 4: {  // ID
                if (k >= state.listID->size()) break;
                SVRealignRecord& r = (*state.listID)[k];
                const bool left = middle == "L";
                if (!left && middle != "R") break;
                const int32_t len = int32_t(left ? r.seq.size() : r.seq2.size());
                const int32_t junction = left ? r.junction : r.junction2;
                // On the reverse strand the offset is counted back from the hit's far end. For pos
                // 1000, length 100 and junction 30, j is 1030 forward and 1070 reverse.
                const int32_t j = forward ? pos + junction : pos + len - junction;
                const std::vector<float> cov =
                    coverageAround(*state.caches, *state.coveragePrefixes, uint32_t(j), rname);
                if (left) {
                    if (n != work.lastID) {
                        work.best.clear();
                        work.idPositions.clear();
                        // The record's own ratios are the starting score, so a realigned pair with
                        // known ratios must improve on the evidence already held before it
                        // replaces anything.
                        work.bestSum = r.ratioA + r.ratioB;
                        work.bestSumKnown = r.ratioA >= 0 && r.ratioB >= 0;
                    }
                    work.lastID = n;
                    if (twoPrefixes) {
                        auto [it, made] = work.best.try_emplace(rname);
                        // Both strands of a newly seen contig start from the record's own
                        // coverage, so a left hit has to beat that and not merely be the first.
                        if (made)
                            for (BestEntry& e : it->second) e.cov = r.covA;
                        BestEntry& e = it->second[forward ? 1 : 0];
                        const float c = coverageRatio(cov), old = coverageRatio(e.cov);
                        // A hit with no usable ratio is ignored. A usable one wins over an
                        // unusable old value, or over a higher one.
                        if (c >= 0 && (old < 0 || c < old)) {
                            e.cov = cov;
                            e.pos = j;
                        }
                    } else {
                        work.idPositions[rname][forward ? 1 : 0].push_back(j);
                    }
                } else if (twoPrefixes) {
                    pairByCoverage(r, j, cov, forward, rname, work);
                } else {
                    pairByDistance(state, r, j, forward, rname, work.idPositions);
                }
                break;
            }
            default:  // FS and FD change nothing
                break;
        }
    }
    return 0;
}

// Turns each placed point into a deletion or duplication on its own contig, or into a fusion if it
// landed elsewhere. It relies on the hit lists having the same order as the points.
void reportHitRecords(const RealignPoints& realignPoints, HitRecords& hits, CandidateState& state,
                      bool reportFusions) {
    for (const auto& [ctg, points] : realignPoints) {
        auto found = hits.find(ctg);
        if (found == hits.end()) {
            std::fprintf(stderr, "Unable to find hit record for %s\n", ctg.c_str());
            continue;
        }
        const std::vector<HitRecord>& list = found->second;
        for (size_t n = 0; n < points.size() && n < list.size(); ++n) {
            PointMtStruct& p = *points[n];
            const HitRecord& h = list[n];
            // The live check is repeated because this loop retires points as it goes; a slot still
            // at INT32_MAX had no placement.
            if (!pointAlive(p, *state.groups) || h.pos == INT32_MAX) continue;
            const int64_t v = p.pos, t = h.pos;
            const std::string left = leftPart(p);
            const char base = left.empty() ? 'N' : left[0];
            if (h.contig == ctg) {
                // The left part's placement is t. On side R it is used as it stands; otherwise its
                // far end counts. With side L, v 5000, t 3000 and leftLen 40, a is 3040 and b
                // 5000, which prints a DEL with POS 3040, END 5000 and SVLEN 1960.
                const int64_t a = p.side == 'R' ? v : p.leftLen + t;
                const int64_t b = p.side == 'R' ? t : v;
                const int64_t d = std::llabs(b - a);
                if (d >= state.minSize && d <= state.maxSize) {
                    printImpreciseSV(*state.out, a < b - 1 ? "DEL" : "DUP", ctg.c_str(),
                                     int32_t(std::min(a, b)), int32_t(std::max(a, b) - 1),
                                     *state.svCount, base, true, "=");
                }
            } else if (reportFusions) {
                const int64_t a = p.side == 'R' ? v + p.leftLen : v;
                printImpreciseFusion(*state.out, ctg.c_str(), int32_t(a), base, h.contig.c_str(),
                                     int32_t(t), *state.svCount);
            }
            // Done for each placed point, even when the size window or reportFusions kept its line
            // from being printed.
            state.reportedJunctions->push_back({rightPart(p) + left, int32_t(p.rightLen)});
            retirePoint(p, *state.groups);
        }
    }
}

// The order of steps matters: the FASTQ must be closed before the aligner starts, and the SAM read
// before any line is printed. Failures to create or write the files or to run the aligner throw.
void realignCandidates(CandidateState& state, const RealignSettings& settings) {
    // Points whose junction no call has used yet.
    RealignPoints realignPoints;
    for (auto& [contig, list] : *state.points) {
        for (PointMtStruct& p : list) {
            if (!pointAlive(p, *state.groups)) continue;
            ReportedJunction pair[2];
            junctionPair(p, pair);
            bool used = false;
            for (const ReportedJunction& e : *state.reportedJunctions) {
                // Both strands of the point are tried, since an earlier call may have recorded the
                // same junction from the opposite one.
                if (junctionOverlapMatch(e, pair[0]) || junctionOverlapMatch(e, pair[1])) {
                    used = true;
                    break;
                }
            }
            // Stores pointers to the elements of state.points, so those lists must not be changed
            // in a way that moves elements until reportHitRecords is done.
            if (!used) realignPoints[contig].push_back(&p);
        }
    }
    const std::string fq = settings.prefix + ".fq", sam = settings.prefix + ".sam";
    RemoveFiles cleanup;
    const int fd = createExclusive(fq);
    // Registered for removal once creation has succeeded: if the path already belonged to someone
    // else, createExclusive has thrown and that file is left alone.
    cleanup.paths.push_back(fq);
    std::FILE* file = ::fdopen(fd, "w");
    if (!file) {
        const int err = errno;
        ::close(fd);
        PLX_THROW(std::runtime_error, "Failed to open file %s: %s", fq, std::strerror(err));
    }
    // Creating the SAM file up front makes sure the name is not in use; the shell's redirection
    // then truncates this run's own file. The plain FILE pointer has no owner, so it must be
    // closed before the exception moves on.
    try {
        ::close(createExclusive(sam));
    } catch (...) {
        std::fclose(file);
        throw;
    }
    cleanup.paths.push_back(sam);
    HitRecords hits;
    {
        writeJunctionFastq(*state.listIS, file, "IS");
        writePairFastq(*state.listID, file, "ID");
        writeJunctionFastq(*state.listDS, file, "DS");
        writePairFastq(*state.listDD, file, "DD");
        for (const auto& [contig, points] : realignPoints) {
            // hits[contig] creates the entry while writing, which is what lets both the reader and
            // reportHitRecords find every contig written here.
            writePointFastq(points, contig, *state.groups, *state.points, hits[contig], file,
                            settings.minMutLen, settings.minReadSupport, settings.initMinMutLen,
                            settings.initMinReadSupport);
        }
        const bool failed = std::ferror(file) != 0;
        const int err = errno ? errno : EIO;
        // fclose flushes what is still buffered, so it has to succeed before the aligner reads the
        // file; otherwise it could work on a cut-off FASTQ.
        if (std::fclose(file) != 0 || failed) {
            PLX_THROW(std::runtime_error, "Failed to close file %s: %s", fq,
                      std::strerror(failed ? err : errno));
        }
    }
    // The user asked for the realigned calls: without them the run fails.
    std::string failure;
    const int status = runAligner(settings, fq, sam, failure);
    if (status < 0) PLX_THROW(std::runtime_error, "Error in realigning: %s", failure);
    if (status > 0) PLX_THROW(std::runtime_error, "Error in realigning: exit status %d", status);
    if (loadRealignedHits(sam, realignPoints, state, hits, state.maxSize) < 0) return;
    // Whole lists are printed, not just the records the aligner placed: a record without an
    // accepted hit goes out with the positions it had before, provided its span fits the window.
    printImpreciseList(*state.listIS, *state.out, "INV", *state.svCount, state.minSize, state.maxSize,
                       false);
    printImpreciseList(*state.listID, *state.out, "INV", *state.svCount, state.minSize, state.maxSize,
                       false);
    printDupDelList(*state.listDS, *state.out, *state.svCount, state.minSize, state.maxSize);
    printDupDelList(*state.listDD, *state.out, *state.svCount, state.minSize, state.maxSize);
    reportHitRecords(realignPoints, hits, state, settings.reportFusions);
}

}  // namespace plx
