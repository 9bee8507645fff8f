// The checks on what GDAL may open (see imageio/gdal/raster_access.h).
#include "imageio/gdal/raster_access.h"

#include <cpl_minixml.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "imageio/gdal/gdal_errors.h"
#include "imageio/gdal/gdal_library.h"
#include "imageio/gdal/hdf5_storage.h"

namespace {

// The drivers rasters are opened with; imageio/gdal_raster.h says why these.
// Drivers that this build of GDAL lacks are simply not found.
const char* kAllowedDrivers[] = {
    "GTiff",      "VRT",      "ENVI",     "EHdr",   "HFA",   "NITF",      "JP2OpenJPEG",
    "JP2KAK",     "JP2ECW",   "JP2MrSID", "netCDF", "HDF5",  "HDF5Image", "SAFE",
    "RS2",        "SAR_CEOS", "CEOS",     "TSX",    "COSAR", "ISCE",      "ROI_PAC",
    "JAXAPALSAR", "AirSAR",   "COASP",    "GFF",    "BMP",   nullptr};

// Prefixes of subdataset names ("NETCDF:scene.nc:VV") that are not the name
// of the driver that reads them.
struct SubdatasetPrefix {
    const char* prefix;
    const char* driver;
};
const SubdatasetPrefix kSubdatasetPrefixes[] = {
    {"GTIFF_DIR", "GTiff"},      {"GTIFF_RAW", "GTiff"},   {"NITF_IM", "NITF"},
    {"SENTINEL1_CALIB", "SAFE"}, {"SENTINEL1_DS", "SAFE"}, {"RADARSAT_2_CALIB", "RS2"},
    {"HDF5", "HDF5Image"},       {"NETCDF", "netCDF"},
};

// GDAL's file systems that reach a server (each also as <name>_streaming).
const char* kNetworkFileSystems[] = {"/vsicurl", "/vsis3",    "/vsigs",      "/vsiaz",  "/vsiadls",
                                     "/vsioss",  "/vsiswift", "/vsiwebhdfs", "/vsihdfs"};

// Archives: a run directory can not be made beside a member of one.
const char* kArchiveFileSystems[] = {"/vsizip/", "/vsitar/", "/vsigzip/", "/vsi7z/", "/vsirar/"};

// VRTs within VRTs are followed this deep; GDAL itself refuses a source
// that nests further than that.
constexpr int kMaxNesting = 8;
// A raster may name this many files, its VRT sources at every level
// together (each counted once): a mosaic of thousands of tiles is read, a
// description made to keep the check busy is not.
constexpr int kMaxFiles = 10000;
// GDAL reads a VRT's sources through every VRT that names them, with no
// cache between the levels: a VRT naming another 12 times, 8 levels deep,
// makes 12^8 reads of the bottom file for each strip from 12 KB of files.
// This many reads (each naming of a source, through every level) are made.
constexpr std::int64_t kMaxReads = 100000;
// A VRT's description is read whole to find its sources; real ones are small.
constexpr GIntBig kMaxDescriptionBytes = 64 << 20;

std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

bool startsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

bool equalNoCase(const std::string& a, const char* b) { return lower(a) == lower(b); }

bool isAllowedDriverName(const char* name) {
    if (name == nullptr) return false;
    for (const char* const* d = kAllowedDrivers; *d != nullptr; ++d)
        if (equalNoCase(*d, name)) return true;
    return false;
}

// Whether `name` holds a URL ("http://...", also inside a subdataset name
// such as "NETCDF:https://...") or names one of GDAL's network file systems
// anywhere (also behind an archive: "/vsizip//vsicurl/..."). Only vrt://,
// the VRT driver's own syntax, is no URL.
bool isNetworkName(const std::string& name) {
    const std::string text = lower(name);
    for (std::size_t at = text.find("://"); at != std::string::npos;
         at = text.find("://", at + 1)) {
        std::size_t begin = at;
        while (begin > 0 &&
               (std::isalnum(static_cast<unsigned char>(text[begin - 1])) != 0 ||
                text[begin - 1] == '+' || text[begin - 1] == '-' || text[begin - 1] == '.'))
            --begin;
        if (begin < at && text.compare(begin, at - begin, "vrt") != 0) return true;
    }
    for (const char* system : kNetworkFileSystems) {
        const std::string prefix = system;
        for (std::size_t at = text.find(prefix); at != std::string::npos;
             at = text.find(prefix, at + 1)) {
            const std::size_t next = at + prefix.size();
            if (next < text.size() && (text[next] == '/' || text[next] == '_' || text[next] == '?'))
                return true;
        }
    }
    return false;
}

bool isInlineVrt(const std::string& name) {
    const std::size_t first = name.find_first_not_of(" \t\r\n");
    return first != std::string::npos && name.compare(first, 11, "<VRTDataset") == 0;
}

// The driver a "DRIVER:..." name is meant for, and the rest of the name;
// nothing when the name has no such prefix (a plain file name may hold a
// colon: "scene:2.tif" names no driver).
struct DriverPrefix {
    std::string prefix;
    std::string driver;  // GDAL's short name
    std::string rest;
};
std::optional<DriverPrefix> driverPrefix(const std::string& name) {
    const std::size_t colon = name.find(':');
    if (colon == std::string::npos || colon < 2) return std::nullopt;
    if (std::isalpha(static_cast<unsigned char>(name[0])) == 0) return std::nullopt;
    for (std::size_t i = 0; i < colon; ++i) {
        const unsigned char c = static_cast<unsigned char>(name[i]);
        if (std::isalnum(c) == 0 && c != '_') return std::nullopt;
    }
    DriverPrefix found;
    found.prefix = name.substr(0, colon);
    found.rest = name.substr(colon + 1);
    for (const SubdatasetPrefix& p : kSubdatasetPrefixes) {
        if (equalNoCase(found.prefix, p.prefix)) {
            found.driver = p.driver;
            return found;
        }
    }
    GDALDriverH driver = gdal().GDALGetDriverByName(found.prefix.c_str());
    if (driver == nullptr) return std::nullopt;
    found.driver = gdal().GDALGetDriverShortName(driver);
    return found;
}

// The local files a subdataset name's rest may name ("2:/data/x.tif",
// "\"/data/x.h5\"://group/band"): every run of its colon-separated parts.
std::vector<std::string> filesInSubdatasetName(const std::string& rest) {
    std::vector<std::string> parts;
    std::string part;
    for (const char c : rest) {
        if (c == ':') {
            parts.push_back(part);
            part.clear();
        } else if (c != '"') {
            part.push_back(c);
        }
    }
    parts.push_back(part);
    std::vector<std::string> files;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        std::string joined;
        for (std::size_t j = i; j < parts.size(); ++j) {
            joined += (j > i ? ":" : "") + parts[j];
            if (!joined.empty()) files.push_back(joined);
        }
    }
    return files;
}

