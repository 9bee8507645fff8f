#include "filter/joint_filter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "filter/floor.h"
#include "filter/kernel_forming.h"
#include "filter/region_estimate.h"
#include "filter/region_growing.h"
#include "filter/scatterers.h"
#include "filter/structure_estimation.h"

namespace {

// Amplitudes clean(r, c) * sqrt(Gamma(looks, 1/looks)).
Matrix<double> speckled(int rows, int cols, double looks, std::uint32_t seed,
                        const std::function<double(int, int)>& clean) {
    std::mt19937 gen(seed);
    std::gamma_distribution<double> noise(looks, 1.0 / looks);
    Matrix<double> m;
    m.resize(rows, cols);
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) m.rowTable[r][c] = clean(r, c) * std::sqrt(noise(gen));
    return m;
}

// A scene with edges, a ramp and two point targets.
double scene(int r, int c) {
    if ((r == 9 && c == 11) || (r == 24 && c == 20)) return 4000.0;
    double v = 60.0 + 2.0 * c;
    if (r > 14 && c < 18) v *= 3.0;
    return v;
}

// The single-channel stages as the reference run calls them.
Matrix<double> singleChannel(Matrix<double> image, const FilterParameters& p) {
    raiseFloor(image);
    if (p.scatterers()) {
        Matrix<unsigned char> mask;
        mask.resize(image.rows, image.cols);
        Matrix<double> guide;
        guide.resize(image.rows, image.cols);
        findScatterers(image, scattererTestFor(p.scattererLooks, p.scattererFalseAlarm), 0,
                       image.rows, mask, guide);
        const Matrix<oval_Array<float>> kernels = formKernels(estimateStructure(guide, p), p);
        return growRegions(guide, image, kernels, p, &mask);
    }
    const Matrix<oval_Array<float>> kernels = formKernels(estimateStructure(image, p), p);
    return growRegions(image, image, kernels, p, nullptr);
}

FilterParameters baseParameters() {
    FilterParameters p;
    p.enl = 1.0f;
    p.threshold = 0.45f;
    p.h = 0.8f;
    p.kernelRadius = 0.75f;
    p.windowSize = 9;
    p.patchSize = 5;
    return p;
}

std::vector<double> valuesOf(const Matrix<double>& m) {
    return std::vector<double>(m.data, m.data + m.size());
}

struct SettingCase {
    std::string name;
    int minRegion;
    int aggregate;
    float scattererLooks;
    JointSimilarity similarity;
    JointScatterers scatterers;
};

const SettingCase kSettings[] = {
    {"plain", 1, 0, 0.0f, JointSimilarity::kGuide, JointScatterers::kGuide},
    {"completed", 5, 0, 0.0f, JointSimilarity::kGuide, JointScatterers::kGuide},
    {"aggregated", 5, 1, 0.0f, JointSimilarity::kGuide, JointScatterers::kGuide},
    {"scatterers", 5, 1, 1.0f, JointSimilarity::kGuide, JointScatterers::kGuide},
    {"product", 5, 1, 1.0f, JointSimilarity::kProduct, JointScatterers::kGuide},
    {"union", 5, 1, 1.0f, JointSimilarity::kGuide, JointScatterers::kUnion},
    {"productUnion", 1, 0, 1.0f, JointSimilarity::kProduct, JointScatterers::kUnion},
};

FilterParameters parametersOf(const SettingCase& s) {
    FilterParameters p = baseParameters();
    p.minRegion = s.minRegion;
    p.aggregate = s.aggregate;
    p.scattererLooks = s.scattererLooks;
    return p;
}

JointOptions optionsOf(const SettingCase& s) {
    JointOptions o;
    o.similarity = s.similarity;
    o.scatterers = s.scatterers;
    o.channelScattererLooks = s.scattererLooks;
    return o;
}

class JointSettings : public ::testing::TestWithParam<SettingCase> {};

