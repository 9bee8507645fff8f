// What a GDAL input may reach: only the allowed drivers, no network address
// unless asked for (a loopback server records every request), no FIFO or
// device anywhere a raster reads from (VRT sources and side files included),
// raw VRT sources only beside the VRT, and no archive name when the run
// directory goes beside the input. The runs that could hang go through the
// built tool under a deadline.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/tool_runner.h"
#include "imageio/gdal_raster.h"
#include "imageio/gdal_test_files.h"

namespace {

namespace fs = std::filesystem;
using despeckle_test::ScratchDir;
using despeckle_test::splitLines;
using despeckle_test::writeFile;
using gdal_test::createRaster;
using gdal_test::RasterLayout;

// An HTTP server on 127.0.0.1 at an ephemeral port that answers every
// request with 404 and records its request line. It accepts for at most
// `lifetime` and stops by itself then, or when the object goes.
class LoopbackServer {
  public:
    // If any socket call fails, the test is marked as failed and no thread starts; the destructor
    // copes with that state through joinable() and the sign of socket_.
    explicit LoopbackServer(std::chrono::seconds lifetime = std::chrono::seconds(60)) {
        // Close-on-exec matters because the tests fork and exec the tool while the server runs;
        // the tool must not inherit the listening socket.
        socket_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Port 0 lets the system choose a free port, which getsockname reads back below.
        address.sin_port = 0;
        socklen_t size = sizeof address;
        if (socket_ < 0 || bind(socket_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
            listen(socket_, 16) != 0 ||
            getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
            ADD_FAILURE() << "no loopback socket";
            return;
        }
        port_ = ntohs(address.sin_port);
        const auto deadline = std::chrono::steady_clock::now() + lifetime;
        // Started last, when the socket is listening and every member is constructed, since
        // serve() uses them at once.
        thread_ = std::thread([this, deadline] { serve(deadline); });
    }
    // The order matters: the thread polls socket_, so it is told to stop and joined before the
    // descriptor is closed. An idle thread notices the flag within about 100 ms, the length of one
    // poll.
    ~LoopbackServer() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (socket_ >= 0) close(socket_);
    }
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    std::string url(const std::string& file) const {
        return "http://127.0.0.1:" + std::to_string(port_) + "/" + file;
    }
    // Returns a copy made under the lock, as the server thread may append at the same time.
    std::vector<std::string> requests() const {
        const std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }

  private:
    void serve(std::chrono::steady_clock::time_point deadline) {
        // Bounded: at most 1000 connections, each read for at most 2 s.
        for (int served = 0;
             served < 1000 && !stop_ && std::chrono::steady_clock::now() < deadline;) {
            // The short poll, rather than a blocking accept, is what lets the loop look at stop_
            // and the deadline again when nobody connects.
            pollfd listening{socket_, POLLIN, 0};
            if (poll(&listening, 1, 100) <= 0) continue;
            const int client = accept4(socket_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            // Only accepted connections count towards the limit; idle polls do not use it up.
            ++served;
            std::string request;
            char buffer[1024];
            // A request line may arrive in pieces, so reading goes on until its line end, for at
            // most 20 polls of 100 ms.
            for (int reads = 0; reads < 20 && request.find("\r\n") == std::string::npos; ++reads) {
                pollfd in{client, POLLIN, 0};
                if (poll(&in, 1, 100) <= 0) continue;
                const ssize_t n = read(client, buffer, sizeof buffer);
                if (n <= 0) break;
                request.append(buffer, static_cast<std::size_t>(n));
            }
            {
                const std::lock_guard<std::mutex> lock(mutex_);
                // Without a line end, find gives npos and the whole text is kept. A client that
                // connects and sends nothing is recorded as an empty string, so even a bare
                // connection makes requests() non-empty. Recording comes before the answer, so
                // whoever has received the 404 can already find the request in the list.
                requests_.push_back(request.substr(0, request.find("\r\n")));
            }
            const std::string answer =
                "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            if (write(client, answer.data(), answer.size()) < 0) {
                // the client went away; nothing to answer
            }
            close(client);
        }
    }

    int socket_ = -1;
    int port_ = 0;
    // Set by the destructor's thread and read by the server thread without the mutex, hence
    // atomic.
    std::atomic<bool> stop_{false};
    std::thread thread_;
    // Guards requests_; mutable so that the const requests() can lock it.
    mutable std::mutex mutex_;
    std::vector<std::string> requests_;
};

struct TimedRun {
    bool finished = false;  // false: killed at the deadline
    // The exit code, or 1000 plus the signal number if a signal ended the tool by itself; stays -1
    // for a run killed at the deadline.
    int status = -1;
    std::vector<std::string> lines;  // standard output and error together
};

// Runs the built tool in `dir`, killing it (and failing) when it is not done
// within `seconds`.
TimedRun runWithin(const std::vector<std::string>& args, const fs::path& dir, int seconds = 15) {
    despeckle_test::ToolSetting setting;
    setting.mergeOutput = true;
    setting.killAfterSeconds = seconds;
    const despeckle_test::ToolRun run = despeckle_test::runTool(args, dir, setting);
    return {run.finished, run.status, splitLines(run.out)};
}

// Everything but the input name is fixed, so runs with these arguments differ in that name alone.
std::vector<std::string> classicArgs(const std::string& input) {
    return {"--gdal", input, "2", "0.4", "0.75", "1.25", "15", "5", "1"};
}

// A VRT of one 4 x 4 byte band, the size of makeScene's raster. The source is put into the XML
// unescaped, so it must hold no & or <. With `relative` GDAL looks for it from the VRT's
// directory, otherwise the name is used as it stands.
std::string simpleSourceVrt(const std::string& source, bool relative = false) {
    return "<VRTDataset rasterXSize=\"4\" rasterYSize=\"4\"><VRTRasterBand dataType=\"Byte\" "
           "band=\"1\"><SimpleSource><SourceFilename relativeToVRT=\"" +
           std::string(relative ? "1" : "0") + "\">" + source +
           "</SourceFilename><SourceBand>1</SourceBand></SimpleSource></VRTRasterBand>"
           "</VRTDataset>";
}

// The band reads a headerless file directly: the pixel at row r and column c is byte 4 * r + c, so
// 16 bytes fill the 4 x 4 raster. As above, the source name is not escaped.
std::string rawSourceVrt(const std::string& source, bool relative = false) {
    return "<VRTDataset rasterXSize=\"4\" rasterYSize=\"4\"><VRTRasterBand dataType=\"Byte\" "
           "band=\"1\" subClass=\"VRTRawRasterBand\"><SourceFilename relativeToVRT=\"" +
           std::string(relative ? "1" : "0") + "\">" + source +
           "</SourceFilename><ImageOffset>0</ImageOffset><PixelOffset>1</PixelOffset>"
           "<LineOffset>4</LineOffset></VRTRasterBand></VRTDataset>";
}

void makeScene(const fs::path& path) {
    createRaster(path.string(), RasterLayout{4, 4, GDT_Float32, {gdal_test::BandValues(16, 5.0)}});
}

// A block device of this machine, if any can be seen.
std::string someBlockDevice() {
    // With an error code the iterator does not throw when /dev can not be listed, and the loop
    // simply finds nothing. The empty string tells the caller to leave out its block device cases.
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/dev", error)) {
        struct stat info;
        // stat follows links, so a link in /dev to a block device counts as one.
        if (stat(entry.path().c_str(), &info) == 0 && S_ISBLK(info.st_mode))
            return entry.path().string();
    }
    return "";
}