// "is not a regular file" when `file` exists as a FIFO, a socket or a
// device; stat only, which never waits on any of them. Absent names and
// directories (some formats are directories) are GDAL's to judge.
bool isSpecialFile(const std::string& file) {
    struct stat info;
    return stat(file.c_str(), &info) == 0 && !S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode);
}

// A side file of `file` that GDAL would open with it but that is no regular
// file: GDAL looks in the file's directory for "<name>.aux.xml", ".ovr",
// ".msk", and for "<stem>.hdr", ".aux", ".prj" and the like, so every entry
// there named "<stem>." and more (in any case) is checked.
std::optional<std::string> specialSideFile(const std::string& file) {
    const std::filesystem::path path(file);
    const std::string base = path.filename().string();
    const std::string stem = lower(base.substr(0, base.find('.'))) + ".";
    const std::string dir = path.has_parent_path() ? path.parent_path().string() : ".";
    DIR* listing = opendir(dir.c_str());
    if (listing == nullptr) return std::nullopt;
    std::optional<std::string> found;
    while (const dirent* entry = readdir(listing)) {
        const std::string name = entry->d_name;
        if (name == base || !startsWith(lower(name), stem.c_str())) continue;
        struct stat info;
        if (fstatat(dirfd(listing), entry->d_name, &info, 0) == 0 && !S_ISREG(info.st_mode) &&
            !S_ISDIR(info.st_mode)) {
            found = path.has_parent_path() ? (path.parent_path() / name).string() : name;
            break;
        }
    }
    closedir(listing);
    return found;
}

