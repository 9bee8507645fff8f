// Whether an HDF5 file keeps its data in itself.
//
// An HDF5 dataset may store its values in other files: external storage (a
// list of any files and byte ranges, /dev/zero or a FIFO among them), a
// virtual dataset mapping other files' datasets, or an external link to an
// object in another file. The HDF5 library follows all of them while GDAL
// reads, by names that no GDAL file list shows. So every HDF5 file a raster
// reaches (the HDF5 and netCDF-4 drivers read them) is opened with the HDF5
// library that GDAL loaded, before GDAL opens it, and every link and
// dataset in it is looked at; the HDF5 library only reads the file itself
// for that. REQUIRES: loadGdal() succeeded.
#pragma once

#include <string>

// Empty when `file` (a local file, or one in a GDAL virtual file system,
// /vsizip/...) is no HDF5 file, or one whose every dataset keeps its data in
// the file; else what is wrong, to follow "<file>, which ...":
//   "is an HDF5 file whose dataset <name> keeps its data in other files
//    (external storage)"
//   "is an HDF5 file whose dataset <name> is a virtual dataset over other files"
//   "is an HDF5 file that links to another file (<name>)"
//   "is an HDF5 file that this tool can not check (<why>)"
// REQUIRES: `file` is a regular file or absent (never a FIFO or device).
std::string hdf5OutsideData(const std::string& file);

// While alive, the HDF5 library that GDAL loaded prints nothing on standard
// error (it prints its error stack for every failed call unless told not
// to, and GDAL's HDF5 driver does not tell it); the earlier setting comes
// back when it goes. Nothing happens when no HDF5 library is loaded.
class QuietHdf5 {
  public:
    QuietHdf5();
    ~QuietHdf5();
    QuietHdf5(const QuietHdf5&) = delete;
    QuietHdf5& operator=(const QuietHdf5&) = delete;

  private:
    bool saved_ = false;
    void* printer_ = nullptr;
    void* data_ = nullptr;
};