struct Refusal {
    const char* name;
    std::function<std::string(const fs::path& dir)> prepare;  // gives the input name
    std::function<std::string(const std::string& input, const fs::path& dir)> line;
    // Empty: the classic form; else the named form, these options and then
    // the input.
    std::vector<std::string> named = {};
    std::string runIn = "";  // the working directory, below the scratch directory
};

// Every entry below `root` with its size (FIFOs are not opened).
std::vector<std::string> entries(const fs::path& root) {
    std::vector<std::string> found;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        struct stat info;
        if (lstat(e.path().c_str(), &info) != 0) continue;
        found.push_back(fs::relative(e.path(), root).string() + " " +
                        std::to_string(S_ISREG(info.st_mode) ? info.st_size : 0));
    }
    std::sort(found.begin(), found.end());
    return found;
}

// Each refused input: status 1, the one expected line, within the deadline,
// and nothing written anywhere in the scratch directory.
void expectRefusals(const std::vector<Refusal>& cases) {
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir scratch;
        const std::string input = c.prepare(scratch.path());
        std::vector<std::string> args = c.named;
        if (args.empty()) {
            args = classicArgs(input);
        } else {
            args.push_back(input);
        }
        const std::vector<std::string> before = entries(scratch.path());
        const TimedRun run = runWithin(args, scratch.path() / c.runIn);
        ASSERT_TRUE(run.finished) << "the run did not end: it waits on something";
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.lines, (std::vector<std::string>{c.line(input, scratch.path())}));
        EXPECT_EQ(entries(scratch.path()), before);
    }
}

std::string notRegular(const std::string& input, const std::string& file) {
    return "Error: " + input + " refers to " + file + ", which is not a regular file!";
}

// FIFOs and devices wherever GDAL would open them: the check is stat alone,
// so none of these runs blocks.
TEST(GdalAccess, SpecialFilesAnywhereARasterReadsFromAreRefusedWithoutWaiting) {
    const std::string block = someBlockDevice();
    std::vector<Refusal> cases = {
        {"a VRT's raw source is a FIFO",
         [](const fs::path& d) {
             // Nobody writes to this FIFO, so opening it for reading in the usual blocking way
             // would wait for ever; a check that opened it would run into the deadline.
             mkfifo((d / "pixels.raw").c_str(), 0600);
             writeFile(d / "scene.vrt", rawSourceVrt("pixels.raw", true));
             return std::string("scene.vrt");
         },
         [](const std::string& in, const fs::path&) { return notRegular(in, "pixels.raw"); }},
        {"a VRT's simple source is a FIFO, by its absolute name",
         [](const fs::path& d) {
             mkfifo((d / "source.tif").c_str(), 0600);
             writeFile(d / "scene.vrt", simpleSourceVrt((d / "source.tif").string()));
             return std::string("scene.vrt");
         },
         [](const std::string& in, const fs::path& d) {
             // A source given by its absolute name is reported by that name, while the relative
             // one above is reported as seen from the working directory.
             return notRegular(in, (d / "source.tif").string());
         }},
        {"a FIFO two VRTs down",
         [](const fs::path& d) {
             // The FIFO is named only by the inner VRT, so the check has to follow sources through
             // more than one level.
             mkfifo((d / "deep.tif").c_str(), 0600);
             writeFile(d / "inner.vrt", simpleSourceVrt("deep.tif", true));
             writeFile(d / "scene.vrt", simpleSourceVrt("inner.vrt", true));
             return std::string("scene.vrt");
         },
         [](const std::string& in, const fs::path&) { return notRegular(in, "deep.tif"); }},
        {"a VRT's source is /dev/zero",
         [](const fs::path& d) {
             // A device that never reports an end: reading it whole would not finish, although
             // opening it does not block.
             writeFile(d / "scene.vrt", simpleSourceVrt("/dev/zero"));
             return std::string("scene.vrt");
         },
         [](const std::string& in, const fs::path&) { return notRegular(in, "/dev/zero"); }},
        {"a side file beside the GeoTIFF is a FIFO",
         [](const fs::path& d) {
             makeScene(d / "scene.tif");
             // The raster does not mention this file; GDAL looks for it by name beside the image.
             mkfifo((d / "scene.tif.aux.xml").c_str(), 0600);
             return std::string("scene.tif");
         },
         [](const std::string& in, const fs::path&) {
             return notRegular(in, "scene.tif.aux.xml");
         }},
        {"the archive under /vsizip/ is a FIFO",
         [](const fs::path& d) {
             // The FIFO is the archive itself, so the path has to be taken out of the /vsizip/
             // name before it can be checked.
             mkfifo((d / "scenes.zip").c_str(), 0600);
             return "/vsizip/" + (d / "scenes.zip").string() + "/scene.tif";
         },
         [](const std::string& in, const fs::path& d) {
             return notRegular(in, (d / "scenes.zip").string());
         }},
    };
    if (!block.empty()) {
        // Here the input itself is the device, so the line has no "refers to" part. These cases
        // are added only where the machine shows a block device; containers often have none.
        cases.push_back({"a block device", [block](const fs::path&) { return block; },
                         [](const std::string& in, const fs::path&) {
                             return "Error: " + in + " is not a regular file!";
                         }});
        cases.push_back(
            {"a VRT's source is a block device",
             [block](const fs::path& d) {
                 writeFile(d / "scene.vrt", simpleSourceVrt(block));
                 return std::string("scene.vrt");
             },
             [block](const std::string& in, const fs::path&) { return notRegular(in, block); }});
    }
    expectRefusals(cases);
}

