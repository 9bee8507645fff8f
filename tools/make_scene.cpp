// make-scene: writes a synthetic radar-like scene with L-look speckle.
//
// The clean scene and the speckle model are described in
// tools/scene/synthetic_scene.h, the correlated speckle of --oversampling in
// tools/scene/correlated_speckle.h. The same options give the same bytes on every
// platform. Files are written under a temporary name and renamed when complete,
// so a failure leaves no partial output.
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "imageio/gdal_raster.h"
#include "tools/common/cli_options.h"
#include "tools/common/output_file.h"
#include "tools/scene/bmp_rows.h"
#include "tools/scene/correlated_speckle.h"
#include "tools/scene/radar_scene.h"
#include "tools/scene/speckle.h"
#include "tools/scene/synthetic_scene.h"

namespace despeckle_tools {
namespace {

// The names are the keys that readSettings looks up in the parsed map. It reads rows, cols and
// looks, the entries marked true, with at() and no count test, so making one of them optional
// needs a test there, since at() throws on a missing key. boxes and help have a null value name
// and only their presence is tested.
const std::vector<OptionRow> kOptions = {
    {"rows", "R", true, "image height in pixels"},
    {"cols", "C", true, "image width in pixels"},
    {"looks", "L", true, "number of looks of the speckle (> 0, need not be an integer)"},
    {"seed", "S", false, "seed of the speckle, 0 to 2^64-1 (default 1)"},
    {"oversampling", "F", false,
     "sampling rate over the speckle's bandwidth, >= 1 (default 1: white speckle); above 1 "
     "neighbouring pixels are correlated, and L must be at least 1"},
    {"weighting", "A", false,
     "the spectral weight a + (1 - a) cos(2 pi f F) of correlated speckle, a in [0, 1] "
     "(default 0.54, Hamming; 1 is flat)"},
    {"out", "FILE", false, "speckled scene as an 8-bit BMP"},
    {"clean", "FILE", false, "clean scene (no speckle) as an 8-bit BMP"},
    {"text", "BASE", false, "speckled scene as the text matrix BASE.bin"},
    {"tif", "FILE", false, "speckled scene as a float32 GeoTIFF, see below (needs GDAL)"},
    {"clean-tif", "FILE", false, "clean scene as a float32 GeoTIFF (needs GDAL)"},
    {"radar", "KIND", false,
     "a radar-like scene of fields, forests, water, roads, towns and point targets instead: "
     "KIND rural, town, sea or mixed (see below)"},
    {"structures", "FILE", false,
     "with --radar: the scene's known structures as a text file for despeckle-eval"},
    {"threads", "N", false, "threads that make rows (default: the cores, at most 4)"},
    {"boxes", nullptr, false, "print the flat boxes of the scene as NAME r0,c0,r1,c1"},
    {"help", nullptr, false, "print this text"},
};

// Figures quoted in this text live in the code: the 1/32 border and its minimum of 1 pixel in
// writeTif, -9999 in kNoDataAmplitude, the clamp at 255 in greyOf. A change there has to be
// repeated here.
const char* const kSummary =
    "Writes a synthetic radar-like amplitude scene (flat fields, straight and curved edges,\n"
    "a thin line, point targets) multiplied by the square root of Gamma(L, 1/L) speckle.\n"
    "At least one of --out, --clean, --text and --tif is needed. Boxes are rows [r0, r1), cols\n"
    "[c0, c1). The GeoTIFF holds the speckled amplitudes of --out before rounding and clamping,\n"
    "in WGS 84 / UTM zone 32N with 10 m pixels; its border of 1/32 of the smaller side (at\n"
    "least 1 pixel) is nodata (-9999).\n"
    "With --oversampling F > 1 the speckle is band-limited complex Gaussian speckle, L looks\n"
    "averaged in intensity; the intensity correlation of neighbouring pixels, measured on the\n"
    "speckle made, is printed as \"speckle-correlation lag1-rows R lag1-cols R lag2-rows R\n"
    "lag2-cols R\" (rows: pixels of one row, cols: of one column).\n"
    "With --radar KIND the clean scene is instead a radar-like reflectivity scene drawn from\n"
    "--seed (tools/scene/radar_scene.h): Voronoi fields with perturbed borders, flat or mildly\n"
    "textured, forests (Gamma texture), dark water (river, lake, sea), roads and hedges 1-3\n"
    "pixels wide, bright or dark, a town of scatterers 10-30 dB above its background, and\n"
    "point targets 6, 10, 15, 20 and 30 dB above their background on land and at sea. KIND:\n"
    "rural (fields, forests, river, lake, roads), town (a town among fields), sea (a coast\n"
    "with ships), mixed (all of them). Scatterers have the product's point response: the\n"
    "impulse response of the band-limiting filter of --oversampling F --weighting A (one\n"
    "pixel at F = 1). Amplitudes reach several thousand, so --tif and --clean-tif (float)\n"
    "hold the scene; the BMPs clamp at 255. The GeoTIFFs of a radar scene have no nodata\n"
    "border. --structures writes the targets, lines, edges, flat squares and town of the\n"
    "scene, one tab-separated record a line (format in its header and in doc/evaluation.md), for\n"
    "despeckle-eval --structures; --boxes prints the flat squares.";

// The checked options of one run. An empty path means that output is not wanted. SpeckleRows and
// RowBlock keep references to this object, so it has to outlive both, and it must not change while
// they work.
struct Settings {
    int rows = 0;
    int cols = 0;
    double looks = 0.0;
    std::uint64_t seed = 1;
    SpeckleSpectrum spectrum{1.0, 0.54};
    // text holds the finished file name with ".bin" already appended, not the BASE given on the
    // command line.
    std::string out, clean, text, tif, cleanTif, structures;
    bool boxes = false;
    bool radar = false;
    RadarKind radarKind = RadarKind::kMixed;
    int threads = 1;

