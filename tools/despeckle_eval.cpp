// despeckle-eval: scores a despeckled image against its speckled input and,
// when given, the clean reference (measures defined in tools/eval/metrics.h).
// Prints a table, or the same figures as one JSON object with --json.
#include <cmath>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tools/common/cli_options.h"
#include "tools/eval/image_loading.h"
#include "tools/eval/metrics.h"
#include "tools/eval/structures.h"

namespace despeckle_tools {
namespace {

// The third field is true for input and filtered, the two names that despeckleEvalMain reads with
// v.at() without testing count() first. Making either one optional needs such a test there, since
// at() throws on a missing key.
const std::vector<OptionRow> kOptions = {
    {"input", "FILE", true, "the speckled image that was filtered"},
    {"filtered", "FILE", true, "the filtered image"},
    {"reference", "FILE", false, "the clean image, for PSNR, SSIM and the edge index"},
    {"box", "r0,c0,r1,c1", false, "homogeneous box for the ENL: rows [r0, r1), cols [c0, c1)"},
    {"peak", "P", false, "peak value of PSNR and SSIM (default 255, the 8-bit maximum)"},
    {"structures", "FILE", false,
     "the scene's known structures (make-scene --radar --structures) for the structure "
     "measures; needs --reference"},
    {"json", nullptr, false, "print JSON instead of a table"},
    {"help", nullptr, false, "print this text"},
};

// The thresholds and distances quoted here are plain text, not built from the constants of the
// measures. A change to kRingInner, kRingOuter, kCloseToInput or kBackgroundMarginPx in
// tools/eval/structures.cpp has to be repeated by hand here, or the help describes a different
// measure from the one printed.
const char* const kSummary =
    "Images are amplitudes (intensity = amplitude^2), read as BMP (channel 0), for a name\n"
    "ending in .bin as a text matrix, for one ending in .tif or .tiff as band 1 of a GeoTIFF\n"
    "(a natural scene of tools/natural_scenes.py --export, in full precision). The ratio\n"
    "image is input intensity / filtered intensity over the pixels where the filtered value\n"
    "is not 0; its mean should be near 1 and its ENL near the input's number of looks. The\n"
    "edge index is the correlation of the Laplacians of reference and image. An isolated\n"
    "spike is an interior pixel whose result is within 1 % of its input while it lies more\n"
    "than 3 dB (a factor sqrt(2) in amplitude) from the median of its 8 neighbours'\n"
    "results, unless the reference is such an outlier there too; counted per 10,000\n"
    "interior pixels. In JSON, an infinite value (PSNR of equal images, ENL of a constant\n"
    "box) is the string \"inf\"; a value not measured or undefined is null.\n"
    "With --structures (tools/eval/structures.h has the definitions): the point-target\n"
    "peak, 20 log10(max over the target's 3 x 3 / clean peak), and the ring, the largest\n"
    "excess of mean intensity over the clean one in the annuli of radius 3 to 15 around it,\n"
    "both in dB and as medians per strength class; the halo, the share of results within\n"
    "1 % of their input in those annuli against the share away from targets, and their\n"
    "ratio; line contrast, the line-to-surroundings intensity ratio in dB minus the clean\n"
    "one, median over bright and over dark lines; continuity, the share of line pixels that\n"
    "keep at least half of their clean contrast in dB; the edge error, the mean distance in\n"
    "pixels along the edge normal between the strongest rise of the image and of the clean\n"
    "scene within 3.5 px; the median ENL of the flat squares; and the background PSNR, over\n"
    "the pixels more than 3 px from every target and from the town.";

// The figures of one image (the input or the filtered one).
struct ImageScores {
    // An empty value means the figure was not asked for (no reference or no box), while NaN means
    // it was measured but is undefined. The table shows the two as "-" and "n/a"; JSON writes null
    // for both.
    std::optional<double> psnr, ssim, edge, boxMean, boxEnl;
};

// Collects every figure before anything is printed, so that printTable and printJson show the same
// numbers and need no access to the images.
struct Report {
    int rows = 0;
    int cols = 0;
    // Keeps this default unless --peak overwrites it in place; every PSNR and SSIM of one run uses
    // the same value.
    double peak = 255.0;
    std::optional<ImageBox> box;
    ImageScores input, filtered;
    SpeckleStats ratio;
    SpikeCount spikes;
    // Not owned: points at the StructureSet local to despeckleEvalMain, which outlives the
    // printing. Null means no --structures was given, and then the structure scores and background
    // PSNRs below hold only their initial values and must not be printed.
    const StructureSet* structures = nullptr;
    StructureScores structuresInput, structuresFiltered;
    double backgroundPsnrInput = 0.0, backgroundPsnrFiltered = 0.0;
};

// Runs once for the input and once for the filtered image with the same reference, box and peak,
// which is what makes the two columns comparable. Figures whose reference or box is absent stay
// empty.
ImageScores scoreImage(const Matrix<double>& image, const Matrix<double>* reference,
                       const std::optional<ImageBox>& box, double peak) {
    ImageScores s;
    if (reference != nullptr) {
        s.psnr = psnr(image, *reference, peak);
        s.ssim = ssim(image, *reference, peak);
        // The reference comes first here, the opposite of the psnr call above.
        s.edge = edgePreservation(*reference, image);
    }
    if (box) {
        // The box must lie inside the image. The caller compares its r1 and c1 with the image size
        // before calling, because the box is parsed before any image is loaded.
        const SpeckleStats stats = intensityStats(image, *box);
        s.boxMean = stats.mean;
        s.boxEnl = stats.enl;
    }
    return s;
}

// The improvement in dB from input to filtered: 21.25 dB before and 28.5 dB after give 7.25. If
// only the filtered image equals the reference, the result is +inf, which is a valid gain and is
// printed as such.
std::optional<double> gain(const Report& r) {
    if (!r.input.psnr || !r.filtered.psnr) return std::nullopt;
    const double g = *r.filtered.psnr - *r.input.psnr;
    if (std::isnan(g)) return std::nullopt;  // both infinite
    return g;
}

// NaN and infinity are handled before the formatting so that their spelling does not depend on the
// C library. Values from 1e6 up switch to exponent form to stay within the 14-character column:
// 2500000 becomes 2.5000e+06, while 12.34567 becomes 12.3457.
std::string tableValue(const std::optional<double>& v) {
    if (!v) return "-";
    if (std::isnan(*v)) return "n/a";
    if (std::isinf(*v)) return *v > 0 ? "inf" : "-inf";
    char text[64];
    std::snprintf(text, sizeof text, std::fabs(*v) >= 1e6 ? "%.4e" : "%.4f", *v);
    return text;
}

// JSON has no literal for NaN or infinity, so an undefined value becomes null and an infinite one
// a string that carries its own quotes. The result is a complete JSON value and must not be quoted
// again by the caller. Ten significant digits are kept, more than the table shows: one third
// becomes 0.3333333333.
std::string jsonValue(const std::optional<double>& v) {
    if (!v || std::isnan(*v)) return "null";
    if (std::isinf(*v)) return *v > 0 ? "\"inf\"" : "\"-inf\"";
    char text[64];
    std::snprintf(text, sizeof text, "%.10g", *v);
    return text;
}

void printTable(const Report& r) {
    std::printf("image %d x %d, peak %g", r.rows, r.cols, r.peak);
    // The box is half-open, but the table names the last row and column included: --box
    // 10,20,30,40 prints as rows 10..29 cols 20..39.
    if (r.box)
        std::printf(", box rows %d..%d cols %d..%d", r.box->r0, r.box->r1 - 1, r.box->c0,
                    r.box->c1 - 1);
    std::printf("\n");
    // Takes optionals so that std::nullopt can mark a column that does not apply. The structure
    // figures further down are plain doubles converted on the way in, so they never print as "-";
    // an undefined one shows as "n/a".
    auto row = [](const char* name, const std::optional<double>& in,
                  const std::optional<double>& out) {
        std::printf("%-24s %14s %14s\n", name, tableValue(in).c_str(), tableValue(out).c_str());
    };
    std::printf("%-24s %14s %14s\n", "measure", "input", "filtered");
    row("PSNR [dB]", r.input.psnr, r.filtered.psnr);
    row("PSNR gain [dB]", std::nullopt, gain(r));
    row("SSIM", r.input.ssim, r.filtered.ssim);
    row("edge index", r.input.edge, r.filtered.edge);
    row("box mean intensity", r.input.boxMean, r.filtered.boxMean);
    row("box ENL", r.input.boxEnl, r.filtered.boxEnl);
    // The ratio and the spikes compare the filtered image with the input, so there is nothing to
    // put in the input column.
    row("ratio mean", std::nullopt, r.ratio.mean);
    row("ratio ENL", std::nullopt, r.ratio.enl);
    row("spikes per 10^4 px", std::nullopt, r.spikes.per10k());
    // Tells the reader that the ratio's mean and ENL rest on fewer pixels than the image has;
    // without zeros in the filtered image the line is omitted.
    if (r.ratio.excluded > 0)
        std::printf("(ratio: %lld pixels with filtered value 0 left out)\n",
                    static_cast<long long>(r.ratio.excluded));
    // Everything below reads the structure scores, which are filled only when this pointer is set.
    if (r.structures == nullptr) return;
    const StructureScores& a = r.structuresInput;
    const StructureScores& b = r.structuresFiltered;
    std::printf("structures: %zu targets, %zu lines, %zu edge pixels, %zu flat squares\n",
                r.structures->targets.size(), r.structures->lines.size(),
                r.structures->edges.size(), r.structures->flats.size());
    row("background PSNR [dB]", r.backgroundPsnrInput, r.backgroundPsnrFiltered);
    char name[64];
    // One index serves both images: scoreStructures groups the targets by the strengths in the
    // set, not by anything in the image, so a and b have the same classes in the same order.
    for (std::size_t k = 0; k < a.classes.size(); ++k) {
        std::snprintf(name, sizeof name, "peak [dB] %g dB (%d)", a.classes[k].strengthDb,
                      a.classes[k].count);
        row(name, a.classes[k].peakDbMedian, b.classes[k].peakDbMedian);
    }
    row("peak [dB] all, median", a.peakDbMedian, b.peakDbMedian);
    // A second pass over the classes, so that the table lists all peaks together and then all
    // rings.
    for (std::size_t k = 0; k < a.classes.size(); ++k) {
        std::snprintf(name, sizeof name, "ring [dB] %g dB (%d)", a.classes[k].strengthDb,
                      a.classes[k].count);
        row(name, a.classes[k].ringDbMedian, b.classes[k].ringDbMedian);
    }
    row("ring [dB] largest", a.ringDbMax, b.ringDbMax);
    row("halo share near targets", a.haloNear, b.haloNear);
    row("halo share away", a.haloAway, b.haloAway);
    row("halo ratio", a.haloRatio, b.haloRatio);
    row("line contrast [dB] bright", a.brightContrastDbMedian, b.brightContrastDbMedian);
    row("line contrast [dB] dark", a.darkContrastDbMedian, b.darkContrastDbMedian);
    row("continuity bright", a.brightContinuity, b.brightContinuity);
    row("continuity dark", a.darkContinuity, b.darkContinuity);
    row("edge error [px]", a.edgeErrorPx, b.edgeErrorPx);
    row("flat ENL, median", a.flatEnlMedian, b.flatEnlMedian);
}

// The structure figures of one image as a JSON object.
std::string structuresJson(const StructureSet& set, const StructureScores& s,
                           double backgroundPsnrDb) {
    // The scores must come from this same set. Targets and lines are matched by position alone:
    // s.targets[i] belongs to set.targets[i], and s.lines[i] to set.lines[i].
    std::string out =
        "{\"psnr_background_db\": " + jsonValue(backgroundPsnrDb) + ", \"targets\": [";
    for (std::size_t i = 0; i < s.targets.size(); ++i) {
        const StructureSet::Target& t = set.targets[i];
        // The separator goes before each object except the first, which keeps an empty list valid
        // as "[]". The explicit std::string is needed because two character pointers can not be
        // joined with +.
        out += (i ? ", " : "") + std::string("{\"id\": ") + std::to_string(t.id) +
               ", \"row\": " + std::to_string(t.row) + ", \"col\": " + std::to_string(t.col) +
               ", \"strength_db\": " + jsonValue(t.strengthDb) +
               ", \"sea\": " + (t.sea ? "true" : "false") +
               ", \"peak_db\": " + jsonValue(s.targets[i].peakDb) +
               ", \"ring_db\": " + jsonValue(s.targets[i].ringDb) + "}";
    }
    out += "], \"classes\": [";
    for (std::size_t k = 0; k < s.classes.size(); ++k)
        out += (k ? ", " : "") + std::string("{\"strength_db\": ") +
               jsonValue(s.classes[k].strengthDb) +
               ", \"count\": " + std::to_string(s.classes[k].count) +
               ", \"peak_db_median\": " + jsonValue(s.classes[k].peakDbMedian) +
               ", \"ring_db_median\": " + jsonValue(s.classes[k].ringDbMedian) + "}";
    // The pixel counts go out with the halo shares because a share over a handful of pixels means
    // little, and a count of 0 explains a null share.
    out += "], \"peak_db_median\": " + jsonValue(s.peakDbMedian) +
           ", \"ring_db_max\": " + jsonValue(s.ringDbMax) +
           ", \"halo\": {\"near\": " + jsonValue(s.haloNear) +
           ", \"away\": " + jsonValue(s.haloAway) + ", \"ratio\": " + jsonValue(s.haloRatio) +
           ", \"near_pixels\": " + std::to_string(s.haloNearPixels) +
           ", \"away_pixels\": " + std::to_string(s.haloAwayPixels) + "}, \"lines\": [";
    // A line without pixels or without surroundings still gets its entry, with null contrast and
    // continuity and a count of 0, so the list has one object per line of the set.
    for (std::size_t i = 0; i < s.lines.size(); ++i) {
        const StructureSet::Line& l = set.lines[i];
        out += (i ? ", " : "") + std::string("{\"id\": ") + std::to_string(l.id) +
               ", \"width\": " + std::to_string(l.width) +
               ", \"bright\": " + (l.bright ? "true" : "false") +
               ", \"contrast_db\": " + jsonValue(s.lines[i].contrastDb) +
               ", \"continuity\": " + jsonValue(s.lines[i].continuity) +
               ", \"counted\": " + std::to_string(s.lines[i].counted) + "}";
    }
    out += "], \"line_contrast_db_median\": {\"bright\": " + jsonValue(s.brightContrastDbMedian) +
           ", \"dark\": " + jsonValue(s.darkContrastDbMedian) +
           "}, \"continuity\": {\"bright\": " + jsonValue(s.brightContinuity) +
           ", \"dark\": " + jsonValue(s.darkContinuity) +
           "}, \"edge_error_px\": " + jsonValue(s.edgeErrorPx) + ", \"flat_enl\": [";
    // In the order of the set's flat squares; a constant nonzero square appears as the string
    // "inf".
    for (std::size_t i = 0; i < s.flatEnl.size(); ++i)
        out += (i ? ", " : "") + jsonValue(s.flatEnl[i]);
    out += "], \"flat_enl_median\": " + jsonValue(s.flatEnlMedian) + "}";
    return out;
}

void printJson(const Report& r) {
    auto scores = [](const ImageScores& s) {
        return "{\"psnr_db\": " + jsonValue(s.psnr) + ", \"ssim\": " + jsonValue(s.ssim) +
               ", \"edge_index\": " + jsonValue(s.edge) +
               ", \"box_mean_intensity\": " + jsonValue(s.boxMean) +
               ", \"box_enl\": " + jsonValue(s.boxEnl) + "}";
    };
    // Written in the order r0, c0, r1, c1 with exclusive ends, so the four numbers can be passed
    // back to --box unchanged. The table, by contrast, shows inclusive ends.
    std::string box = "null";
    if (r.box)
        box = "[" + std::to_string(r.box->r0) + ", " + std::to_string(r.box->c0) + ", " +
              std::to_string(r.box->r1) + ", " + std::to_string(r.box->c1) + "]";
    std::printf("{\n");
    std::printf("  \"rows\": %d,\n  \"cols\": %d,\n", r.rows, r.cols);
    std::printf("  \"peak\": %s,\n", jsonValue(r.peak).c_str());
    std::printf("  \"box\": %s,\n", box.c_str());
    std::printf("  \"input\": %s,\n", scores(r.input).c_str());
    std::printf("  \"filtered\": %s,\n", scores(r.filtered).c_str());
    std::printf("  \"psnr_gain_db\": %s,\n", jsonValue(gain(r)).c_str());
    std::printf("  \"ratio\": {\"mean\": %s, \"enl\": %s, \"pixels\": %lld, \"excluded\": %lld},\n",
                jsonValue(r.ratio.mean).c_str(), jsonValue(r.ratio.enl).c_str(),
                static_cast<long long>(r.ratio.count), static_cast<long long>(r.ratio.excluded));
    // The comma after this object depends on whether a structures object follows, since JSON does
    // not allow one before the closing brace. A new member added after this one has to take over
    // that choice.
    std::printf("  \"spikes\": {\"count\": %lld, \"interior\": %lld, \"per_10000\": %s}%s\n",
                static_cast<long long>(r.spikes.spikes), static_cast<long long>(r.spikes.interior),
                jsonValue(r.spikes.per10k()).c_str(), r.structures != nullptr ? "," : "");
    if (r.structures != nullptr)
        std::printf(
            "  \"structures\": {\"input\": %s,\n    \"filtered\": %s}\n",
            structuresJson(*r.structures, r.structuresInput, r.backgroundPsnrInput).c_str(),
            structuresJson(*r.structures, r.structuresFiltered, r.backgroundPsnrFiltered).c_str());
    std::printf("}\n");
}

// Writes *error only on a mismatch. The image to blame goes first: the message reads as a, its
// size, then the size of b that it should have matched.
bool sameShape(const Matrix<double>& a, const std::string& nameA, const Matrix<double>& b,
               const std::string& nameB, std::string* error) {
    if (a.rows == b.rows && a.cols == b.cols) return true;
    *error = "Error: " + nameA + " is " + std::to_string(a.rows) + " x " + std::to_string(a.cols) +
             " pixels but " + nameB + " is " + std::to_string(b.rows) + " x " +
             std::to_string(b.cols) + "!";
    return false;
}

// Errors go to stderr, so standard output stays empty when a run fails and a consumer of --json
// never sees a partial object. The return value is the exit status.
int fail(const std::string& error) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
}

// Checks the options first, then loads the images, then compares shapes, and only then measures.
// Each failure returns before any part of the report is printed.
int despeckleEvalMain(int argc, char** argv) {
    std::map<std::string, std::string> v;
    std::string error;
    if (!parseOptions(argc, argv, kOptions, &v, &error)) return fail(error);
    if (v.count("help") != 0) {
        std::fputs(optionsUsage("despeckle-eval", kSummary, kOptions).c_str(), stdout);
        return 0;
    }

    Report report;
    if (v.count("peak") != 0 && !readPositiveDouble("peak", v.at("peak"), &report.peak, &error))
        return fail(error);
    if (v.count("box") != 0) {
        std::vector<int> b;
        if (!readIntList("box", v.at("box"), 4, &b, &error)) return fail(error);
        // The ends are exclusive, so equal bounds already mean no pixels: 5,0,5,8 is refused.
        // Whether the box fits the image can only be tested once the input is loaded.
        if (b[0] >= b[2] || b[1] >= b[3])
            return fail("Error: --box " + v.at("box") + " is empty (needs r0 < r1 and c0 < c1)!");
        report.box = ImageBox{b[0], b[1], b[2], b[3]};
    }

    // Declared at this level, not inside a branch, because report.structures keeps its address
    // until the report has been printed.
    StructureSet structures;
    const bool hasStructures = v.count("structures") != 0;
    // scoreStructures and backgroundPsnr compare with the clean scene throughout, and below they
    // are handed the reference matrix without a null test.
    if (hasStructures && v.count("reference") == 0)
        return fail("Error: --structures needs --reference (the clean scene)!");
    if (hasStructures && !readStructures(v.at("structures"), &structures, &error))
        return fail(error);

    Matrix<double> input, filtered, reference;
    const std::string inputName = v.at("input");
    const std::string filteredName = v.at("filtered");
    const bool hasReference = v.count("reference") != 0;
    // The input is loaded first because its shape is the standard the filtered image, the
    // reference, the box and the structures are held to.
    if (!despeckle_tools::loadImage(inputName, &input, &error)) return fail(error);
    if (!despeckle_tools::loadImage(filteredName, &filtered, &error)) return fail(error);
    if (!sameShape(filtered, filteredName, input, inputName, &error)) return fail(error);
    if (hasReference) {
        if (!despeckle_tools::loadImage(v.at("reference"), &reference, &error)) return fail(error);
        if (!sameShape(reference, v.at("reference"), input, inputName, &error)) return fail(error);
    }
    // r1 and c1 may equal the image size because they are exclusive: for 256 rows, r1 = 256 is
    // accepted and 257 is not.
    if (report.box && (report.box->r1 > input.rows || report.box->c1 > input.cols))
        return fail("Error: --box " + v.at("box") + " reaches outside the " +
                    std::to_string(input.rows) + " x " + std::to_string(input.cols) + " image!");

    // The scoring functions loop over the set's own rows and cols when indexing the images, so a
    // set made for a larger scene would read past the matrices.
    if (hasStructures && (structures.rows != input.rows || structures.cols != input.cols))
        return fail("Error: " + v.at("structures") + " describes a " +
                    std::to_string(structures.rows) + " x " + std::to_string(structures.cols) +
                    " scene but " + inputName + " is " + std::to_string(input.rows) + " x " +
                    std::to_string(input.cols) + " pixels!");

    report.rows = input.rows;
    report.cols = input.cols;
    const Matrix<double>* ref = hasReference ? &reference : nullptr;
    report.input = scoreImage(input, ref, report.box, report.peak);
    report.filtered = scoreImage(filtered, ref, report.box, report.peak);
    report.ratio = ratioStats(input, filtered);
    report.spikes = isolatedSpikes(input, filtered, ref);
    if (hasStructures) {
        report.structures = &structures;
        // Here the input is compared with itself, so every pixel counts as kept: both halo shares
        // and their ratio come out as 1 wherever there are pixels to count. The filtered column is
        // to be read against that.
        report.structuresInput = scoreStructures(input, reference, input, structures);
        report.structuresFiltered = scoreStructures(filtered, reference, input, structures);
        report.backgroundPsnrInput = backgroundPsnr(input, reference, structures, report.peak);
        report.backgroundPsnrFiltered =
            backgroundPsnr(filtered, reference, structures, report.peak);
    }

    if (v.count("json") != 0)
        printJson(report);
    else
        printTable(report);
    return 0;
}

}  // namespace
}  // namespace despeckle_tools

int main(int argc, char** argv) { return despeckle_tools::despeckleEvalMain(argc, argv); }
