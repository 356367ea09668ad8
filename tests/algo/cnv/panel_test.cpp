/*
 * Exercises a panel of normals from building through saving, loading and text dump, plus the
 * tangent normalisation and the search for drifting samples. The file tests and the projection
 * test start from PanelFixture, which assembles a small repeatable panel in memory. A saved panel
 * reaches its final path only after commitOutputs, so the tests commit before another reader opens
 * it. Python scripts using h5py and numpy serve as an independent reader, once to recompute a
 * normalisation and once to make damaged copies. The rank and drift tests use tiny hand-made
 * matrices whose answers can be worked out on paper.
 */
#include "algo/cnv/panel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <deque>
#include <iterator>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "algo/cnv/tangent.h"
#include "support/commit.h"
#include "support/testsupport.h"

namespace plx {
namespace {

using ::testing::HasSubstr;

// Tries each interpreter by importing both modules in a child process and returns the first whose
// exit status is 0. The empty string means that none qualified; callers hand that to
// REQUIRE_AVAILABLE before they build any command line from the result.
std::string h5python() {
    for (const char* candidate : {"/usr/bin/python3", "python3"}) {
        if (testsupport::run(std::string(candidate) + " -c 'import h5py, numpy' >/dev/null 2>&1") == 0)
            return candidate;
    }
    return "";
}

// A panel of 40 targets on two contigs from 8 normals of varied depth,
// through the filters and the decomposition, as the panel build runs them.
struct PanelFixture {
    // A deque keeps the addresses of its elements when more are appended, so the pointers
    // collected in targets stay valid while the constructor is still adding entries. A vector
    // could reallocate and leave them dangling.
    std::deque<IntervalEntry> entries;
    std::vector<const IntervalEntry*> targets;
    // A member rather than a local, because the constructor hands out c_str() pointers into these
    // strings. Members are destroyed in reverse order, so the panel goes first, then the matrices
    // it points to, then these names and the entries.
    std::vector<std::string> names{"N1", "N2", "N3", "N4", "N5", "N6", "N7", "N8"};
    std::unique_ptr<TargetWeightMatrix> counts, logNormal;
    std::unique_ptr<PanelOfNormals> panel;
    std::vector<double> factors;