    // An oversampling of exactly 1 counts as white. This test picks the speckle path in
    // SpeckleRows and in RowBlock, and they have to agree on it, because RowBlock fills its
    // factors only when it is true.
    bool correlated() const { return spectrum.oversampling > 1.0; }
};

// Stops at the first bad option with one message in *error; *s may then be partly filled. The
// order matters: the looks test needs the oversampling, and the comparison of file names needs all
// the paths in their final form.
bool readSettings(const std::map<std::string, std::string>& v, Settings* s, std::string* error) {
    if (!readPositiveInt("rows", v.at("rows"), &s->rows, error)) return false;
    if (!readPositiveInt("cols", v.at("cols"), &s->cols, error)) return false;
    if (!readPositiveDouble("looks", v.at("looks"), &s->looks, error)) return false;
    if (v.count("seed") != 0 && !readUint64("seed", v.at("seed"), &s->seed, error)) return false;
    if (v.count("oversampling") != 0 &&
        !readPositiveDouble("oversampling", v.at("oversampling"), &s->spectrum.oversampling, error))
        return false;
    // The default of 1 never gets in here, so the option is present whenever the message reads it
    // with at().
    if (s->spectrum.oversampling < 1.0) {
        *error = "Error: --oversampling must be at least 1 (1 is white speckle), not " +
                 v.at("oversampling") + "!";
        return false;
    }
    if (v.count("weighting") != 0) {
        const std::string& text = v.at("weighting");
        char* end = nullptr;
        const double a = text.empty() ? -1.0 : std::strtod(text.c_str(), &end);
        // The end test refuses trailing characters: "0.5x" stops the conversion at the x. The
        // range is written as a negated conjunction so that "nan", which strtod accepts, fails it
        // too. An empty text is tested first, as end is still null then.
        if (text.empty() || end != text.c_str() + text.size() || !(a >= 0.0 && a <= 1.0)) {
            *error = "Error: --weighting must be a number from 0 to 1, not \"" + text + "\"!";
            return false;
        }
        s->spectrum.weighting = a;
    }
    // Uses the oversampling read above; white speckle may have a fractional number of looks below
    // 1.
    if (s->correlated() && s->looks < 1.0) {
        *error = "Error: correlated speckle (--oversampling above 1) needs --looks of at least 1!";
        return false;
    }
    if (v.count("out") != 0) s->out = v.at("out");
    if (v.count("clean") != 0) s->clean = v.at("clean");
    // The suffix goes on here so that the search for equal names below sees the real file: --text
    // a and --out a.bin collide.
    if (v.count("text") != 0) s->text = v.at("text") + ".bin";
    if (v.count("tif") != 0) s->tif = v.at("tif");
    if (v.count("clean-tif") != 0) s->cleanTif = v.at("clean-tif");
    if (v.count("radar") != 0) {
        s->radar = true;
        if (!radarKindFromName(v.at("radar"), &s->radarKind)) {
            *error =
                "Error: --radar must be rural, town, sea or mixed, not \"" + v.at("radar") + "\"!";
            return false;
        }
    }
    if (v.count("structures") != 0) {
        // run() asks the RadarScene for the listing, and that object exists only with --radar;
        // without this test it would go through a null pointer.
        if (!s->radar) {
            *error = "Error: --structures needs --radar (only radar scenes list their structures)!";
            return false;
        }
        s->structures = v.at("structures");
    }
    if ((!s->tif.empty() || !s->cleanTif.empty()) && !gdalSupported()) {
        *error = kNoGdalSupport;
        return false;
    }
    s->boxes = v.count("boxes") != 0;
    // hardware_concurrency may return 0 when the count is unknown, and the clamp turns that into
    // 1; 16 cores give 4. An explicit --threads replaces the value and is not held to 4.
    s->threads = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1U, 4U));
    if (v.count("threads") != 0 && !readPositiveInt("threads", v.at("threads"), &s->threads, error))
        return false;