// Whether `file`, with symbolic links and ".." resolved, lies in `dir` or
// below it.
bool isInside(const std::string& file, const std::string& dir) {
    if (startsWith(file, "/vsi") || startsWith(dir, "/vsi")) {
        return startsWith(file, (dir + "/").c_str()) && file.find("/../") == std::string::npos;
    }
    std::error_code error;
    const std::filesystem::path f = std::filesystem::weakly_canonical(file, error);
    if (error) return false;
    const std::filesystem::path d =
        std::filesystem::weakly_canonical(dir.empty() ? "." : dir, error);
    if (error) return false;
    auto fi = f.begin();
    for (auto di = d.begin(); di != d.end(); ++di, ++fi) {
        if (di->empty()) continue;  // the trailing "" of "dir/"
        if (fi == f.end() || *fi != *di) return false;
    }
    return true;
}

// The directory GDAL takes a VRT's relative names from: the name up to its
// last "/" or "\" (both separate directories in GDAL's names, on every
// system), "/" for a file in the root, empty for a name without either.
std::string directoryOf(const std::string& file) {
    const std::size_t slash = file.find_last_of("/\\");
    if (slash == std::string::npos) return std::string();
    if (slash == 0) return file.substr(0, 1);
    return file.substr(0, slash);
}

// Whether GDAL takes `name` as relative to a directory: not when it begins
// with "/" or "\", has a drive ("C:/"), or holds "://" after its first
// character (a URL, vrt://).
bool isRelativeName(const std::string& name) {
    if (!name.empty() && (name[0] == '/' || name[0] == '\\')) return false;
    if (name.size() >= 3 && name[1] == ':' && (name[2] == '/' || name[2] == '\\')) return false;
    return name.size() < 2 || name.find("://", 1) == std::string::npos;
}

// `name` taken from the directory `dir` as GDAL does it: unchanged when it
// is not relative or `dir` is empty, else joined with one "/".
std::string fromDirectory(const std::string& dir, const std::string& name) {
    if (!isRelativeName(name) || dir.empty()) return name;
    if (dir.back() == '/' || dir.back() == '\\') return dir + name;
    return dir + "/" + name;
}

// GDAL reads a relativeToVRT attribute two ways. A raw band's source is
// relative unless the attribute says NO, FALSE, OFF or 0 (in any case, and
// nothing else: " 0" is relative too); a missing attribute makes it
// relative.
bool rawSourceIsRelative(const char* value) {
    if (value == nullptr) return true;
    const std::string v = lower(value);
    return !(v == "no" || v == "false" || v == "off" || v == "0");
}

// Every other source (simple, complex, averaged, a warped VRT's dataset,
// overviews) is relative when C's atoi of the attribute is not 0: "01",
// " 1", "2", "-1" and "1x" are relative, "YES" is not, a missing attribute
// is not. atoi is strtol narrowed to int, so "4294967296" counts as 0.
bool sourceIsRelative(const char* value) {
    if (value == nullptr) return false;
    return static_cast<int>(std::strtol(value, nullptr, 10)) != 0;
}

// The path below GDAL's virtual file systems in `name`
// ("/vsizip//data/a.zip/x.tif" -> "/data/a.zip/x.tif"); empty for /vsimem/.
std::string pathUnderFileSystems(std::string name) {
    while (startsWith(name, "/vsi")) {
        if (startsWith(name, "/vsimem/")) return {};
        const std::size_t slash = name.find('/', 4);
        if (slash == std::string::npos) return {};
        const std::string system = name.substr(0, slash + 1);
        name.erase(0, slash + 1);
        if (system == "/vsisubfile/") {
            const std::size_t comma = name.find(',');
            if (comma != std::string::npos) name.erase(0, comma + 1);
        } else if (system == "/vsicrypt/") {
            const std::size_t file = name.find("file=");
            if (file != std::string::npos) name.erase(0, file + 5);
        }
    }
    std::string path;
    for (const char c : name)
        if (c != '{' && c != '}') path.push_back(c);
    return path;
}