// `name` is the whole start of the line with its trailing space: "Error: X " for an input, or
// "Error: X refers to Y, which " for a source.
std::string wrongDriver(const std::string& name, const std::string& driver) {
    return name + "names the GDAL driver " + driver + ", which this tool does not read with!";
}

// Drivers off the list, named or claiming a VRT's source, and raw sources
// that would show the bytes of files elsewhere.
TEST(GdalAccess, DriversOffTheListAndRawSourcesElsewhereAreRefused) {
    // The MEM driver takes a raw memory address from the name itself, so no file is involved that
    // a check of paths could catch.
    const std::string mem = "MEM:::DATAPOINTER=0x1000,PIXELS=10,LINES=10,DATATYPE=Byte";
    const std::vector<Refusal> cases = {
        {"a MEM dataset at a made-up address", [mem](const fs::path&) { return mem; },
         [](const std::string& in, const fs::path&) {
             return wrongDriver("Error: " + in + " ", "MEM");
         }},
        {"a VRT whose source is a MEM dataset",
         [mem](const fs::path& d) {
             writeFile(d / "scene.vrt", simpleSourceVrt(mem));
             return std::string("scene.vrt");
         },
         [mem](const std::string& in, const fs::path&) {
             return wrongDriver("Error: " + in + " refers to " + mem + ", which ", "MEM");
         }},
        {"a raw source outside the VRT's directory",
         [](const fs::path& d) {
             // An absolute name that plainly lies outside the scratch directory where the VRT is.
             writeFile(d / "scene.vrt", rawSourceVrt("/etc/passwd"));
             return std::string("scene.vrt");
         },
         [](const std::string& in, const fs::path&) {
             return "Error: " + in +
                    " refers to /etc/passwd, which is a raw source outside the VRT's directory!";
         }},
        {"a raw source that climbs out of the VRT's directory",
         [](const fs::path& d) {
             // The VRT sits one level down, so that ".." leaves its directory while still staying
             // inside the scratch directory.
             fs::create_directory(d / "vrt");
             // 16 bytes, just what the raw layout needs, so the file's size gives no reason to
             // refuse it; its place does.
             writeFile(d / "secret.bin", std::string(16, 'k'));
             writeFile(d / "vrt" / "scene.vrt", rawSourceVrt("../secret.bin", true));
             return std::string("vrt/scene.vrt");
         },
         [](const std::string& in, const fs::path&) {
             // The name is reported as the VRT's directory joined with the source, with the ".."
             // left in.
             return "Error: " + in +
                    " refers to vrt/../secret.bin, which is a raw source outside the VRT's "
                    "directory!";
         }},
        {"a raw source linked from inside to a file outside",
         [](const fs::path& d) {
             // By its name the source is inside the directory; only following the link shows that
             // it leads out.
             fs::create_symlink("/etc/passwd", d / "pixels.raw");
             writeFile(d / "scene.vrt", rawSourceVrt("pixels.raw", true));
             return std::string("scene.vrt");
         },
         [](const std::string& in, const fs::path&) {
             return "Error: " + in +
                    " refers to pixels.raw, which is a raw source outside the VRT's directory!";
         }},
        {"a VRT that is its own source",
         [](const fs::path& d) {
             // Following the sources would never end here, so the expected line comes from a limit
             // on the nesting depth.
             writeFile(d / "scene.vrt", simpleSourceVrt("scene.vrt", true));
             return std::string("scene.vrt");
         },
         [](const std::string& in, const fs::path&) {
             return "Error: " + in + " nests VRT files too deeply!";
         }},
    };
    expectRefusals(cases);
}

// A VRT source in a format off the list (PNG): the VRT driver would open it
// with any driver, so the driver that claims it is checked.
TEST(GdalAccess, AVrtSourceInAFormatOffTheListIsRefused) {
    ScratchDir scratch;
    // Registers the drivers in the test process, which needs them to make the PNG; the tool under
    // test runs as a process of its own.
    GDALAllRegister();
    GDALDriverH png = GDALGetDriverByName("PNG");
    if (png == nullptr) GTEST_SKIP() << "this GDAL has no PNG driver";
    const fs::path source = scratch.path() / "quicklook.png";
    // The PNG is made with GDALCreateCopy, which needs a dataset to copy, so a GeoTIFF comes
    // first.
    createRaster((scratch.path() / "q.tif").string(),
                 RasterLayout{4, 4, GDT_Byte, {gdal_test::BandValues(16, 9)}});
    GDALDatasetH tif = GDALOpen((scratch.path() / "q.tif").c_str(), GA_ReadOnly);
    ASSERT_NE(tif, nullptr);
    // Closing the copy completes the file on disk before the tool looks at it; the source dataset
    // stays open until the copy is done.
    GDALClose(GDALCreateCopy(png, source.c_str(), tif, FALSE, nullptr, nullptr, nullptr));
    GDALClose(tif);
    writeFile(scratch.path() / "scene.vrt", simpleSourceVrt("quicklook.png", true));
    const TimedRun run = runWithin(classicArgs("scene.vrt"), scratch.path());
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.lines, (std::vector<std::string>{
                             "Error: scene.vrt refers to quicklook.png, which is read by the GDAL "
                             "driver PNG, which this tool does not read with!"}));
}