    // This limit holds for every run, whichever outputs are asked for.
    if (!bmpSizeFits(s->rows, s->cols)) {
        *error = "Error: a scene of " + v.at("rows") + " x " + v.at("cols") +
                 " pixels is too large for a BMP file (at most 2^31 bytes)!";
        return false;
    }
    // --structures or --boxes alone is enough to run; the boxes go to standard output and need no
    // file.
    if (s->out.empty() && s->clean.empty() && s->text.empty() && s->tif.empty() &&
        s->cleanTif.empty() && s->structures.empty() && !s->boxes) {
        *error = "Error: nothing to write: give --out, --clean, --text or --tif!";
        return false;
    }
    // Each wanted output needs a name of its own, or one would replace another when it gets its
    // final name. Unused outputs are all empty and are skipped, so they do not match each other.
    // The loop bound 6 is the length of this array and has to grow with it.
    const std::pair<const char*, const std::string*> named[] = {
        {"--out", &s->out}, {"--clean", &s->clean},        {"--text", &s->text},
        {"--tif", &s->tif}, {"--clean-tif", &s->cleanTif}, {"--structures", &s->structures}};
    for (int i = 0; i < 6; ++i)
        for (int j = i + 1; j < 6; ++j)
            if (!named[i].second->empty() && *named[i].second == *named[j].second) {
                *error = std::string("Error: ") + named[i].first + " and " + named[j].first +
                         " name the same file " + *named[i].second + "!";
                return false;
            }
    return true;
}

// The buffers of RowBlock and writeTif hold this many rows, so no block passed to them may be
// longer.
constexpr int kBlockRows = 64;

// The speckle factors of the scene, by blocks of rows: white speckle row by
// row from SpeckleSampler (the bytes make-scene has always written), or the
// correlated speckle, whose correlation is measured on the first pass over
// each block.
class SpeckleRows {
  public:
    // The number of blocks is rounded up: 100 rows give (100 + 63) / 64 = 2. correlated is created
    // only for oversampling above 1 and otherwise stays null, which is how make() recognises white
    // speckle.
    SpeckleRows(const Settings& s)
        : settings(s),
          meter(s.cols),
          measured(static_cast<std::size_t>((s.rows + kBlockRows - 1) / kBlockRows)) {
        if (s.correlated())
            correlated = std::make_unique<CorrelatedSpeckle>(s.cols, s.seed, s.looks, s.spectrum);
    }