// Whether `name` names GDAL's file system `system` ("/vsisparse") where
// GDAL would take it as one: at the start of the name or of a name within
// it (after "/vsizip/", a driver's "HDF5:", a "," or "=" of /vsisubfile/ and
// /vsicrypt/, a quote or brace), followed by "/", "?" or nothing. A
// directory "/data/vsisparse/" is no such name.
bool namesFileSystem(const std::string& name, const char* system) {
    const std::string text = lower(name);
    const std::size_t length = std::strlen(system);
    for (std::size_t at = text.find(system); at != std::string::npos;
         at = text.find(system, at + 1)) {
        const std::size_t next = at + length;
        const bool ends = next == text.size() || text[next] == '/' || text[next] == '?';
        const bool begins = at == 0 || std::strchr("/:,=\"{(", text[at - 1]) != nullptr;
        if (ends && begins) return true;
    }
    return false;
}

// The local files a /vsi... name reads: the archive or file below the
// virtual file systems ("/vsizip//data/a.zip/x.tif" reads /data/a.zip).
// /vsimem/ reads none.
std::vector<std::string> localFilesUnder(const std::string& name) {
    const std::string path = pathUnderFileSystems(name);
    // The first leading part that is an existing file, not a directory.
    for (std::size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
        const std::string part = end == std::string::npos ? path : path.substr(0, end);
        struct stat info;
        if (!part.empty() && stat(part.c_str(), &info) == 0 && !S_ISDIR(info.st_mode))
            return {part};
        if (end == std::string::npos) return {};
    }
}

const char* attribute(const CPLXMLNode* element, const char* name) {
    for (const CPLXMLNode* child = element->psChild; child != nullptr; child = child->psNext) {
        if (child->eType == CXT_Attribute && equalNoCase(child->pszValue, name) &&
            child->psChild != nullptr)
            return child->psChild->pszValue;
    }
    return nullptr;
}

const char* text(const CPLXMLNode* element) {
    for (const CPLXMLNode* child = element->psChild; child != nullptr; child = child->psNext)
        if (child->eType == CXT_Text) return child->pszValue;
    return nullptr;
}

struct XmlTree {
    CPLXMLNode* root = nullptr;
    ~XmlTree() {
        if (root != nullptr) gdal().CPLDestroyXMLNode(root);
    }
};

// What lies at and below a name: the VRT levels (0 for a file that is no
// VRT) and the reads GDAL makes of files through it, one for the name and
// one for each time a VRT names a source, counted through every level (a
// VRT that names another 12 times, which names a file 12 times, makes 157).
struct Below {
    int levels = 0;
    std::int64_t reads = 1;
};

// The checks of one top-level name and everything it refers to. Every
// file a VRT names is resolved as GDAL resolves it (gdalOpenName for the
// top, the VRT's directory and GDAL's relativeToVRT rules for sources) and
// checked once: a file that many VRTs name, or one VRT many times, is
// checked at its first visit and remembered with the VRT levels below it,
// so that a wide tree of VRTs costs its number of files, not its number of
// paths.
class AccessCheck {
  public:
    // `top` as the user gave it, `opened` as GDAL is given it.
    AccessCheck(const std::string& top, const std::string& opened, const GdalReadAccess& access,
                bool readsAfterDirectoryChange)
        : top_(top), access_(access), readsLater_(readsAfterDirectoryChange) {
        if (opened != top) {
            joined_.emplace(opened, top);
            // The top's directory, shown as the user's.
            joined_.emplace(directoryOf(opened), directoryOf(top));
        }
    }

