// The look into HDF5 files (see imageio/gdal/hdf5_storage.h).
//
// The tool is not built against HDF5: the library is the one GDAL loaded
// (found among the process's loaded objects), and the few functions used
// here are declared with the C types of HDF5 1.10 and later, whose ABI for
// them has not changed since.
#include "imageio/gdal/hdf5_storage.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "imageio/gdal/gdal_errors.h"
#include "imageio/gdal/gdal_library.h"

namespace {

using hid_t = std::int64_t;
using herr_t = int;
using LinkVisitor = herr_t (*)(hid_t group, const char* name, const void* info, void* data);
using ErrorPrinter = herr_t (*)(hid_t stack, void* data);

// HDF5's values that are used here (H5Fpublic.h, H5Ppublic.h, H5public.h,
// H5Ipublic.h, H5Lpublic.h, H5Dpublic.h).
constexpr unsigned kReadOnly = 0;    // H5F_ACC_RDONLY
constexpr hid_t kDefault = 0;        // H5P_DEFAULT, H5E_DEFAULT
constexpr int kIndexByName = 0;      // H5_INDEX_NAME
constexpr int kNativeOrder = 2;      // H5_ITER_NATIVE
constexpr int kDatasetObject = 5;    // H5I_DATASET
constexpr int kHardLink = 0;         // H5L_TYPE_HARD
constexpr int kSoftLink = 1;         // H5L_TYPE_SOFT
constexpr int kVirtualLayout = 3;    // H5D_VIRTUAL
constexpr long kMaxLinks = 1000000;  // far more than any product holds

// HDF5's signature, at offset 0 or behind a user block of 512, 1024,
// 2048, ... bytes: where the library itself looks for it.
constexpr char kSignature[] = "\211HDF\r\n\032\n";

struct Hdf5 {
    hid_t (*Fopen)(const char*, unsigned, hid_t) = nullptr;
    herr_t (*Fclose)(hid_t) = nullptr;
    herr_t (*Lvisit)(hid_t, int, int, LinkVisitor, void*) = nullptr;
    hid_t (*Oopen)(hid_t, const char*, hid_t) = nullptr;
    herr_t (*Oclose)(hid_t) = nullptr;
    int (*Iget_type)(hid_t) = nullptr;
    hid_t (*Dget_create_plist)(hid_t) = nullptr;
    int (*Pget_external_count)(hid_t) = nullptr;
    int (*Pget_layout)(hid_t) = nullptr;
    herr_t (*Pclose)(hid_t) = nullptr;
    herr_t (*Eget_auto2)(hid_t, ErrorPrinter*, void**) = nullptr;
    herr_t (*Eset_auto2)(hid_t, ErrorPrinter, void*) = nullptr;
    bool ok = false;
};

// The HDF5 library among the loaded objects: "libhdf5.so.N" or a flavour
// of it ("libhdf5_serial.so.N"), not its high-level or C++ companions.
int findLibrary(dl_phdr_info* info, std::size_t, void* data) {
    const char* name = info->dlpi_name;
    if (name == nullptr) return 0;
    const char* base = std::strrchr(name, '/');
    base = base != nullptr ? base + 1 : name;
    if (std::strncmp(base, "libhdf5", 7) != 0 || std::strstr(base, "_hl") != nullptr ||
        std::strstr(base, "cpp") != nullptr || std::strstr(base, "fortran") != nullptr)
        return 0;
    *static_cast<std::string*>(data) = name;
    return 1;
}

template <typename F>
bool lookUp(void* library, const char* name, F* slot) {
    void* address = dlsym(library, name);
    if (address == nullptr) return false;
    *slot = reinterpret_cast<F>(address);
    return true;
}

Hdf5 load() {
    Hdf5 h;
    std::string path;
    dl_iterate_phdr(&findLibrary, &path);
    if (path.empty()) return h;
    // Only a library that is loaded already: GDAL's own.
    void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (library == nullptr) return h;
    bool all = lookUp(library, "H5Fopen", &h.Fopen) && lookUp(library, "H5Fclose", &h.Fclose) &&
               lookUp(library, "H5Oopen", &h.Oopen) && lookUp(library, "H5Oclose", &h.Oclose) &&
               lookUp(library, "H5Iget_type", &h.Iget_type) &&
               lookUp(library, "H5Dget_create_plist", &h.Dget_create_plist) &&
               lookUp(library, "H5Pget_external_count", &h.Pget_external_count) &&
               lookUp(library, "H5Pget_layout", &h.Pget_layout) &&
               lookUp(library, "H5Pclose", &h.Pclose) &&
               lookUp(library, "H5Eget_auto2", &h.Eget_auto2) &&
               lookUp(library, "H5Eset_auto2", &h.Eset_auto2);
    // 1.12 renamed the visit (its link information differs from 1.10's
    // after the link's type, which comes first in both).
    all =
        all && (lookUp(library, "H5Lvisit2", &h.Lvisit) || lookUp(library, "H5Lvisit", &h.Lvisit));
    h.ok = all;
    return h;
}

const Hdf5& hdf5() {
    static const Hdf5 once = load();
    return once;
}

// Reads 8 bytes at `offset` of a file; false past its end.
class HeaderReader {
  public:
    explicit HeaderReader(const std::string& file) : vsi_(file.rfind("/vsi", 0) == 0) {
        if (vsi_) {
            const GdalErrorScope quiet;
            handle_ = gdal().VSIFOpenL(file.c_str(), "rb");
        } else {
            fd_ = open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        }
    }
    ~HeaderReader() {
        if (handle_ != nullptr) gdal().VSIFCloseL(handle_);
        if (fd_ >= 0) close(fd_);
    }
    HeaderReader(const HeaderReader&) = delete;
    HeaderReader& operator=(const HeaderReader&) = delete;

