// Which bands of a raster a run filters, from the command line's band
// options in the order given:
//   --band N          one band; repeated, the bands in the order given
//   --band N,M,...    several bands at once
//   --bands all       every band of the raster, in its order
//   --bands N,M,...   the same as --band N,M,...
//   none of them      band 1; on a raster of several bands the caller says
//                     which band was taken (bandTakenLine)
// Band numbers start at 1 and name each band once. The options are read in
// two steps, so that a mistyped value fails before the raster is opened:
// parseBandOptions reads them, resolveBands checks them against the raster.
#pragma once

#include <string>
#include <vector>

// One band option as the user gave it: the option's spelling and its value.
struct BandOption {
    std::string option;  // "--band" or "--bands"
    std::string value;   // "2", "1,2", "all"
};

struct BandSelection {
    std::vector<int> bands;            // 1-based, in the order given; empty with `all`
    std::vector<std::string> options;  // the option that gave each of `bands`
    bool all = false;                  // --bands all
    bool defaulted = false;            // no band option: band 1
};

// Reads the options into `*selection`. False with one line naming the
// option and the bad value:
//   "Error: --band x: a band number is an integer of at least 1!"
//          (not a number, an empty item, a sign, a fraction)
//   "Error: --band 0: band numbers start at 1!"
//   "Error: --band -2: band numbers start at 1!"
//   "Error: --band 99999999999: no raster has that many bands!"
//   "Error: --band 2: band 2 is given twice!"
//   "Error: --bands all can not be combined with a list of bands!"
bool parseBandOptions(const std::vector<BandOption>& given, BandSelection* selection,
                      std::string* error);

// The bands to read from a raster of `bandCount` bands into `*bands`:
// `selection`'s bands, all of them for `all`, band 1 by default. False with
// one line naming the option, the bad value and the raster:
//   "Error: --band 3: <shownName> has 2 bands!"
bool resolveBands(const BandSelection& selection, int bandCount, const std::string& shownName,
                  std::vector<int>* bands, std::string* error);

// The line a caller prints when the default took band 1 of a raster of
// several bands, empty otherwise:
//   "Band 1 of 2 of <shownName> taken; --band N or --bands all for the others."
std::string bandTakenLine(const BandSelection& selection, int bandCount,
                          const std::string& shownName);