    // Empty when `name` may be opened as a raster (`raw`: read as the raw
    // bytes of a VRT band, which must lie beside the VRT in `vrtDir`).
    // `*below` becomes what lies at `name` and below it.
    std::string checkName(const std::string& name, int depth, bool raw, const std::string& vrtDir,
                          Below* below) {
        *below = Below();
        if (namesFileSystem(name, "/vsisparse"))
            return refuse(name,
                          "is a /vsisparse/ file, pieced together from other files that this "
                          "tool does not check");
        if (namesFileSystem(name, "/vsistdin"))
            return refuse(name,
                          "is the standard input (/vsistdin/), which this tool does not "
                          "read rasters from");
        if (isNetworkName(name)) {
            if (!access_.allowNetwork)
                return refuse(name, "is a network address; give --allow-network to read it");
            return {};  // what a remote file refers to is checked once it is open
        }
        const std::string key = raw ? "raw\n" + vrtDir + "\n" + name : name;
        if (const auto known = checked_.find(key); known != checked_.end()) {
            if (depth + known->second.levels > kMaxNesting)
                return refuse(top_, "nests VRT files too deeply");
            *below = known->second;
            return {};
        }
        if (seen_.insert(key).second && static_cast<int>(seen_.size()) > kMaxFiles)
            return refuse(top_, "names more than " + std::to_string(kMaxFiles) +
                                    " files (its VRT sources together), more than this tool "
                                    "checks");
        std::string problem;
        if (depth > 0 && readsLater_) problem = checkWorkingDirectoryName(name);
        if (problem.empty())
            problem = raw ? checkRawSource(name, vrtDir) : checkDataset(name, depth, below);
        if (problem.empty()) checked_.emplace(key, *below);
        return problem;
    }

    // Empty when every name in `files` (of the opened dataset) is allowed.
    std::string checkOpenedFiles(char** files) {
        for (char** f = files; f != nullptr && *f != nullptr; ++f) {
            const std::string file = *f;
            if (namesFileSystem(file, "/vsisparse") || namesFileSystem(file, "/vsistdin"))
                return refuse(file, "is a GDAL file system this tool does not read from");
            if (isNetworkName(file)) {
                if (!access_.allowNetwork)
                    return refuse(file, "is a network address; give --allow-network to read it");
                continue;
            }
            if (std::string problem = checkFile(file, file, false, false); !problem.empty())
                return problem;
        }
        return {};
    }

  private:
    // A name as the user knows it: without the working directory that
    // gdalOpenName put before a relative top-level name, in the names taken
    // from its directory (a name the user wrote out whole stays whole).
    std::string shown(const std::string& name) const {
        if (const auto joined = joined_.find(name); joined != joined_.end()) return joined->second;
        return name;
    }

    // `dir` + `name` as GDAL joins them, remembered with the user's form.
    std::string join(const std::string& dir, const std::string& name) {
        const std::string file = fromDirectory(dir, name);
        if (file != name) joined_.emplace(file, fromDirectory(shown(dir), name));
        return file;
    }

    std::string refuse(const std::string& name, const std::string& reason) const {
        if (name == top_ || shown(name) == top_) return "Error: " + top_ + " " + reason + "!";
        return "Error: " + top_ + " refers to " + shown(name) + ", which " + reason + "!";
    }

    // A VRT's source that GDAL opens while the rows are read, after the
    // run has moved into its run directory: a name relative to the working
    // directory (relativeToVRT not set) would then name another file.
    std::string checkWorkingDirectoryName(const std::string& name) {
        bool relative = false;
        if (startsWith(name, "/vsi")) {
            const std::string path = pathUnderFileSystems(name);
            relative = !path.empty() && path[0] != '/';
        } else if (const std::optional<DriverPrefix> prefix = driverPrefix(name)) {
            // A driver off the list is refused for that.
            if (!isAllowedDriverName(prefix->driver.c_str())) return {};
            // A subdataset name's file is one of its colon-separated parts;
            // without an absolute one it is relative.
            relative = true;
            for (const std::string& part : filesInSubdatasetName(prefix->rest))
                if (part[0] == '/' && (part.size() < 2 || part[1] != '/')) relative = false;
        } else {
            relative = !isInlineVrt(name) && isRelativeName(name);
        }
        if (!relative) return {};
        return refuse(name,
                      "is named relative to the working directory, which the run directory "
                      "would change; name it relative to the VRT (relativeToVRT=\"1\") or give an "
                      "output file with -o PATH");
    }