    bool read(std::uint64_t offset, char (&bytes)[8]) {
        if (vsi_) {
            if (handle_ == nullptr) return false;
            const GdalErrorScope quiet;
            return gdal().VSIFSeekL(handle_, offset, SEEK_SET) == 0 &&
                   gdal().VSIFReadL(bytes, 1, 8, handle_) == 8;
        }
        return fd_ >= 0 && pread(fd_, bytes, 8, static_cast<off_t>(offset)) == 8;
    }

  private:
    bool vsi_;
    VSILFILE* handle_ = nullptr;
    int fd_ = -1;
};

bool isHdf5(const std::string& file) {
    HeaderReader reader(file);
    char bytes[8];
    for (std::uint64_t offset = 0; offset < (std::uint64_t{1} << 62);
         offset = offset == 0 ? 512 : 2 * offset) {
        if (!reader.read(offset, bytes)) return false;
        if (std::memcmp(bytes, kSignature, 8) == 0) return true;
    }
    return false;
}

struct Visit {
    const Hdf5* h;
    long links = 0;
    std::string problem;
};

herr_t visitLink(hid_t group, const char* name, const void* info, void* data) {
    auto* visit = static_cast<Visit*>(data);
    const Hdf5& h = *visit->h;
    if (++visit->links > kMaxLinks) {
        visit->problem = "is an HDF5 file that this tool can not check (more than " +
                         std::to_string(kMaxLinks) + " links)";
        return 1;
    }
    // The link information begins with the link's type in every version.
    int type = 0;
    std::memcpy(&type, info, sizeof type);
    if (type == kSoftLink) return 0;  // a path inside the file, to a link visited on its own
    if (type != kHardLink) {
        visit->problem = std::string("is an HDF5 file that links to another file (") + name + ")";
        return 1;
    }
    const hid_t object = h.Oopen(group, name, kDefault);
    if (object < 0) return 0;
    if (h.Iget_type(object) == kDatasetObject) {
        const hid_t creation = h.Dget_create_plist(object);
        if (creation >= 0) {
            if (h.Pget_external_count(creation) > 0)
                visit->problem = std::string("is an HDF5 file whose dataset ") + name +
                                 " keeps its data in other files (external storage)";
            else if (h.Pget_layout(creation) == kVirtualLayout)
                visit->problem = std::string("is an HDF5 file whose dataset ") + name +
                                 " is a virtual dataset over other files";
            h.Pclose(creation);
        }
    }
    h.Oclose(object);
    return visit->problem.empty() ? 0 : 1;
}

}  // namespace

std::string hdf5OutsideData(const std::string& file) {
    if (!isHdf5(file)) return {};
    const Hdf5& h = hdf5();
    if (!h.ok) return "is an HDF5 file that this tool can not check (no HDF5 library is loaded)";
    // A file inside one of GDAL's virtual file systems is read by GDAL's
    // own file driver for HDF5, which the library here does not have.
    if (file.rfind("/vsi", 0) == 0)
        return "is an HDF5 file that this tool can not check (it is inside a GDAL virtual file "
               "system)";
    const QuietHdf5 quiet;
    Visit visit{&h, 0, {}};
    const hid_t opened = h.Fopen(file.c_str(), kReadOnly, kDefault);
    if (opened < 0) {
        visit.problem =
            "is an HDF5 file that this tool can not check (the HDF5 library can not "
            "open it)";
    } else {
        if (h.Lvisit(opened, kIndexByName, kNativeOrder, &visitLink, &visit) < 0 &&
            visit.problem.empty())
            visit.problem =
                "is an HDF5 file that this tool can not check (its links can not be "
                "listed)";
        h.Fclose(opened);
    }
    return visit.problem;
}

QuietHdf5::QuietHdf5() {
    const Hdf5& h = hdf5();
    if (!h.ok) return;
    ErrorPrinter printer = nullptr;
    saved_ = h.Eget_auto2(kDefault, &printer, &data_) >= 0;
    // A function pointer kept as a data pointer: POSIX guarantees the
    // round trip.
    printer_ = reinterpret_cast<void*>(printer);
    h.Eset_auto2(kDefault, nullptr, nullptr);
}

QuietHdf5::~QuietHdf5() {
    if (saved_) hdf5().Eset_auto2(kDefault, reinterpret_cast<ErrorPrinter>(printer_), data_);
}