    // out[(r - begin) * cols + c] for rows [begin, end), begin a multiple of
    // kBlockRows, on `threads` threads.
    void make(int begin, int end, double* out, int threads) {
        const auto width = static_cast<std::size_t>(settings.cols);
        if (!correlated) {
            // Rows are dealt out in turn: with 4 threads, thread 1 takes rows 1, 5, 9 and so on of
            // the block. Each row starts a sampler of its own from the seed and the row number, so
            // its factors depend neither on the thread nor on the block, and no two threads write
            // the same row.
            auto work = [&](int first, int step) {
                for (int r = begin + first; r < end; r += step) {
                    SpeckleSampler sampler(rowStreamSeed(settings.seed, r), settings.looks);
                    double* row = out + static_cast<std::size_t>(r - begin) * width;
                    for (std::size_t c = 0; c < width; ++c) row[c] = sampler.next();
                }
            };
            // No more threads than rows: a block of 3 rows uses 3 even when 4 are allowed. The
            // count is also the step of the row loop, which must not be 0.
            threads = std::max(1, std::min(threads, end - begin));
            std::vector<std::thread> pool;
            // The pool starts at share 1 because the calling thread does share 0 itself.
            for (int t = 1; t < threads; ++t) pool.emplace_back(work, t, threads);
            work(0, threads);
            // The lambda refers to locals of this call, so the threads have to end before it
            // returns; destroying a thread that was not joined would also terminate the program.
            for (std::thread& th : pool) th.join();
            return;
        }
        correlated->rows(begin, end, out, threads);
        const std::size_t block = static_cast<std::size_t>(begin / kBlockRows);
        // The factors are already in out at this point, so a later pass over the scene still gets
        // its values; only the measurement is left out, which keeps repeated passes from being
        // counted again.
        if (measured[block]) return;
        measured[block] = true;
        madeAny = true;
        meter.startBlock();
        for (int r = begin; r < end; ++r)
            meter.addRow(out + static_cast<std::size_t>(r - begin) * width);
    }

    // The measured correlations, "" for white speckle.
    std::string report() const {
        // Also empty when no speckle was made at all, for example with --clean-tif or --boxes
        // alone.
        if (!madeAny) return "";
        char line[160];
        std::snprintf(line, sizeof line,
                      "speckle-correlation lag1-rows %.4f lag1-cols %.4f lag2-rows %.4f "
                      "lag2-cols %.4f",
                      meter.correlation(1, true), meter.correlation(1, false),
                      meter.correlation(2, true), meter.correlation(2, false));
        return line;
    }

  private:
    const Settings& settings;
    // Null for white speckle.
    std::unique_ptr<CorrelatedSpeckle> correlated;
    CorrelationMeter meter;
    std::vector<bool> measured;
    bool madeAny = false;
};

// The clean amplitudes of the scene made: the classic synthetic one or a
// radar scene.
struct CleanSource {
    // run() sets exactly one of the two pointers and keeps the scene it points to alive; at()
    // would go through a null pointer if both were unset.
    const SyntheticScene* synthetic = nullptr;
    const RadarScene* radar = nullptr;

    double at(int r, int c) const {
        return radar != nullptr ? radar->amplitudeAt(r, c) : synthetic->amplitudeAt(r, c);
    }
};

// An amplitude as an 8-bit grey level: rounded, clamped to 0..255.
std::uint8_t greyOf(double v) {
    // The negated test sends NaN to 0 together with zero and negative values.
    if (!(v > 0.0)) return 0;
    // Tested before the cast, because converting a value outside the range of the integer type is
    // undefined. 254.4 still rounds to 254, while 254.5 and everything above gives 255.
    if (v >= 254.5) return 255;
    return static_cast<std::uint8_t>(std::floor(v + 0.5));
}

// The rows [begin, end) of the noisy and/or the clean scene, made by several
// threads. Every row depends only on the scene, the seed and its index, and
// each thread fills rows of its own, so the result does not depend on the
// number of threads.
class RowBlock {
  public:
    // Both buffers hold one block of kBlockRows rows and are reused by each make(); factors stays
    // empty unless the speckle is correlated.
    RowBlock(const Settings& s, const CleanSource& scene, SpeckleRows& speckle)
        : settings(s),
          scene(scene),
          speckle(speckle),
          noisy(static_cast<std::size_t>(kBlockRows) * s.cols),
          clean(static_cast<std::size_t>(kBlockRows) * s.cols) {}