    std::string checkDataset(const std::string& name, int depth, Below* below) {
        if (isInlineVrt(name)) return checkVrtDescription(name, "", depth, below);
        if (startsWith(lower(name), "vrt://")) {
            const std::string inner = name.substr(6, name.find('?') - 6);
            Below inside;
            std::string problem = checkName(inner, depth + 1, false, "", &inside);
            below->levels = inside.levels + 1;
            below->reads = inside.reads + 1;
            return problem;
        }
        const std::optional<DriverPrefix> prefix = driverPrefix(name);
        if (prefix) {
            if (!isAllowedDriverName(prefix->driver.c_str()))
                return refuse(name, "names the GDAL driver " + prefix->driver +
                                        ", which this tool does not read with");
            for (const std::string& file : filesInSubdatasetName(prefix->rest)) {
                if (std::string problem = checkFile(name, file, false); !problem.empty())
                    return problem;
            }
        } else if (std::string problem = checkFile(name, name, true); !problem.empty()) {
            return problem;
        }
        return checkDriver(name, depth, below);
    }

    // The local file `file` that opening `name` reads (itself, the archive
    // under it, or a file named in it). `sideFiles`: also the files GDAL
    // looks for beside a plain file.
    // `lookInside`: also whether an HDF5 file keeps data elsewhere (before
    // GDAL opens it; the HDF5 library would share GDAL's open file after).
    std::string checkFile(const std::string& name, const std::string& file, bool sideFiles,
                          bool lookInside = true) {
        const std::vector<std::string> files =
            startsWith(file, "/vsi") ? localFilesUnder(file) : std::vector<std::string>{file};
        for (const std::string& f : files) {
            if (isSpecialFile(f)) return refuse(f == file ? name : f, "is not a regular file");
        }
        if (lookInside) {
            struct stat info;
            const bool local = !startsWith(file, "/vsi");
            if (!local || (stat(file.c_str(), &info) == 0 && S_ISREG(info.st_mode))) {
                if (std::string problem = hdf5OutsideData(file); !problem.empty())
                    return refuse(file == name ? name : file, problem);
            }
        }
        if (sideFiles && !startsWith(file, "/vsi")) {
            struct stat info;
            if (stat(file.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
                if (const std::optional<std::string> side = specialSideFile(file))
                    return refuse(join(directoryOf(file), std::filesystem::path(*side).filename()),
                                  "is not a regular file");
            }
        }
        return {};
    }

    // A VRT band's raw source is read as bytes, whatever the file holds; so
    // that a VRT can not show the pixels of any file the user may read
    // (/etc/passwd, a key), it must lie in the VRT's directory or below it.
    std::string checkRawSource(const std::string& file, const std::string& vrtDir) {
        if (std::string problem = checkFile(file, file, false); !problem.empty()) return problem;
        if (startsWith(file, "/vsi") && !startsWith(vrtDir, "/vsi"))
            return refuse(file, "is a raw source outside the VRT's directory");
        if (!isInside(file, vrtDir))
            return refuse(file, "is a raw source outside the VRT's directory");
        return {};
    }

    // The driver that will open `name`. The top-level name is opened with
    // the allowed drivers only; a VRT's sources are opened by the VRT driver
    // with every driver, so the first driver that claims one must be an
    // allowed one. A VRT's own sources are checked in turn.
    std::string checkDriver(const std::string& name, int depth, Below* below) {
        GDALDriverH driver = nullptr;
        {
            const GdalErrorScope quiet;
            driver =
                gdal().GDALIdentifyDriverEx(name.c_str(), GDAL_OF_RASTER,
                                            depth == 0 ? allowedRasterDrivers() : nullptr, nullptr);
        }
        if (driver == nullptr) {
            if (depth == 0) return {};  // GDAL's open says why
            return refuse(name, "is not a raster that this tool reads");
        }
        const char* driverName = gdal().GDALGetDriverShortName(driver);
        if (!isAllowedDriverName(driverName))
            return refuse(name, std::string("is read by the GDAL driver ") + driverName +
                                    ", which this tool does not read with");
        if (!equalNoCase(driverName, "VRT")) return {};
        GByte* bytes = nullptr;
        vsi_l_offset size = 0;
        bool read = false;
        {
            const GdalErrorScope quiet;
            read = gdal().VSIIngestFile(nullptr, name.c_str(), &bytes, &size,
                                        kMaxDescriptionBytes) != 0;
        }
        if (!read) {
            gdal().VSIFree(bytes);
            return refuse(name, "is a VRT too large to check");
        }
        const std::string description(reinterpret_cast<const char*>(bytes),
                                      static_cast<std::size_t>(size));
        gdal().VSIFree(bytes);
        const std::string dir = directoryOf(name);
        if (!joined_.count(dir)) joined_.emplace(dir, directoryOf(shown(name)));
        return checkVrtDescription(description, dir, depth, below);
    }

    // Every file the VRT description `xml` refers to, relative names taken
    // from `vrtDir` by GDAL's rules. `*below`: one level more than the
    // deepest source's, and the reads of all sources and the VRT's own.
    std::string checkVrtDescription(const std::string& xml, const std::string& vrtDir, int depth,
                                    Below* below) {
        *below = Below{1, 1};
        if (depth >= kMaxNesting) return refuse(top_, "nests VRT files too deeply");
        XmlTree tree;
        {
            const GdalErrorScope quiet;
            tree.root = gdal().CPLParseXMLString(xml.c_str());
        }
        if (tree.root == nullptr) return {};  // GDAL's open says what is wrong
        return checkElements(tree.root, nullptr, vrtDir, depth, below);
    }

    std::string checkElements(const CPLXMLNode* node, const CPLXMLNode* parent,
                              const std::string& vrtDir, int depth, Below* below) {
        for (; node != nullptr; node = node->psNext) {
            if (node->eType != CXT_Element) continue;
            const std::string element = node->pszValue;
            if (equalNoCase(element, "SourceFilename") || equalNoCase(element, "SourceDataset")) {
                const char* value = text(node);
                if (value == nullptr) continue;
                const char* subClass = parent != nullptr ? attribute(parent, "subClass") : nullptr;
                const bool raw = subClass != nullptr && equalNoCase(subClass, "VRTRawRasterBand");
                const char* relativeToVrt = attribute(node, "relativeToVRT");
                const bool relative =
                    raw ? rawSourceIsRelative(relativeToVrt) : sourceIsRelative(relativeToVrt);
                const std::string file = relative ? join(vrtDir, value) : value;
                Below source;
                if (std::string problem = checkName(file, depth + 1, raw, vrtDir, &source);
                    !problem.empty())
                    return problem;
                below->levels = std::max(below->levels, source.levels + 1);
                below->reads += source.reads;
                if (below->reads > kMaxReads)
                    return refuse(top_, "reads its sources more than " + std::to_string(kMaxReads) +
                                            " times through VRTs that name VRTs, more than this "
                                            "tool reads");
            }
            if (std::string problem = checkElements(node->psChild, node, vrtDir, depth, below);
                !problem.empty())
                return problem;
        }
        return {};
    }

    const std::string& top_;
    const GdalReadAccess& access_;
    const bool readsLater_;
    std::map<std::string, std::string> joined_;  // names GDAL resolves -> as the user knows them
    std::map<std::string, Below> checked_;       // checked names -> what lies at and below them
    std::set<std::string> seen_;                 // every name visited, checked or not yet
};

bool isArchiveName(const std::string& name) {
    for (const char* system : kArchiveFileSystems)
        if (lower(name).find(system) != std::string::npos) return true;
    return false;
}

}  // namespace