    PanelFixture() {
        const int T = 40, S = 8;
        for (int i = 0; i < T; ++i) {
            IntervalEntry& e = entries.emplace_back();
            // Targets 0 to 24 lie on chr1 and 25 to 39 on chr2. Starts keep growing across the
            // contig change, so target 25 begins at 25000 on chr2.
            e.contig = i < 25 ? "chr1" : "chr2";
            e.start = 1000 * i;
            e.end = 1000 * i + 200;
            e.name = "tgt" + std::to_string(i);
            targets.push_back(&e);
        }
        counts = std::make_unique<TargetWeightMatrix>(T, S);
        // A fixed seed and unsigned arithmetic, which wraps modulo 2^64 by definition, give the
        // same counts on every run.
        uint64_t x = 99;
        for (int i = 0; i < T; ++i) {
            for (int j = 0; j < S; ++j) {
                x = x * 6364136223846793005ull + 1442695040888963407ull;
                // The shift leaves 53 bits and the divisor is 2^53, so the quotient lies in [0, 1)
                // and converts to double exactly. The wobble therefore lies in [0.8, 1.2).
                const double wobble = 0.8 + 0.4 * static_cast<double>(x >> 11) / 9007199254740992.0;
                // The depth factor 1 + 0.3 j multiplies the count before rounding and divides it
                // afterwards, so samples differ in rounding noise but not in overall level. For i
                // = 10, j = 2 and a wobble of 1, 57 * 1.6 = 91.2 rounds to 91, and 91 / 3200 gives
                // 0.0284375, against 0.0285 unrounded.
                counts->set(i, j, std::round((50 + 7 * (i % 9)) * (1 + 0.3 * j) * wobble) / (2000.0 * (1 + 0.3 * j)));
            }
        }
        for (int j = 0; j < S; ++j) counts->sampleNames[j] = names[j].c_str();
        counts->targets = targets;
        factors = counts->filterLowMedianTargets(25);
        // filterAndNormalize works in place, so it gets a copy; counts has to stay as it is here
        // because it becomes the panel's fntControlMatrix below.
        logNormal = counts->clone();
        logNormal->filterAndNormalize(2, 5, 2.5, 0.1);
        // A count of -1 leaves the number of eigen-samples to buildPanel's own threshold, which
        // the RankAndFailures test works through.
        panel = buildPanel(*logNormal, -1);
        // The remaining parts that save and dump write are attached by hand. The matrices are
        // passed with get(), so the fixture still owns them and must outlive any use of the panel.
        // rawTargets takes the full list of 40, whatever the filters dropped from the matrices.
        panel->targetFactors = factors;
        panel->fntControlMatrix = counts.get();
        panel->logNormals = logNormal.get();
        panel->rawTargets = targets;
        // One value per panel target, hence sized by numTargets, which is known only once
        // buildPanel has returned.
        panel->targetVariances.assign(panel->numTargets, 0.25);
    }
};

// Three independent checks on one panel: the loaded fields equal those in memory, a second save of
// the loaded panel has no differences for h5diff, and numpy, reading the first file by itself,
// reproduces what tangentNormalize computes from the loaded panel.
TEST(PanelOfNormals, FileLayoutRoundTripAndTangentAgainstNumpy) {
    const std::string python = h5python();
    REQUIRE_AVAILABLE(!python.empty(), "python3 with h5py and numpy is missing");
    REQUIRE_PROGRAM("h5diff");
    testsupport::TempDir dir;
    PanelFixture f;
    const std::string path = dir.file("pon.h5");
    f.panel->save(path.c_str());
    // save alone does not put the file at its final path; without this commit the constructor
    // below would find nothing to open.
    testsupport::commitOutputs();

    PanelOfNormals loaded(path.c_str());
    EXPECT_EQ(loaded.numTargets, f.panel->numTargets);
    EXPECT_EQ(loaded.numEigenSamples, f.panel->numEigenSamples);
    EXPECT_EQ(loaded.numSingularValues, f.panel->numSingularValues);
    // Exact equality is intended here: the matrices are stored as 64-bit floats, so a round trip
    // must not change a single bit of a finite value.
    EXPECT_EQ(loaded.reducedPon->data, f.panel->reducedPon->data);
    EXPECT_EQ(loaded.logNormalsPinv->data, f.panel->logNormalsPinv->data);
    ASSERT_EQ(loaded.rawTargets.size(), f.targets.size());
    EXPECT_EQ(loaded.rawTargets[3]->name, "tgt3");
    // The file keeps 1-based starts, 3001 for this target as the script below asserts, while
    // memory holds 0-based ones. Loading has to subtract the 1 that saving added; the end is 3200
    // in both.
    EXPECT_EQ(loaded.rawTargets[3]->start, 3000u);
    EXPECT_EQ(loaded.rawTargets[3]->end, 3200u);
    EXPECT_EQ(loaded.fntControlMatrix->rowMajorArray(), f.counts->rowMajorArray());
    EXPECT_STREQ(loaded.logNormals->sampleNames[0], f.logNormal->sampleNames[0]);
    const std::string again = dir.file("again.h5");
    loaded.save(again.c_str());
    testsupport::commitOutputs();
    EXPECT_EQ(testsupport::run("h5diff " + path + " " + again), 0);

    // A tumour-like sample: one normal's counts with a gain on chr1.
    TargetWeightMatrix sample(f.counts->rows, 1);
    // Column 2 is sample N3. Rows 5 to 11 are raised by half, a shift of log2(1.5), about 0.585,
    // that the panel's own samples do not share.
    for (int i = 0; i < sample.rows; ++i) sample.set(i, 0, f.counts->get(i, 2) * (i >= 5 && i < 12 ? 1.5 : 1));
    sample.sampleNames[0] = "T";
    sample.targets = f.counts->targets;
    // Brings the rows into the panel's target set and order. tangentNormalize refuses a sample
    // whose row count differs, and the script requires the output names to follow
    // /reduced_pon/axis1 exactly.
    sample.reorderTargets(loaded.logNormals->targets);
    auto result = tangentNormalize(sample, loaded);
    result->write(dir.file("out").c_str());

    // Checks the exact set of datasets and their shapes, then redoes the normalisation: divide by
    // the mean, take log2 with a floor at 1e-9, subtract the median, project and subtract. Values
    // within 1 of the floor enter the projection as 0, so empty targets do not dominate it.
    // Matrices lie in the file with targets along the second axis, the transpose of their
    // in-memory layout, which is why reduced_pon is transposed before the product with beta.
    testsupport::writeFile(dir.file("check.py"), R"(
import sys, h5py, numpy as np
f = h5py.File(sys.argv[1], 'r')
expect = {
 '/version/values': (1,), '/num_target_cols/values': (1,),
 '/targets/block0_values': None, '/raw_targets/block0_values': None,
 '/log_normals_targets/block0_values': None, '/target_factors/values': None,
 '/target_variances/block0_values': None, '/fnt_control_matrix/block0_values': None,
 '/log_normals/block0_values': None, '/log_normals_pinv/block0_values': None,
 '/reduced_pon/block0_values': None, '/reduced_pon_pinv/block0_values': None,
 '/target_factors/index': None, '/raw_targets/index': None, '/reduced_pon/axis1': None,
 '/fnt_control_matrix/axis0': None, '/log_normals/block0_items': None,
 '/log_normals_singular_values/block0_values': None}
found = []
f.visititems(lambda name, obj: found.append('/' + name) if isinstance(obj, h5py.Dataset) else None)
assert sorted(found) == sorted(expect), found
assert f['/version/values'][0] == 6.0 and f['/num_target_cols/values'][0] == 3.0
T = f['/log_normals/block0_values'].shape[1]
S = f['/log_normals/block0_values'].shape[0]
R = f['/reduced_pon/block0_values'].shape[0]
assert f['/log_normals_pinv/block0_values'].shape == (S, T)
assert f['/reduced_pon_pinv/block0_values'].shape == (R, T)
assert f['/log_normals_targets/block0_values'].shape == (3 * T,)
assert f['/reduced_pon/axis1'].shape == (T,)
for name in found:
    d = f[name]
    assert d.dtype == np.float64 or h5py.check_string_dtype(d.dtype).length is None, name
raw = [x.decode() for x in f['/raw_targets/block0_values'][:]]
assert raw[0:3] == ['chr1', '1', '200'] and raw[9:12] == ['chr1', '3001', '3200'], raw[:12]
# Tangent normalisation of the sample from the panel read here.
names = [x.decode() for x in f['/reduced_pon/axis1'][:]]
rows = [l.rstrip('\n').split('\t') for l in open(sys.argv[2])]
header, rows = rows[0], rows[1:]
assert header[:5] == ['contig', 'start', 'stop', 'name', 'T'], header
assert [r[3] for r in rows] == names
x = np.array([float(v) for v in sys.argv[4].split(',')])
ratio = x / x.mean()
pre = np.where(ratio >= 1e-9, np.log2(np.maximum(ratio, 1e-300)), np.log2(1e-9))
pre = pre - np.median(pre)
z = np.where(pre <= np.log2(1e-9) + 1, 0.0, pre)
beta = f['/reduced_pon_pinv/block0_values'][:] @ z
tn = pre - f['/reduced_pon/block0_values'][:].T @ beta
# The file holds six significant digits.
ours = np.array([float(r[4]) for r in rows])
assert np.max(np.abs(ours - tn)) < 1e-5 * max(1.0, np.max(np.abs(tn))), np.max(np.abs(ours - tn))
print('ok')
)");
    std::ostringstream values;
    // 17 significant digits are enough to restore any double exactly, so numpy starts from the
    // same sample values and the tolerance need only cover the rounding of the output table.
    values.precision(17);
    for (int i = 0; i < sample.rows; ++i) values << (i ? "," : "") << sample.get(i, 0);
    // The script prints ok as its last act, after all its assertions, so matching the output shows
    // that none of them stopped it. The values go in as one comma-separated argument, in the row
    // order left by reorderTargets.
    EXPECT_EQ(testsupport::checkedCapture(python + " " + dir.file("check.py") + " " + path + " " +
                                          dir.file("out.tn.tsv") + " x " + values.str()),
              "ok\n");
}

TEST(PanelOfNormals, SaveAndOpenFailuresNameTheFile) {
    testsupport::TempDir dir;
    PanelFixture f;
    // Only save is wrapped, not the commit, so an unusable directory has to be reported by save
    // itself.
    EXPECT_THAT(testsupport::errorOf([&] { f.panel->save(dir.file("no/such/pon.h5").c_str()); }),
                HasSubstr("Failed to create Panel of Normals file " + dir.file("no/such/pon.h5") +
                          ": No such file or directory."));
    EXPECT_THAT(testsupport::errorOf([&] { PanelOfNormals p(dir.file("none.h5").c_str()); }),
                HasSubstr("Failed to open Panel of Normals input file " + dir.file("none.h5") +
                          ": No such file or directory."));
    // The file exists and can be read, which separates the complaint about its format from the one
    // about a missing file above.
    testsupport::writeFile(dir.file("text.h5"), "contig\tstart\n");
    EXPECT_THAT(testsupport::errorOf([&] { PanelOfNormals p(dir.file("text.h5").c_str()); }),
                HasSubstr("Failed to open Panel of Normals input file " + dir.file("text.h5") +
                          ": not an HDF5 file, or a damaged one."));
    // A save over an earlier panel keeps it until the commit, which replaces
    // it whole and leaves nothing beside it.
    testsupport::writeFile(dir.file("pon.h5"), "an earlier panel");
    f.panel->save(dir.file("pon.h5").c_str());
    // Before the commit the old bytes must still be there, so a run that dies between save and
    // commit does not cost the user the earlier panel.
    EXPECT_EQ(testsupport::readFile(dir.file("pon.h5")), "an earlier panel");
    testsupport::commitOutputs();
    EXPECT_EQ(PanelOfNormals(dir.file("pon.h5").c_str()).numTargets, f.panel->numTargets);
    // No name in the directory may start with a dot. The listing also covers the save that failed
    // at the top of the test, so neither path may leave a hidden working file here.
    for (const auto& e : std::filesystem::directory_iterator(dir.path))
        EXPECT_NE(e.path().filename().string()[0], '.') << e.path();
}

// Panels whose datasets lie about their shapes, hold values the calling mode
// cannot use or have damaged string heaps: each is refused with the file,
// the dataset and what is wrong, before anything unbounded is read.
TEST(PanelOfNormals, DamagedFilesAreRefused) {
    const std::string python = h5python();
    REQUIRE_AVAILABLE(!python.empty(), "python3 with h5py and numpy is missing");
    testsupport::TempDir dir;
    PanelFixture f;
    const std::string base = dir.file("base.h5");
    f.panel->save(base.c_str());
    // The script copies base.h5 from its final path, so the commit has to come before it runs.
    testsupport::commitOutputs();
    // Copies of base, each edited by h5py or byte by byte.
    testsupport::writeFile(dir.file("edit.py"), R"(
import shutil, sys, h5py, numpy as np
base, out = sys.argv[1], sys.argv[2]
def edit(name, change):
    path = out + '/' + name + '.h5'
    shutil.copy(base, path)
    with h5py.File(path, 'r+') as f:
        change(f)
def patch(name, dataset, change):
    path = out + '/' + name + '.h5'
    shutil.copy(base, path)
    with h5py.File(path, 'r') as f:
        at = f[dataset].id.get_offset()
    data = bytearray(open(path, 'rb').read())
    change(data, at)
    open(path, 'wb').write(data)
def replace(f, name, value, **options):
    del f[name]
    f.create_dataset(name, data=value, **options)
edit('noversion', lambda f: f.__delitem__('/version/values'))
edit('shortnames', lambda f: replace(f, '/raw_targets/index', f['/raw_targets/index'][:-1]))
edit('shortfactors', lambda f: replace(f, '/target_factors/values', f['/target_factors/values'][:-1]))
def zero(f): f['/target_factors/values'][:] = 0
edit('zerofactor', zero)
def nan(f): f['/reduced_pon/block0_values'][0, 1] = np.nan
edit('nan', nan)
def huge(f):
    del f['/target_variances/block0_values']
    f.create_dataset('/target_variances/block0_values', shape=(600000000,), dtype='f8')
edit('huge', huge)
def square(f):
    del f['/reduced_pon_pinv/block0_values']
    f.create_dataset('/reduced_pon_pinv/block0_values', shape=(60000, 60000), dtype='f8')
edit('square', square)
edit('narrow', lambda f: replace(f, '/log_normals_pinv/block0_values', f['/log_normals_pinv/block0_values'][:, :-1]))
edit('fixed', lambda f: replace(f, '/reduced_pon/axis1', f['/reduced_pon/axis1'][:].astype('S12')))
edit('chunked', lambda f: replace(f, '/target_variances/block0_values', f['/target_variances/block0_values'][:],
                                   chunks=True, compression='gzip'))
def external(f):
    del f['/version']
    f['/version'] = h5py.ExternalLink('other.h5', '/version')
edit('external', external)
def stranger(f): f['/reduced_pon/axis1'][0] = b'stranger'
edit('stranger', stranger)
def badstart(f): f['/raw_targets/block0_values'][1] = b'x1'
edit('badstart', badstart)
def twice(f): f['/target_factors/index'][1] = f['/target_factors/index'][0]
edit('twice', twice)
# A string's heap object index, its length, and the size of a heap object.
def index(d, at): d[at + 12:at + 16] = (0x704c).to_bytes(4, 'little')
patch('heapindex', '/target_factors/index', index)
def length(d, at): d[at:at + 4] = (2).to_bytes(4, 'little')
patch('heaplength', '/target_factors/index', length)
def size(d, at):
    heap = int.from_bytes(d[at + 4:at + 12], 'little')
    d[heap + 24:heap + 32] = (0x7fffffff).to_bytes(8, 'little')
patch('heapsize', '/target_factors/index', size)
)");
    // The script's edit changes a copy through h5py, while patch overwrites raw bytes at the
    // dataset's offset. A stored string takes 16 bytes there: a 4-byte length, an 8-byte heap
    // address and a 4-byte object index, hence the offsets 0, 4 and 12. In the heap, 16 bytes of
    // header and 8 bytes of object header precede the first object's size, hence 24. The huge and
    // square datasets are created but not filled, so small files claim 4.8 and 28.8 GB of doubles.
    ASSERT_EQ(testsupport::run(python + " " + dir.file("edit.py") + " " + base + " " + dir.path), 0);
    // The percent sign in each message stands for the path of the damaged copy and is filled in by
    // the loop below.
    const std::string in = "from Panel of Normals input file ";
    const std::string factors = "target factors (raw target count medians values)";
    // Each name is both a file made by the script and the label of its case. Some messages stop
    // early, for instance after "holds" or "tgt", because what follows depends on which targets
    // survived the filters; a substring match accepts that. In the nan case, row 0 and column 1 of
    // the matrix is element 1 when counted row by row.
    const std::pair<const char*, std::string> cases[] = {
        {"noversion", "Failed to load version " + in + "%: /version/values is not found."},
        {"shortnames", "Failed to load raw target names " + in +
                           "%: /raw_targets/index holds 39 names for the 40 targets of /raw_targets/block0_values."},
        {"shortfactors", "Failed to load " + factors + " " + in + "%: /target_factors/values holds"},
        {"zerofactor", "Failed to load " + factors + " " + in + "%: /target_factors/values holds the factor 0 for target tgt"},
        {"nan", "Failed to load reduced target count matrix " + in +
                    "%: /reduced_pon/block0_values holds the value nan at element 1."},
        {"huge", "Failed to load target variances " + in +
                     "%: /target_variances/block0_values claims 600000000 elements, more than the file of"},
        {"square", "Failed to load inverse of reduced target count matrix " + in +
                       "%: /reduced_pon_pinv/block0_values claims 60000 x 60000 elements, more than the file can hold."},
        {"narrow", "Failed to load target count inverse matrix " + in + "%: /log_normals_pinv/block0_values is 8 x "},
        {"fixed", "Failed to load panel target names " + in +
                      "%: /reduced_pon/axis1 does not hold variable-length strings."},
        {"chunked", "Failed to load target variances " + in +
                        "%: /target_variances/block0_values is not stored contiguously in the file."},
        {"external", "Failed to load version " + in +
                         "%: /version/values is reached through a link, which panels do not use."},
        {"stranger", "Failed to load panel target list " + in +
                         "%: /log_normals_targets/block0_values holds target stranger, which /targets/block0_values lacks."},
        {"badstart", "Failed to load raw target list " + in +
                         "%: /raw_targets/block0_values has target tgt0 at \"chr1\" \"x1\" \"200\", not a contig, a "
                         "1-based start and an end."},
        {"twice", "Failed to load target names " + in + "%: /target_factors/index names target tgt"},
        {"heapindex", "Failed to load target names " + in +
                          "%: /target_factors/index has string 0 that refers to a missing object of its string heap."},
        {"heaplength", "Failed to load target names " + in +
                           "%: /target_factors/index has string 0 whose length 2 is not that of its heap object."},
        {"heapsize", "Failed to load target names " + in + "%: /target_factors/index has string 0 that refers to a string heap at"},
    };
    for (const auto& [name, message] : cases) {
        const std::string path = dir.file(std::string(name) + ".h5");
        std::string expected = message;
        // Only the first percent sign is replaced, and every message must have one: replace throws
        // out_of_range when find returns npos.
        expected.replace(expected.find('%'), 1, path);
        EXPECT_THAT(testsupport::errorOf([&] { PanelOfNormals p(path.c_str()); }), HasSubstr(expected)) << name;
    }
}

// The sample lies along a direction the panel spans, so subtracting its projection has to cancel
// it almost entirely.
TEST(TangentNormalize, ProjectionRemovesPanelDirectionsAndChecksDimensions) {
    PanelFixture f;
    // A sample whose centred log ratios are the first eigen-sample leaves
    // nothing after the projection.
    TargetWeightMatrix sample(f.logNormal->rows, 1);
    // exp2 undoes the log2 taken inside tangentNormalize, and the factor 0.01 keeps the ratios
    // close to 1, far from the floor for empty targets. Division by the mean only shifts the logs
    // by a constant, which the median then absorbs.
    for (int i = 0; i < sample.rows; ++i) sample.set(i, 0, std::exp2(f.panel->reducedPon->get(i, 0) * 0.01));
    sample.targets = f.logNormal->targets;
    sample.sampleNames[0] = "S";
    auto r = tangentNormalize(sample, *f.panel);
    double worst = 0;
    for (int i = 0; i < sample.rows; ++i) worst = std::max(worst, std::fabs(r->tangentNormalized->get(i, 0)));
    EXPECT_LT(worst, 0.02);  // only the centring by the median remains

    // One row fewer than the panel's targets; the mismatch must raise an error instead of reading
    // past the end of the sample.
    TargetWeightMatrix shorter(sample.rows - 1, 1);
    EXPECT_THAT(testsupport::errorOf([&] { tangentNormalize(shorter, *f.panel); }),
                HasSubstr("Invalid matrix dimension."));
}

// The rank kept and its refusals: singular values 10, 5, 1, 1 keep 2
// eigen-samples by themselves (above 0.7 times their mean), an asked count
// above min(targets, samples) keeps them all; equal values decompose into
// nothing.
TEST(BuildPanel, RankAndFailures) {
    TargetWeightMatrix m(4, 4);
    // On a diagonal matrix with zeros elsewhere the singular values are the diagonal entries.
    // Their mean is 17 / 4 = 4.25 and 0.7 times that is 2.975, so 10 and 5 are kept and the two
    // ones are not. All four are still reported in singularValues.
    const double diagonal[] = {10, 5, 1, 1};
    for (int i = 0; i < 4; ++i) m.set(i, i, diagonal[i]);
    auto automatic = buildPanel(m, -1);
    EXPECT_EQ(automatic->numEigenSamples, 2);
    EXPECT_EQ(automatic->numSingularValues, 4);
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(automatic->singularValues[i], diagonal[i], 1e-12);
    EXPECT_EQ(buildPanel(m, 3)->numEigenSamples, 3);
    // The matrix is 4 by 4, so a request for 9 is cut to 4 instead of failing.
    EXPECT_EQ(buildPanel(m, 9)->numEigenSamples, 4);

    // No cell is set, so the matrix keeps the initial zeros that the diagonal case also relies on,
    // and there is no direction to extract.
    TargetWeightMatrix flat(5, 3);
    EXPECT_THAT(testsupport::errorOf([&] { buildPanel(flat, -1); }),
                HasSubstr("Failed to perform SVD on the target coverage matrix."));
}

// Samples whose coverage drifts within a contig: runs of at most 3 targets
// are passed over, a run is cut in four parts of L/4 targets from
// floor(p L / 4), a flagged sample is listed once and examined no more, and
// the list's last target closes the run before it whatever its contig.
TEST(FindSuspiciousSamples, PartsOfRunsAgainstTheirMedian) {
    struct Target {
        const char* contig;
        // Ratio per sample S0..S3 (1 when absent).
        std::vector<double> ratios;
    };
    // The chrB run has 8 targets, so its parts hold 2 each and start at 0, 2, 4 and 6; S0 is
    // raised in the last. The closing chrD target counts towards the chrC run, making it 6 long:
    // parts of 1 target start at 0, 1, 3 and 4. Offset 2, where S3 is raised, falls in no part,
    // while offset 4, where S1 is raised, is the last part.
    const Target layout[] = {
        {"chrA", {1, 2, 1, 1}}, {"chrA", {1, 2, 1, 1}}, {"chrA", {1, 2, 1, 1}},  // too short
        {"chrB", {}}, {"chrB", {}}, {"chrB", {}}, {"chrB", {}}, {"chrB", {1, 1, 1.11, 1}}, {"chrB", {1, 1, 1.11, 1}},
        {"chrB", {1.5, 1, 1.11, 1}}, {"chrB", {1.5, 1, 1.11, 1}},  // S0's last quarter; S2 below 0.12
        {"chrC", {1.5, 1, 1, 1}},                                   // S0 again: not listed twice
        {"chrC", {}}, {"chrC", {1, 1, 1, 1.5}},                     // S3 between parts
        {"chrC", {}}, {"chrC", {1, 1.5, 1, 1}},                     // S1 in the last part
        {"chrD", {}},                                               // closes chrC's run
    };
    const int T = static_cast<int>(std::size(layout)), S = 4;
    std::deque<IntervalEntry> entries;
    // Put together by hand, with only the two matrices and the names and targets set, so the
    // expected parts do not depend on a panel or a projection.
    TangentResult result;
    result.input = std::make_unique<TargetWeightMatrix>(T, S);
    result.tangentNormalized = std::make_unique<RowMajorMatrix>(T, S);
    const char* names[] = {"S0", "S1", "S2", "S3"};
    for (int j = 0; j < S; ++j) result.input->sampleNames[j] = names[j];
    for (int i = 0; i < T; ++i) {
        IntervalEntry& e = entries.emplace_back();
        e.contig = layout[i].contig;
        e.name = "t" + std::to_string(i);
        result.input->targets[i] = &e;
        // The matrix holds log2 ratios, and an empty list stands for a ratio of 1, hence 0, in
        // every sample.
        for (int j = 0; j < S; ++j)
            result.tangentNormalized->set(i, j, std::log2(layout[i].ratios.empty() ? 1 : layout[i].ratios[j]));
    }
    testing::internal::CaptureStderr();
    const std::vector<const char*> flagged = findSuspiciousSamples(result);
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_EQ(flagged.size(), 2u);
    EXPECT_STREQ(flagged[0], "S0");
    EXPECT_STREQ(flagged[1], "S1");
    // The whole log is compared, so a second line for S0 on chrC or one for S2 would fail. The 0.5
    // printed is a difference of ratios, 1.5 - 1, not of the stored logs, which would give 0.585;
    // S2 reaches only 0.11 and stays under the limit.
    EXPECT_EQ(log,
              "Sample #0 S0 is suspicious at contig chrB with partial median 0.5 larger than 0.12.\n"
              "Sample #1 S1 is suspicious at contig chrC with partial median 0.5 larger than 0.12.\n");

    // One column fewer than the input has samples; the search must refuse the pair rather than
    // index a column that does not exist.
    result.tangentNormalized = std::make_unique<RowMajorMatrix>(T, S - 1);
    EXPECT_THAT(testsupport::errorOf([&] { findSuspiciousSamples(result); }),
                HasSubstr("The number of targets in the input tangent normalization result does not match the "
                          "number of samples"));
}

// The text dump of a panel: nine files named from the prefix, matrices as
// rows of "%g" values, the target lists with 1-based starts, and an empty
// singular-value file for a panel that has none.
TEST(PanelOfNormals, DumpWritesItsNineFiles) {
    testsupport::TempDir dir;
    PanelFixture f;
    const std::string prefix = dir.file("p");
    // Unlike save, dump needs no commitOutputs: the files are read back straight after it returns.
    f.panel->dump(prefix.c_str());
    const int T = f.panel->numTargets, S = f.panel->numSamples, R = f.panel->numEigenSamples;
    // Expected line count and tab-separated field count of one dumped file, which pins the
    // orientation of each matrix.
    struct Shape {
        const char* suffix;
        int lines, fields;
    };
    // The raw list and the factors are sized by the fixture's own vectors, and the other lists by
    // the filtered matrices, so a dump that mixed up the target sets would show wherever their
    // lengths differ.
    const Shape shapes[] = {
        {"_inverse.txt", S, T},
        {"_reduced_counts.txt", T, R},
        {"_reduced_counts_inverse.txt", R, T},
        {"_singular.txt", f.panel->numSingularValues, 1},
        {"_targetVar.txt", T, 1},
        {"_targetFactor.txt", static_cast<int>(f.factors.size()), 1},
        {"_logNormTargetList.txt", T, 4},
        {"_rawTargetList.txt", static_cast<int>(f.targets.size()), 4},
        {"_targetList.txt", f.counts->rows, 4},
    };
    for (const Shape& shape : shapes) {
        const auto lines = testsupport::lines(testsupport::readFile(prefix + shape.suffix));
        ASSERT_EQ(static_cast<int>(lines.size()), shape.lines) << shape.suffix;
        for (const std::string& line : lines)
            EXPECT_EQ(static_cast<int>(testsupport::splitTabs(line).size()), shape.fields) << shape.suffix;
    }
    EXPECT_EQ(testsupport::lines(testsupport::readFile(prefix + "_rawTargetList.txt"))[3], "chr1\t3001\t3200\ttgt3");
    char cell[32];
    // Cells are compared as text, because "%g" keeps six significant digits and the double itself
    // would not match. Row 2, column 1 is off the diagonal, so a transposed dump would be noticed;
    // it needs a panel with at least two eigen-samples.
    std::snprintf(cell, sizeof cell, "%g", f.panel->reducedPon->get(2, 1));
    EXPECT_EQ(testsupport::splitTabs(testsupport::lines(testsupport::readFile(prefix + "_reduced_counts.txt"))[2])[1],
              cell);
    std::snprintf(cell, sizeof cell, "%g", f.factors[5]);
    EXPECT_EQ(testsupport::lines(testsupport::readFile(prefix + "_targetFactor.txt"))[5], cell);

    // A count of -1 marks a panel without singular values. The prefix is the same as before, so
    // the earlier _singular.txt must be emptied, not merely left alone.
    f.panel->numSingularValues = -1;
    f.panel->dump(prefix.c_str());
    EXPECT_EQ(testsupport::readFile(prefix + "_singular.txt"), "");
}

}  // namespace
}  // namespace plx