// One channel is the single-channel filter, to the bit, whatever the
// similarity and scatterer choice (they all reduce to it).
TEST_P(JointSettings, OneChannelIsTheSingleChannelFilter) {
    const SettingCase& s = GetParam();
    const FilterParameters p = parametersOf(s);
    const Matrix<double> image = speckled(32, 30, 1.0, 7, scene);
    const std::vector<Matrix<double>> joint = jointFilter({image}, p, optionsOf(s));
    ASSERT_EQ(joint.size(), 1u);
    EXPECT_EQ(valuesOf(joint[0]), valuesOf(singleChannel(image, p)));
}

// Every channel is estimated over the regions the growth recorded: its own
// result is the root mean square of its values over the seed's region (or
// the aggregation of those means), so all channels share the regions.
TEST_P(JointSettings, EveryChannelIsEstimatedOverTheSameRegions) {
    const SettingCase& s = GetParam();
    const FilterParameters p = parametersOf(s);
    std::vector<Matrix<double>> stack;
    for (std::uint32_t c = 0; c < 3; ++c)
        stack.push_back(speckled(32, 30, 1.0, 11 + c, [&](int r, int col) {
            return scene(r, col) * (1.0 + 0.5 * c) * (c == 2 && r < 8 ? 4.0 : 1.0);
        }));
    JointRegions regions;
    const std::vector<Matrix<double>> joint = jointFilter(stack, p, optionsOf(s), {}, &regions);
    std::vector<Matrix<double>> floored = stack;
    for (Matrix<double>& m : floored) raiseFloor(m);
    const int rows = 32;
    const int cols = 30;
    const int half = p.windowHalf();
    for (std::size_t c = 0; c < stack.size(); ++c) {
        RegionRecords records;
        records.reset(0, rows, cols, half);
        Matrix<double> expected;
        expected.resize(rows, cols);
        for (int i = 0; i < rows; ++i)
            for (int j = 0; j < cols; ++j) {
                const std::vector<PixelPos>& members =
                    regions.members[static_cast<std::size_t>(i) * cols + j];
                ASSERT_FALSE(members.empty());
                EXPECT_EQ(members.front().row, i);
                EXPECT_EQ(members.front().col, j);
                double m = 0.0;
                for (std::size_t k = 0; k < members.size(); ++k)
                    m = regionMeanStep(m, k, floored[c].rowTable[members[k].row][members[k].col]);
                records.set(i, j, m, members, members.size());
                expected.rowTable[i][j] = regionEstimate(m);
            }
        if (p.aggregate != 0)
            for (int i = 0; i < rows; ++i)
                for (int j = 0; j < cols; ++j)
                    expected.rowTable[i][j] = records.aggregate(i, j, rows);
        EXPECT_EQ(valuesOf(joint[c]), valuesOf(expected)) << "channel " << c;
    }
}

INSTANTIATE_TEST_SUITE_P(Settings, JointSettings, ::testing::ValuesIn(kSettings),
                         [](const ::testing::TestParamInfo<SettingCase>& info) {
                             return info.param.name;
                         });

// Without the scatterer class the guide similarity is growRegions on the
// joint guide with each channel's values: the existing grower's regions
// depend on the guide only. (With the class they do not: a scatterer seed's
// region tests the values themselves, which is why the oracle grows it on
// the guide.)
TEST(JointGuide, IsTheGuidedGrowerOnEveryChannel) {
    for (const int aggregate : {0, 1}) {
        FilterParameters p = baseParameters();
        p.minRegion = 5;
        p.aggregate = aggregate;
        std::vector<Matrix<double>> stack;
        for (std::uint32_t c = 0; c < 4; ++c) stack.push_back(speckled(28, 26, 1.0, 40 + c, scene));
        const std::vector<Matrix<double>> joint = jointFilter(stack, p, JointOptions{});
        std::vector<Matrix<double>> floored = stack;
        for (Matrix<double>& m : floored) raiseFloor(m);
        Matrix<double> guide = jointGuide(floored, {});
        raiseFloor(guide);
        const Matrix<oval_Array<float>> kernels = formKernels(estimateStructure(guide, p), p);
        for (std::size_t c = 0; c < stack.size(); ++c)
            EXPECT_EQ(valuesOf(joint[c]), valuesOf(growRegions(guide, floored[c], kernels, p)))
                << "aggregate " << aggregate << " channel " << c;
    }
}