// No request reaches a server from a local name or a local file, however
// the address is spelt; a read that is allowed the network does reach it,
// which shows that the server would have seen the others.
TEST(GdalAccess, NoNetworkRequestUnlessAllowed) {
    // The server stops by itself after 60 s by default, so the allowed read at the end relies on
    // the refused runs being quick.
    LoopbackServer server;
    const std::string url = server.url("x.tif");
    // Shared by the cases where the input name itself is the address; the VRT cases build their
    // own line, which names the source too.
    const auto network = [](const std::string& in, const fs::path&) {
        return "Error: " + in + " is a network address; give --allow-network to read it!";
    };
    // Wraps a fixed input name as a `prepare` function that needs no files.
    const auto name = [](std::string n) { return [n](const fs::path&) { return n; }; };
    const std::vector<Refusal> cases = {
        {"a URL", name(url), network},
        {"a URL in another case", name("HTTP://127.0.0.1:1/x.tif"), network},
        {"/vsicurl/", name("/vsicurl/" + url), network},
        {"/vsicurl_streaming/", name("/vsicurl_streaming/" + url), network},
        {"/vsicurl?url=", name("/vsicurl?url=" + url), network},
        {"/vsis3/", name("/vsis3/bucket/x.tif"), network},
        {"/vsiaz_streaming/", name("/vsiaz_streaming/container/x.tif"), network},
        {"an archive on a server", name("/vsizip//vsicurl/" + server.url("a.zip") + "/x.tif"),
         network},
        {"a subdataset on a server", name("NETCDF:\"" + server.url("x.nc") + "\":VV"), network},
        {"a VRT whose source is on a server",
         [&server](const fs::path& d) {
             // The source carries a query string, as a VRT would to pass data out to a server; not
             // even that request may be sent.
             writeFile(d / "scene.vrt", simpleSourceVrt("/vsicurl/" + server.url("leak?secret=1")));
             return std::string("scene.vrt");
         },
         [&server](const std::string& in, const fs::path&) {
             return "Error: " + in + " refers to /vsicurl/" + server.url("leak?secret=1") +
                    ", which is a network address; give --allow-network to read it!";
         }},
        {"a VRT within a VRT whose source is a URL",
         [&server](const fs::path& d) {
             writeFile(d / "inner.vrt", simpleSourceVrt(server.url("x.tif")));
             writeFile(d / "scene.vrt", simpleSourceVrt("inner.vrt", true));
             return std::string("scene.vrt");
         },
         [&server](const std::string& in, const fs::path&) {
             return "Error: " + in + " refers to " + server.url("x.tif") +
                    ", which is a network address; give --allow-network to read it!";
         }},
    };
    expectRefusals(cases);
    // Each tool run has ended by now, as runWithin waits for it. The list would also hold an entry
    // for a connection without a request.
    EXPECT_EQ(server.requests(), std::vector<std::string>{});

    // Allowed, in this process: the server sees the read.
    Matrix<double> channel;
    std::vector<unsigned char> noData;
    RasterGeoreference geo;
    std::string error;
    GdalReadAccess access;
    access.allowNetwork = true;
    // The read still fails because the server answers every request with 404; what counts is that
    // it was attempted.
    EXPECT_FALSE(readGdalRaster("/vsicurl/" + server.url("allowed.tif"), 1, channel, &noData, &geo,
                                nullptr, &error, {}, access));
    // rfind from position 0 tests for a prefix: the text in the brackets after it is not compared.
    EXPECT_EQ(
        error.rfind(
            "Error: /vsicurl/" + server.url("allowed.tif") + " can not be opened as a raster (", 0),
        0u)
        << error;
    bool seen = false;
    // Searches for the file name instead of comparing the list, as GDAL may send several requests
    // for one raster.
    for (const std::string& request : server.requests())
        if (request.find("/allowed.tif") != std::string::npos) seen = true;
    EXPECT_TRUE(seen) << "the allowed read made no request";
}

