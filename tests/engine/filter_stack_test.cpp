/*
 * Checks despeckle::filterStack and stackSettingFor against code that computes the same results
 * another way: the single-image filter for a stack of one, the whole-image jointFilter for several
 * channels, and the joint and single presets for the settings. Synthetic scenes and nodata masks
 * are built as flat vectors, turned into images just before a run because the stack is moved into
 * the call, and turned back into vectors for an exact comparison. The remaining tests pin down how
 * bad arguments, a negative intensity and a cancelled run are reported.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "despeckle/despeckle.h"
#include "engine/api_scene.h"
#include "filter/joint_filter.h"
#include "filter/joint_presets.h"
#include "filter/presets.h"

namespace {

using despeckle_test::oneLook;
using despeckle_test::scene;

// The size of v is not checked against the image: the copy writes v.size() values, so v must hold
// no more than rows * cols.
despeckle::Image imageOf(const std::vector<double>& v, int rows, int cols) {
    despeckle::Image image(rows, cols);
    std::copy(v.begin(), v.end(), image.data());
    return image;
}

// Copies the pixels out, so the result stays valid after the image is gone and can be compared
// with a plain vector.
std::vector<double> valuesOf(const despeckle::Image& image) {
    return std::vector<double>(image.data(), image.data() + image.size());
}

// Bitwise equality, NaN included.
void expectSameBits(const std::vector<double>& got, const std::vector<double>& want,
                    const std::string& what) {
    // A failed ASSERT returns from this helper but not from the calling test, so the caller's
    // loops go on to the next combination. It also keeps the loop below from indexing past the
    // shorter vector.
    ASSERT_EQ(got.size(), want.size()) << what;
    for (std::size_t k = 0; k < got.size(); ++k) {
        // NaN compares unequal to itself, so a NaN that is expected has to be matched with isnan.
        // A NaN where a number is expected still fails at the equality check further down.
        if (std::isnan(want[k])) {
            ASSERT_TRUE(std::isnan(got[k])) << what << ", pixel " << k;
            continue;
        }
        // Compares with == and no tolerance, so even a difference in the last digit from another
        // order of summation fails. The first differing pixel ends the comparison.
        ASSERT_EQ(got[k], want[k]) << what << ", pixel " << k;
    }
}

// Builds a row-major nodata mask, nonzero where a pixel is flagged. It mixes scattered single
// pixels with a solid block in the top left corner, 6 rows high and 5 + phase columns wide. With
// phase 0, pixel (1, 7) is flagged because 5 + 21 = 26 is a multiple of 13. Another phase shifts
// the scattered pixels and widens the block, which gives channels different masks.
std::vector<unsigned char> holes(int rows, int cols, int phase) {
    std::vector<unsigned char> f(static_cast<std::size_t>(rows) * cols);
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c)
            f[static_cast<std::size_t>(r) * cols + c] =
                (r * 5 + c * 3 + phase) % 13 == 0 || (r < 6 && c < 5 + phase);
    return f;
}

// One parameter set for the one-channel comparison. The numeric fields are copied unchanged into
// FilterParameters; the two flags choose whether the mask is passed and which domain the run uses.
struct SingleCase {
    std::string name;
    int passes;
    int aggregate;
    int minRegion;
    float scattererLooks;
    bool noData;
    bool intensity;
};

const SingleCase kSingleCases[] = {
    {"plain", 1, 0, 1, 0.0f, false, false},
    {"two passes, completed", 2, 0, 3, 0.0f, false, false},
    {"aggregated with scatterers", 1, 1, 1, 1.0f, false, false},
    {"nodata, intensity", 1, 0, 1, 0.0f, true, true},
    {"nodata, scatterers, aggregated", 1, 1, 2, 1.0f, true, false},
};

// Runs filter and a stack of one with the same parameters and mode and expects equal pixels. Per
// mode, the three cases without nodata are compared once and the two with nodata twice, which
// makes 14 comparisons.
TEST(FilterStack, OneChannelIsFilterToTheBit) {
    const int rows = 31, cols = 26;
    const std::vector<double> v = scene(rows, cols, 5u);
    const std::vector<unsigned char> flags = holes(rows, cols, 0);
    for (const SingleCase& k : kSingleCases)
        for (despeckle::Mode mode : {despeckle::Mode::kBanded, despeckle::Mode::kReference}) {
            FilterParameters p = oneLook(7, 3);
            p.passes = k.passes;
            p.aggregate = k.aggregate;
            p.minRegion = k.minRegion;
            p.scattererLooks = k.scattererLooks;
            despeckle::RunOptions options;
            options.mode = mode;
            options.threads = 3;
            options.domain =
                k.intensity ? despeckle::Domain::kIntensity : despeckle::Domain::kAmplitude;
            if (k.noData) options.noData = flags.data();
            // Computed anew for each mode, so a banded stack is held against a banded single run
            // and a reference stack against a reference one.
            const despeckle::Image want = despeckle::filter(imageOf(v, rows, cols), p, options);
            // The flags once through RunOptions, once per channel.
            for (bool perChannel : {false, true}) {
                // Without a mask the per-channel form would only repeat the run just made.
                if (perChannel && !k.noData) continue;
                despeckle::RunOptions own = options;
                despeckle::StackOptions so;
                if (perChannel) {
                    // The shared mask must be cleared before the per-channel one is set:
                    // filterStack is expected to refuse flags given in both places, as the error
                    // cases below check.
                    own.noData = nullptr;
                    so.noData = {flags.data()};
                }
                std::vector<despeckle::Image> in;
                in.push_back(imageOf(v, rows, cols));
                const std::vector<despeckle::Image> got =
                    despeckle::filterStack(std::move(in), p, own, so);
                ASSERT_EQ(got.size(), 1u);
                expectSameBits(valuesOf(got[0]), valuesOf(want),
                               k.name + (perChannel ? ", per channel" : ""));
            }
        }
}

// One stack for the comparison with jointFilter. In a two-channel case channel 1 is also the last,
// so a single mask is used; with five channels, channels 1 and 4 carry masks. Channel 0 is never
// masked.
struct StackCase {
    std::string name;
    int channels;
    int aggregate;
    float scattererLooks;
    despeckle::StackScatterers scatterers;
    bool noData;  // in channel 1 and, differently, in the last
    bool intensity;
};

const StackCase kStackCases[] = {
    {"two, plain", 2, 0, 0.0f, despeckle::StackScatterers::kGuide, false, false},
    {"two, nodata, intensity", 2, 0, 0.0f, despeckle::StackScatterers::kGuide, true, true},
    {"five, aggregated, guide's scatterers", 5, 1, 2.0f, despeckle::StackScatterers::kGuide, true,
     false},
    {"five, channels' scatterers", 5, 0, 5.0f, despeckle::StackScatterers::kUnion, true, false},
    {"four, each channel's own scatterers, aggregated", 4, 1, 4.0f,
     despeckle::StackScatterers::kChannel, true, false},
};

// The library's stack equals the whole-image joint filter of the same
// channels, with the nodata value and the domain's conversion around it.
TEST(FilterStack, EqualsTheJointFilter) {
    const int rows = 29, cols = 33;
    const double nodataValue = -7.5;
    for (const StackCase& k : kStackCases) {
        std::vector<std::vector<double>> channels;
        std::vector<std::vector<unsigned char>> flags;
        for (int c = 0; c < k.channels; ++c) {
            // The last argument differs per channel (40, 41, ...), as does the phase of the mask,
            // so that a mix-up of channels or of their masks can show in the comparison.
            channels.push_back(scene(rows, cols, 40u + static_cast<std::uint32_t>(c)));
            flags.push_back(holes(rows, cols, c));
        }
        FilterParameters p = oneLook(7, 3);
        p.aggregate = k.aggregate;
        p.scattererLooks = k.scattererLooks;
        JointOptions joint;
        // The library and the joint filter have separate enums for the same choice, so it is
        // translated by hand. Whatever is neither kUnion nor kChannel becomes kGuide; a new
        // enumerator needs its own branch here.
        joint.scatterers =
            k.scatterers == despeckle::StackScatterers::kUnion     ? JointScatterers::kUnion
            : k.scatterers == despeckle::StackScatterers::kChannel ? JointScatterers::kChannel
                                                                   : JointScatterers::kGuide;
        // Must stay equal to so.channelScattererLooks below, or the two sides would run with
        // different settings.
        joint.channelScattererLooks = 1.0f;
        // The oracle's input: amplitudes, its masks.
        std::vector<Matrix<double>> amplitudes(static_cast<std::size_t>(k.channels));
        // Sized once up front because nodata keeps pointers to its elements; growing the vector
        // later would leave them dangling.
        std::vector<Matrix<unsigned char>> masks(static_cast<std::size_t>(k.channels));
        JointNodata nodata;
        // Stays empty for a case without nodata. Otherwise it has one entry per channel, and null
        // marks a channel that has no mask.
        if (k.noData) nodata.assign(static_cast<std::size_t>(k.channels), nullptr);
        for (int c = 0; c < k.channels; ++c) {
            Matrix<double>& a = amplitudes[static_cast<std::size_t>(c)];
            a.resize(rows, cols);
            for (int i = 0; i < rows * cols; ++i) {
                const double x = channels[static_cast<std::size_t>(c)][static_cast<std::size_t>(i)];
                // jointFilter is given amplitudes, so intensities go in as square roots and its
                // results are squared again before the comparison.
                a.data[i] = k.intensity ? std::sqrt(x) : x;
            }
            if (k.noData && (c == 1 || c == k.channels - 1)) {
                Matrix<unsigned char>& m = masks[static_cast<std::size_t>(c)];
                m.resize(rows, cols);
                std::copy(flags[static_cast<std::size_t>(c)].begin(),
                          flags[static_cast<std::size_t>(c)].end(), m.data);
                nodata[static_cast<std::size_t>(c)] = &m;
            }
        }
        // Depends on neither mode nor thread count, so one result per case serves all four library
        // runs.
        const std::vector<Matrix<double>> oracle = jointFilter(amplitudes, p, joint, nodata);
        for (despeckle::Mode mode : {despeckle::Mode::kBanded, despeckle::Mode::kReference})
            for (int threads : {1, 3}) {
                despeckle::RunOptions options;
                options.mode = mode;
                options.threads = threads;
                options.noDataValue = nodataValue;
                options.domain =
                    k.intensity ? despeckle::Domain::kIntensity : despeckle::Domain::kAmplitude;
                despeckle::StackOptions so;
                so.scatterers = k.scatterers;
                so.channelScattererLooks = 1.0f;
                // Follows the null entries of nodata, so both sides mask the same channels. The
                // list needs an entry for each channel, null included, since a list of another
                // length is refused.
                if (k.noData)
                    for (int c = 0; c < k.channels; ++c)
                        so.noData.push_back(nodata[static_cast<std::size_t>(c)] != nullptr
                                                ? flags[static_cast<std::size_t>(c)].data()
                                                : nullptr);
                std::vector<despeckle::Image> in;
                for (const std::vector<double>& v : channels) in.push_back(imageOf(v, rows, cols));
                const std::vector<despeckle::Image> got =
                    despeckle::filterStack(std::move(in), p, options, so);
                ASSERT_EQ(got.size(), static_cast<std::size_t>(k.channels));
                for (int c = 0; c < k.channels; ++c) {
                    std::vector<double> want(oracle[static_cast<std::size_t>(c)].data,
                                             oracle[static_cast<std::size_t>(c)].data +
                                                 oracle[static_cast<std::size_t>(c)].size());
                    for (std::size_t i = 0; i < want.size(); ++i) {
                        // The flag is tested before the squaring because the nodata value is
                        // written as given, not converted: in an intensity case a flagged pixel
                        // must read -7.5, not 56.25, while an unflagged result of 3 becomes 9. The
                        // size test comes first since nodata is empty in cases without masks.
                        if (nodata.size() > 0 && nodata[static_cast<std::size_t>(c)] != nullptr &&
                            flags[static_cast<std::size_t>(c)][i] != 0)
                            want[i] = nodataValue;
                        else if (k.intensity)
                            want[i] = want[i] * want[i];
                    }
                    expectSameBits(valuesOf(got[static_cast<std::size_t>(c)]), want,
                                   k.name + ", channel " + std::to_string(c) + ", threads " +
                                       std::to_string(threads));
                }
            }
    }
}

struct ErrorCase {
    std::string name;
    std::string expected;  // a part of the message
};

// Feeds filterStack one bad argument at a time and looks for a telling part of the message, so the
// wording around that part may change freely.
TEST(FilterStack, RefusesWhatItCannotFilter) {
    const int rows = 12, cols = 10;
    const std::vector<double> v = scene(rows, cols, 9u);
    const std::vector<unsigned char> flags = holes(rows, cols, 0);
    // Makes count channels of 12 x 10 pixels, the last one lastCols wide if that differs. The odd
    // one is not filled from the scene, as its shape is what matters. A count of 0 gives an empty
    // stack.
    auto stackOf = [&](int count, int lastCols) {
        std::vector<despeckle::Image> s;
        for (int c = 0; c < count; ++c)
            s.push_back(c + 1 == count && lastCols != cols ? despeckle::Image(rows, lastCols)
                                                           : imageOf(v, rows, cols));
        return s;
    };
    struct Case {
        std::string name;
        std::string expected;
        int count;
        int lastCols;
        int windowSize;
        int passes;
        int threads;
        bool floor;
        int masks;  // -1: RunOptions::noData as well as one mask per channel
        bool unionWithoutLooks;
    };
    // Rows keep to two channels, a window of 7 and one pass except for the setting under test, so
    // that no other check should answer first. The shape row uses three channels and makes the
    // last one 9 wide, which is why its message must name channel 2.
    const Case cases[] = {
        {"no channel", "at least one channel", 0, cols, 7, 1, 0, false, 0, false},
        {"shapes differ", "channel 2 is 12 x 9 pixels, channel 0 12 x 10", 3, 9, 7, 1, 0, false, 0,
         false},
        {"even window", "windowSize", 2, cols, 6, 1, 0, false, 0, false},
        {"two passes", "passes must be 1", 2, cols, 7, 2, 0, false, 0, false},
        {"negative threads", "must not be negative", 2, cols, 7, 1, -1, false, 0, false},
        {"a floor", "RunOptions::floor", 2, cols, 7, 1, 0, true, 0, false},
        {"masks short", "1 masks for 2 channels", 2, cols, 7, 1, 0, false, 1, false},
        {"flags twice", "nodata flags given twice", 2, cols, 7, 1, 0, false, -1, false},
        {"union without looks", "channelScattererLooks", 2, cols, 7, 1, 0, false, 0, true},
    };
    for (const Case& k : cases) {
        FilterParameters p = oneLook(k.windowSize, 3);
        p.passes = k.passes;
        despeckle::RunOptions options;
        options.threads = k.threads;
        if (k.floor) options.floor = 1.0;
        despeckle::StackOptions so;
        if (k.masks > 0) so.noData.assign(static_cast<std::size_t>(k.masks), flags.data());
        // The per-channel list holds nothing but null pointers here. Its mere presence next to
        // RunOptions::noData is expected to be refused.
        if (k.masks < 0) {
            so.noData.assign(static_cast<std::size_t>(k.count), nullptr);
            options.noData = flags.data();
        }
        if (k.unionWithoutLooks) {
            // A positive scattererLooks leaves the zero channelScattererLooks as the value the
            // union has to reject.
            p.scattererLooks = 2.0f;
            so.scatterers = despeckle::StackScatterers::kUnion;
            so.channelScattererLooks = 0.0f;
        }
        try {
            (void)despeckle::filterStack(stackOf(k.count, k.lastCols), p, options, so);
            // Records the failure without leaving the test, so the remaining rows still run.
            ADD_FAILURE() << k.name << ": no error";
        } catch (const despeckle::Error& e) {
            EXPECT_NE(std::string(e.what()).find(k.expected), std::string::npos)
                << k.name << ": " << e.what();
        }
    }
}

// The negative pixel sits in the second channel, so a check of channel 0 alone would miss it. Row
// 2 and column 3 differ, which exposes swapped coordinates.
TEST(FilterStack, NegativeIntensityOfAnyChannelIsNamed) {
    std::vector<despeckle::Image> s;
    s.emplace_back(4, 5);
    s.emplace_back(4, 5);
    std::fill(s[0].data(), s[0].data() + s[0].size(), 1.0);
    std::fill(s[1].data(), s[1].data() + s[1].size(), 1.0);
    s[1](2, 3) = -1.0;
    despeckle::RunOptions options;
    options.domain = despeckle::Domain::kIntensity;
    try {
        (void)despeckle::filterStack(std::move(s), oneLook(3, 3), options);
        ADD_FAILURE() << "no error";
    } catch (const despeckle::NegativeIntensity& e) {
        EXPECT_EQ(e.row, 2);
        EXPECT_EQ(e.col, 3);
    }
}

// The flag is already set when the run starts and is never cleared, so the outcome does not depend
// on timing in either mode.
TEST(FilterStack, CancelledRunsThrowCancelled) {
    const std::vector<double> v = scene(20, 20, 3u);
    std::atomic<bool> cancel{true};
    for (despeckle::Mode mode : {despeckle::Mode::kBanded, despeckle::Mode::kReference}) {
        despeckle::RunOptions options;
        options.mode = mode;
        options.cancel = &cancel;
        std::vector<despeckle::Image> in;
        in.push_back(imageOf(v, 20, 20));
        in.push_back(imageOf(v, 20, 20));
        EXPECT_THROW((void)despeckle::filterStack(std::move(in), oneLook(7, 3), options),
                     despeckle::Cancelled);
    }
}

// One channel must give the values of the single-image preset, several channels those of
// jointSettingFor, compared field by field.
TEST(StackSettingFor, GivesTheJointRowsAndOneChannelsPreset) {
    const despeckle::StackSetting one = despeckle::stackSettingFor(2.0, 1, true);
    const FilterParameters single = presetParameters(presetFor(2.0), true);
    EXPECT_EQ(one.parameters.enl, single.enl);
    EXPECT_EQ(one.parameters.windowSize, single.windowSize);
    EXPECT_EQ(one.parameters.passes, single.passes);
    for (const auto& [looks, channels] :
         std::vector<std::pair<double, int>>{{1.0, 2}, {1.0, 5}, {4.0, 16}, {6.0, 40}}) {
        const despeckle::StackSetting s = despeckle::stackSettingFor(looks, channels);
        const JointSetting j = jointSettingFor(looks, channels);
        EXPECT_EQ(s.parameters.enl, j.parameters.enl) << looks << ", " << channels;
        EXPECT_EQ(s.parameters.scattererLooks, j.parameters.scattererLooks);
        // The enums have different types, so membership is compared instead of the values.
        // Agreement on both kUnion and kChannel settles the third choice, kGuide, by elimination.
        EXPECT_EQ(s.options.scatterers == despeckle::StackScatterers::kUnion,
                  j.options.scatterers == JointScatterers::kUnion);
        EXPECT_EQ(s.options.scatterers == despeckle::StackScatterers::kChannel,
                  j.options.scatterers == JointScatterers::kChannel);
        EXPECT_EQ(s.options.channelScattererLooks, j.options.channelScattererLooks);
        EXPECT_EQ(despeckle::checkParameters(s.parameters), "");
    }
    // Fixed expectations, independent of jointSettingFor: at one look, two channels use the union
    // and eight use each channel's own scatterers. A change to the joint table that moves either
    // choice fails here even though the loop above would still agree.
    EXPECT_EQ(despeckle::stackSettingFor(1.0, 2).options.scatterers,
              despeckle::StackScatterers::kUnion);
    EXPECT_EQ(despeckle::stackSettingFor(1.0, 8).options.scatterers,
              despeckle::StackScatterers::kChannel);
    EXPECT_THROW(despeckle::stackSettingFor(0.0, 2), despeckle::Error);
    // NaN has its own check because every ordered comparison with it is false, so a plain test for
    // looks <= 0 would let it through.
    EXPECT_THROW(despeckle::stackSettingFor(std::nan(""), 2), despeckle::Error);
    EXPECT_THROW(despeckle::stackSettingFor(1.0, 0), despeckle::Error);
}

}  // namespace
