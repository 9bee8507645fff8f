#include "app/memory_budget.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "despeckle/despeckle.h"
#include "engine/parallel_engine.h"
#include "filter/region_estimate.h"
#include "imageio/gdal_raster.h"
#include "imageio/geotiff_layout.h"
#include "matrix/oval_array.h"
#include "matrix/pixel_pos.h"
#include "matrix/struct_inf.h"

namespace {

// Bytes a heap block of `n` bytes takes (glibc: an 8-byte header, 16-byte
// granules, 32 bytes at least).
double heapBlock(double n) {
    const double granules = std::max(32.0, n + 8.0);
    return static_cast<double>(static_cast<long long>((granules + 15.0) / 16.0)) * 16.0;
}

// Data and row table of an r x c matrix of `elementSize`-byte elements.
double matrixBytes(double r, double c, double elementSize) { return r * c * elementSize + r * 8.0; }

// The smallest limit among `path`'s control group and its ancestors below
// `root`, read from the file `limitFile` of each; 0 when none is set.
double cgroupLimit(const std::string& root, std::string path, const std::string& limitFile) {
    double limit = 0.0;
    for (;;) {
        std::ifstream in(root + path + "/" + limitFile);
        std::string value;
        if (in >> value && value != "max") {
            // cgroup v1 writes "no limit" as a huge page-aligned number.
            const double bytes = std::strtod(value.c_str(), nullptr);
            if (bytes > 0.0 && bytes < 9.0e18)
                limit = limit == 0.0 ? bytes : std::min(limit, bytes);
        }
        if (path.empty() || path == "/") break;
        const std::size_t slash = path.rfind('/');
        path = slash == std::string::npos ? "" : path.substr(0, slash);
    }
    return limit;
}

// The memory limit of this process's control group (v2 "memory.max" or v1
// "memory.limit_in_bytes"); 0 when there is none.
double controlGroupMemoryLimit() {
    std::ifstream in("/proc/self/cgroup");
    double limit = 0.0;
    for (std::string line; std::getline(in, line);) {
        // "<id>:<controllers>:<path>"; v2 has id 0 and no controllers.
        const std::size_t first = line.find(':');
        const std::size_t second = first == std::string::npos ? first : line.find(':', first + 1);
        if (second == std::string::npos) continue;
        const std::string controllers = line.substr(first + 1, second - first - 1);
        const std::string path = line.substr(second + 1);
        double found = 0.0;
        if (controllers.empty()) {
            found = cgroupLimit("/sys/fs/cgroup", path, "memory.max");
        } else if (("," + controllers + ",").find(",memory,") != std::string::npos) {
            found = cgroupLimit("/sys/fs/cgroup/memory", path, "memory.limit_in_bytes");
        }
        if (found > 0.0) limit = limit == 0.0 ? found : std::min(limit, found);
    }
    return limit;
}

// What the process may still add under its own limits: the soft RLIMIT_AS
// less the address space it maps now, and the soft RLIMIT_DATA less its data
// segment now (the sizes from /proc/self/statm); 0 when neither is set.
double processLimitHeadroom() {
    long long sizePages = 0, residentPages = 0, shared = 0, text = 0, lib = 0, dataPages = 0;
    {
        std::ifstream statm("/proc/self/statm");
        statm >> sizePages >> residentPages >> shared >> text >> lib >> dataPages;
    }
    const double page = static_cast<double>(sysconf(_SC_PAGESIZE));
    double headroom = 0.0;
    auto consider = [&](int resource, double used) {
        rlimit limit{};
        if (getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return;
        const double left = std::max(1.0, static_cast<double>(limit.rlim_cur) - used);
        headroom = headroom == 0.0 ? left : std::min(headroom, left);
    };
    consider(RLIMIT_AS, static_cast<double>(sizePages) * page);
    consider(RLIMIT_DATA, static_cast<double>(dataPages) * page);
    return headroom;
}

}  // namespace

double estimateRunMemory(const RunParameters& parameters, int rows, int cols, int inputChannels,
                         const StagePath& path, double readerBytes, double writerBytes) {
    const double r = rows;
    const double c = cols;
    const double pixels = r * c;
    const FilterParameters filter = parameters.filterParameters();
    const double h = filter.directionalHalf();
    const double p = filter.patchHalf();
    const double w = filter.windowHalf();
    const double patchCells = static_cast<double>(parameters.patchSize) * parameters.patchSize;
    const double windowCells = (2.0 * w + 1.0) * (2.0 * w + 1.0);

    const double image = matrixBytes(r, c, sizeof(double));
    const double result = matrixBytes(r, c, sizeof(double));
    const double grey = matrixBytes(r, c, sizeof(int));
    const double windows = 4.0 * matrixBytes(2.0 * h + 1.0, 2.0 * h + 1.0, sizeof(double));
    const double loading = inputChannels * matrixBytes(r, c, sizeof(double)) + readerBytes;

    if (!path.reference) {
        // The engine's own choice of threads and band height, from the same
        // functions it calls.
        const int threads = ParallelEngine::threadsWithinBudget(
            filter, rows, cols, std::min(resolveThreadCount(path.threads), std::max(1, rows)));
        const BandHeights heights =
            ParallelEngine::chooseBandHeights(filter, rows, cols, EngineSettings{}, threads);
        // Per thread, beyond the engine's own count of a band's scratch
        // (which holds the grower's rows around its block of seed rows too):
        // what the thread's heap keeps of the scratch it has handed back,
        // about a quarter more, measured.
        const double band = static_cast<double>(
            ParallelEngine::bandScratchBytes(filter, rows, cols, std::min(heights.largest, rows)));
        const double thread = 1.25 * band;
        const double scratch = threads * thread;
        // A second pass keeps the first pass's result, its guide, beside
        // the image and the result while both run.
        const double guide = filter.passes == 2 ? result : 0.0;
        // The scatterers' guide and mask, the aggregation's records.
        const double extra =
            static_cast<double>(ParallelEngine::passExtraBytes(filter, rows, cols));
        return windows + std::max({loading, image + result + guide + extra + scratch,
                                   result + grey + writerBytes});
    }

    const double structure = matrixBytes(r, c, sizeof(StructInf));
    const double structureStage = image + structure +
                                  matrixBytes(r + 2.0 * h, c + 2.0 * h, sizeof(double)) +
                                  4.0 * matrixBytes(r, c, sizeof(double));
    // A kernel's capacity starts at 5 and grows by 2; P*P is odd, so it ends
    // at exactly P*P once that is 5 or more.
    const double capacity = std::max(patchCells, 5.0);
    // Growing from 5 to 9 slots (Patchsize 3) frees three 32-byte blocks per
    // kernel and reuses only two of them: the third stays with the allocator.
    const double growthLeftover = capacity == 9.0 ? 32.0 : 0.0;
    const double kernel = sizeof(oval_Array<float>) + heapBlock(capacity * sizeof(float)) +
                          heapBlock(capacity) + growthLeftover;
    const double kernels = pixels * kernel + r * 8.0;
    const double growingStage = image + structure + kernels + result +
                                matrixBytes(r + 2.0 * p, c + 2.0 * p, sizeof(double)) +
                                windowCells * (sizeof(int) + sizeof(PixelPos) + 1.0);
    const double exportStage = structure + kernels + result + grey + writerBytes;
    // The second pass runs the same stages with the first pass's result held
    // as its guide; the first pass's structure and kernels are gone by then,
    // and so is the guide at the export.
    const double guide = filter.passes == 2 ? result : 0.0;
    // The whole-image stages hold the scatterers' guide and mask, and every
    // seed's region for the aggregation.
    const double extra =
        (filter.scatterers() ? pixels * 9.0 : 0.0) +
        (filter.aggregate != 0
             ? pixels * static_cast<double>(RegionRecords::bytesPerSeed(filter.windowHalf()))
             : 0.0);
    return windows + std::max({loading, structureStage + guide + extra,
                               growingStage + guide + extra, exportStage});
}

double estimateStreamMemory(const RunParameters& parameters, int rows, int cols, int threads,
                            double readerBytes, double writerBytes) {
    const FilterParameters filter = parameters.filterParameters();
    despeckle::RunOptions options;
    options.threads = threads;
    despeckle::StreamPlan plan;
    try {
        plan = despeckle::planStream(filter, rows, cols, true, options);
    } catch (const despeckle::Error&) {
        // A row too wide for any strip: no memory is enough.
        return 1e30;
    }
    // The strips of all buffers, and one more result strip: the engine sizes
    // a strip's result before the last one in that buffer goes.
    const double resultStrip = matrixBytes(plan.stripRows, cols, sizeof(double));
    const double strips = static_cast<double>(plan.stripBytes) + resultStrip;
    // The engine's band height within the stream's scratch budget, for the
    // strip it is handed (the scratch depends on the rows it sees).
    const int stripData = plan.dataRows;
    const int teamThreads = ParallelEngine::threadsWithinBudget(
        filter, stripData, cols, std::min(resolveThreadCount(threads), std::max(1, rows)));
    EngineSettings settings;
    settings.scratchBudget = despeckle::kStreamScratchBudget;
    const BandHeights heights =
        ParallelEngine::chooseBandHeights(filter, stripData, cols, settings, teamThreads);
    const double band = static_cast<double>(ParallelEngine::bandScratchBytes(
        filter, stripData, cols, std::min(heights.largest, stripData)));
    // The GeoTIFF writer narrows a strip to floats; the BMP writer converts
    // 1 MiB of rows at a time.
    const double writers = static_cast<double>(plan.stripRows) * cols * 4.0 + (1 << 20);
    // The scatterers' guide and mask of a strip's data, the aggregation's
    // records of a chunk of it.
    const double extra =
        static_cast<double>(ParallelEngine::passExtraBytes(filter, stripData, cols));
    return strips + teamThreads * 1.25 * band + static_cast<double>(kStreamGdalCache) + writers +
           readerBytes + writerBytes + extra;
}

double resultWriterMemory(const OptionSettings& options, int rows, int cols, bool streamed) {
    const bool toPath = options.named && options.outputGiven;
    const bool geoTiff =
        options.floatOutput || (toPath && outputExtension(options.output) != ".bmp");
    if (!geoTiff) return 0.0;
    GeoTiffOptions layout;
    layout.product = options.named;
    layout.creationOptions = options.creationOptions;
    const GeoTiffBlocks blocks = geoTiffBlocks(geoTiffCreationOptions(layout), rows, cols);
    const double cached =
        streamed ? std::max(0.0, blocks.row - static_cast<double>(kStreamGdalCache)) : blocks.row;
    // Measured on a 2048 x 2048 raster, DEFLATE and uncompressed: tiles of
    // 4096^2 pixels (64 MiB) added 103 to 115 MiB to the peak, tiles of
    // 8192^2 (256 MiB) 495 to 504 MiB.
    return blocks.block + std::max(blocks.block, cached);
}

namespace {

// What the last machineMemory() found: its value, and whether the process's
// own limits set it. Atomic, for callers on several threads.
std::atomic<double> lastMachineMemory{-1.0};
std::atomic<bool> lastWasProcessLimit{false};

}  // namespace

double machineMemory() {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || pageSize <= 0) return 0.0;
    double memory = static_cast<double>(pages) * static_cast<double>(pageSize);
    const double group = controlGroupMemoryLimit();
    if (group > 0.0) memory = std::min(memory, group);
    const double own = processLimitHeadroom();
    const bool processLimit = own > 0.0 && own < memory;
    if (processLimit) memory = own;
    lastWasProcessLimit.store(processLimit);
    lastMachineMemory.store(memory);
    return memory;
}

