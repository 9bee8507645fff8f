// A shared library with none of GDAL's functions: the tests put it where the
// tool looks for GDAL.
extern "C" int despeckleNotGdal() { return 0; }