struct NodataCase {
    std::string name;
    JointSimilarity similarity;
    int aggregate;
    float scattererLooks;
};

const NodataCase kNodataCases[] = {
    {"guide", JointSimilarity::kGuide, 0, 0.0f},
    {"guideAggregated", JointSimilarity::kGuide, 1, 1.0f},
    {"product", JointSimilarity::kProduct, 1, 1.0f},
};

class JointNodataCases : public ::testing::TestWithParam<NodataCase> {};

// A channel's values behind its nodata are never read: any data there gives
// the same results in every channel; its nodata pixels are 0 in it and
// filtered in the other channels.
TEST_P(JointNodataCases, DataBehindNodataIsNeverRead) {
    const NodataCase& n = GetParam();
    FilterParameters p = baseParameters();
    p.minRegion = 5;
    p.aggregate = n.aggregate;
    p.scattererLooks = n.scattererLooks;
    JointOptions o;
    o.similarity = n.similarity;
    Matrix<unsigned char> hole;
    hole.resize(32, 30);
    for (int r = 0; r < 32; ++r)
        for (int c = 0; c < 30; ++c) hole.rowTable[r][c] = (r >= 10 && r < 18 && c >= 4) ? 1 : 0;
    const JointNodata nodata = {nullptr, &hole};
    std::vector<Matrix<double>> results[2];
    for (int run = 0; run < 2; ++run) {
        std::vector<Matrix<double>> stack = {speckled(32, 30, 1.0, 3, scene),
                                             speckled(32, 30, 1.0, 4, scene)};
        for (int r = 0; r < 32; ++r)
            for (int c = 0; c < 30; ++c)
                if (hole.rowTable[r][c] != 0)
                    stack[1].rowTable[r][c] = run == 0 ? 0.0 : 1e6 * (1 + (r * c) % 7);
        results[run] = jointFilter(stack, p, o, nodata);
    }
    for (int c = 0; c < 2; ++c) EXPECT_EQ(valuesOf(results[0][c]), valuesOf(results[1][c]));
    EXPECT_EQ(results[0][1].rowTable[12][10], 0.0);
    EXPECT_GT(results[0][0].rowTable[12][10], 0.0);
    EXPECT_GT(results[0][1].rowTable[5][10], 0.0);
}

// A channel with no data anywhere leaves the others as they are alone.
TEST_P(JointNodataCases, AChannelWithoutDataLeavesTheOthersAlone) {
    const NodataCase& n = GetParam();
    FilterParameters p = baseParameters();
    p.minRegion = 5;
    p.aggregate = n.aggregate;
    p.scattererLooks = n.scattererLooks;
    JointOptions o;
    o.similarity = n.similarity;
    o.channelScattererLooks = n.scattererLooks;
    Matrix<unsigned char> none;
    none.resize(32, 30);
    std::fill(none.data, none.data + none.size(), static_cast<unsigned char>(1));
    const Matrix<double> first = speckled(32, 30, 1.0, 5, scene);
    const std::vector<Matrix<double>> joint =
        jointFilter({first, speckled(32, 30, 1.0, 6, scene)}, p, o, {nullptr, &none});
    EXPECT_EQ(valuesOf(joint[0]), valuesOf(singleChannel(first, p)));
    for (std::int64_t k = 0; k < joint[1].size(); ++k) ASSERT_EQ(joint[1].data[k], 0.0);
}

INSTANTIATE_TEST_SUITE_P(Nodata, JointNodataCases, ::testing::ValuesIn(kNodataCases),
                         [](const ::testing::TestParamInfo<NodataCase>& info) {
                             return info.param.name;
                         });