char** allowedRasterDrivers() { return const_cast<char**>(kAllowedDrivers); }

std::string gdalOpenName(const std::string& path) {
    if (path.empty() || !isRelativeName(path) || isInlineVrt(path) ||
        startsWith(lower(path), "vrt://") || isNetworkName(path) || driverPrefix(path))
        return path;
    std::error_code error;
    const std::string dir = std::filesystem::current_path(error).string();
    if (error || dir.empty()) return path;
    return dir.back() == '/' ? dir + path : dir + "/" + path;
}

std::string checkBeforeOpen(const std::string& path, const GdalReadAccess& access,
                            bool readsAfterDirectoryChange) {
    // Identifying a driver reads files already, and GDAL's drivers may
    // follow names in them: the network stays off from the first look on.
    const GuardedReadOptions guarded(access);
    const std::string opened = gdalOpenName(path);
    AccessCheck check(path, opened, access, readsAfterDirectoryChange && access.runDirectoryBeside);
    if (isNetworkName(path) && !access.allowNetwork)
        return "Error: " + path + " is a network address; give --allow-network to read it!";
    // What the name reaches is checked first: a driver off the list or a
    // FIFO says more than that the result has no place.
    Below below;
    if (std::string problem = check.checkName(opened, 0, false, "", &below); !problem.empty())
        return problem;
    if (access.runDirectoryBeside) {
        // The run directory goes beside the input: a name that is no file in
        // a directory would fail there only after the whole read.
        if (isArchiveName(path))
            return "Error: " + path +
                   " is inside an archive, where no run directory can be made; give an output "
                   "file with -o PATH!";
        if (startsWith(path, "/vsi") || isNetworkName(path) || isInlineVrt(path) ||
            startsWith(lower(path), "vrt://") || driverPrefix(path))
            return "Error: " + path +
                   " is not a file in a directory, where a run directory could be made; give an "
                   "output file with -o PATH!";
    }
    return {};
}

