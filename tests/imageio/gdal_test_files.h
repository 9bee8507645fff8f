// Helpers for the GDAL tests: rasters made with GDAL itself, and what GDAL
// reads back from a written GeoTIFF.
#pragma once

#include <cpl_conv.h>
#include <gdal.h>
#include <gtest/gtest.h>
#include <ogr_srs_api.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "imageio/gdal_raster.h"

namespace gdal_test {

// One band's pixels in row-major order; complex bands hold (re, im) pairs.
using BandValues = std::vector<double>;

// The scene that createRaster writes. The dataset's band count is the size of `bands`, and each
// band needs exactly rows * cols values, or twice that for a complex type: 25 x 12 complex pixels
// take 600 doubles. All bands share one `type`.
struct RasterLayout {
    RasterLayout(int r, int c, GDALDataType t, std::vector<BandValues> b)
        : rows(r), cols(c), type(t), bands(std::move(b)) {}

    int rows = 0;
    int cols = 0;
    GDALDataType type = GDT_Float32;
    std::vector<BandValues> bands;
    RasterGeoreference geo;  // noData is set on every band
    const char* driver = "GTiff";
    std::vector<std::string> creationOptions;  // the driver's, "NAME=VALUE"
};

inline void registerDrivers() { GDALAllRegister(); }

// Writes `raster` to `path` through GDAL.
inline void createRaster(const std::string& path, const RasterLayout& raster) {
    // Drivers must be registered before the lookup by name, which otherwise finds none. The ASSERT
    // checks below return from this function alone, so a caller carries on after a failure unless
    // it checks for one.
    registerDrivers();
    GDALDriverH driver = GDALGetDriverByName(raster.driver);
    ASSERT_NE(driver, nullptr);
    // These pointers borrow the strings of `raster.creationOptions`. GDAL takes the list without a
    // length, so the null pointer at the end is what stops it.
    std::vector<const char*> options;
    for (const std::string& option : raster.creationOptions) options.push_back(option.c_str());
    options.push_back(nullptr);
    GDALDatasetH ds = GDALCreate(driver, path.c_str(), raster.cols, raster.rows,
                                 static_cast<int>(raster.bands.size()), raster.type,
                                 const_cast<char**>(options.data()));
    ASSERT_NE(ds, nullptr) << path;
    if (raster.geo.geoTransform) {
        // A local copy, because the layout is const and the call is given a mutable array.
        std::array<double, 6> t = *raster.geo.geoTransform;
        GDALSetGeoTransform(ds, t.data());
    }
    if (!raster.geo.projection.empty()) GDALSetProjection(ds, raster.geo.projection.c_str());
    if (!raster.geo.gcps.empty()) {
        std::vector<GDAL_GCP> gcps(raster.geo.gcps.size());
        // Gives each point allocated empty id and info strings, which GDALDeinitGCPs frees once
        // GDAL has taken its own copy. Only the coordinates are filled in below, so the points are
        // written without ids or descriptions.
        GDALInitGCPs(static_cast<int>(gcps.size()), gcps.data());
        for (std::size_t i = 0; i < gcps.size(); ++i) {
            gcps[i].dfGCPPixel = raster.geo.gcps[i].pixel;
            gcps[i].dfGCPLine = raster.geo.gcps[i].line;
            gcps[i].dfGCPX = raster.geo.gcps[i].x;
            gcps[i].dfGCPY = raster.geo.gcps[i].y;
            gcps[i].dfGCPZ = raster.geo.gcps[i].z;
        }
        GDALSetGCPs(ds, static_cast<int>(gcps.size()), gcps.data(),
                    raster.geo.gcpProjection.c_str());
        GDALDeinitGCPs(static_cast<int>(gcps.size()), gcps.data());
    }
    for (const std::string& item : raster.geo.metadata) {
        // The split is at the first '=', so a value may itself contain one. Each item needs at
        // least one '='.
        const std::size_t eq = item.find('=');
        GDALSetMetadataItem(ds, item.substr(0, eq).c_str(), item.substr(eq + 1).c_str(), nullptr);
    }
    const bool complex = GDALDataTypeIsComplex(raster.type) != 0;
    for (std::size_t b = 0; b < raster.bands.size(); ++b) {
        // GDAL numbers bands from 1, the vector from 0.
        GDALRasterBandH band = GDALGetRasterBand(ds, static_cast<int>(b) + 1);
        if (raster.geo.noData) GDALSetRasterNoDataValue(band, *raster.geo.noData);
        // Copied because GDALRasterIO takes a non-const buffer even when it writes to the file.
        // The buffer is double, or pairs of doubles, whatever the raster's type: GDAL converts to
        // that type on the way.
        BandValues values = raster.bands[b];
        ASSERT_EQ(values.size(),
                  static_cast<std::size_t>(raster.rows) * raster.cols * (complex ? 2 : 1));
        ASSERT_EQ(
            GDALRasterIO(band, GF_Write, 0, 0, raster.cols, raster.rows, values.data(), raster.cols,
                         raster.rows, complex ? GDT_CFloat64 : GDT_Float64, 0, 0),
            CE_None);
    }
    // Closing flushes what GDAL still holds in its cache. The file is complete for another reader
    // only after this.
    GDALClose(ds);
}

// A projection as WKT, from its EPSG code.
inline std::string epsgWkt(int code) {
    OGRSpatialReferenceH srs = OSRNewSpatialReference(nullptr);
    OSRImportFromEPSG(srs, code);
    char* wkt = nullptr;
    // GDAL allocates the text, so it is copied into a string before CPLFree releases it.
    OSRExportToWkt(srs, &wkt);
    std::string text = wkt;
    CPLFree(wkt);
    OSRDestroySpatialReference(srs);
    return text;
}

// Whether two WKT texts name the same system (GDAL may spell one differently
// after a round trip).
inline bool sameSystem(const std::string& a, const std::string& b) {
    // Two files without a projection agree, while one with and one without differ. Empty texts are
    // settled here and never parsed.
    if (a.empty() || b.empty()) return a.empty() && b.empty();
    OGRSpatialReferenceH sa = OSRNewSpatialReference(a.c_str());
    OGRSpatialReferenceH sb = OSRNewSpatialReference(b.c_str());
    // A text that GDAL cannot parse gives a null handle and counts as different.
    const bool same = sa != nullptr && sb != nullptr && OSRIsSame(sa, sb) != 0;
    OSRDestroySpatialReference(sa);
    OSRDestroySpatialReference(sb);
    return same;
}

// What GDAL sees in a raster file.
struct RasterContents {
    // Stays false when the file cannot be opened, with every other field at its default, so check
    // it before trusting an empty result.
    bool opened = false;
    int rows = 0;
    int cols = 0;
    int bandCount = 0;
    GDALDataType type = GDT_Unknown;
    std::vector<float> values;  // band 1 as float32
    std::optional<std::array<double, 6>> geoTransform;
    std::string projection;
    std::vector<GroundControlPoint> gcps;
    std::string gcpProjection;
    std::optional<double> noData;
    // An absent key gives "", the same as a key with an empty value.
    std::string metadataItem(const std::string& key) const {
        for (const auto& [k, v] : metadata)
            if (k == key) return v;
        return "";
    }
    std::vector<std::pair<std::string, std::string>> metadata;
};

// Copies everything out before closing the dataset, so the result outlives it. Type, nodata and
// values come from band 1 alone. A failed open shows only in `opened`, whereas failed pixel
// reading is recorded as a test failure and the rest is still collected; ASSERT cannot be used in
// a function that returns a value.
inline RasterContents readRaster(const std::string& path) {
    registerDrivers();
    RasterContents c;
    GDALDatasetH ds = GDALOpen(path.c_str(), GA_ReadOnly);
    if (ds == nullptr) return c;
    c.opened = true;
    c.cols = GDALGetRasterXSize(ds);
    c.rows = GDALGetRasterYSize(ds);
    c.bandCount = GDALGetRasterCount(ds);
    GDALRasterBandH band = GDALGetRasterBand(ds, 1);
    c.type = GDALGetRasterDataType(band);
    c.values.resize(static_cast<std::size_t>(c.rows) * c.cols);
    if (GDALRasterIO(band, GF_Read, 0, 0, c.cols, c.rows, c.values.data(), c.cols, c.rows,
                     GDT_Float32, 0, 0) != CE_None)
        ADD_FAILURE() << "cannot read " << path;
    std::array<double, 6> t{};
    // The call fails when the file has no geotransform, which leaves the optional empty instead of
    // holding a default one.
    if (GDALGetGeoTransform(ds, t.data()) == CE_None) c.geoTransform = t;
    c.projection = GDALGetProjectionRef(ds);
    for (int i = 0; i < GDALGetGCPCount(ds); ++i) {
        const GDAL_GCP& g = GDALGetGCPs(ds)[i];
        c.gcps.push_back(
            {g.pszId, g.pszInfo, g.dfGCPPixel, g.dfGCPLine, g.dfGCPX, g.dfGCPY, g.dfGCPZ});
    }
    c.gcpProjection = GDALGetGCPProjection(ds);
    // The flag is what tells a declared nodata value from the number GDAL returns when there is
    // none.
    int has = 0;
    const double noData = GDALGetRasterNoDataValue(band, &has);
    if (has) c.noData = noData;
    if (char** items = GDALGetMetadata(ds, nullptr)) {
        for (char** item = items; *item != nullptr; ++item) {
            const std::string text = *item;
            const std::size_t eq = text.find('=');
            c.metadata.emplace_back(text.substr(0, eq), text.substr(eq + 1));
        }
    }
    GDALClose(ds);
    return c;
}

// A GeoTIFF of `bandCount` float32 bands of 100 x 100 ones, interleaved by
// pixel and compressed in one 128 x 128 tile, whose header then declares
// tiles of `tile` x `tile` pixels: a file of a few kilobytes that asks GDAL
// for bandCount * tile * tile * 4 bytes to decode its one tile.
inline void writeOversizedTileTiff(const std::string& path, int bandCount, int tile) {
    const std::string made = path + ".made.tif";
    // The 100 x 100 image fits in one tile both before and after the patch, so the file's single
    // tile entry still matches the enlarged header. With 64 bands and tiles of 4096, decoding asks
    // for 64 * 4096 * 4096 * 4 bytes, which is 4 GiB.
    RasterLayout layout(100, 100, GDT_Float32,
                        std::vector<BandValues>(bandCount, BandValues(100 * 100, 1.0)));
    layout.creationOptions = {"TILED=YES", "BLOCKXSIZE=128", "BLOCKYSIZE=128", "INTERLEAVE=PIXEL",
                              "COMPRESS=DEFLATE"};
    createRaster(made, layout);
    std::ifstream in(made, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    in.close();
    std::remove(made.c_str());
    // A classic little-endian TIFF: the first directory's TileWidth (322)
    // and TileLength (323) entries hold their value in place.
    ASSERT_EQ(bytes.substr(0, 4), std::string("II*\0", 4));
    // Going through unsigned char keeps bytes from 0x80 up from being sign-extended where char is
    // signed.
    auto u16 = [&](std::size_t at) {
        return static_cast<unsigned>(static_cast<unsigned char>(bytes[at])) |
               static_cast<unsigned>(static_cast<unsigned char>(bytes[at + 1])) << 8;
    };
    auto u32 = [&](std::size_t at) { return u16(at) | u16(at + 2) << 16; };
    const std::size_t directory = u32(4);
    int patched = 0;
    for (unsigned e = 0; e < u16(directory); ++e) {
        // A directory is a 2-byte count followed by 12-byte entries, so entry 3 starts 38 bytes
        // in. Within an entry the tag is at 0, the type at 2 and the value at 8.
        const std::size_t entry = directory + 2 + 12 * std::size_t{e};
        const unsigned tag = u16(entry);
        if (tag != 322 && tag != 323) continue;
        const unsigned width = u16(entry + 2) == 3 ? 2 : 4;  // SHORT or LONG
        // Low byte first: 4096 is 0x1000, stored as 00 10. In a SHORT entry `tile` must not exceed
        // 65535.
        for (unsigned k = 0; k < width; ++k)
            bytes[entry + 8 + k] =
                static_cast<char>((static_cast<unsigned>(tile) >> (8 * k)) & 0xff);
        ++patched;
    }
    // Both dimensions must have been found, or nothing is written to `path`.
    ASSERT_EQ(patched, 2);
    std::ofstream(path, std::ios::binary) << bytes;
}

}  // namespace gdal_test