    // Fills the buffers for one block of at most kBlockRows rows. A kind that is not wanted keeps
    // whatever its buffer held before, so only the rows asked for may be read afterwards.
    void make(int blockBegin, int blockEnd, bool wantNoisy, bool wantClean) {
        // slot() subtracts begin, so it is set before any thread starts writing rows.
        begin = blockBegin;
        // Correlated factors are made for the whole block first, with threads that have ended
        // before the row threads below start; those then only read them. White speckle needs no
        // buffer, as each row draws its own factors.
        if (wantNoisy && settings.correlated()) {
            factors.resize(static_cast<std::size_t>(blockEnd - blockBegin) * settings.cols);
            speckle.make(blockBegin, blockEnd, factors.data(), settings.threads);
        }
        auto work = [&](int first, int step) {
            for (int r = blockBegin + first; r < blockEnd; r += step) {
                // A radar scene has its rows made here from single amplitudes, while the synthetic
                // scene writes whole rows itself.
                if (scene.radar != nullptr) {
                    radarRows(r, wantNoisy, wantClean, blockBegin);
                    continue;
                }
                const SyntheticScene& synthetic = *scene.synthetic;
                if (wantNoisy && settings.correlated())
                    synthetic.noisyRowFrom(
                        r,
                        factors.data() + static_cast<std::size_t>(r - blockBegin) * settings.cols,
                        slot(noisy, r));
                else if (wantNoisy)
                    synthetic.noisyRow(r, settings.seed, settings.looks, slot(noisy, r));
                if (wantClean) synthetic.cleanRow(r, slot(clean, r));
            }
        };
        // At most one thread per row; the calling thread again takes share 0.
        const int threads = std::min(settings.threads, blockEnd - blockBegin);
        std::vector<std::thread> pool;
        for (int t = 1; t < threads; ++t) pool.emplace_back(work, t, threads);
        work(0, threads);
        for (std::thread& th : pool) th.join();
    }

    // The pointer leads into the block buffer: r has to lie in the block made last, and the next
    // make() overwrites the row.
    const std::uint8_t* noisyRow(int r) { return slot(noisy, r); }
    const std::uint8_t* cleanRow(int r) { return slot(clean, r); }

  private:
    // One row of a radar scene, with the same draws as the synthetic scene's.
    void radarRows(int r, bool wantNoisy, bool wantClean, int blockBegin) {
        const int cols = settings.cols;
        if (wantNoisy) {
            std::uint8_t* out = slot(noisy, r);
            if (settings.correlated()) {
                const double* f = factors.data() + static_cast<std::size_t>(r - blockBegin) * cols;
                // The factors apply to intensity, so an amplitude is multiplied by their square
                // root: a clean 100 with a factor of 4 becomes 200, with 0.25 it becomes 50.
                for (int c = 0; c < cols; ++c) out[c] = greyOf(scene.at(r, c) * std::sqrt(f[c]));
            } else {
                // Seeded exactly as in SpeckleRows::make, so that the BMP and text rows get the
                // factors used for the GeoTIFF. One factor is drawn per column from left to right;
                // a skipped or additional draw would shift the rest of the row.
                SpeckleSampler sampler(rowStreamSeed(settings.seed, r), settings.looks);
                for (int c = 0; c < cols; ++c)
                    out[c] = greyOf(scene.at(r, c) * std::sqrt(sampler.next()));
            }
        }
        if (wantClean) {
            std::uint8_t* out = slot(clean, r);
            for (int c = 0; c < cols; ++c) out[c] = greyOf(scene.at(r, c));
        }
    }

    std::uint8_t* slot(std::vector<std::uint8_t>& rows, int r) {
        // Rows are stored relative to the start of the block: with begin 64, row 66 starts at
        // offset 2 * cols. The widening cast comes before the product, so it is not computed in
        // int.
        return rows.data() + static_cast<std::size_t>(r - begin) * settings.cols;
    }

    const Settings& settings;
    const CleanSource& scene;
    SpeckleRows& speckle;
    // Intensity factors of the current block, used for correlated speckle only.
    std::vector<double> factors;
    std::vector<std::uint8_t> noisy, clean;
    // Scene row held in the first row of both buffers.
    int begin = 0;
};