std::vector<VrtSource> vrtSources(GDALRasterBandH band, const std::string& vrtPath) {
    std::vector<VrtSource> sources;
    // A vrt:// name reads one file, whose bands share a layout.
    if (startsWith(lower(vrtPath), "vrt://")) {
        sources.push_back({vrtPath.substr(6, vrtPath.find('?') - 6), 1});
        return sources;
    }
    char** items = nullptr;
    try {
        items = gdal().GDALGetMetadata(band, "vrt_sources");
    } catch (const std::exception&) {
        // GDAL 3.6 throws from here for a vrt:// VRT (a string made from a
        // null pointer, before anything changes); any other such VRT only
        // goes without its sources' blocks.
        return sources;
    }
    for (char** item = items; item != nullptr && *item != nullptr; ++item) {
        const char* equals = std::strchr(*item, '=');
        if (equals == nullptr) continue;
        XmlTree tree;
        {
            const GdalErrorScope quiet;
            tree.root = gdal().CPLParseXMLString(equals + 1);
        }
        if (tree.root == nullptr) continue;
        VrtSource source;
        bool named = false;
        for (const CPLXMLNode* child = tree.root->psChild; child != nullptr;
             child = child->psNext) {
            if (child->eType != CXT_Element) continue;
            const char* value = text(child);
            if (value == nullptr) continue;
            if (equalNoCase(child->pszValue, "SourceFilename")) {
                source.file = sourceIsRelative(attribute(child, "relativeToVRT"))
                                  ? fromDirectory(directoryOf(vrtPath), value)
                                  : std::string(value);
                named = true;
            } else if (equalNoCase(child->pszValue, "SourceBand")) {
                std::string number = value;
                if (lower(number).rfind("mask,", 0) == 0) number = number.substr(5);
                source.band = std::max(1, std::atoi(number.c_str()));
            }
        }
        if (named) sources.push_back(std::move(source));
    }
    return sources;
}

std::string checkDatasetFiles(const std::string& path, GDALDatasetH dataset,
                              const GdalReadAccess& access) {
    char** files = gdal().GDALGetFileList(dataset);
    const std::string problem =
        AccessCheck(path, gdalOpenName(path), access, false).checkOpenedFiles(files);
    gdal().CSLDestroy(files);
    return problem;
}

GuardedReadOptions::GuardedReadOptions(const GdalReadAccess& access) {
    set("GDAL_VRT_ENABLE_PYTHON", "NO");
    // GDAL's HTTP file systems consider only names with these extensions
    // to exist; none has this one.
    if (!access.allowNetwork)
        set("CPL_VSIL_CURL_ALLOWED_EXTENSIONS", ".despeckle-no-network-access");
}

GuardedReadOptions::~GuardedReadOptions() {
    while (count_ > 0) {
        const Saved& s = saved_[--count_];
        gdal().CPLSetThreadLocalConfigOption(s.key, s.had ? s.value.c_str() : nullptr);
    }
}

void GuardedReadOptions::set(const char* key, const char* value) {
    const char* earlier = gdal().CPLGetThreadLocalConfigOption(key, nullptr);
    saved_[count_++] = Saved{key, earlier != nullptr, earlier != nullptr ? earlier : ""};
    gdal().CPLSetThreadLocalConfigOption(key, value);
}