// With the run directory beside the input, names that are no file in a
// directory are refused before anything is read; with an output path of its
// own the same names are read.
TEST(GdalAccess, NamesWithoutADirectoryNeedAnOutputPath) {
    ScratchDir scratch;
    const std::string tif = (scratch.path() / "scene.tif").string();
    makeScene(tif);
    // /vsimem/ files live in this process's memory and outlast the test unless they are unlinked,
    // as is done at the end. The same process must therefore do the reading.
    const std::string memory = "/vsimem/despeckle-access-test.tif";
    makeScene(memory);
    // Neither this archive nor the two in the list below is ever created: getting the line about
    // archives, not one about a missing file, shows that the name is judged first.
    const std::string archive =
        "/vsizip/" + (scratch.path() / "scenes.zip").string() + "/scene.tif";
    struct Case {
        std::string name;
        // Chooses which of the two refusal lines is expected.
        bool archive;
        bool readable;  // read when the run directory is elsewhere
    };
    const std::vector<Case> cases = {
        {archive, true, false},
        {"/vsitar/" + (scratch.path() / "scenes.tar").string() + "/scene.tif", true, false},
        {"/vsigzip/" + tif + ".gz", true, false},
        {memory, false, true},
        {"GTIFF_DIR:1:" + tif, false, true},
        {"vrt://" + tif, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Matrix<double> channel;
        std::vector<unsigned char> noData;
        RasterGeoreference geo;
        std::string error;
        GdalReadAccess beside;
        // The one setting that differs from the second read below, so it alone causes the refusal.
        beside.runDirectoryBeside = true;
        EXPECT_FALSE(
            readGdalRaster(c.name, 1, channel, &noData, &geo, nullptr, &error, {}, beside));
        EXPECT_EQ(error, "Error: " + c.name +
                             (c.archive ? " is inside an archive, where no run directory can be "
                                          "made; give an output file with -o PATH!"
                                        : " is not a file in a directory, where a run directory "
                                          "could be made; give an output file with -o PATH!"));
        // The archives do not exist, so there is nothing to read back from them.
        if (!c.readable) continue;
        // Drops the line of the expected refusal, so that a failure below shows its own message.
        error.clear();
        EXPECT_TRUE(readGdalRaster(c.name, 1, channel, &noData, &geo, nullptr, &error)) << error;
        EXPECT_EQ(channel.size(), 16);
    }
    VSIUnlink(memory.c_str());
}

// What the checks must let through: VRTs over files beside them (a simple
// source, a raw band), a subdataset of an allowed driver, a plain name
// holding a colon.
TEST(GdalAccess, VrtsOverLocalFilesAndPlainNamesStillRead) {
    ScratchDir scratch;
    const fs::path d = scratch.path();
    makeScene(d / "scene.tif");
    // The colon must not make this name pass for a driver prefix such as GTIFF_DIR:.
    makeScene(d / "scene:2.tif");
    // Bytes of 7 here and of 3 in the file of the same name under raw/, so the values read tell
    // which of the two was opened.
    writeFile(d / "pixels.raw", std::string(16, '\x07'));
    fs::create_directory(d / "raw");
    writeFile(d / "raw" / "pixels.raw", std::string(16, '\x03'));
    writeFile(d / "simple.vrt", simpleSourceVrt("scene.tif", true));
    writeFile(d / "absolute.vrt", simpleSourceVrt((d / "scene.tif").string()));
    writeFile(d / "raw.vrt", rawSourceVrt("pixels.raw", true));
    // A raw source in a directory below the VRT's still counts as inside it.
    writeFile(d / "below.vrt", rawSourceVrt("raw/pixels.raw", true));
    // One VRT over another is within the nesting limit that the self-referring VRT exceeds.
    writeFile(d / "nested.vrt", simpleSourceVrt("simple.vrt", true));
    const std::vector<std::pair<std::string, double>> cases = {
        {(d / "simple.vrt").string(), 5.0},  {(d / "absolute.vrt").string(), 5.0},
        {(d / "raw.vrt").string(), 7.0},     {(d / "below.vrt").string(), 3.0},
        {(d / "nested.vrt").string(), 5.0},  {"GTIFF_DIR:1:" + (d / "scene.tif").string(), 5.0},
        {(d / "scene:2.tif").string(), 5.0},
    };
    for (const auto& [name, value] : cases) {
        SCOPED_TRACE(name);
        Matrix<double> channel;
        std::vector<unsigned char> noData;
        RasterGeoreference geo;
        std::string error;
        // Uses the default access, without network permission or any other change of settings.
        ASSERT_TRUE(readGdalRaster(name, 1, channel, &noData, &geo, nullptr, &error)) << error;
        // Fatal, because the loop below reads 16 elements.
        ASSERT_EQ(channel.size(), 16);
        // Exact comparison is fine: small whole numbers pass through bytes and 32-bit floats to
        // double unchanged.
        for (int k = 0; k < 16; ++k) EXPECT_EQ(channel.data[k], value);
    }
}

// A VRT of one 4 x 4 Byte band reading `source`: a raw band's bytes or a
// simple source's band 1, with the relativeToVRT attribute `relative`
// (none when null).
std::string vrtWith(bool raw, const std::string& source, const char* relative) {
    const std::string attribute =
        relative == nullptr ? "" : std::string(" relativeToVRT=\"") + relative + "\"";
    const std::string name = "<SourceFilename" + attribute + ">" + source + "</SourceFilename>";
    if (raw)
        return "<VRTDataset rasterXSize=\"4\" rasterYSize=\"4\"><VRTRasterBand dataType=\"Byte\" "
               "band=\"1\" subClass=\"VRTRawRasterBand\">" +
               name +
               "<ImageOffset>0</ImageOffset><PixelOffset>1</PixelOffset><LineOffset>4</"
               "LineOffset></VRTRasterBand></VRTDataset>";
    return "<VRTDataset rasterXSize=\"4\" rasterYSize=\"4\"><VRTRasterBand dataType=\"Byte\" "
           "band=\"1\"><SimpleSource>" +
           name + "<SourceBand>1</SourceBand></SimpleSource></VRTRasterBand></VRTDataset>";
}

std::vector<std::string> namedToFile(std::vector<std::string> options = {}) {
    std::vector<std::string> args = {"--looks", "2", "-o", "out.tif"};
    args.insert(args.end(), options.begin(), options.end());
    return args;
}

// GDAL reads relativeToVRT two ways (as GDAL 3.6 does it): a raw band's
// source is relative unless the attribute is NO, FALSE, OFF or 0, also
// without the attribute; any other source is relative when C's atoi of it
// is not 0. The check must take each name where GDAL takes it: a FIFO is
// put there and a good file at the other place, so a check that looks
// elsewhere lets the run hang on the FIFO (killed at the deadline).
TEST(GdalAccess, SourcesAreResolvedAsGdalResolvesRelativeToVrt) {
    struct Form {
        bool raw;
        const char* attribute;
        bool relative;  // as GDAL takes it
    };
    const std::vector<Form> forms = {
        {true, nullptr, true}, {true, "1", true},      {true, "01", true},
        {true, " 1", true},    {true, "YES", true},    {true, "2", true},
        {true, " 0", true},    {true, "0", false},     {true, "NO", false},
        {true, "off", false},  {true, "False", false}, {false, nullptr, false},
        {false, "1", true},    {false, "01", true},    {false, " 1", true},
        {false, "2", true},    {false, "-1", true},    {false, "1x", true},
        {false, "YES", false}, {false, "0", false},    {false, "", false},
    };
    std::vector<Refusal> cases;
    std::vector<std::string> names;  // the cases' names, kept alive for the table
    for (const Form& f : forms) {
        names.push_back(std::string(f.raw ? "raw band, " : "simple source, ") +
                        (f.attribute ? std::string("relativeToVRT=\"") + f.attribute + "\""
                                     : std::string("no relativeToVRT")));
    }
    for (std::size_t i = 0; i < forms.size(); ++i) {
        const Form f = forms[i];
        const std::string source = f.raw ? "pixels.raw" : "source.tif";
        cases.push_back(
            {names[i].c_str(),
             [f, source](const fs::path& d) {
                 fs::create_directory(d / "vrt");
                 const fs::path gdalReads = f.relative ? d / "vrt" / source : d / source;
                 const fs::path other = f.relative ? d / source : d / "vrt" / source;
                 mkfifo(gdalReads.c_str(), 0600);
                 if (f.raw) {
                     writeFile(other, std::string(16, '\x05'));
                 } else {
                     makeScene(other);
                 }
                 writeFile(d / "vrt" / "scene.vrt", vrtWith(f.raw, source, f.attribute));
                 return std::string("vrt/scene.vrt");
             },
             [f, source](const std::string& in, const fs::path&) {
                 return notRegular(in, f.relative ? "vrt/" + source : source);
             },
             namedToFile()});
    }
    expectRefusals(cases);
}

// The reproduction of the report: run from a folder below the VRT, a raw
// band that names ../.ssh/id_rsa without relativeToVRT (or with a truthy
// form other than "1") reads the key beside the VRT's folder; it is refused
// with nothing written.
TEST(GdalAccess, ARawBandCanNotReadAFileOutsideItsFolderByAnyRelativeForm) {
    std::vector<Refusal> cases;
    for (const char* form : {static_cast<const char*>(nullptr), "01", " 1", "YES", "2"}) {
        cases.push_back(
            {form == nullptr ? "no attribute" : form,
             [form](const fs::path& d) {
                 fs::create_directories(d / "h" / ".ssh");
                 fs::create_directories(d / "h" / "dl" / "work");
                 writeFile(d / "h" / ".ssh" / "id_rsa", "SECRET-KEY-BYTES-SECRET-KEY-BYTES-");
                 std::string vrt = vrtWith(true, "../.ssh/id_rsa", form);
                 const std::string small = "rasterXSize=\"4\" rasterYSize=\"4\"";
                 vrt.replace(vrt.find(small), small.size(), "rasterXSize=\"8\" rasterYSize=\"4\"");
                 writeFile(d / "h" / "dl" / "scene.vrt", vrt);
                 return std::string("../scene.vrt");
             },
             [](const std::string& in, const fs::path&) {
                 return "Error: " + in +
                        " refers to ../../.ssh/id_rsa, which is a raw source outside the VRT's "
                        "directory!";
             },
             {"--looks", "1", "--window", "1", "--patch", "1", "--min-region", "1", "-o",
              "leak.tif"},
             "h/dl/work"});
    }
    expectRefusals(cases);
}

std::string sparseFile(const std::string& region) {
    return "<VSISparseFile><Length>4096</Length><SubfileRegion><Filename relative=\"0\">" + region +
           "</Filename><DestinationOffset>0</DestinationOffset><SourceOffset>0</SourceOffset>"
           "<RegionLength>4096</RegionLength></SubfileRegion></VSISparseFile>";
}

// /vsisparse/ pieces a file together from regions of any files (a FIFO, a
// private file behind a carrier header, a URL), which GDAL reads already
// while it identifies the driver; /vsistdin/ can never be read as a
// raster. Both are refused wherever they are named, and the loopback
// server sees no request.
TEST(GdalAccess, SparseFilesAndTheStandardInputAreRefusedAnywhere) {
    LoopbackServer server;
    const std::string sparseLine =
        "is a /vsisparse/ file, pieced together from other files that this tool does not check!";
    const auto sparse = [](const std::string& region) {
        return [region](const fs::path& d) {
            mkfifo((d / "fifo").c_str(), 0600);
            writeFile(d / "sparse.xml",
                      sparseFile(region == "fifo" ? (d / "fifo").string() : region));
            return "/vsisparse/" + (d / "sparse.xml").string();
        };
    };
    const auto top = [sparseLine](const std::string& in, const fs::path&) {
        return "Error: " + in + " " + sparseLine;
    };
    const std::string stdinLine =
        "is the standard input (/vsistdin/), which this tool does not read rasters from!";
    const std::vector<Refusal> cases = {
        {"a sparse file over a FIFO", sparse("fifo"), top, namedToFile()},
        {"a sparse file over a FIFO, classic form", sparse("fifo"), top},
        {"a sparse file over a URL", sparse("/vsicurl/" + server.url("x.tif")), top, namedToFile()},
        {"a sparse file in an archive name",
         [sparse](const fs::path& d) { return "/vsizip/" + sparse("fifo")(d) + "/x.tif"; }, top,
         namedToFile()},
        {"a VRT whose source is a sparse file",
         [sparse](const fs::path& d) {
             writeFile(d / "scene.vrt", simpleSourceVrt(sparse("fifo")(d)));
             return std::string("scene.vrt");
         },
         [sparseLine](const std::string& in, const fs::path& d) {
             return "Error: " + in + " refers to /vsisparse/" + (d / "sparse.xml").string() +
                    ", which " + sparseLine;
         },
         namedToFile()},
        {"a subdataset in a sparse file",
         [sparse](const fs::path& d) { return "HDF5:\"" + sparse("fifo")(d) + "\"://data"; }, top,
         namedToFile()},
        {"the standard input", [](const fs::path&) { return std::string("/vsistdin/"); },
         [stdinLine](const std::string& in, const fs::path&) {
             return "Error: " + in + " " + stdinLine;
         }},
        {"a VRT whose source is the standard input",
         [](const fs::path& d) {
             writeFile(d / "scene.vrt", simpleSourceVrt("/vsistdin/"));
             return std::string("scene.vrt");
         },
         [stdinLine](const std::string& in, const fs::path&) {
             return "Error: " + in + " refers to /vsistdin/, which " + stdinLine;
         },
         namedToFile()},
    };
    expectRefusals(cases);
    EXPECT_EQ(server.requests(), std::vector<std::string>{});
}

// HDF5 datasets can keep their data elsewhere: external storage (any file
// and byte range: a private file, a FIFO, /dev/zero), a virtual dataset
// over another file's, an external link. Each is refused before GDAL opens
// the file, by its name or as a subdataset; a plain HDF5 file reads. The
// files are made with h5py (Debian's python3-h5py).
TEST(GdalAccess, Hdf5DataKeptInOtherFilesIsRefused) {
    if (std::system("/usr/bin/python3 -c 'import h5py' >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "no h5py here (Debian's python3-h5py) to make the HDF5 files";
    const auto made = [](const std::string& script) {
        return [script](const fs::path& d) {
            writeFile(d / "secret.bin", std::string(64, 's'));
            mkfifo((d / "fifo").c_str(), 0600);
            writeFile(d / "make.py",
                      "import h5py, numpy as np\n"
                      "with h5py.File('target.h5', 'w') as f:\n"
                      "    f.create_dataset('data', data=np.ones((8, 8), dtype='f4'))\n"
                      "with h5py.File('scene.h5', 'w') as f:\n    " +
                          script + "\n");
            const std::string command =
                "cd '" + d.string() + "' && /usr/bin/python3 make.py && rm make.py";
            if (std::system(command.c_str()) != 0) ADD_FAILURE() << "h5py failed: " << script;
            return std::string("scene.h5");
        };
    };
    const auto external = [](const std::string& file) {
        return "f.create_dataset('data', shape=(8, 8), dtype='u1', external=[('" + file +
               "', 0, 64)])";
    };
    const std::string stored =
        "is an HDF5 file whose dataset data keeps its data in other files (external storage)!";
    const auto line = [](const std::string& reason) {
        return [reason](const std::string& in, const fs::path&) {
            return "Error: " + in + " " + reason;
        };
    };
    std::vector<Refusal> cases = {
        {"external storage in a private file", made(external("secret.bin")), line(stored),
         namedToFile()},
        {"external storage in a FIFO", made(external("fifo")), line(stored), namedToFile()},
        {"external storage in /dev/zero", made(external("/dev/zero")), line(stored)},
        {"a virtual dataset",
         made("lay = h5py.VirtualLayout(shape=(8, 8), dtype='f4'); lay[:] = "
              "h5py.VirtualSource('target.h5', 'data', shape=(8, 8)); "
              "f.create_virtual_dataset('data', lay)"),
         line("is an HDF5 file whose dataset data is a virtual dataset over other files!"),
         namedToFile()},
        {"an external link", made("f['data'] = h5py.ExternalLink('target.h5', '/data')"),
         line("is an HDF5 file that links to another file (data)!"), namedToFile()},
        {"external storage, as a subdataset",
         [made, external](const fs::path& d) {
             made(external("fifo"))(d);
             return std::string("HDF5:\"scene.h5\"://data");
         },
         [stored](const std::string& in, const fs::path&) {
             return "Error: " + in + " refers to scene.h5, which " + stored;
         },
         namedToFile()},
        {"external storage, as a VRT's source",
         [made, external](const fs::path& d) {
             made(external("fifo"))(d);
             writeFile(d / "scene.vrt", simpleSourceVrt("scene.h5", true));
             return std::string("scene.vrt");
         },
         [stored](const std::string& in, const fs::path&) {
             return "Error: " + in + " refers to scene.h5, which " + stored;
         },
         namedToFile()},
        // Inside an archive the HDF5 library can not look: refused.
        {"an HDF5 file in a zip archive",
         [made](const fs::path& d) {
             made("f.create_dataset('data', data=np.ones((8, 8), dtype='f4'))")(d);
             const std::string command = "cd '" + d.string() +
                                         "' && /usr/bin/python3 -c \"import zipfile; "
                                         "zipfile.ZipFile('a.zip', 'w').write('scene.h5')\"";
             if (std::system(command.c_str()) != 0) ADD_FAILURE() << "no zip made";
             return "/vsizip/" + (d / "a.zip").string() + "/scene.h5";
         },
         line("is an HDF5 file that this tool can not check (it is inside a GDAL virtual file "
              "system)!"),
         namedToFile()},
    };
    expectRefusals(cases);

    ScratchDir scratch;
    made("f.create_dataset('data', data=np.full((8, 8), 3, dtype='f4'))")(scratch.path());
    Matrix<double> channel;
    std::vector<unsigned char> noData;
    RasterGeoreference geo;
    std::string error;
    ASSERT_TRUE(readGdalRaster((scratch.path() / "scene.h5").string(), 1, channel, &noData, &geo,
                               nullptr, &error))
        << error;
    ASSERT_EQ(channel.size(), 64);
    EXPECT_EQ(channel.data[0], 3.0);
}

// A 16 x 16 float32 VRT over `sources`, each relative to the VRT, with
// their sizes given so that GDAL opens them only when it reads.
std::string mosaicVrt(const std::vector<std::string>& sources) {
    std::string vrt =
        "<VRTDataset rasterXSize=\"16\" rasterYSize=\"16\"><VRTRasterBand dataType=\"Float32\" "
        "band=\"1\">";
    for (const std::string& source : sources)
        vrt += "<SimpleSource><SourceFilename relativeToVRT=\"1\">" + source +
               "</SourceFilename><SourceBand>1</SourceBand><SourceProperties RasterXSize=\"16\" "
               "RasterYSize=\"16\" DataType=\"Float32\" BlockXSize=\"16\" BlockYSize=\"16\"/>"
               "<SrcRect xOff=\"0\" yOff=\"0\" xSize=\"16\" ySize=\"16\"/><DstRect xOff=\"0\" "
               "yOff=\"0\" xSize=\"16\" ySize=\"16\"/></SimpleSource>";
    return vrt + "</VRTRasterBand></VRTDataset>";
}

void makeLeaf(const fs::path& path, double value) {
    createRaster(path.string(),
                 RasterLayout{16, 16, GDT_Float32, {gdal_test::BandValues(256, value)}});
}

// 12 levels of VRTs naming the one below 12 times (a few KB of files) took
// the check exponential time, and GDAL reads them so too. Each file is now
// checked once; the reads GDAL would make through all levels are capped at
// 100000, the levels at 8 (also for a VRT that a deep chain reaches again
// after a short one), the distinct files at 10000.
TEST(GdalAccess, WideAndDeepVrtTreesAreBounded) {
    const auto levels = [](int count) {
        return [count](const fs::path& d) {
            makeLeaf(d / "leaf.tif", 5.0);
            std::string below = "leaf.tif";
            for (int level = 1; level <= count; ++level) {
                const std::string name = "l" + std::to_string(level) + ".vrt";
                writeFile(d / name, mosaicVrt(std::vector<std::string>(12, below)));
                below = name;
            }
            return below;
        };
    };
    const std::vector<Refusal> cases = {
        {"12 sources on each of 8 levels", levels(8),
         [](const std::string& in, const fs::path&) {
             return "Error: " + in +
                    " reads its sources more than 100000 times through VRTs that name VRTs, more "
                    "than this tool reads!";
         },
         namedToFile()},
        {"a VRT reached again below a chain of 6",
         [](const fs::path& d) {
             makeLeaf(d / "leaf.tif", 5.0);
             writeFile(d / "inner.vrt", mosaicVrt({"leaf.tif"}));
             writeFile(d / "x.vrt", mosaicVrt({"inner.vrt"}));
             std::string below = "x.vrt";
             for (int k = 6; k >= 1; --k) {
                 const std::string name = "c" + std::to_string(k) + ".vrt";
                 writeFile(d / name, mosaicVrt({below}));
                 below = name;
             }
             writeFile(d / "top.vrt", mosaicVrt({"x.vrt", "c1.vrt"}));
             return std::string("top.vrt");
         },
         [](const std::string& in, const fs::path&) {
             return "Error: " + in + " nests VRT files too deeply!";
         },
         namedToFile()},
        {"10001 names of files",
         [](const fs::path& d) {
             makeLeaf(d / "leaf.tif", 5.0);
             std::vector<std::string> sources = {"leaf.tif"};
             for (int i = 0; i < 100; ++i) fs::create_directory(d / ("d" + std::to_string(i)));
             for (int i = 0; i < 100; ++i)
                 for (int j = 0; j < 100; ++j)
                     sources.push_back("d" + std::to_string(i) + "/../d" + std::to_string(j) +
                                       "/../leaf.tif");
             writeFile(d / "many.vrt", mosaicVrt(sources));
             return std::string("many.vrt");
         },
         [](const std::string& in, const fs::path&) {
             return "Error: " + in +
                    " names more than 10000 files (its VRT sources together), more than this "
                    "tool checks!";
         },
         namedToFile()},
    };
    expectRefusals(cases);

    // Four such levels, 20737 reads, are read (all the leaf's 5).
    ScratchDir scratch;
    const std::string top = levels(4)(scratch.path());
    const TimedRun run = runWithin({"--looks", "2", top, "-o", "out.tif"}, scratch.path(), 120);
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.status, 0) << (run.lines.empty() ? "" : run.lines.back());
    const gdal_test::RasterContents out =
        gdal_test::readRaster((scratch.path() / "out.tif").string());
    ASSERT_EQ(out.values.size(), 256u);
    for (const float v : out.values) EXPECT_FLOAT_EQ(v, 5.0f);
}

// A VRT whose source is relative to it is read from where the VRT is, also
// when the run writes into its run directory (a file of the same name
// there is not read); a source relative to the working directory, which
// the run directory would change, is refused unless the result has a path
// of its own.
TEST(GdalAccess, TheRunDirectoryDoesNotChangeWhatIsRead) {
    for (const bool decoy : {false, true}) {
        for (const bool classic : {false, true}) {
            SCOPED_TRACE(std::string(decoy ? "a decoy in the run directory" : "no decoy") +
                         (classic ? ", classic form" : ", named form"));
            ScratchDir scratch;
            const fs::path& d = scratch.path();
            makeLeaf(d / "src.tif", 5.0);
            writeFile(d / "scene.vrt", mosaicVrt({"src.tif"}));
            if (decoy) {
                fs::create_directory(d / "scene.vrt_TANOVEX");
                makeLeaf(d / "scene.vrt_TANOVEX" / "src.tif", 7.0);
            }
            std::vector<std::string> args =
                classic ? classicArgs("scene.vrt")
                        : std::vector<std::string>{"--looks", "2", "scene.vrt"};
            args.push_back("--float");
            const TimedRun run = runWithin(args, d);
            ASSERT_TRUE(run.finished);
            ASSERT_EQ(run.status, 0) << (run.lines.empty() ? "" : run.lines.back());
            const gdal_test::RasterContents out =
                gdal_test::readRaster((d / "scene.vrt_TANOVEX" / "scene.vrt_T1.tif").string());
            ASSERT_EQ(out.values.size(), 256u);
            for (const float v : out.values) EXPECT_NEAR(v, 5.0f, 1e-4);
        }
    }

    const auto relativeToWorkingDirectory = [](const fs::path& d) {
        makeLeaf(d / "src.tif", 5.0);
        std::string vrt = mosaicVrt({"src.tif"});
        vrt.replace(vrt.find("relativeToVRT=\"1\""), 17, "relativeToVRT=\"0\"");
        writeFile(d / "scene.vrt", vrt);
        return std::string("scene.vrt");
    };
    const auto line = [](const std::string& in, const fs::path&) {
        return "Error: " + in +
               " refers to src.tif, which is named relative to the working directory, which the "
               "run directory would change; name it relative to the VRT (relativeToVRT=\"1\") or "
               "give an output file with -o PATH!";
    };
    expectRefusals({{"classic form", relativeToWorkingDirectory, line},
                    {"named form", relativeToWorkingDirectory, line, {"--looks", "2"}}});
    ScratchDir scratch;
    const std::string input = relativeToWorkingDirectory(scratch.path());
    const TimedRun run = runWithin({"--looks", "2", input, "-o", "out.tif"}, scratch.path());
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.status, 0);
}

}  // namespace
