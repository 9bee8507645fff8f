#include "imageio/geotiff_layout.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>

namespace {

std::string upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// The NAME of "NAME=VALUE" in capitals; empty when there is no '='.
std::string nameOf(const std::string& item) {
    const std::size_t eq = item.find('=');
    return eq == std::string::npos ? std::string() : upper(item.substr(0, eq));
}

std::string valueOf(const std::string& item) {
    const std::size_t eq = item.find('=');
    return eq == std::string::npos ? std::string() : item.substr(eq + 1);
}

// GDAL's reading of a boolean option: everything but NO, FALSE, OFF and 0
// is true.
bool isTrue(const std::string& value) {
    const std::string v = upper(value);
    return !(v == "NO" || v == "FALSE" || v == "OFF" || v == "0");
}

// The value of the last item named `name`, or `fallback`.
std::string lookUp(const std::vector<std::string>& items, const std::string& name,
                   const std::string& fallback) {
    std::string value = fallback;
    for (const std::string& item : items)
        if (nameOf(item) == name) value = valueOf(item);
    return value;
}

bool given(const std::vector<std::string>& items, const std::string& name) {
    return std::any_of(items.begin(), items.end(),
                       [&](const std::string& item) { return nameOf(item) == name; });
}

// A positive count of pixels from an option's text; 0 when it is none.
double count(const std::string& text) {
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    return end != text.c_str() && v >= 1.0 ? v : 0.0;
}

}  // namespace

std::vector<std::string> geoTiffCreationOptions(const GeoTiffOptions& options) {
    // The classic layout's one creation option: beyond 4 GiB a classic TIFF
    // cannot address its data, so BigTIFF then.
    if (!options.product) return {"BIGTIFF=IF_SAFER"};
    std::vector<std::string> defaults = defaultProductCreationOptions();
    // The floating-point predictor takes float pixels only; integers have
    // their own, the horizontal difference.
    if (options.pixelType != OutputPixelType::kFloat32) {
        for (std::string& item : defaults)
            if (nameOf(item) == "PREDICTOR") item = "PREDICTOR=2";
    }
    return mergeCreationOptions(defaults, options.creationOptions);
}

std::vector<std::string> mergeCreationOptions(const std::vector<std::string>& defaults,
                                              const std::vector<std::string>& givenItems) {
    const bool strips = given(givenItems, "TILED") && !isTrue(lookUp(givenItems, "TILED", "YES"));
    const std::string compress = upper(lookUp(givenItems, "COMPRESS", ""));
    const bool predictorWorks =
        compress.empty() || compress == "LZW" || compress == "DEFLATE" || compress == "ZSTD";
    std::vector<std::string> merged;
    for (const std::string& item : defaults) {
        const std::string name = nameOf(item);
        if (given(givenItems, name)) continue;
        if (strips && (name == "BLOCKXSIZE" || name == "BLOCKYSIZE")) continue;
        if (!predictorWorks && name == "PREDICTOR") continue;
        merged.push_back(item);
    }
    // GDAL would take the first of two items of one name; the later --co is
    // the one meant, so only it is passed.
    for (std::size_t k = 0; k < givenItems.size(); ++k) {
        const std::string name = nameOf(givenItems[k]);
        const bool repeated = std::any_of(
            givenItems.begin() + static_cast<std::ptrdiff_t>(k) + 1, givenItems.end(),
            [&](const std::string& later) { return !name.empty() && nameOf(later) == name; });
        if (!repeated) merged.push_back(givenItems[k]);
    }
    return merged;
}

std::string sideFileOption(const std::vector<std::string>& items) {
    for (const std::string& item : items) {
        const std::string name = nameOf(item);
        if ((name == "TFW" || name == "WORLDFILE" || name == "RPB" || name == "RPCTXT") &&
            isTrue(valueOf(item)))
            return item;
    }
    return {};
}

GeoTiffBlocks geoTiffBlocks(const std::vector<std::string>& items, int rows, int cols) {
    const double pixel = 4.0;  // float32
    const double width = std::max(1, cols);
    const double height = std::max(1, rows);
    GeoTiffBlocks blocks;
    if (isTrue(lookUp(items, "TILED", "NO"))) {
        // GDAL allocates a whole tile, however much of it lies beyond the
        // image; an unusable size is refused by the options check.
        const double x = count(lookUp(items, "BLOCKXSIZE", "256"));
        const double y = count(lookUp(items, "BLOCKYSIZE", "256"));
        const double bx = x > 0.0 ? x : 256.0;
        const double by = y > 0.0 ? y : 256.0;
        blocks.block = bx * by * pixel;
        blocks.row = std::ceil(width / bx) * blocks.block;
        return blocks;
    }
    // A strip spans the width; GDAL cuts its height to the image's, and
    // without a height libtiff aims at strips of 8 KiB.
    double stripRows = count(lookUp(items, "BLOCKYSIZE", ""));
    if (stripRows == 0.0) stripRows = count(lookUp(items, "ROWS_PER_STRIP", ""));
    if (stripRows == 0.0) stripRows = std::max(1.0, std::floor(8192.0 / (width * pixel)));
    blocks.block = width * std::min(stripRows, height) * pixel;
    blocks.row = blocks.block;
    return blocks;
}

std::vector<std::string> rasterCompanionSuffixes() {
    return {".aux.xml", ".ovr", ".OVR", ".msk", ".MSK", ".aux", ".AUX"};
}