// The grey levels of one row as decimal text, separated by blanks.
void formatTextRow(const std::uint8_t* row, int cols, std::string* line) {
    // The caller passes the same string for each row, and it is emptied here before use.
    line->clear();
    // A grey level has at most three digits, so the conversion can not fail and its error code is
    // ignored. to_chars writes no terminating zero, which is why the text is appended up to end.
    char digits[4];
    for (int c = 0; c < cols; ++c) {
        if (c != 0) line->push_back(' ');
        const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, row[c]);
        (void)ec;
        line->append(digits, end);
    }
    line->push_back('\n');
}

// The GeoTIFF's place on the ground: WGS 84 / UTM zone 32N, 10 m pixels.
constexpr const char* kUtm32nWkt =
    "PROJCS[\"WGS 84 / UTM zone 32N\",GEOGCS[\"WGS 84\",DATUM[\"WGS_1984\",SPHEROID[\"WGS "
    "84\",6378137,298.257223563,AUTHORITY[\"EPSG\",\"7030\"]],AUTHORITY[\"EPSG\",\"6326\"]],"
    "PRIMEM[\"Greenwich\",0,AUTHORITY[\"EPSG\",\"8901\"]],UNIT[\"degree\",0.0174532925199433,"
    "AUTHORITY[\"EPSG\",\"9122\"]],AUTHORITY[\"EPSG\",\"4326\"]],PROJECTION[\"Transverse_"
    "Mercator\"],PARAMETER[\"latitude_of_origin\",0],PARAMETER[\"central_meridian\",9],"
    "PARAMETER[\"scale_factor\",0.9996],PARAMETER[\"false_easting\",500000],PARAMETER["
    "\"false_northing\",0],UNIT[\"metre\",1,AUTHORITY[\"EPSG\",\"9001\"]],AXIS[\"Easting\","
    "EAST],AXIS[\"Northing\",NORTH],AUTHORITY[\"EPSG\",\"32632\"]]";
constexpr double kNoDataAmplitude = -9999.0;

RasterGeoreference sceneGeoreference(const Settings& s) {
    RasterGeoreference geo;
    // In GDAL's order: left edge, pixel width, row rotation, top edge, column rotation, pixel
    // height. The height is negative because northing falls as rows go down: the top of row 100
    // lies at 5000000 - 1000 = 4999000 m.
    geo.geoTransform = std::array<double, 6>{500000.0, 10.0, 0.0, 5000000.0, 0.0, -10.0};
    geo.projection = kUtm32nWkt;
    char looks[64];
    // 17 significant digits bring a double back exactly when the text is read again, at the price
    // of entries such as 2.7000000000000002 for 2.7.
    std::snprintf(looks, sizeof looks, "%.17g", s.looks);
    geo.metadata = {"AREA_OR_POINT=Area", std::string("SCENE_LOOKS=") + looks,
                    "SCENE_SEED=" + std::to_string(s.seed), "SCENE_VALUES=amplitude"};
    if (s.radar) geo.metadata.push_back(std::string("SCENE_RADAR=") + radarKindName(s.radarKind));
    if (s.correlated()) {
        char spectrum[96];
        std::snprintf(spectrum, sizeof spectrum, "SCENE_OVERSAMPLING=%.17g",
                      s.spectrum.oversampling);
        geo.metadata.push_back(spectrum);
        std::snprintf(spectrum, sizeof spectrum, "SCENE_WEIGHTING=%.17g", s.spectrum.weighting);
        geo.metadata.push_back(spectrum);
    }
    // Set for radar scenes too, although writeTif marks none of their pixels.
    geo.noData = kNoDataAmplitude;
    return geo;
}

