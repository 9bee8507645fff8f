#include "base/safe_output_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace {

constexpr unsigned kAttempts = 1000;

}  // namespace

std::string safeOutputTemporaryName(const std::string& finalName, const std::string& suffix,
                                    unsigned attempt) {
    const std::size_t slash = finalName.rfind('/');
    const std::string dir = slash == std::string::npos ? "" : finalName.substr(0, slash + 1);
    return dir + "despeckle-" + std::to_string(static_cast<long>(getpid())) + "-" +
           std::to_string(attempt) + suffix;
}

SafeOutputFile::~SafeOutputFile() { discard(); }

bool SafeOutputFile::create(const std::string& finalName, const std::string& suffix) {
    discard();
    finalName_ = finalName;
    error_ = EEXIST;
    for (unsigned attempt = 0; attempt < kAttempts; ++attempt) {
        const std::string name = safeOutputTemporaryName(finalName, suffix, attempt);
        const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            fd_ = fd;
            tempName_ = name;
            error_ = 0;
            return true;
        }
        if (errno != EEXIST) {
            error_ = errno;
            return false;
        }
    }
    return false;
}

std::FILE* SafeOutputFile::takeStream() {
    std::FILE* stream = fdopen(fd_, "wb");
    if (stream == nullptr) {
        error_ = errno;
        closeDescriptor();
        return nullptr;
    }
    fd_ = -1;
    return stream;
}

void SafeOutputFile::closeDescriptor() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

bool SafeOutputFile::commit() {
    closeDescriptor();
    if (std::rename(tempName_.c_str(), finalName_.c_str()) != 0) {
        error_ = errno;
        discard();
        return false;
    }
    tempName_.clear();
    return true;
}

void SafeOutputFile::discard() {
    closeDescriptor();
    if (!tempName_.empty()) {
        std::remove(tempName_.c_str());
        tempName_.clear();
    }
}
