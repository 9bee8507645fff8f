// Helpers for tests that run the built despeckle binary: a scratch directory,
// running the tool in it with its output captured, and small file makers.
#pragma once

#include <grp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace despeckle_test {

// A fresh directory below the system's temporary directory, removed with
// everything in it when the object goes.
class ScratchDir {
  public:
    ScratchDir() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "despeckle-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) std::abort();
        path_ = pattern;
    }
    ~ScratchDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::filesystem::path& path() const { return path_; }

    // The names of the entries directly inside, sorted.
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(path_))
            names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

  private:
    std::filesystem::path path_;
};

struct ToolRun {
    int status = -1;  // exit status as the shell sees it (-1 shows as 255)
    std::string out;
    std::string err;
    long peakResidentKiB = 0;  // the tool's peak resident memory
};

// How the tool is started, beyond its arguments and working directory.
struct ToolSetting {
    std::uint64_t addressSpaceLimit = 0;   // bytes of virtual memory, 0 = no cap
    std::uint64_t fileSizeLimit = 0;       // bytes per written file, 0 = no cap; a write
                                           // beyond it fails (SIGXFSZ is ignored)
    int user = -1;                         // run as this uid (and `group`) when >= 0;
    int group = -1;                        // needs root
    std::string libraryPath;               // LD_LIBRARY_PATH of the tool, when not empty
    std::vector<std::string> environment;  // more "NAME=VALUE" variables of the tool
};

// Runs the despeckle binary with `args` in the working directory `dir` and
// collects both output streams; a death by signal gives status 1000 + signal.
inline ToolRun runTool(const std::vector<std::string>& args, const std::filesystem::path& dir,
                       const ToolSetting& setting) {
    int outPipe[2];
    int errPipe[2];
    if (pipe(outPipe) != 0 || pipe(errPipe) != 0) std::abort();
    const pid_t pid = fork();
    if (pid < 0) std::abort();
    if (pid == 0) {
        dup2(outPipe[1], STDOUT_FILENO);
        dup2(errPipe[1], STDERR_FILENO);
        close(outPipe[0]);
        close(outPipe[1]);
        close(errPipe[0]);
        close(errPipe[1]);
        if (setting.user >= 0) {
            if (setgroups(0, nullptr) != 0 || setgid(static_cast<gid_t>(setting.group)) != 0 ||
                setuid(static_cast<uid_t>(setting.user)) != 0)
                _exit(127);
        }
        if (chdir(dir.c_str()) != 0) _exit(127);
        if (setting.addressSpaceLimit != 0) {
            const rlimit limit{setting.addressSpaceLimit, setting.addressSpaceLimit};
            if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(127);
        }
        if (setting.fileSizeLimit != 0) {
            const rlimit limit{setting.fileSizeLimit, setting.fileSizeLimit};
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(127);
            signal(SIGXFSZ, SIG_IGN);
        }
        if (!setting.libraryPath.empty() &&
            setenv("LD_LIBRARY_PATH", setting.libraryPath.c_str(), 1) != 0)
            _exit(127);
        for (const std::string& item : setting.environment) {
            const std::size_t equals = item.find('=');
            if (setenv(item.substr(0, equals).c_str(), item.substr(equals + 1).c_str(), 1) != 0)
                _exit(127);
        }
        std::vector<char*> argv;
        std::string binary = DESPECKLE_BINARY;
        argv.push_back(binary.data());
        std::vector<std::string> copies(args);
        for (std::string& a : copies) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(binary.c_str(), argv.data());
        _exit(127);
    }
    close(outPipe[1]);
    close(errPipe[1]);
    ToolRun run;
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&run.out, &run.err};
    int open = 2;
    while (open > 0) {
        if (poll(fds, 2, -1) < 0) continue;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buffer[4096];
            const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
            } else {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    int waitStatus = 0;
    rusage usage{};
    wait4(pid, &waitStatus, 0, &usage);
    run.peakResidentKiB = usage.ru_maxrss;
    if (WIFEXITED(waitStatus)) {
        run.status = WEXITSTATUS(waitStatus);
    } else if (WIFSIGNALED(waitStatus)) {
        run.status = 1000 + WTERMSIG(waitStatus);
    }
    return run;
}

// A non-zero `addressSpaceLimit` (bytes) caps the tool's virtual memory.
inline ToolRun runTool(const std::vector<std::string>& args, const std::filesystem::path& dir,
                       std::uint64_t addressSpaceLimit = 0) {
    ToolSetting setting;
    setting.addressSpaceLimit = addressSpaceLimit;
    return runTool(args, dir, setting);
}

inline std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

inline void writeFile(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

inline std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void putLittleEndian(std::string& bytes, std::uint32_t value, int size) {
    for (int i = 0; i < size; ++i) bytes.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// An uncompressed 8-bit BMP with a grey palette; pixels[r][c] is the grey
// level of row r (row 0 at the top) and column c.
inline std::string makeGreyBmp(const std::vector<std::vector<std::uint8_t>>& pixels) {
    const auto height = static_cast<std::uint32_t>(pixels.size());
    const auto width = static_cast<std::uint32_t>(pixels.at(0).size());
    const std::uint32_t stride = (width + 3) / 4 * 4;
    std::string b = "BM";
    putLittleEndian(b, 1078 + stride * height, 4);
    putLittleEndian(b, 0, 4);
    putLittleEndian(b, 1078, 4);
    putLittleEndian(b, 40, 4);
    putLittleEndian(b, width, 4);
    putLittleEndian(b, height, 4);
    putLittleEndian(b, 1, 2);
    putLittleEndian(b, 8, 2);
    putLittleEndian(b, 0, 4);
    putLittleEndian(b, stride * height, 4);
    for (int i = 0; i < 4; ++i) putLittleEndian(b, 0, 4);
    for (std::uint32_t k = 0; k < 256; ++k) putLittleEndian(b, k * 0x010101u, 4);
    for (std::uint32_t r = height; r-- > 0;) {
        for (std::uint8_t v : pixels[r]) b.push_back(static_cast<char>(v));
        b.append(stride - width, '\0');
    }
    return b;
}

}  // namespace despeckle_test
