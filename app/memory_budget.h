// The memory a run needs, and whether this machine has it.
//
// A run that needs more memory than the machine has is refused as soon as the
// input's size is known, before any pixel storage exists, instead of being
// killed by the system part way through the stages.
//
// The estimate follows what the reference stages hold at once, for
// N = rows * cols pixels, with h the directional half size (KerR), p the patch
// half size, w the window half size, P = 2p + 1 and S = 2w + 1:
//   whole run   input channels (1 or 3) and the engine's image: doubles;
//               the structure records (N StructInf); the four directional
//               windows of (2h+1)^2 doubles
//   stage 1     mirror copy padded by h, four gradient maps of N doubles
//   stages 2-3  N kernels: the array object plus its weights (max(P*P, 5)
//               floats) and occupancy flags (as many bytes), each a heap
//               block; the result (N doubles), the mirror copy padded by p,
//               the visited grid (S*S ints) and the region list (S*S cells)
//   export      the grey levels (N ints), the kernels and the result still held
// plus a row table per matrix. Heap blocks are counted as glibc's allocator
// rounds them (8 bytes of header, 16-byte granules, 32 bytes at least). On the
// reference stages this comes within 5% of the measured peak resident size
// (without the few megabytes of the program itself) for Patchsize 1 to 21.
//
// The machine's memory is its physical memory, sysconf(_SC_PHYS_PAGES) times
// the page size, lowered to the memory limit of the process's control group
// when one is set (a container's limit). The memory that is free at the
// moment (MemAvailable) is deliberately not used: it changes with every other
// program and with the page cache, which the system gives back when asked, so
// a run would be refused or not depending on what else happens to run.
#pragma once

#include <string>

#include "app/command_line.h"

// Bytes the reference stages need at their peak for an image of rows x cols
// read into `inputChannels` channels (1, or 3 for a 24-bit BMP).
double estimateReferenceRunMemory(const RunParameters& parameters, int rows, int cols,
                                  int inputChannels);

// Bytes the banded parallel engine needs at its peak. Only the input channels
// (while loading), the image and the result (both doubles) and, at the export,
// the grey levels scale with the image; the bands' scratch of all threads is
// held within a fixed budget.
double estimateBandedRunMemory(int rows, int cols, int inputChannels);

// The estimate for the path a run takes.
double estimateRunMemory(const RunParameters& parameters, int rows, int cols, int inputChannels,
                         bool referenceStages);

// Bytes of memory this process can use, as described above; 0 when unknown.
double machineMemory();

// "512 B", "1.5 KiB", "31.2 GiB", ... one decimal from KiB on.
std::string formatMemory(double bytes);

// True when `need` bytes fit into `machine` bytes, or `machine` is 0
// (unknown). Otherwise false with the error line, for example
// "Error: filtering scene.bmp needs about 31.2 GiB of memory, but this machine has 23.4 GiB!".
bool checkRunMemory(const std::string& fileName, double need, double machine, std::string* error);
