// What the reader lets GDAL open: the drivers, the names and the files a
// raster may reach (see "What GDAL may open" in imageio/gdal_raster.h).
//
// GDAL opens far more than files: any of its two hundred drivers claims a
// name it recognises ("MEM:::DATAPOINTER=..." reads from a memory address),
// URLs and its network file systems fetch from servers, and a VRT names other
// files that GDAL opens while it opens the VRT, a FIFO among them blocking
// the open for ever. So every name is checked here before GDAL sees it, the
// files a VRT refers to included (recursively), and the files of the opened
// dataset once more afterwards. REQUIRES for all: loadGdal() succeeded.
#pragma once

#include <gdal.h>

#include <string>
#include <vector>

#include "imageio/gdal_raster.h"

// GDAL's null-terminated list of the drivers that rasters are opened with.
char** allowedRasterDrivers();

// The name GDAL is given for the user's `path`: a relative file name with
// the working directory before it, so that GDAL takes the file and the
// names a VRT gives relative to it from where the user meant, whatever
// directory the process is in when GDAL opens them; any other name as it is.
std::string gdalOpenName(const std::string& path);

// Empty when `path` may be handed to GDAL (as gdalOpenName(path)) as
// `access` allows; else the one error line, which names files as the user
// would (relative to the working directory when `path` was). Every file the
// raster names is resolved as GDAL resolves it (a VRT's relative sources,
// raw bands' included, by GDAL's reading of relativeToVRT) and checked once
// however often it is named; at most 8 levels of VRTs and 10000 files are
// followed, more is refused. Refused wherever they are named: /vsisparse/
// (its regions may be any file), /vsistdin/. The network guard
// (GuardedReadOptions) is in force throughout. Opens nothing but regular
// files (to identify them and to read a VRT's description) and never waits
// on a FIFO or a device. `readsAfterDirectoryChange`: the caller reads the
// rows after entering its run directory (access.runDirectoryBeside), so a
// VRT source named relative to the working directory is refused.
std::string checkBeforeOpen(const std::string& path, const GdalReadAccess& access,
                            bool readsAfterDirectoryChange = false);

// Empty when every file of the opened `dataset` (opened as
// gdalOpenName(path)) is one that `access` allows: no network address
// unless allowed, no FIFO, socket or device, no /vsisparse/ or /vsistdin/.
std::string checkDatasetFiles(const std::string& path, GDALDatasetH dataset,
                              const GdalReadAccess& access);

// A source band of a VRT band: the file it reads and the band there.
struct VrtSource {
    std::string file;  // as GDAL opens it: a relative name taken from the VRT's directory
    int band = 1;      // a mask source ("mask,N") counts as band N
};

// The sources of `band`, a band of the VRT `vrtPath`, as GDAL lists them
// (every simple, complex and filtered source); for a "vrt://file?..." name,
// band 1 of that file; empty for any other band.
std::vector<VrtSource> vrtSources(GDALRasterBandH band, const std::string& vrtPath);

// GDAL configuration for the calling thread while a raster is opened and
// read: no Python pixel functions in a VRT, and, unless the network is
// allowed, GDAL's HTTP file systems treating every name as absent, so that
// nothing the checks above missed can make a request. The earlier values
// come back when the object goes.
class GuardedReadOptions {
  public:
    explicit GuardedReadOptions(const GdalReadAccess& access);
    ~GuardedReadOptions();
    GuardedReadOptions(const GuardedReadOptions&) = delete;
    GuardedReadOptions& operator=(const GuardedReadOptions&) = delete;

  private:
    struct Saved {
        const char* key;
        bool had;
        std::string value;
    };
    void set(const char* key, const char* value);
    Saved saved_[2];
    int count_ = 0;
};
