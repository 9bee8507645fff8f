// The joint filter of a stack: C co-registered channels (the dates of a time
// series, the polarisations of one acquisition) filtered over one set of
// regions.
//
// Filtering each channel alone grows its regions from its own speckle. Here
// the decision of which pixels belong with a seed is taken once, from all
// channels, and every channel is then estimated over those same pixels, so
// that the similarity works on data of about C times the channels' looks
// while every channel keeps its own values (a change that only one date
// shows stays on that date wherever the similarity separates it).
//
// This is the whole-image oracle: one thread, whole images, the stages of
// filter/ called as the single-channel reference calls them.
//
// The steps, for floor-raised amplitudes A_c (each channel raised to its own
// floor, filter/floor.h, after its nodata pixels were set to 0):
//   guide      G = sqrt(mean over the channels valid at the pixel of A_c^2),
//              the amplitude of the mean intensity (with a single valid
//              channel, that channel's amplitude itself, so that C = 1 is
//              today's filter bit for bit); raised to its floor.
//   scatterers kGuide: the scatterer test on G at parameters.scattererLooks
//              (the guide's looks, C L for C channels of L looks), its mask
//              and the guide with the targets at their background's level.
//              kUnion: the test on every channel at channelScattererLooks,
//              the mask the union of theirs, the guide the root mean square
//              of the channels' guides.
//              kChannel: the guide's test as kGuide (its targets join no
//              region and are averaged in no channel), and every channel's
//              own test at channelScattererLooks, where the pixel also
//              stands out of the other channels (standsOutOfTheOtherChannels):
//              a pixel that is a target of channel c alone is left out of
//              c's means and weights, and
//              as a seed takes c's scatterer region on c (growScattererRegion
//              on channel c with its own mask) in c only; in the other
//              channels it is a pixel like any other. The guide of the
//              similarities is the root mean square of the channels' guides
//              (each channel's own targets at its background's level) with
//              the guide's targets at the guide's background. A date's new
//              target so keeps its peak on that date, while no channel's
//              false alarm stops the others' averaging.
//   structure, kernels: of the (scatterer) guide, with `parameters`.
//   growth     one region per seed, grown and completed as growRegions does
//              (filter/region_growing.h) with the joint similarity:
//              kGuide: patchSimilarity on the guide, power 2 parameters.enl;
//              kProduct: the product of the channels' patch similarities
//              (each on its own channel, the scatterer guide's targets put at
//              their background there, same kernel, same power), taken as
//              its C-th root so that T keeps its scale (s^(1/C) > T is the
//              product's test against T^C). A change in one channel then
//              separates pixels even when the mean hides it.
//              A scatterer seed's region is growScattererRegion's on the raw
//              guide G, the same for every channel.
//   estimate   every channel's mean of squares over the region's members in
//              order of admission (regionMeanStep), its own estimate, or its
//              aggregation over the regions that hold the pixel
//              (filter/region_estimate.h), with every channel's own weights.
//
// Nodata (one mask per channel, 1: no data). A pixel with no data in channel
// c is left out of channel c everywhere: of the guide's mean at that pixel
// (its other channels still place it), of the product similarity's factors
// of channel c when it is the candidate's or the seed's centre, and of
// channel c's estimates (its means of squares and its aggregation weights
// count the valid members only). The other channels still average it. A
// pixel with no data in any channel joins no region. A nodata pixel's result
// is 0 in its channel; the caller writes its nodata value there. So a
// channel's data behind its nodata is never read, and a stack whose channel
// c has no data anywhere filters the others as the stack without c would
// (with the ENL and scatterer looks set for the channels left).
#pragma once

#include <vector>

#include "filter/filter_parameters.h"
#include "matrix/matrix.h"
#include "matrix/pixel_pos.h"

enum class JointSimilarity { kGuide, kProduct };
enum class JointScatterers { kGuide, kUnion, kChannel };

struct JointOptions {
    JointSimilarity similarity = JointSimilarity::kGuide;
    JointScatterers scatterers = JointScatterers::kGuide;
    // The looks of the per-channel test of kUnion and kChannel (the
    // channels' own L).
    float channelScattererLooks = 0.0f;
};

// Per channel: null, or rows x cols with 1 where the channel has no data.
using JointNodata = std::vector<const Matrix<unsigned char>*>;

// The floors a run raises to (filter/floor.h): each channel's own, and the
// guide's, the smallest positive value of G over the whole stack. A run of
// a whole stack finds them itself; a tile or strip of a larger one is handed
// the whole stack's, so that its pixels are raised as the whole run raises
// them. The empty pixels of kUnion's scatterer guide (those without data in
// every channel) take the guide's floor too: a floor that the guide's
// pixelwise values fix can be found block by block.
struct JointFloors {
    std::vector<double> channels;
    double guide = 0.0;
};

// The regions the growth took, for inspection: per seed (row-major) its
// members in order of admission.
struct JointRegions {
    std::vector<std::vector<PixelPos>> members;
};

// kChannel's test of time: whether the pixel (y, x) of channel c stands out
// of the stack's other channels there, its intensity at least
// kLeastContrast (10 dB) times their mean intensity (over the channels with
// data there; with none, it stands out). A target that one date alone shows
// passes; a bright feature of the scene that the speckle lifted above its
// ring on one date only does not, and is left to the guide's class.
bool standsOutOfTheOtherChannels(const std::vector<const Matrix<double>*>& values,
                                 const JointNodata& nodata, std::size_t c, int y, int x);

// The joint guide of floor-raised channels (see above), not yet raised.
Matrix<double> jointGuide(const std::vector<Matrix<double>>& channels, const JointNodata& nodata);

// The filtered channels (amplitudes) of `channels` (amplitudes, all rows x
// cols, C >= 1), with `parameters` as the stages read them (passes 1: the
// joint decision replaces the guided second pass). `nodata` is empty or has
// one entry per channel. With `regions` the growth's regions are kept there;
// with `floors` the channels and the guide are raised to those.
std::vector<Matrix<double>> jointFilter(const std::vector<Matrix<double>>& channels,
                                        const FilterParameters& parameters,
                                        const JointOptions& options, const JointNodata& nodata = {},
                                        JointRegions* regions = nullptr,
                                        const JointFloors* floors = nullptr);