// The speckled amplitudes of --out before rounding: the same clean scene and
// the same draws, so the BMP is this image rounded and clamped; with `clean`,
// the clean amplitudes of --clean before rounding. The border of the
// classic scene is nodata; a radar scene has none, every pixel being scene.
bool writeTif(const Settings& s, const CleanSource& scene, SpeckleRows* speckle,
              const std::string& path, FloatGeoTiffFile* file, std::string* error) {
    // A null speckle selects the clean image. The file is created, filled from the top down and
    // closed here, but committed only at the end of run().
    if (!file->create(path, s.rows, s.cols, sceneGeoreference(s), error)) return false;
    // Integer division: a 512 x 300 scene gets 300 / 32 = 9 pixels, and a 20 x 20 scene, where it
    // gives 0, gets the minimum of 1.
    const int border = s.radar ? 0 : std::max(1, std::min(s.rows, s.cols) / 32);
    std::vector<double> values(static_cast<std::size_t>(kBlockRows) * s.cols);
    std::vector<unsigned char> noData(values.size());
    for (int begin = 0; begin < s.rows; begin += kBlockRows) {
        const int end = std::min(s.rows, begin + kBlockRows);
        // values first receives the speckle factors; the loop below then replaces each by its
        // amplitude in place, reading it once just before it is overwritten.
        if (speckle != nullptr) speckle->make(begin, end, values.data(), s.threads);
        for (int r = begin; r < end; ++r) {
            double* row = values.data() + static_cast<std::size_t>(r - begin) * s.cols;
            unsigned char* mask = noData.data() + static_cast<std::size_t>(r - begin) * s.cols;
            for (int c = 0; c < s.cols; ++c) {
                row[c] = speckle != nullptr ? scene.at(r, c) * std::sqrt(row[c]) : scene.at(r, c);
                // With 300 rows and a border of 9, rows 0 to 8 and 291 to 299 are marked. The
                // amplitude is computed for these pixels as well; only the mask tells them apart.
                mask[c] = r < border || c < border || r >= s.rows - border || c >= s.cols - border;
            }
        }
        if (!file->writeRows(begin, end - begin, values.data(), noData.data(), error)) return false;
    }
    // Closing can still report a failure, so its result decides the result of the whole image.
    return file->close(error);
}