bool machineMemoryIsProcessLimit() { return lastWasProcessLimit.load(); }

std::string formatMemory(double bytes) {
    static const char* const kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    if (bytes < 1024.0) return std::to_string(static_cast<int>(bytes)) + " B";
    int unit = 0;
    double value = bytes / 1024.0;
    // Stop early enough that the rounded value never shows as 1024.0.
    while (value >= 1023.95 && unit + 1 < 6) {
        value /= 1024.0;
        ++unit;
    }
    char text[64];
    std::snprintf(text, sizeof text, "%.1f %s", value, kUnits[unit]);
    return text;
}

bool checkRunMemory(const std::string& fileName, double need, double machine, std::string* error,
                    double blockBytes, double writerBytes) {
    if (machine <= 0.0 || need <= machine) return true;
    std::string layout;
    if (blockBytes > 0.0 && need - blockBytes <= machine) {
        layout = ", " + formatMemory(blockBytes) + " of it to decode one block of its layout";
    } else if (writerBytes > 0.0 && need - writerBytes <= machine) {
        layout = ", " + formatMemory(writerBytes) +
                 " of it for the blocks of the GeoTIFF's creation options";
    }
    // A limit of the process's own (ulimit -v) is not the machine's memory.
    const bool ownLimit = machineMemoryIsProcessLimit() && machine == lastMachineMemory.load();
    const std::string available =
        ownLimit ? "this process may use only " + formatMemory(machine) + " (its ulimit)"
                 : "this machine has " + formatMemory(machine);
    *error = "Error: filtering " + fileName + " needs about " + formatMemory(need) + " of memory" +
             layout + ", but " + available + "!";
    return false;
}

double heldBandsMemory(int otherBands, int rows, int cols) {
    const double pixels = static_cast<double>(rows) * cols;
    // Image and result (doubles, with their row tables) and one flag a pixel.
    const double band = 2.0 * (pixels * sizeof(double) + rows * sizeof(double*)) + pixels;
    return std::max(0, otherBands) * band;
}
