#include "algo/cnv/panel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <sstream>
#include <string>
#include <vector>

#include "algo/cnv/tangent.h"
#include "support/testsupport.h"

namespace plx {
namespace {

using ::testing::HasSubstr;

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
    std::deque<IntervalEntry> entries;
    std::vector<const IntervalEntry*> targets;
    std::vector<std::string> names{"N1", "N2", "N3", "N4", "N5", "N6", "N7", "N8"};
    std::unique_ptr<TargetWeightMatrix> counts, logNormal;
    std::unique_ptr<PanelOfNormals> panel;
    std::vector<double> factors;

    PanelFixture() {
        const int T = 40, S = 8;
        for (int i = 0; i < T; ++i) {
            IntervalEntry& e = entries.emplace_back();
            e.contig = i < 25 ? "chr1" : "chr2";
            e.start = 1000 * i;
            e.end = 1000 * i + 200;
            e.name = "tgt" + std::to_string(i);
            targets.push_back(&e);
        }
        counts = std::make_unique<TargetWeightMatrix>(T, S);
        uint64_t x = 99;
        for (int i = 0; i < T; ++i) {
            for (int j = 0; j < S; ++j) {
                x = x * 6364136223846793005ull + 1442695040888963407ull;
                const double wobble = 0.8 + 0.4 * static_cast<double>(x >> 11) / 9007199254740992.0;
                counts->set(i, j, std::round((50 + 7 * (i % 9)) * (1 + 0.3 * j) * wobble) / (2000.0 * (1 + 0.3 * j)));
            }
        }
        for (int j = 0; j < S; ++j) counts->sampleNames[j] = names[j].c_str();
        counts->targets = targets;
        factors = counts->filterLowMedianTargets(25);
        logNormal = counts->clone();
        logNormal->filterAndNormalize(2, 5, 2.5, 0.1);
        panel = buildPanel(*logNormal, -1);
        panel->targetFactors = factors;
        panel->fntControlMatrix = counts.get();
        panel->logNormals = logNormal.get();
        panel->rawTargets = targets;
        panel->targetVariances.assign(panel->numTargets, 0.25);
    }
};

TEST(PanelOfNormals, FileLayoutRoundTripAndTangentAgainstNumpy) {
    const std::string python = h5python();
    REQUIRE_AVAILABLE(!python.empty(), "python3 with h5py and numpy is missing");
    REQUIRE_PROGRAM("h5diff");
    testsupport::TempDir dir;
    PanelFixture f;
    const std::string path = dir.file("pon.h5");
    f.panel->save(path.c_str());

    PanelOfNormals loaded(path.c_str());
    EXPECT_EQ(loaded.numTargets, f.panel->numTargets);
    EXPECT_EQ(loaded.numEigenSamples, f.panel->numEigenSamples);
    EXPECT_EQ(loaded.numSingularValues, f.panel->numSingularValues);
    EXPECT_EQ(loaded.reducedPon->data, f.panel->reducedPon->data);
    EXPECT_EQ(loaded.logNormalsPinv->data, f.panel->logNormalsPinv->data);
    ASSERT_EQ(loaded.rawTargets.size(), f.targets.size());
    EXPECT_EQ(loaded.rawTargets[3]->name, "tgt3");
    EXPECT_EQ(loaded.rawTargets[3]->start, 3000u);
    EXPECT_EQ(loaded.rawTargets[3]->end, 3200u);
    EXPECT_EQ(loaded.fntControlMatrix->rowMajorArray(), f.counts->rowMajorArray());
    EXPECT_STREQ(loaded.logNormals->sampleNames[0], f.logNormal->sampleNames[0]);
    const std::string again = dir.file("again.h5");
    loaded.save(again.c_str());
    EXPECT_EQ(testsupport::run("h5diff " + path + " " + again), 0);

    // A tumour-like sample: one normal's counts with a gain on chr1.
    TargetWeightMatrix sample(f.counts->rows, 1);
    for (int i = 0; i < sample.rows; ++i) sample.set(i, 0, f.counts->get(i, 2) * (i >= 5 && i < 12 ? 1.5 : 1));
    sample.sampleNames[0] = "T";
    sample.targets = f.counts->targets;
    sample.reorderTargets(loaded.logNormals->targets);
    auto result = tangentNormalize(sample, loaded);
    result->write(dir.file("out").c_str());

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
    values.precision(17);
    for (int i = 0; i < sample.rows; ++i) values << (i ? "," : "") << sample.get(i, 0);
    EXPECT_EQ(testsupport::checkedCapture(python + " " + dir.file("check.py") + " " + path + " " +
                                          dir.file("out.tn.tsv") + " x " + values.str()),
              "ok\n");
}

TEST(PanelOfNormals, LoadFailures) {
    testsupport::TempDir dir;
    PanelFixture f;
    EXPECT_THAT(testsupport::errorOf([&] { f.panel->save(dir.file("no/such/pon.h5").c_str()); }),
                HasSubstr("Failed to open Panel of Normals input file."));
    EXPECT_THAT(testsupport::errorOf([&] { PanelOfNormals p(dir.file("none.h5").c_str()); }),
                HasSubstr("Failed to open Panel of Normals input file."));
    // Without target variances the file lacks the dataset and does not load.
    f.panel->targetVariances.clear();
    const std::string path = dir.file("novar.h5");
    f.panel->save(path.c_str());
    EXPECT_THAT(testsupport::errorOf([&] { PanelOfNormals p(path.c_str()); }),
                HasSubstr("Failed to load target variances from Panel of Normals input file."));

    // A file without its version, or with fewer names than targets, is a
    // load failure rather than an undefined read.
    const std::string python = h5python();
    REQUIRE_AVAILABLE(!python.empty(), "python3 with h5py and numpy is missing");
    f.panel->targetVariances.assign(f.panel->numTargets, 0.25);
    struct Case {
        const char* edit;
        const char* error;
    };
    const Case cases[] = {
        {"del f['/version/values']", "Failed to load version from Panel of Normals input file."},
        {"n = f['/raw_targets/index'][:-1]; del f['/raw_targets/index']; f['/raw_targets/index'] = n",
         "Panel of Normals input file has 39 raw target names for 40 targets."},
    };
    for (const Case& c : cases) {
        const std::string edited = dir.file("edited.h5");
        f.panel->save(edited.c_str());
        testsupport::writeFile(dir.file("edit.py"), std::string("import h5py, sys\nf = h5py.File(sys.argv[1], 'r+')\n") +
                                                        c.edit + "\nf.close()\n");
        ASSERT_EQ(testsupport::run(python + " " + dir.file("edit.py") + " " + edited), 0);
        EXPECT_THAT(testsupport::errorOf([&] { PanelOfNormals p(edited.c_str()); }), HasSubstr(c.error)) << c.edit;
    }
}

TEST(TangentNormalize, ProjectionRemovesPanelDirectionsAndChecksDimensions) {
    PanelFixture f;
    // A sample whose centred log ratios are the first eigen-sample leaves
    // nothing after the projection.
    TargetWeightMatrix sample(f.logNormal->rows, 1);
    for (int i = 0; i < sample.rows; ++i) sample.set(i, 0, std::exp2(f.panel->reducedPon->get(i, 0) * 0.01));
    sample.targets = f.logNormal->targets;
    sample.sampleNames[0] = "S";
    auto r = tangentNormalize(sample, *f.panel);
    double worst = 0;
    for (int i = 0; i < sample.rows; ++i) worst = std::max(worst, std::fabs(r->tangentNormalized->get(i, 0)));
    EXPECT_LT(worst, 0.02);  // only the centring by the median remains

    TargetWeightMatrix shorter(sample.rows - 1, 1);
    EXPECT_THAT(testsupport::errorOf([&] { tangentNormalize(shorter, *f.panel); }),
                HasSubstr("Invalid matrix dimension."));
}

}  // namespace
}  // namespace plx