// A field bright on one date only stays bright on that date and dark on the
// others: the joint regions keep the field apart from its surroundings, and
// every date averages its own values over them.
TEST(JointChange, AChangeOnOneDateStaysOnThatDate) {
    for (const JointSimilarity similarity : {JointSimilarity::kGuide, JointSimilarity::kProduct}) {
        FilterParameters p = baseParameters();
        p.enl = 4.0f;
        p.minRegion = 5;
        p.aggregate = 1;
        JointOptions o;
        o.similarity = similarity;
        const int changed = 2;
        auto inField = [](int r, int c) { return r >= 10 && r < 22 && c >= 10 && c < 22; };
        std::vector<Matrix<double>> stack;
        for (int d = 0; d < 4; ++d)
            stack.push_back(speckled(32, 32, 4.0, 60 + d, [&](int r, int c) {
                return d == changed && inField(r, c) ? 400.0 : 100.0;
            }));
        const std::vector<Matrix<double>> joint = jointFilter(stack, p, o);
        for (int d = 0; d < 4; ++d) {
            double inside = 0.0;
            int n = 0;
            for (int r = 12; r < 20; ++r)
                for (int c = 12; c < 20; ++c, ++n) inside += joint[d].rowTable[r][c];
            inside /= n;
            const double level = d == changed ? 400.0 : 100.0;
            EXPECT_NEAR(inside, level, 0.12 * level)
                << "date " << d << (similarity == JointSimilarity::kGuide ? " guide" : " product");
        }
    }
}

// A target that one date alone shows, 12 dB above its background: the guide
// of four one-look dates sees it 10 log10 4 dB lower, below its test's
// 10 dB, and averages it. Each channel's
// own class keeps it on its date, and the other dates average that pixel as
// any other (the union of the classes would keep their speckle there).
TEST(JointChannelTargets, AOneDateTargetKeepsItsPeakOnItsDateOnly) {
    const int size = 33, at = 16;
    auto clean = [](int, int) { return 100.0; };
    for (const int aggregate : {0, 1}) {
        FilterParameters p = baseParameters();
        p.enl = 2.0f;
        p.aggregate = aggregate;
        p.scattererLooks = 4.0f;
        p.scattererFalseAlarm = 1e-4f;
        std::vector<Matrix<double>> stack;
        for (std::uint32_t d = 0; d < 4; ++d)
            stack.push_back(speckled(size, size, 1.0, 90 + d, clean));
        stack[0].rowTable[at][at] = 400.0;  // 12 dB above the background
        auto run = [&](JointScatterers scatterers) {
            JointOptions o;
            o.scatterers = scatterers;
            o.channelScattererLooks = 1.0f;
            return jointFilter(stack, p, o);
        };
        const std::vector<Matrix<double>> guide = run(JointScatterers::kGuide);
        const std::vector<Matrix<double>> own = run(JointScatterers::kChannel);
        const std::vector<Matrix<double>> unioned = run(JointScatterers::kUnion);
        const std::string what = aggregate != 0 ? "aggregated" : "plain";
        EXPECT_LT(guide[0].rowTable[at][at], 0.5 * 400.0) << what << ": the guide's class";
        EXPECT_NEAR(own[0].rowTable[at][at], 400.0, 1e-9) << what;
        // Its neighbours on its date do not take it into their means.
        for (int dy = -1; dy <= 1; ++dy)
            for (int dx = -1; dx <= 1; ++dx)
                if (dy != 0 || dx != 0) {
                    EXPECT_LT(own[0].rowTable[at + dy][at + dx], 300.0) << what;
                }
        for (std::size_t d = 1; d < 4; ++d) {
            const double value = stack[d].rowTable[at][at];
            EXPECT_NEAR(own[d].rowTable[at][at], 100.0, 45.0) << what << ", date " << d;
            EXPECT_NE(own[d].rowTable[at][at], value) << what << ", date " << d;
            EXPECT_NEAR(unioned[d].rowTable[at][at], value, 1e-9 * value)
                << what << ", date " << d << ": the union keeps every date's own value";
        }
    }
}

}  // namespace
