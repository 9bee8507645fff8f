// The GDAL functions that the reader and the writer call, found in GDAL's
// shared library when a run first needs them.
//
// GDAL brings some hundred shared libraries with it; loading them all takes
// about 0.1 s and 30 MiB at every start of the tool, which a run that reads a
// BMP and writes a BMP never uses. So the tool is not linked with GDAL: the
// first raster read or float write loads the library (dlopen) and looks up
// the functions below, with the types of GDAL's own declarations.
//
//   std::string error;
//   if (!loadGdal(&error)) { ... error is the one line to print ... }
//   gdal().GDALOpenEx(...);
//
// loadGdal is safe to call from any thread and loads once; gdal() may only be
// called after a loadGdal that succeeded.
#pragma once

#include <cpl_conv.h>
#include <cpl_error.h>
#include <cpl_minixml.h>
#include <cpl_string.h>
#include <cpl_vsi.h>
#include <gdal.h>

#include <string>

// Every function the reader and the writer call, once: X(name) for each.
#define DESPECKLE_GDAL_FUNCTIONS_BASE(X) \
    X(GDALAllRegister)                   \
    X(GDALOpenEx)                        \
    X(GDALClose)                         \
    X(GDALGetRasterCount)                \
    X(GDALGetRasterBand)                 \
    X(GDALGetRasterBandXSize)            \
    X(GDALGetRasterBandYSize)            \
    X(GDALGetRasterDataType)             \
    X(GDALDataTypeIsComplex)             \
    X(GDALGetBlockSize)                  \
    X(GDALGetDataTypeSizeBytes)          \
    X(GDALGetMetadataItem)               \
    X(GDALRasterIO)                      \
    X(GDALSetCacheMax64)                 \
    X(GDALGetRasterNoDataValue)          \
    X(GDALGetRasterScale)                \
    X(GDALGetRasterOffset)               \
    X(GDALSetRasterNoDataValue)          \
    X(GDALGetGeoTransform)               \
    X(GDALSetGeoTransform)               \
    X(GDALGetProjectionRef)              \
    X(GDALSetProjection)                 \
    X(GDALGetGCPCount)                   \
    X(GDALGetGCPs)                       \
    X(GDALGetGCPProjection)              \
    X(GDALSetGCPs)                       \
    X(GDALGetMetadata)                   \
    X(GDALSetMetadata)                   \
    X(GDALGetDescription)                \
    X(GDALSetDescription)                \
    X(GDALValidateCreationOptions)       \
    X(VSIUnlink)                         \
    X(GDALGetDriverByName)               \
    X(GDALCreate)                        \
    X(CPLSetThreadLocalConfigOption)     \
    X(CPLPushErrorHandlerEx)             \
    X(CPLPopErrorHandler)                \
    X(CPLGetErrorHandlerUserData)        \
    X(CPLGetThreadLocalConfigOption)     \
    X(GDALIdentifyDriverEx)              \
    X(GDALGetDriverShortName)            \
    X(GDALGetDatasetDriver)              \
    X(GDALGetFileList)                   \
    X(CSLDestroy)                        \
    X(VSIIngestFile)                     \
    X(VSIFree)                           \
    X(VSIFOpenL)                         \
    X(VSIFReadL)                         \
    X(VSIFSeekL)                         \
    X(VSIFCloseL)                        \
    X(CPLParseXMLString)                 \
    X(CPLDestroyXMLNode)
// 64-bit integer bands keep their nodata value apart, from GDAL 3.5 on.
#if GDAL_VERSION_NUM >= GDAL_COMPUTE_VERSION(3, 5, 0)
#define DESPECKLE_GDAL_FUNCTIONS(X)    \
    DESPECKLE_GDAL_FUNCTIONS_BASE(X)   \
    X(GDALGetRasterNoDataValueAsInt64) \
    X(GDALGetRasterNoDataValueAsUInt64)
#else
#define DESPECKLE_GDAL_FUNCTIONS(X) DESPECKLE_GDAL_FUNCTIONS_BASE(X)
#endif

// A pointer of GDAL's own type for each of them.
struct GdalFunctions {
#define DESPECKLE_GDAL_MEMBER(name) decltype(&::name) name = nullptr;
    DESPECKLE_GDAL_FUNCTIONS(DESPECKLE_GDAL_MEMBER)
#undef DESPECKLE_GDAL_MEMBER
};

// Loads GDAL and registers its drivers, once. On failure, false with
//   "Error: GDAL can not be loaded (<reason>)!"
// in `*error`, every time it is asked.
bool loadGdal(std::string* error);

// The functions of the loaded library. REQUIRES: loadGdal() returned true.
const GdalFunctions& gdal();