// Builds the scene, opens the BMP, text and structure files, writes the GeoTIFFs, then the
// structure listing, the BMPs and the text matrix. Only then are the files finished and committed,
// and the correlation and boxes printed. The outputs share one scene and one seed. Returns 0, or 1
// after printing the first error.
int run(const Settings& s) {
    // These own the scene, while CleanSource only points to it, so they have to live until the
    // last row is made.
    std::unique_ptr<SyntheticScene> synthetic;
    std::unique_ptr<RadarScene> radar;
    CleanSource scene;
    if (s.radar) {
        // One seed drives both the layout of a radar scene and its speckle, so another seed
        // changes both.
        radar = std::make_unique<RadarScene>(s.rows, s.cols, s.radarKind, s.seed, s.spectrum);
        scene.radar = radar.get();
    } else {
        synthetic = std::make_unique<SyntheticScene>(s.rows, s.cols);
        scene.synthetic = synthetic.get();
    }
    std::string error;
    std::unique_ptr<OutputFile> noisyBmp, cleanBmp, text, structures;
    auto openFile = [&error](const std::string& path, std::unique_ptr<OutputFile>* file) {
        // An output that is not wanted succeeds and leaves its pointer null; the null pointer is
        // what the code below tests to skip it.
        if (path.empty()) return true;
        *file = std::make_unique<OutputFile>();
        return (*file)->open(path, &error);
    };
    if (!openFile(s.out, &noisyBmp) || !openFile(s.clean, &cleanBmp) || !openFile(s.text, &text) ||
        !openFile(s.structures, &structures)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    // A single object serves the GeoTIFF and the row blocks, so the correlation report covers the
    // speckle made by either.
    SpeckleRows speckle(s);
    FloatGeoTiffFile tif, cleanTif;
    if (!s.tif.empty() && !writeTif(s, scene, &speckle, s.tif, &tif, &error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    if (!s.cleanTif.empty() && !writeTif(s, scene, nullptr, s.cleanTif, &cleanTif, &error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    if (structures) {
        char header[200];
        std::snprintf(header, sizeof header,
                      "make-scene --radar %s --rows %d --cols %d --seed %llu --oversampling %g "
                      "--weighting %g",
                      radarKindName(s.radarKind), s.rows, s.cols,
                      static_cast<unsigned long long>(s.seed), s.spectrum.oversampling,
                      s.spectrum.weighting);
        // radar is not null here, as readSettings accepts --structures only together with --radar.
        const std::string listing = radar->structuresText(header);
        structures->write(listing.data(), listing.size());
    }

    RowBlock block(s, scene, speckle);
    if (noisyBmp) writeBmpHeader(*noisyBmp, s.rows, s.cols);
    if (cleanBmp) writeBmpHeader(*cleanBmp, s.rows, s.cols);
    // BMP rows are stored bottom-up, so the blocks go from the bottom up too.
    for (int end = s.rows; end > 0 && (noisyBmp || cleanBmp); end -= kBlockRows) {
        const int begin = std::max(0, end - kBlockRows);
        block.make(begin, end, noisyBmp != nullptr, cleanBmp != nullptr);
        for (int r = end - 1; r >= begin; --r) {
            if (noisyBmp) writeBmpRow(*noisyBmp, block.noisyRow(r), s.cols);
            if (cleanBmp) writeBmpRow(*cleanBmp, block.cleanRow(r), s.cols);
        }
    }
    if (text) {
        // The matrix starts with the number of rows and the number of columns, each on its own
        // line.
        const std::string counts = std::to_string(s.rows) + "\n" + std::to_string(s.cols) + "\n";
        text->write(counts.data(), counts.size());
        std::string line;
        for (int begin = 0; begin < s.rows; begin += kBlockRows) {
            const int end = std::min(s.rows, begin + kBlockRows);
            // Text goes from the top down, so the blocks are made again in this order rather than
            // kept from the BMP pass. The clean rows are not needed.
            block.make(begin, end, true, false);
            for (int r = begin; r < end; ++r) {
                formatTextRow(block.noisyRow(r), s.cols, &line);
                text->write(line.data(), line.size());
            }
        }
    }

    // All files are finished before the first is committed, so a write error found in one of them,
    // such as a full disk, ends the run before any has been renamed.
    for (OutputFile* file : {noisyBmp.get(), cleanBmp.get(), text.get(), structures.get()}) {
        if (file != nullptr && !file->finish(&error)) {
            std::fprintf(stderr, "%s\n", error.c_str());
            return 1;
        }
    }
    for (OutputFile* file : {noisyBmp.get(), cleanBmp.get(), text.get(), structures.get()}) {
        if (file != nullptr && !file->commit(&error)) {
            std::fprintf(stderr, "%s\n", error.c_str());
            return 1;
        }
    }
    // An empty path means the object was never created, so it must not be committed. The others
    // were closed by writeTif.
    if ((!s.tif.empty() && !tif.commit(&error)) ||
        (!s.cleanTif.empty() && !cleanTif.commit(&error))) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    // Printed after the commits, so these lines reach standard output only when the files are in
    // place.
    if (const std::string report = speckle.report(); !report.empty())
        std::printf("%s\n", report.c_str());
    if (s.boxes && radar) {
        for (const RadarFlat& f : radar->flats())
            std::printf("%s %d,%d,%d,%d\n", f.name.c_str(), f.r0, f.c0, f.r1, f.c1);
    } else if (s.boxes) {
        // Without a radar scene the synthetic one exists. r1 and c1 are exclusive, as for the
        // radar squares.
        for (const SceneBox& b : synthetic->flatBoxes())
            std::printf("%s %d,%d,%d,%d\n", b.name.c_str(), b.r0, b.c0, b.r1, b.c1);
    }
    return 0;
}

// Help is answered before readSettings, so it does not depend on the values of the other options.
// Help goes to standard output, errors go to standard error with exit status 1.
int makeSceneMain(int argc, char** argv) {
    std::map<std::string, std::string> values;
    std::string error;
    if (!parseOptions(argc, argv, kOptions, &values, &error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    if (values.count("help") != 0) {
        std::fputs(optionsUsage("make-scene", kSummary, kOptions).c_str(), stdout);
        return 0;
    }
    Settings settings;
    if (!readSettings(values, &settings, &error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    return run(settings);
}

}  // namespace
}  // namespace despeckle_tools

int main(int argc, char** argv) { return despeckle_tools::makeSceneMain(argc, argv); }
