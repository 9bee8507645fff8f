// The memory a run needs, and whether this machine has it.
//
// A run that needs more memory than the machine has is refused as soon as the
// input's size is known, before any pixel storage exists, instead of being
// killed by the system part way through the stages.
//
// The estimate is the largest of what the run holds at once in each of its
// phases, for N = rows * cols pixels, with h the directional half size
// (KerR), p the patch half size, w the window half size, P = 2p + 1 and
// S = 2w + 1; every phase also holds the four directional windows of
// (2h+1)^2 doubles, and every matrix a row table:
//   loading     the input channels (1, or 3 for a 24-bit BMP): N doubles each;
//               channel 0 then becomes the engine's image, the others go
// The parallel engine (the default):
//   stages      the image and the result (N doubles each) and the bands'
//               scratch: ParallelEngine::bandScratchBytes for the band height
//               and thread count the engine will choose (within its budget),
//               (every buffer of the structure rows and the grower, the
//               grower's rows around its block of seed rows included) and a
//               quarter more that the threads' heaps keep
//   export      the result and the grey levels (N ints); the image is gone
// The reference stages (--reference), which hold everything per pixel:
//   stage 1     the image, the structure records (N StructInf), the mirror
//               copy padded by h and four gradient maps of N doubles
//   stages 2-3  the image, the records, N kernels (the array object plus
//               its weights, max(P*P, 5) floats, and occupancy flags, as many
//               bytes, each a heap block), the result, the mirror copy padded
//               by p, the visited grid (S*S ints) and the region list
//   export      the records, the kernels, the result and the grey levels
// Heap blocks are counted as glibc's allocator rounds them (8 bytes of
// header, 16-byte granules, 32 bytes at least). Against the measured peak
// resident size (without the few megabytes of the program itself) this comes
// within 5% for the reference stages at Patchsize 1 to 21, and within about
// 10% for the parallel engine on 1 to 15 threads.
//
// The machine's memory is its physical memory, sysconf(_SC_PHYS_PAGES) times
// the page size, lowered to the memory limit of the process's control group
// when one is set (a container's limit) and to what the process's own soft
// limits leave it (RLIMIT_AS less the address space mapped now, RLIMIT_DATA
// less the data segment now: `ulimit -v` and `ulimit -d`). Against RLIMIT_AS
// the estimate of resident memory is compared as it is; the address space
// the threads reserve beyond it (stacks, heap arenas) is not counted, so a
// tight `ulimit -v` can still end a run with an allocation failure, which
// removes the run's temporary files and ends with status 255. The memory that is free at the
// moment (MemAvailable) is deliberately not used: it changes with every other
// program and with the page cache, which the system gives back when asked, so
// a run would be refused or not depending on what else happens to run.
#pragma once

#include <string>

#include "app/command_line.h"

// The stages a run takes.
struct StagePath {
    bool reference = false;  // the whole-image reference stages
    int threads = 0;         // otherwise the parallel engine on this many threads (0: all)
};

// Bytes the run needs at its peak for an image of rows x cols read into
// `inputChannels` channels (1, or 3 for a 24-bit BMP). `readerBytes`: what
// the reader holds beside the channels while loading (a raster's block as
// GDAL decodes it, GdalRowReader::blockBytes).
// `writerBytes`: what the GeoTIFF writer holds at the export (resultWriterMemory).
double estimateRunMemory(const RunParameters& parameters, int rows, int cols, int inputChannels,
                         const StagePath& path, double readerBytes = 0.0, double writerBytes = 0.0);

// Bytes a streamed run (a BMP or GDAL raster into a BMP, a GeoTIFF or both,
// strip by strip) needs at its peak: the input and result strips of
// despeckle::planStream (both buffers of each, and the result strip the
// engine sizes before the old one goes), the threads' band scratch within
// despeckle::kStreamScratchBudget (with the quarter more the threads' heaps
// keep, as for the banded run), GDAL's block cache and the writers' strip
// of floats; none of it grows with the number of rows. `readerBytes` as
// for estimateRunMemory: the reader holds its block for the whole run, and
// GDAL allocates a block larger than its cache all the same.
// `writerBytes` as for estimateRunMemory: the GeoTIFF writer's blocks, held
// for the whole run.
double estimateStreamMemory(const RunParameters& parameters, int rows, int cols, int threads,
                            double readerBytes = 0.0, double writerBytes = 0.0);

// Bytes GDAL's GeoTIFF writer holds, beyond the writers' strip of floats,
// while it writes the rows x cols GeoTIFF result of a run with `options`; 0
// when the run writes none. GDAL keeps the row of blocks being written in its
// cache (a block larger than the cache is allocated all the same) and about
// one more block besides (the copy it encodes), so a layout of large tiles
// (--co BLOCKXSIZE=16384 --co BLOCKYSIZE=16384: 1 GiB a tile) needs gigabytes
// whatever the image's size: one block, and the larger of one block and the
// row of blocks. `streamed`: the streamed run, whose estimate counts GDAL's
// bounded cache already, so that only the part of the row beyond
// kStreamGdalCache counts; otherwise the whole row the cache then holds.
double resultWriterMemory(const OptionSettings& options, int rows, int cols, bool streamed);

// Bytes an in-memory run of several bands holds for the `otherBands` bands
// beside the one being filtered: each band's image (read whole before any is
// filtered), its result and its nodata flags, rows x cols each.
double heldBandsMemory(int otherBands, int rows, int cols);

// Bytes of memory this process can use, as described above; 0 when unknown.
double machineMemory();

// Whether the last machineMemory() was set by the process's own limits
// (`ulimit -v`, `ulimit -d`) rather than by the machine or its control group.
bool machineMemoryIsProcessLimit();

// "512 B", "1.5 KiB", "31.2 GiB", ... one decimal from KiB on.
std::string formatMemory(double bytes);

// True when `need` bytes fit into `machine` bytes, or `machine` is 0
// (unknown). Otherwise false with the error line, for example
// "Error: filtering scene.bmp needs about 31.2 GiB of memory, but this machine has 23.4 GiB!".
// When `machine` is what machineMemory() last gave and the process's own
// limits set it, the line ends "..., but this process may use only 1.9 GiB
// (its ulimit)!" instead.
// `blockBytes`, counted in `need`, is what the reader holds to decode one
// block of a raster; when the run would fit without it, the line says that
// the raster's layout is the reason:
// "Error: filtering scene.tif needs about 4.1 GiB of memory, 4.0 GiB of it to decode one
//  block of its layout, but this machine has 2.0 GiB!"
// `writerBytes`, counted in `need` too, is what the GeoTIFF writer holds for
// the creation options in force (resultWriterMemory); when the run would fit
// without it, the line says so:
// "Error: filtering scene.tif needs about 3.1 GiB of memory, 3.0 GiB of it for the blocks of
//  the GeoTIFF's creation options, but this machine has 2.0 GiB!"
bool checkRunMemory(const std::string& fileName, double need, double machine, std::string* error,
                    double blockBytes = 0.0, double writerBytes = 0.0);
