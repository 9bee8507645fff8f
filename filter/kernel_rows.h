// Steering kernels for a band of pixels, the second step of the parallel
// engine's unit of work.
//
// formKernelRows writes, for `count` structure records, the kernels that
// formPixelKernel (filter/kernel_forming.h) forms from them, bit for bit, into storage
// of exactly the right size: size * size floats per pixel, pixel after pixel
// (the layout that growRegionRows* reads). Per record, in double precision,
// with g, A, B and C the record's KernelShape:
//   w(dy, dx) = (float)exp(-((((dx*C)*dx + (dx*((B*2)*dy) + (dy*dy)*A))*g) / h^2))
//   sum = the sum of the float weights in storage order, widened
//   K[(dy + half)*size + (dx + half)] = (float)(w / sum)
// Savings that keep those bits: the exponent is the same at (dy, dx) and
// (-dy, -dx) to the bit, so exp is evaluated for half of the kernel and the
// other half mirrored; exp is not evaluated where the exponent is so low that
// the float weight is +0 in any case; and a record with the angle, scale and
// elongation bits of the one before it gets a copy of that one's kernel.
#pragma once

#include "filter/simd_level.h"
#include "matrix/struct_inf.h"

// REQUIRES: size = 2 * half + 1 (an odd patch size); kernels holds
// count * size * size floats.
// The divisions of the normalisation run in vector lanes of `simd`.
void formKernelRows(const StructInf* records, int count, int half, float hSquared, float* kernels,
                    SimdLevel simd);
