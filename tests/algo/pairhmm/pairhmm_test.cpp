#include "algo/pairhmm/pairhmm.h"

#include <gtest/gtest.h>
#include <immintrin.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <functional>
#include <new>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "algo/pairhmm/pairhmm_engine.h"
#include "base/cpuid.h"

// Allocations made by the calling thread, for the steady-state check. The
// replacement covers every unaligned form, so that whatever the library
// allocates with one form and frees with another stays one malloc/free pair
// for the whole test binary. GCC takes the replacement's free for a
// mismatch once it inlines the pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
thread_local long threadAllocations = 0;

namespace {
void* countedAllocation(size_t size) noexcept {
    ++threadAllocations;
    return std::malloc(size ? size : 1);
}
}  // namespace

void* operator new(size_t size) {
    if (void* p = countedAllocation(size)) return p;
    throw std::bad_alloc();
}
void* operator new[](size_t size) {
    if (void* p = countedAllocation(size)) return p;
    throw std::bad_alloc();
}
void* operator new(size_t size, const std::nothrow_t&) noexcept {
    return countedAllocation(size);
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
    return countedAllocation(size);
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, size_t) noexcept {
    std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}

namespace plx {

namespace {

using pairhmm_detail::HRStripPath;

// Engine names; after a '/', the strip path of "fhravx" is capped: "avx2"
// runs the AVX2 strips where AVX-512 is present too, "avx" the 8-lane
// kernels alone.
const char* const kAllEngines[] = {"frh",    "drh",         "fhr",        "dhr",    "frhsse",
                                   "drhsse", "fhrsse",      "dhrsse",     "frhavx", "drhavx",
                                   "fhravx", "fhravx/avx2", "fhravx/avx", "dhravx"};

std::string engineOf(const std::string& name) {
    return name.substr(0, name.find('/'));
}

HRStripPath pathOf(const std::string& name) {
    if (name.ends_with("/avx2")) return HRStripPath::avx2;
    if (name.ends_with("/avx")) return HRStripPath::none;
    return HRStripPath::avx512;
}

// Caps the strip path as the name says while it lives.
class PathCap {
  public:
    explicit PathCap(const std::string& name) { pairhmm_detail::limitHRStripPath(pathOf(name)); }
    ~PathCap() { pairhmm_detail::limitHRStripPath(HRStripPath::avx512); }
    PathCap(const PathCap&) = delete;
    PathCap& operator=(const PathCap&) = delete;
};

bool runnable(const std::string& name) {
    if (engineOf(name) != name)
        return cpuFeatures().avx && pathOf(name) <= pairhmm_detail::hrStripPath();
    if (name.ends_with("avx")) return cpuFeatures().avx;
    if (name.ends_with("sse")) return cpuFeatures().sse41;
    return true;
}

// One read with its own qualities and BI/BD strings.
class PairhmmTestRead : public Read {
  public:
    PairhmmTestRead(std::string bases, std::vector<uint8_t> q, std::string bi, std::string bd)
        : basesText(std::move(bases)),
          qualsData(std::move(q)),
          bi(std::move(bi)),
          bd(std::move(bd)) {
        name = "r";
        bases_ = basesText.data();
        quals_ = qualsData.data();
        length = int32_t(basesText.size());
        mapq = 60;
    }
    const char* insertionQuals() override { return bi.c_str(); }
    const char* deletionQuals() override { return bd.c_str(); }

    std::string basesText;
    std::vector<uint8_t> qualsData;
    std::string bi, bd;
};

// One read position's qualities.
struct Position {
    uint8_t q, ins, del;
};

// A textbook forward pass in extended precision: every start column
// 0..L-1 equally likely, the read ending in match or insertion anywhere.
double textbookLog10(const std::string& r, const std::string& h, const std::vector<Position>& pos,
                     int gcp) {
    using LD = long double;
    const int n = int(r.size()), L = int(h.size());
    auto eps = [](int q) { return std::pow(10.0L, -q / 10.0L); };
    std::vector<LD> M((n + 1) * (L + 1)), X(M.size()), Y(M.size());
    auto at = [&](int i, int j) { return size_t(i) * (L + 1) + j; };
    for (int j = 0; j <= L; ++j) Y[at(0, j)] = 1.0L / L;
    for (int i = 1; i <= n; ++i) {
        const Position& p = pos[i - 1];
        const LD mm = 1 - (eps(p.ins) + eps(p.del)), im = 1 - eps(gcp), mx = eps(p.ins),
                 my = eps(p.del), gap = eps(gcp);
        for (int j = 1; j <= L; ++j) {
            const char a = r[i - 1], b = h[j - 1];
            const LD prior = (a == b || a == 'N' || b == 'N') ? 1 - eps(p.q) : eps(p.q) / 3;
            M[at(i, j)] = prior * (M[at(i - 1, j - 1)] * mm +
                                   (X[at(i - 1, j - 1)] + Y[at(i - 1, j - 1)]) * im);
            X[at(i, j)] = M[at(i - 1, j)] * mx + X[at(i - 1, j)] * gap;
            Y[at(i, j)] = M[at(i, j - 1)] * my + Y[at(i, j - 1)] * gap;
        }
    }
    LD sum = 0;
    for (int j = 1; j <= L; ++j) sum += M[at(n, j)] + X[at(n, j)];
    return double(std::log10(sum));
}

std::string randomBases(std::mt19937& rng, int len) {
    static const char kBases[] = "ACGTN";
    std::string s(size_t(len), 'A');
    std::discrete_distribution<int> pick({30, 30, 30, 30, 1});
    for (char& c : s) c = kBases[pick(rng)];
    return s;
}

// A read drawn from a haplotype with substitutions and short indels, or
// unrelated to it; lengths 1..300.
std::string readFrom(std::mt19937& rng, const std::string& hap) {
    std::uniform_int_distribution<int> len(1, 300), coin(0, 99);
    if (coin(rng) < 10) return randomBases(rng, std::uniform_int_distribution<int>(1, 12)(rng));
    std::string r;
    const int want = std::min<int>(len(rng), int(hap.size()) + 8);
    size_t at = std::uniform_int_distribution<size_t>(0, hap.size() - 1)(rng);
    while (int(r.size()) < want) {
        const int roll = coin(rng);
        if (roll < 2) {
            r += "ACGT"[coin(rng) % 4];  // insertion
        } else if (roll < 4) {
            ++at;  // deletion
        } else {
            char c = hap[at % hap.size()];
            if (roll < 7) c = "ACGT"[coin(rng) % 4];
            r += c;
            ++at;
        }
    }
    return r;
}

struct Region {
    std::vector<std::string> haps;
    std::vector<std::unique_ptr<PairhmmTestRead>> reads;
    std::vector<std::vector<Position>> positions;
    std::vector<ReadClip> clips;
    std::vector<Allele> alleles;
    int gcp;
};

// Regions of 1..6 haplotypes (1..300 bases, sharing prefixes and suffixes)
// and their reads, qualities and gap penalties random.
std::vector<Region> makeCorpus(uint32_t seed, int regions) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> hapLen(1, 300), nHaps(1, 6), nReads(1, 6), baseQ(2, 60),
        gapQ(10, 60), gcpQ(5, 40), coin(0, 99);
    std::vector<Region> corpus(static_cast<size_t>(regions));
    for (Region& g : corpus) {
        g.gcp = gcpQ(rng);
        const std::string base = randomBases(rng, hapLen(rng));
        const int k = nHaps(rng);
        for (int i = 0; i < k; ++i) {
            std::string h = base;
            if (i > 0 && !h.empty()) {
                // Variants of the first haplotype: an SNV, an indel or a
                // different length.
                const size_t at = size_t(coin(rng)) % h.size();
                const int kind = coin(rng) % 3;
                if (kind == 0) h[at] = "ACGT"[coin(rng) % 4];
                if (kind == 1 && h.size() > 1) h.erase(at, 1);
                if (kind == 2) h.insert(at, 1, "ACGT"[coin(rng) % 4]);
            }
            g.haps.push_back(h);
        }
        const int m = nReads(rng);
        for (int i = 0; i < m; ++i) {
            const std::string r = readFrom(rng, g.haps[size_t(coin(rng)) % g.haps.size()]);
            std::vector<Position> pos(r.size());
            std::vector<uint8_t> q(r.size());
            std::string bi, bd;
            for (size_t k2 = 0; k2 < r.size(); ++k2) {
                pos[k2] = {uint8_t(baseQ(rng)), uint8_t(gapQ(rng)), uint8_t(gapQ(rng))};
                q[k2] = pos[k2].q;
                bi += char(pos[k2].ins + 33);
                bd += char(pos[k2].del + 33);
            }
            g.reads.push_back(std::make_unique<PairhmmTestRead>(r, q, bi, bd));
            g.positions.push_back(pos);
        }
        for (auto& r : g.reads) {
            ReadClip c;
            c.read = r.get();
            c.qbeg = 0;
            c.qend = r->length;
            g.clips.push_back(c);
        }
        for (const std::string& h : g.haps) g.alleles.push_back({h.data(), int32_t(h.size()), 0});
    }
    return corpus;
}

// Runs f on a new thread whose engines come from `phmm` = name (unset for
// null), rethrowing what it throws.
void onFreshThread(const char* name, const std::function<void()>& f) {
    const PathCap cap(name ? name : "");
    if (name) {
        setenv("phmm", engineOf(name).c_str(), 1);
    } else {
        unsetenv("phmm");
    }
    std::exception_ptr error;
    std::thread t([&] {
        try {
            f();
        } catch (...) {
            error = std::current_exception();
        }
    });
    t.join();
    unsetenv("phmm");
    if (error) std::rethrow_exception(error);
}

std::vector<double> score(const PairHMM& hmm, const Region& g, const std::vector<Allele>& alleles,
                          int debug = 0) {
    std::vector<double> m(g.clips.size() * alleles.size(), 0.0);
    hmm.calcLikelihoods(g.clips, alleles, m.data(), 0, unsigned(g.clips.size()), debug);
    return m;
}

// Every engine, through the front end with its double fallback, against the
// textbook recursion; and the same values whatever the haplotype order.
TEST(PairHMMTest, EveryEngineMatchesTextbookForward) {
    const std::vector<Region> corpus = makeCorpus(20261212, 40);
    std::vector<std::vector<double>> expected;
    size_t inRange = 0, cells = 0;
    for (const Region& g : corpus) {
        std::vector<double> e;
        for (size_t i = 0; i < g.clips.size(); ++i) {
            for (const std::string& h : g.haps)
                e.push_back(textbookLog10(g.reads[i]->basesText, h, g.positions[i], g.gcp));
        }
        for (double v : e) inRange += v >= -300;
        cells += e.size();
        expected.push_back(e);
    }
    // The corpus must mostly lie where the engines can be compared.
    ASSERT_GT(inRange, cells * 3 / 4);
    for (const char* name : kAllEngines) {
        if (!runnable(name)) continue;
        SCOPED_TRACE(name);
        const double tolerance = name[0] == 'd' ? 1e-9 : 1e-3;
        onFreshThread(name, [&] {
            for (size_t r = 0; r < corpus.size(); ++r) {
                const Region& g = corpus[r];
                const PairHMM hmm(45, g.gcp);
                const std::vector<double> got = score(hmm, g, g.alleles);
                for (size_t c = 0; c < got.size(); ++c) {
                    if (expected[r][c] < -300) continue;  // beyond double range
                    ASSERT_NEAR(got[c], expected[r][c], tolerance)
                        << "region " << r << " cell " << c;
                }
                // Reversed and rotated haplotype lists: identical values.
                std::vector<Allele> reversed(g.alleles.rbegin(), g.alleles.rend());
                const std::vector<double> back = score(hmm, g, reversed);
                const size_t k = g.alleles.size();
                for (size_t i = 0; i < g.clips.size(); ++i) {
                    for (size_t h = 0; h < k; ++h)
                        ASSERT_EQ(back[i * k + (k - 1 - h)], got[i * k + h]);
                }
            }
        });
    }
}

// Engine-level helpers: load a read and score one haplotype.
void loadRead(PairHMM::Engine& e, const std::vector<Position>& pos, int gcp) {
    const int n = int(pos.size());
    for (int k = 0; k < n; ++k)
        e.setReadPosition(n, k, pos[k].q, pos[k].ins, pos[k].del, uint8_t(gcp));
}

// Reuse between consecutive haplotypes never changes a value beyond
// rounding: any scoring order equals scoring each haplotype afresh.
TEST(PairHMMTest, ReuseAcrossHaplotypesMatchesFreshScoring) {
    const std::vector<Region> corpus = makeCorpus(7, 25);
    for (const char* name : {"dhr", "drh", "dhravx", "drhsse"}) {
        if (!runnable(name)) continue;
        SCOPED_TRACE(name);
        std::unique_ptr<PairHMM::Engine> reusing(createPairHMMEngine(name));
        std::unique_ptr<PairHMM::Engine> fresh(createPairHMMEngine(name));
        for (const Region& g : corpus) {
            for (size_t i = 0; i < g.reads.size(); ++i) {
                const std::string& r = g.reads[i]->basesText;
                reusing->resize(300, 301, 300);
                fresh->resize(300, 301, 300);
                loadRead(*reusing, g.positions[i], g.gcp);
                // Each haplotype twice in a row, in list order.
                for (const std::string& h : g.haps) {
                    loadRead(*fresh, g.positions[i], g.gcp);
                    const double once =
                        fresh->compute(int(r.size()), r.data(), int(h.size()), h.data(), false);
                    const double a =
                        reusing->compute(int(r.size()), r.data(), int(h.size()), h.data(), false);
                    const double b =
                        reusing->compute(int(r.size()), r.data(), int(h.size()), h.data(), false);
                    EXPECT_EQ(a, b);
                    if (std::isinf(once)) {
                        EXPECT_EQ(a, once);
                    } else {
                        EXPECT_NEAR(a, once, 1e-11 * std::max(1.0, std::fabs(once)));
                    }
                }
            }
        }
    }
}

// An engine resized up and down from region to region keeps the cells of
// earlier layouts: it must score bit for bit like a new engine of each size.
TEST(PairHMMTest, ResizedEngineScoresLikeNewOne) {
    const std::vector<Region> corpus = makeCorpus(23, 12);
    for (const char* name : {"fhr", "dhr", "frh", "fhrsse", "fhravx", "fhravx/avx2", "frhavx"}) {
        if (!runnable(name)) continue;
        SCOPED_TRACE(name);
        const PathCap cap(name);
        std::unique_ptr<PairHMM::Engine> kept(createPairHMMEngine(engineOf(name).c_str()));
        for (const Region& g : corpus) {
            int maxRead = 0, maxHap = 0;
            for (const auto& r : g.reads) maxRead = std::max(maxRead, int(r->basesText.size()));
            for (const std::string& h : g.haps) maxHap = std::max(maxHap, int(h.size()));
            std::unique_ptr<PairHMM::Engine> fresh(createPairHMMEngine(engineOf(name).c_str()));
            kept->resize(maxRead, maxHap, maxRead);
            fresh->resize(maxRead, maxHap, maxRead);
            for (size_t i = 0; i < g.reads.size(); ++i) {
                const std::string& r = g.reads[i]->basesText;
                loadRead(*kept, g.positions[i], g.gcp);
                loadRead(*fresh, g.positions[i], g.gcp);
                for (const std::string& h : g.haps) {
                    const double a =
                        kept->compute(int(r.size()), r.data(), int(h.size()), h.data(), false);
                    const double b =
                        fresh->compute(int(r.size()), r.data(), int(h.size()), h.data(), false);
                    ASSERT_EQ(a, b) << "read " << i << " of " << r.size() << ", haplotype of "
                                    << h.size();
                }
            }
        }
    }
}

// Setting up a whole read in one call gives every engine what setting it
// position by position gives: both score the corpus bit for bit alike, read
// after read on one engine each, so that state left from the previous read
// (its end row, its parity rows, its haplotype) would show.
TEST(PairHMMTest, ReadSetUpInOneCallMatchesPositionByPosition) {
    const std::vector<Region> corpus = makeCorpus(31, 16);
    for (const char* name : kAllEngines) {
        if (!runnable(name)) continue;
        SCOPED_TRACE(name);
        const PathCap cap(name);
        std::unique_ptr<PairHMM::Engine> byPosition(createPairHMMEngine(engineOf(name).c_str()));
        std::unique_ptr<PairHMM::Engine> inOneCall(createPairHMMEngine(engineOf(name).c_str()));
        byPosition->resize(300, 301, 300);
        inOneCall->resize(300, 301, 300);
        std::vector<uint8_t> q, ins, del;
        for (const Region& g : corpus) {
            for (size_t i = 0; i < g.reads.size(); ++i) {
                const std::string& r = g.reads[i]->basesText;
                const int n = int(r.size());
                q.clear();
                ins.clear();
                del.clear();
                for (const Position& p : g.positions[i]) {
                    q.push_back(p.q);
                    ins.push_back(p.ins);
                    del.push_back(p.del);
                }
                loadRead(*byPosition, g.positions[i], g.gcp);
                inOneCall->setReadPositions(n, q.data(), ins.data(), del.data(), uint8_t(g.gcp));
                for (const std::string& h : g.haps) {
                    const int L = int(h.size());
                    ASSERT_EQ(inOneCall->compute(n, r.data(), L, h.data(), false),
                              byPosition->compute(n, r.data(), L, h.data(), false))
                        << "read " << i << " of " << n << ", haplotype of " << L;
                }
            }
        }
    }
}

// A haplotype that is a prefix of the previous one is scored from reused
// columns alone, and an 'N' on either side takes the match prior.
TEST(PairHMMTest, PrefixHaplotypeAndNBases) {
    std::unique_ptr<PairHMM::Engine> e(createPairHMMEngine("dhr"));
    const std::vector<Position> pos(4, Position{30, 40, 40});
    const std::string r = "ACGT";
    e->resize(4, 8, 4);
    loadRead(*e, pos, 10);
    const std::string longer = "TTACGTAC";
    e->compute(4, r.data(), 8, longer.data(), false);
    const double prefix = e->compute(4, r.data(), 6, longer.data(), false);
    EXPECT_NEAR(prefix, textbookLog10(r, "TTACGT", pos, 10), 1e-9);

    // One base against one base: 'N' on either side scores as a match, a
    // lower-case 'n' as a mismatch.
    const std::vector<Position> one(1, Position{30, 40, 40});
    auto single = [&](char a, char b) {
        loadRead(*e, one, 10);
        return e->compute(1, &a, 1, &b, false);
    };
    const double match = single('C', 'C');
    EXPECT_EQ(single('N', 'C'), match);
    EXPECT_EQ(single('C', 'N'), match);
    EXPECT_EQ(single('C', 'A'), single('n', 'C'));
    EXPECT_LT(single('n', 'C'), match - 1);
}

// Captures what a function writes to standard error.
std::string pairhmmCaptureStderr(const std::function<void()>& f) {
    testing::internal::CaptureStderr();
    f();
    return testing::internal::GetCapturedStderr();
}

// The debug lines of the forward row n (fx and fm), which vectorised engines
// print exactly as their scalar base does.
std::string forwardLines(const std::string& s) {
    std::string out;
    size_t at = 0;
    while (at < s.size()) {
        const size_t nl = s.find('\n', at);
        const std::string line = s.substr(at, nl - at);
        if (line.find('\t') == std::string::npos &&
            (line.starts_with("fx[") || line.starts_with("fm[")))
            out += line + "\n";
        at = nl + 1;
    }
    return out;
}

// Vectorised engines against their scalar base: forward cells bit for bit,
// whole results exactly where no backward block runs, debug lines alike,
// and the caller's floating-point mode left as it was.
TEST(PairHMMTest, VectorEnginesEqualScalarBase) {
    struct Pair {
        const char *vec, *scalar;
        int lanes;
        bool haplotypeMajor;
    };
    const Pair pairs[] = {{"fhrsse", "fhr", 4, true},      {"dhrsse", "dhr", 2, true},
                          {"fhravx", "fhr", 8, true},      {"dhravx", "dhr", 4, true},
                          {"frhsse", "frh", 4, false},     {"drhsse", "drh", 2, false},
                          {"frhavx", "frh", 8, false},     {"drhavx", "drh", 4, false},
                          {"fhravx/avx2", "fhr", 8, true}, {"fhravx/avx", "fhr", 8, true}};
    std::mt19937 rng(99);
    for (const Pair& p : pairs) {
        if (!runnable(p.vec)) continue;
        SCOPED_TRACE(p.vec);
        const PathCap cap(p.vec);
        const unsigned csrBefore = _mm_getcsr();
        std::unique_ptr<PairHMM::Engine> vec(createPairHMMEngine(engineOf(p.vec).c_str()));
        std::unique_ptr<PairHMM::Engine> scalar(createPairHMMEngine(p.scalar));
        EXPECT_EQ(_mm_getcsr(), csrBefore);
        // Read lengths around the lane count and long ones; bytes beyond
        // the alphabet compared exactly.
        for (int n : {1, p.lanes - 1, p.lanes, p.lanes + 1, 2 * p.lanes + 1, 37, 150}) {
            if (n < 1) continue;
            // The read drawn from the haplotype keeps float results in range.
            const int L = std::uniform_int_distribution<int>(n, n + 20)(rng);
            std::string h = randomBases(rng, L), r = h.substr(size_t(L - n));
            r[size_t(n / 2)] = 'T';
            r[0] = char(0x80 + n % 7);
            h[L / 2] = char(0x80 + n % 7);
            // 'N' on either side next to such bytes.
            if (n > 2) r[size_t(n - 1)] = 'N';
            h[L / 3] = 'N';
            std::vector<Position> pos(size_t(n), Position{25, 35, 45});
            for (auto* e : {vec.get(), scalar.get()}) {
                e->resize(n, L, n);
                loadRead(*e, pos, 12);
            }
            double vs = 0, ss = 0;
            std::string vecLines =
                pairhmmCaptureStderr([&] { vs = vec->compute(n, r.data(), L, h.data(), true); });
            EXPECT_EQ(_mm_getcsr(), csrBefore);
            // The scalar base in the kernels' floating-point mode.
            _mm_setcsr(csrBefore | 0x8000);
            std::string scalarLines =
                pairhmmCaptureStderr([&] { ss = scalar->compute(n, r.data(), L, h.data(), true); });
            _mm_setcsr(csrBefore);
            EXPECT_NEAR(vs, ss, 1e-4 * std::fabs(ss)) << "n " << n;
            const bool exact = p.haplotypeMajor ? n <= p.lanes : (L - (L + 1) / 2) < p.lanes;
            if (exact) {
                EXPECT_EQ(vs, ss) << "n " << n;
                EXPECT_EQ(vecLines, scalarLines);
            }
            // Forward lines (fx/fm of row n) are bit-identical in every case.
            EXPECT_EQ(forwardLines(vecLines), forwardLines(scalarLines));
        }
    }
}

// The same against a run of haplotypes scored one after another, so that
// each reuses what the one before left: shared prefixes and suffixes of
// every length around the lane counts, a repeat, a prefix of the previous
// haplotype and a longer one.
TEST(PairHMMTest, VectorEnginesEqualScalarBaseWhenReusing) {
    const std::pair<const char*, const char*> pairs[] = {
        {"fhrsse", "fhr"},      {"dhrsse", "dhr"},    {"fhravx", "fhr"}, {"dhravx", "dhr"},
        {"frhsse", "frh"},      {"drhsse", "drh"},    {"frhavx", "frh"}, {"drhavx", "drh"},
        {"fhravx/avx2", "fhr"}, {"fhravx/avx", "fhr"}};
    std::mt19937 rng(5);
    const std::string base = randomBases(rng, 90);
    std::vector<std::string> haps{base};
    for (int at : {15, 16, 17, 31, 32, 33, 47, 60, 74, 75}) {
        std::string h = base;
        h[size_t(at)] = h[size_t(at)] == 'A' ? 'C' : 'A';
        haps.push_back(h);
        haps.push_back(h);                                      // repeat
        haps.push_back(h.substr(0, size_t(std::max(at, 20))));  // prefix
        haps.push_back(h + base.substr(0, 7));                  // longer
    }
    for (const auto& [vecName, scalarName] : pairs) {
        if (!runnable(vecName)) continue;
        SCOPED_TRACE(vecName);
        const PathCap cap(vecName);
        std::unique_ptr<PairHMM::Engine> vec(createPairHMMEngine(engineOf(vecName).c_str()));
        std::unique_ptr<PairHMM::Engine> scalar(createPairHMMEngine(scalarName));
        const unsigned csr = _mm_getcsr();
        for (int n : {9, 16, 17, 40, 70}) {
            const std::string r = base.substr(10, size_t(n));
            std::vector<Position> pos(size_t(n), Position{30, 40, 40});
            for (auto* e : {vec.get(), scalar.get()}) {
                e->resize(n, 100, n);
                loadRead(*e, pos, 10);
            }
            for (size_t k = 0; k < haps.size(); ++k) {
                const std::string& h = haps[k];
                const int L = int(h.size());
                double vs = 0, ss = 0;
                const std::string vecLines =
                    pairhmmCaptureStderr([&] { vs = vec->compute(n, r.data(), L, h.data(), true); });
                _mm_setcsr(csr | 0x8000);
                const std::string scalarLines =
                    pairhmmCaptureStderr([&] { ss = scalar->compute(n, r.data(), L, h.data(), true); });
                _mm_setcsr(csr);
                ASSERT_NEAR(vs, ss, 1e-5 * std::fabs(ss)) << "n " << n << " haplotype " << k;
                ASSERT_EQ(forwardLines(vecLines), forwardLines(scalarLines))
                    << "n " << n << " haplotype " << k;
            }
        }
    }
}

// The AVX2 and AVX-512 strip paths give the same values bit for bit, in
// any haplotype order (so with every kind of reuse).
TEST(PairHMMTest, StripPathsAgreeBitForBit) {
    if (pairhmm_detail::hrStripPath() != HRStripPath::avx512)
        GTEST_SKIP() << "no AVX-512 path on this processor";
    const std::vector<Region> corpus = makeCorpus(314, 40);
    auto scoreAll = [&](const char* name) {
        std::vector<double> all;
        onFreshThread(name, [&] {
            for (const Region& g : corpus) {
                const PairHMM hmm(45, g.gcp);
                const std::vector<Allele> reversed(g.alleles.rbegin(), g.alleles.rend());
                for (const std::vector<Allele>& haps : {g.alleles, reversed}) {
                    const std::vector<double> m = score(hmm, g, haps);
                    all.insert(all.end(), m.begin(), m.end());
                }
            }
        });
        return all;
    };
    const std::vector<double> wide = scoreAll("fhravx"), avx2 = scoreAll("fhravx/avx2");
    ASSERT_EQ(wide.size(), avx2.size());
    for (size_t c = 0; c < wide.size(); ++c) ASSERT_EQ(avx2[c], wide[c]) << "cell " << c;
}

// The AVX-512 path's copy of a read follows the engine's read when a read
// starts on another path and goes on to AVX-512: its values are those of an
// engine that took the AVX-512 path throughout.
TEST(PairHMMTest, StripPathChangeWithinReadKeepsItsValues) {
    if (pairhmm_detail::hrStripPath() != HRStripPath::avx512)
        GTEST_SKIP() << "no AVX-512 path on this processor";
    std::mt19937 rng(17);
    const std::string h1 = randomBases(rng, 70);
    std::string h2 = h1;
    h2[40] = h2[40] == 'A' ? 'C' : 'A';
    const std::string first = randomBases(rng, 50), second = h1.substr(10, 50);
    const std::vector<Position> firstPos(50, Position{20, 30, 30}), secondPos(50, {40, 45, 45});
    std::unique_ptr<PairHMM::Engine> switched(createPairHMMEngine("fhravx"));
    std::unique_ptr<PairHMM::Engine> wide(createPairHMMEngine("fhravx"));
    for (auto* e : {switched.get(), wide.get()}) e->resize(50, 70, 50);
    loadRead(*switched, firstPos, 10);
    switched->compute(50, first.data(), 70, h1.data(), false);
    loadRead(*switched, secondPos, 10);
    {
        const PathCap cap("fhravx/avx2");
        switched->compute(50, second.data(), 70, h1.data(), false);
    }
    loadRead(*wide, secondPos, 10);
    wide->compute(50, second.data(), 70, h1.data(), false);
    EXPECT_EQ(switched->compute(50, second.data(), 70, h2.data(), false),
              wide->compute(50, second.data(), 70, h2.data(), false));
}

// A read set up in one call for the AVX-512 strips keeps only their padded
// rows and leaves the backward end row unset, which the strips never read:
// a compute on another path (a cap changed between set-up and compute)
// must still see the read's values and the end row, also after a longer
// read overwrote the row that a read of the earlier length takes. Each
// read equals a fresh engine set up position by position on its path.
TEST(PairHMMTest, PathChangesAfterOneCallSetUpKeepTheirValues) {
    if (pairhmm_detail::hrStripPath() != HRStripPath::avx512)
        GTEST_SKIP() << "no AVX-512 path on this processor";
    struct Step {
        int n;
        const char *setUp, *computed;
    };
    const Step steps[] = {
        {60, "fhravx", "fhravx"},         {60, "fhravx", "fhravx/avx"},
        {60, "fhravx", "fhravx/avx"},     {80, "fhravx", "fhravx"},
        {60, "fhravx", "fhravx/avx"},     {60, "fhravx", "fhravx/avx2"},
        {60, "fhravx/avx2", "fhravx"},    {80, "fhravx/avx", "fhravx/avx"},
        {60, "fhravx/avx", "fhravx/avx"},
    };
    std::mt19937 rng(41);
    const std::string h1 = randomBases(rng, 100);
    std::string h2 = h1;
    h2[50] = h2[50] == 'A' ? 'C' : 'A';
    std::unique_ptr<PairHMM::Engine> kept(createPairHMMEngine("fhravx"));
    kept->resize(80, 100, 80);
    std::uniform_int_distribution<int> qual(10, 50);
    for (const Step& st : steps) {
        SCOPED_TRACE(std::to_string(st.n) + " " + st.setUp + " -> " + st.computed);
        std::vector<Position> pos(size_t(st.n));
        std::vector<uint8_t> q, ins, del;
        for (Position& p : pos) {
            p = {uint8_t(qual(rng)), uint8_t(qual(rng)), uint8_t(qual(rng))};
            q.push_back(p.q);
            ins.push_back(p.ins);
            del.push_back(p.del);
        }
        const int at = std::uniform_int_distribution<int>(0, 100 - st.n)(rng);
        const std::string r = h1.substr(size_t(at), size_t(st.n));
        {
            const PathCap cap(st.setUp);
            kept->setReadPositions(st.n, q.data(), ins.data(), del.data(), 12);
        }
        const PathCap cap(st.computed);
        std::unique_ptr<PairHMM::Engine> fresh(createPairHMMEngine("fhravx"));
        fresh->resize(80, 100, 80);
        loadRead(*fresh, pos, 12);
        for (const std::string& h : {h1, h2}) {
            EXPECT_EQ(kept->compute(st.n, r.data(), 100, h.data(), false),
                      fresh->compute(st.n, r.data(), 100, h.data(), false));
        }
    }
}

// Gap continuation that changes along the read (callers give one per read)
// keeps the paths equal: a read with a deletion, so that the gap terms count.
TEST(PairHMMTest, StripPathsAgreeWithGapContinuationPerPosition) {
    if (pairhmm_detail::hrStripPath() != HRStripPath::avx512)
        GTEST_SKIP() << "no AVX-512 path on this processor";
    std::mt19937 rng(23);
    const std::string h = randomBases(rng, 120);
    const std::string r = h.substr(20, 30) + h.substr(53, 30);
    const int n = int(r.size());
    auto score = [&](const char* name) {
        const PathCap cap(name);
        std::unique_ptr<PairHMM::Engine> e(createPairHMMEngine("fhravx"));
        e->resize(n, 120, n);
        for (int k = 0; k < n; ++k) e->setReadPosition(n, k, 30, 40, 40, uint8_t(10 + k % 7));
        return e->compute(n, r.data(), 120, h.data(), false);
    };
    EXPECT_EQ(score("fhravx"), score("fhravx/avx2"));
}

// Bytes outside A, C, G, T and N are compared as bytes: the paths still
// agree bit for bit on strips of every width, forward and backward, fresh
// and resumed (each haplotype extends the one before, then shrinks again).
TEST(PairHMMTest, StripPathsAgreeOnUncodedBytesAtEveryWidth) {
    if (pairhmm_detail::hrStripPath() != HRStripPath::avx512)
        GTEST_SKIP() << "no AVX-512 path on this processor";
    std::mt19937 rng(59);
    std::string full = randomBases(rng, 40);
    full[5] = 'n';
    full[25] = 'R';
    full[30] = 'N';
    std::vector<std::string> haps;
    for (int L = 1; L <= 40; ++L) haps.push_back(full.substr(0, size_t(L)));
    for (int L = 39; L >= 1; L -= 3) haps.push_back(full.substr(0, size_t(L)));
    // Coded reads shorter and longer than a strip, and one with a byte
    // outside the codes and an 'N'.
    std::string uncoded = full.substr(2, 20);
    uncoded[7] = 'r';
    uncoded[12] = 'N';
    for (const std::string& r : {full.substr(3, 5), full.substr(1, 30), uncoded}) {
        const int n = int(r.size());
        const std::vector<Position> pos(size_t(n), Position{30, 40, 40});
        auto scores = [&](const char* name) {
            const PathCap cap(name);
            std::unique_ptr<PairHMM::Engine> e(createPairHMMEngine("fhravx"));
            e->resize(n, 40, n);
            loadRead(*e, pos, 10);
            std::vector<double> v;
            for (const std::string& h : haps)
                v.push_back(e->compute(n, r.data(), int(h.size()), h.data(), false));
            return v;
        };
        EXPECT_EQ(scores("fhravx"), scores("fhravx/avx2")) << r;
    }
}

TEST(PairHMMTest, EngineNamesAndSelection) {
    // Leaf 1 ECX bits: 19 SSE4.1, 27 OSXSAVE, 28 AVX; XCR0 bits 1-2 XMM/YMM.
    const uint32_t sse41 = 1u << 19, osxsave = 1u << 27, avx = 1u << 28;
    struct {
        uint32_t maxLeaf, ecx;
        uint64_t xcr0;
        const char* name;
    } const cpus[] = {
        {13, sse41 | osxsave | avx, 7, "fhravx"},
        {13, sse41 | osxsave | avx, 3, "frhsse"},  // the OS does not save YMM
        {13, sse41 | avx, 7, "frhsse"},            // no OSXSAVE
        {13, sse41, 0, "frhsse"},
        {13, 0, 0, "frh"},
        {0, sse41 | osxsave | avx, 7, "frh"},
    };
    for (const auto& c : cpus)
        EXPECT_STREQ(defaultPairHMMEngineName(CPUFeatures::fromLeaf1(c.maxLeaf, c.ecx, c.xcr0)),
                     c.name);
    onFreshThread("drh", [] {
        selectPairHMMEngines();
        EXPECT_NE(dynamic_cast<EngineRH<double>*>(threadPairHMMEngine()), nullptr);
        EXPECT_EQ(threadPairHMMDoubleEngine(), nullptr);
    });
    onFreshThread("fhr", [] {
        selectPairHMMEngines();
        EXPECT_NE(dynamic_cast<EngineHR<float>*>(threadPairHMMEngine()), nullptr);
        EXPECT_NE(dynamic_cast<EngineHR<double>*>(threadPairHMMDoubleEngine()), nullptr);
    });
    onFreshThread(nullptr, [] {
        selectPairHMMEngines();
        if (cpuFeatures().avx) {
            EXPECT_NE(dynamic_cast<EngineHRAVX<float>*>(threadPairHMMEngine()), nullptr);
            EXPECT_NE(dynamic_cast<EngineHRAVX<double>*>(threadPairHMMDoubleEngine()), nullptr);
        }
    });
    // Names are matched whole; a refused name leaves the thread without
    // engines, even for an empty row range.
    const PairHMM hmm(45, 10);
    for (const char* bad : {"", "FRH", "frh ", "fhravx2"}) {
        onFreshThread(bad, [&] {
            std::vector<ReadClip> none;
            const std::string a = "A";
            EXPECT_THROW(hmm.calcLikelihoods(none, {{a.data(), 1, 0}}, nullptr, 0, 0, 0),
                         std::runtime_error);
            EXPECT_EQ(threadPairHMMEngine(), nullptr);
        });
    }
}

// A region with reads over the haplotypes AC, A and AB.
struct SmallRegion {
    std::vector<std::unique_ptr<PairhmmTestRead>> reads;
    std::vector<ReadClip> clips;
    std::vector<std::string> hapText{"AC", "A", "AB"};
    std::vector<Allele> haps;
    SmallRegion() {
        for (const char* b : {"AC", "AB"}) {
            reads.push_back(
                std::make_unique<PairhmmTestRead>(b, std::vector<uint8_t>{30, 30}, "II", "II"));
            ReadClip c;
            c.read = reads.back().get();
            c.qend = 2;
            c.rbeg = 99;
            c.rend = 101;
            clips.push_back(c);
        }
        for (const std::string& h : hapText) haps.push_back({h.data(), int32_t(h.size()), 0});
    }
};

TEST(PairHMMTest, FrontEndOrderSkipsAndDebugSelection) {
    onFreshThread("dhr", [] {
        SmallRegion g;
        const PairHMM hmm(45, 10);
        std::vector<double> m(6, 0.0);
        const std::string all =
            pairhmmCaptureStderr([&] { hmm.calcLikelihoods(g.clips, g.haps, m.data(), 0, 2, -1); });
        // Scored in the order A, AB, AC; values land in list order.
        const size_t a = all.find("HAP\tA\n"), ab = all.find("HAP\tAB\n"),
                     ac = all.find("HAP\tAC\n");
        ASSERT_NE(a, std::string::npos);
        EXPECT_LT(a, ab);
        EXPECT_LT(ab, ac);
        EXPECT_NE(all.find("r\t100-101\tAC\t??\tII\tII\n"), std::string::npos);
        std::vector<Position> pos(2, Position{30, 40, 40});
        for (int i = 0; i < 2; ++i) {
            for (int h = 0; h < 3; ++h)
                EXPECT_NEAR(m[size_t(i) * 3 + h],
                            textbookLog10(g.reads[i]->basesText, g.hapText[h], pos, 10), 1e-9);
        }
        // debug 2 with 3 haplotypes: read 0's dump, only haplotype 1's line.
        std::vector<double> m2(6, 0.0);
        const std::string one =
            pairhmmCaptureStderr([&] { hmm.calcLikelihoods(g.clips, g.haps, m2.data(), 0, 2, 2); });
        EXPECT_EQ(one.find("HAP\tAC"), std::string::npos);
        EXPECT_NE(one.find("HAP\tA\n"), std::string::npos);
        EXPECT_NE(one.find("r\t100-101\tAC\t"), std::string::npos);
        EXPECT_EQ(one.find("r\t100-101\tAB\t"), std::string::npos);
        EXPECT_EQ(m2, m);
        // A row marked NaN by the caller is left alone and prints nothing;
        // the reference line says REF.
        std::vector<double> m3(6, 7.0);
        m3[0] = std::nan("");
        g.haps[2].tail = 1;
        const std::string skipped =
            pairhmmCaptureStderr([&] { hmm.calcLikelihoods(g.clips, g.haps, m3.data(), 0, 2, -1); });
        EXPECT_TRUE(std::isnan(m3[0]));
        EXPECT_EQ(m3[1], 7.0);
        EXPECT_EQ(m3[2], 7.0);
        EXPECT_EQ(skipped.find("\tAC\t??"), std::string::npos);
        EXPECT_NE(skipped.find("REF\tAB\n"), std::string::npos);
        EXPECT_EQ(m3[3], m[3]);
    });
}

// A float result below the threshold is replaced by the double twin's.
TEST(PairHMMTest, FloatUnderflowFallsBackToDoubleTwin) {
    SmallRegion g;
    const std::string r(200, 'A');
    std::string hap(200, 'C');
    g.reads[0] = std::make_unique<PairhmmTestRead>(r, std::vector<uint8_t>(200, 40), std::string(200, 'I'),
                                            std::string(200, 'I'));
    g.clips[0].read = g.reads[0].get();
    g.clips[0].qend = 200;
    g.clips.resize(1);
    const std::vector<Allele> haps{{hap.data(), 200, 0}};
    const PairHMM hmm(45, 10);
    double fromFloat = 0, fromDouble = 0, doubleOnly = 0;
    onFreshThread("fhr", [&] { hmm.calcLikelihoods(g.clips, haps, &fromFloat, 0, 1, 0); });
    onFreshThread("dhr", [&] { hmm.calcLikelihoods(g.clips, haps, &fromDouble, 0, 1, 0); });
    ASSERT_LT(fromDouble, -64.12);
    EXPECT_EQ(fromFloat, fromDouble);
    // A double primary has no twin: its value stands.
    onFreshThread("drh", [&] { hmm.calcLikelihoods(g.clips, haps, &doubleOnly, 0, 1, 0); });
    EXPECT_NEAR(doubleOnly, fromDouble, 1e-9 * std::fabs(fromDouble));
}

// The kernels' flush-to-zero does not leak into the thread's other work.
TEST(PairHMMTest, VectorComputeRestoresFloatingPointMode) {
    const char* name = cpuFeatures().avx ? "fhravx" : cpuFeatures().sse41 ? "frhsse" : nullptr;
    if (!name) GTEST_SKIP() << "no vector engine on this processor";
    onFreshThread(name, [] {
        SmallRegion g;
        const PairHMM hmm(45, 10);
        std::vector<double> m(6, 0.0);
        hmm.calcLikelihoods(g.clips, g.haps, m.data(), 0, 2, 0);
        volatile float tiny = 1e-30f;
        volatile float scaled = tiny * 1e-10f;  // subnormal
        EXPECT_GT(scaled, 0.0f);
        EXPECT_EQ(_mm_getcsr() & 0x8000, 0u);
    });
}

// Once a thread's engines have grown to a region, scoring it again
// allocates nothing, whichever engine runs.
TEST(PairHMMTest, SteadyStateAllocatesNothing) {
    const std::vector<Region> corpus = makeCorpus(11, 3);
    for (const char* name : kAllEngines) {
        if (!runnable(name)) continue;
        SCOPED_TRACE(name);
        onFreshThread(name, [&] {
            const PairHMM hmm(2);
            std::vector<std::vector<double>> rows;
            for (const Region& g : corpus) rows.emplace_back(g.clips.size() * g.alleles.size());
            for (size_t r = 0; r < corpus.size(); ++r) {
                const Region& g = corpus[r];
                hmm.calcLikelihoods(g.clips, g.alleles, rows[r].data(), 0, unsigned(g.clips.size()),
                                    0);
            }
            const long before = threadAllocations;
            for (size_t r = 0; r < corpus.size(); ++r) {
                const Region& g = corpus[r];
                std::fill(rows[r].begin(), rows[r].end(), 0.0);
                hmm.calcLikelihoods(g.clips, g.alleles, rows[r].data(), 0, unsigned(g.clips.size()),
                                    0);
            }
            EXPECT_EQ(threadAllocations, before);
        });
    }
}

}  // namespace

}  // namespace plx
