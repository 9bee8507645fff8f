// The named form of the command line (--looks L ...) run against the built
// tool, on inputs that need no GDAL (BMP files and text matrices):
//   - it computes exactly what the classic form computes with the six numbers
//     of L's recommended row (or its faster one), overrides applied;
//   - its streams: nothing on either stream after a success, one JSON line
//     with --json, and after every failure one line on standard error,
//     nothing on standard output, status 1 and nothing written.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "app/run_checks.h"
#include "app/tool_runner.h"
#include "imageio/gdal_raster.h"

namespace {

namespace fs = std::filesystem;
using despeckle_test::expectFailureWritesNothing;
using despeckle_test::makeGreyBmp;
using despeckle_test::readFile;
using despeckle_test::runTool;
using despeckle_test::ScratchDir;
using despeckle_test::ToolRun;
using despeckle_test::treeChange;
using despeckle_test::TreeChange;
using despeckle_test::treeState;
using despeckle_test::writeFile;
using Pixels = std::vector<std::vector<std::uint8_t>>;

// A small speckled scene: a dark and a bright field split by a diagonal edge,
// one-look-like multiplicative noise from a fixed seed, and one zero pixel for
// the floor. Different settings give visibly different results on it.
Pixels speckledScene(int rows, int cols, std::uint32_t seed) {
    std::mt19937 random(seed);
    Pixels p(static_cast<std::size_t>(rows), std::vector<std::uint8_t>(cols));
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) {
            const double base = c + r / 2 < cols / 2 ? 50.0 : 140.0;
            const double u = (random() + 0.5) / 4294967296.0;
            const double amplitude = base * std::sqrt(-std::log(u));
            p[r][c] = static_cast<std::uint8_t>(std::min(255.0, amplitude));
        }
    }
    p[3][4] = 0;
    return p;
}

// --- named versus classic -----------------------------------------------------

// The recommended rows as the help text lists them (ENL T h KerR Windowsize
// Patchsize), by the measured L they were found for, with the K of
// --min-region of the setting and of the faster one. Every row also takes
// strong scatterers as their own class and aggregates its estimates, which
// the classic form cannot be asked for.
struct Row {
    double looks;
    std::vector<std::string> setting;
    std::vector<std::string> faster;
    int minRegion;
    int fasterMinRegion;
};

const std::vector<Row>& recommendedRows() {
    static const std::vector<Row> rows = {
        {1,
         {"0.5", "0.45", "0.7875", "0.75", "15", "9"},
         {"0.5", "0.375", "0.4922", "1.2469", "9", "3"},
         5,
         1},
        {2,
         {"1", "0.5", "0.7875", "0.5", "11", "9"},
         {"1.125", "0.4", "0.4375", "0.75", "9", "3"},
         5,
         5},
        {3,
         {"3.75", "0.45", "0.525", "0.9375", "13", "5"},
         {"3.75", "0.4", "0.4922", "0.75", "9", "3"},
         5,
         1},
        {4,
         {"2.5", "0.55", "0.5469", "0.75", "13", "9"},
         {"1.875", "0.5", "0.35", "0.9375", "9", "3"},
         5,
         1},
        {6,
         {"5", "0.55", "0.6153", "0.5625", "13", "9"},
         {"4.6875", "0.5", "0.6153", "0.3955", "9", "3"},
         5,
         1},
        {8,
         {"6.5625", "0.5", "0.6328", "0.374", "9", "3"},
         {"6.5625", "0.5", "0.6328", "0.374", "9", "3"},
         1,
         1},
        {12,
         {"8.75", "0.55", "0.6327", "0.374", "7", "3"},
         {"8.75", "0.55", "0.6327", "0.374", "9", "3"},
         1,
         1},
        {16,
         {"11.25", "0.5", "0.4375", "0.4988", "5", "3"},
         {"15", "0.5", "0.4375", "0.5", "9", "3"},
         1,
         1},
    };
    return rows;
}

const Row& rowOf(double measuredLooks) {
    for (const Row& r : recommendedRows())
        if (r.looks == measuredLooks) return r;
    std::abort();
}

// A row's numbers as the JSON line gives them: the six, then its K and one
// pass.
std::vector<double> jsonParameters(double measuredLooks, bool fast) {
    const Row& row = rowOf(measuredLooks);
    std::vector<double> numbers;
    for (const std::string& n : fast ? row.faster : row.setting) numbers.push_back(std::stod(n));
    numbers.push_back(fast ? row.fasterMinRegion : row.minRegion);
    numbers.push_back(1);
    return numbers;
}

// An override: the named option and the positional (0 = ENL ... 5 =
// Patchsize) whose value it replaces.
struct Override {
    std::string option;
    int positional;
    std::string value;
};

struct NamedCase {
    std::string looks;  // as given to --looks
    double rowLooks;    // the measured row that serves it
    bool fast;
    std::vector<Override> overrides;
};

std::string describe(const NamedCase& c) {
    std::string s = "--looks " + c.looks + (c.fast ? " --fast" : "");
    for (const Override& o : c.overrides) s += " " + o.option + " " + o.value;
    return s;
}

// The six numbers the classic form must be given for the same result.
std::vector<std::string> classicNumbers(const NamedCase& c) {
    const Row& row = rowOf(c.rowLooks);
    std::vector<std::string> numbers = c.fast ? row.faster : row.setting;
    for (const Override& o : c.overrides) numbers[o.positional] = o.value;
    return numbers;
}

std::vector<NamedCase> namedCases() {
    // Every measured row, and L between and beyond them: the row below, the
    // first row under 1, the last above 16.
    const std::vector<std::pair<std::string, double>> looks = {
        {"1", 1},   {"2", 2},   {"3", 3}, {"4", 4},    {"6", 6},   {"8", 8},   {"12", 12},
        {"16", 16}, {"2.5", 2}, {"5", 4}, {"7.99", 6}, {"0.5", 1}, {"20", 16}, {"15.9", 12}};
    const std::vector<std::vector<Override>> overrideSets = {
        {},
        {{"--window", 4, "7"}},
        {{"--threshold", 1, "0.5"}, {"--window", 4, "7"}},
        {{"--enl", 0, "3"},
         {"--bandwidth", 2, "1.5"},
         {"--kernel-radius", 3, "0.5"},
         {"--patch", 5, "3"}},
    };
    std::vector<NamedCase> cases;
    for (const auto& [given, row] : looks)
        for (const bool fast : {false, true})
            for (const std::vector<Override>& o : overrideSets)
                cases.push_back({given, row, fast, o});
    return cases;
}

// The classic form's result of the six numbers, run once per distinct set.
class ClassicResults {
  public:
    explicit ClassicResults(std::string bmp) : bmp_(std::move(bmp)) {}

    const std::string& of(const std::vector<std::string>& numbers) {
        auto found = results_.find(numbers);
        if (found != results_.end()) return found->second;
        ScratchDir dir;
        writeFile(dir.path() / "scene.bmp", bmp_);
        std::vector<std::string> args = {"scene.bmp"};
        args.insert(args.end(), numbers.begin(), numbers.end());
        args.push_back("1");
        const ToolRun run = runTool(args, dir.path());
        EXPECT_EQ(run.status, 0) << run.out;
        return results_[numbers] = readFile(dir.path() / "scene.bmp_TANOVEX" / "scene.bmp_T1.bmp");
    }

  private:
    std::string bmp_;
    std::map<std::vector<std::string>, std::string> results_;
};

// With -o out.bmp the named form writes the classic form's BMP byte for byte,
// with the six numbers of the row that serves L (the faster one with --fast)
// and each override in its positional's place; nothing else is written. The
// classic form has no region completion, so the named side is given
// --min-region 1 over the row's K (that the row's K reaches the filter is
// checked against the library in NamedFormGdal and CommandLineParse).
TEST(NamedForm, BmpOutputIsTheClassicResultOfTheRowThatServesLooks) {
    const std::string bmp = makeGreyBmp(speckledScene(20, 24, 7));
    ClassicResults classic(bmp);
    std::set<std::string> distinct;
    for (const NamedCase& c : namedCases()) {
        SCOPED_TRACE(describe(c));
        ScratchDir dir;
        writeFile(dir.path() / "scene.bmp", bmp);
        std::vector<std::string> args = {"--looks", c.looks};
        if (c.fast) args.push_back("--fast");
        args.insert(args.end(), {"--min-region", "1", "--false-alarm", "0", "--aggregate", "0"});
        for (const Override& o : c.overrides) {
            args.push_back(o.option);
            args.push_back(o.value);
        }
        args.insert(args.end(), {"scene.bmp", "-o", "out.bmp"});
        const ToolRun run = runTool(args, dir.path());
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(dir.entries(), (std::vector<std::string>{"out.bmp", "scene.bmp"}));
        const std::string named = readFile(dir.path() / "out.bmp");
        EXPECT_EQ(named, classic.of(classicNumbers(c)));
        distinct.insert(named);
    }
    // The settings differ enough on this scene that equal bytes mean the
    // same setting: the eight rows and their faster ones alone give sixteen
    // different results.
    EXPECT_GE(distinct.size(), 16u);
}

// --min-region and --passes reach the filter: the row's own K given
// explicitly gives the row's result, another K, the classic K 1 and a second
// pass each change it.
TEST(NamedForm, MinRegionAndPassesChangeTheResult) {
    const std::string bmp = makeGreyBmp(speckledScene(30, 32, 5));
    auto run = [&](std::vector<std::string> options) {
        ScratchDir dir;
        writeFile(dir.path() / "scene.bmp", bmp);
        std::vector<std::string> args = {"--looks", "1"};
        args.insert(args.end(), options.begin(), options.end());
        args.insert(args.end(), {"scene.bmp", "-o", "out.bmp"});
        const ToolRun r = runTool(args, dir.path());
        EXPECT_EQ(r.status, 0) << r.err;
        return readFile(dir.path() / "out.bmp");
    };
    const std::string plain = run({});
    const int rowK = rowOf(1).minRegion;
    ASSERT_NE(rowK, 3);
    EXPECT_EQ(run({"--min-region", std::to_string(rowK), "--passes", "1"}), plain);
    const std::string classic =
        run({"--min-region", "1", "--false-alarm", "0", "--aggregate", "0"});
    EXPECT_NE(classic, plain);
    EXPECT_NE(run({"--min-region", "3"}), plain);
    EXPECT_NE(run({"--min-region", "3"}), classic);
    const std::string twoPasses = run({"--passes", "2"});
    EXPECT_NE(twoPasses, plain);
    EXPECT_NE(run({"--passes", "2", "--second-threshold", "0.4", "--second-enl", "2"}), twoPasses);
    // The second pass's numbers alone change nothing while there is one pass.
    EXPECT_EQ(run({"--second-threshold", "0.4"}), plain);
}

// --- streams -----------------------------------------------------------------

// A minimal JSON reader, enough to check that a line is one well-formed
// object and to look at its members.
struct Json {
    enum class Kind { kNull, kBool, kNumber, kString, kObject, kArray } kind = Kind::kNull;
    bool boolean = false;
    double number = 0.0;
    std::string text;  // a string's value, a number's spelling
    std::map<std::string, Json> members;
    std::vector<std::string> order;  // of the members, as written
    std::vector<Json> items;

    const Json* member(const std::string& key) const {
        const auto found = members.find(key);
        return found == members.end() ? nullptr : &found->second;
    }
};

class JsonReader {
  public:
    explicit JsonReader(const std::string& text) : s_(text) {}

    // The value that fills the whole text, or nothing.
    std::optional<Json> document() {
        Json v;
        if (!value(&v)) return std::nullopt;
        blanks();
        if (at_ != s_.size()) return std::nullopt;
        return v;
    }

  private:
    void blanks() {
        while (at_ < s_.size() &&
               (s_[at_] == ' ' || s_[at_] == '\t' || s_[at_] == '\n' || s_[at_] == '\r'))
            ++at_;
    }
    bool literal(const std::string& word) {
        if (s_.compare(at_, word.size(), word) != 0) return false;
        at_ += word.size();
        return true;
    }
    bool string(std::string* out) {
        if (at_ >= s_.size() || s_[at_] != '"') return false;
        ++at_;
        while (at_ < s_.size() && s_[at_] != '"') {
            const auto c = static_cast<unsigned char>(s_[at_]);
            if (c < 0x20) return false;
            if (c != '\\') {
                out->push_back(s_[at_++]);
                continue;
            }
            if (++at_ >= s_.size()) return false;
            const char e = s_[at_++];
            const std::string simple = "\"\\/bfnrt";
            const std::string meant = "\"\\/\b\f\n\r\t";
            if (const std::size_t k = simple.find(e); k != std::string::npos) {
                out->push_back(meant[k]);
            } else if (e == 'u' && at_ + 4 <= s_.size()) {
                const unsigned code = std::stoul(s_.substr(at_, 4), nullptr, 16);
                at_ += 4;
                // A lone surrogate is no character (the tool writes none).
                if (code >= 0xD800 && code <= 0xDFFF) return false;
                if (code < 0x80) {
                    out->push_back(static_cast<char>(code));
                } else if (code < 0x800) {
                    out->push_back(static_cast<char>(0xC0 | (code >> 6)));
                    out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
                } else {
                    out->push_back(static_cast<char>(0xE0 | (code >> 12)));
                    out->push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
                    out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
                }
            } else {
                return false;
            }
        }
        if (at_ >= s_.size()) return false;
        ++at_;
        return true;
    }
    bool number(Json* v) {
        const std::size_t start = at_;
        if (at_ < s_.size() && s_[at_] == '-') ++at_;
        const auto digits = [&] {
            const std::size_t from = at_;
            while (at_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[at_]))) ++at_;
            return at_ > from;
        };
        if (at_ < s_.size() && s_[at_] == '0') {
            ++at_;
        } else if (!digits()) {
            return false;
        }
        if (at_ < s_.size() && s_[at_] == '.') {
            ++at_;
            if (!digits()) return false;
        }
        if (at_ < s_.size() && (s_[at_] == 'e' || s_[at_] == 'E')) {
            ++at_;
            if (at_ < s_.size() && (s_[at_] == '+' || s_[at_] == '-')) ++at_;
            if (!digits()) return false;
        }
        v->kind = Json::Kind::kNumber;
        v->text = s_.substr(start, at_ - start);
        v->number = std::stod(v->text);
        return true;
    }
    bool value(Json* v) {
        blanks();
        if (at_ >= s_.size()) return false;
        const char c = s_[at_];
        if (c == '{') {
            ++at_;
            v->kind = Json::Kind::kObject;
            blanks();
            if (at_ < s_.size() && s_[at_] == '}') return ++at_, true;
            for (;;) {
                blanks();
                std::string key;
                if (!string(&key)) return false;
                blanks();
                if (!literal(":")) return false;
                Json member;
                if (!value(&member)) return false;
                if (!v->members.emplace(key, std::move(member)).second) return false;  // twice
                v->order.push_back(key);
                blanks();
                if (literal("}")) return true;
                if (!literal(",")) return false;
            }
        }
        if (c == '[') {
            ++at_;
            v->kind = Json::Kind::kArray;
            blanks();
            if (at_ < s_.size() && s_[at_] == ']') return ++at_, true;
            for (;;) {
                Json item;
                if (!value(&item)) return false;
                v->items.push_back(std::move(item));
                blanks();
                if (literal("]")) return true;
                if (!literal(",")) return false;
            }
        }
        if (c == '"') {
            v->kind = Json::Kind::kString;
            return string(&v->text);
        }
        if (literal("null")) return true;
        if (literal("true") || literal("false")) {
            v->kind = Json::Kind::kBool;
            v->boolean = s_[at_ - 1] == 'e' && s_[at_ - 2] == 'u';
            return true;
        }
        return number(v);
    }

    const std::string& s_;
    std::size_t at_ = 0;
};

TEST(NamedFormJson, TheReaderTakesWellFormedObjectsOnly) {
    const auto ok = [](const std::string& t) { return JsonReader(t).document().has_value(); };
    EXPECT_TRUE(ok(R"({"a": 1, "b": {"c": null, "d": [1, -2.5e3, "x\"y"]}, "e": true})"));
    EXPECT_FALSE(ok(R"({"a": 1,})"));
    EXPECT_FALSE(ok(R"({"a": 1} {"b": 2})"));
    EXPECT_FALSE(ok(R"({"a": 1, "a": 2})"));
    EXPECT_FALSE(ok(R"({"a": 01})"));
    EXPECT_FALSE(ok(R"({"a": nan})"));
    EXPECT_FALSE(ok(R"({"a": "unended})"));
}

// What the one JSON line of a run must say.
struct JsonExpectation {
    std::string input;
    std::string output;
    std::optional<int> band;  // null for inputs not read through GDAL
    double looks;
    // enl threshold bandwidth kernel_radius window patch, and min_region passes
    // second_threshold second_enl when given
    std::vector<double> parameters;
    std::string domain;
};

// Whether `bytes` are well-formed UTF-8 (no stray, truncated, overlong or
// surrogate sequence, nothing beyond U+10FFFF).
bool isUtf8(const std::string& bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        std::size_t n = c < 0x80                ? 1
                        : c >= 0xC2 && c < 0xE0 ? 2
                        : c >= 0xE0 && c < 0xF0 ? 3
                        : c >= 0xF0 && c < 0xF5 ? 4
                                                : 0;
        if (n == 0 || i + n > bytes.size()) return false;
        unsigned code = n == 1 ? c : c & (0x7F >> n);
        for (std::size_t k = 1; k < n; ++k) {
            const auto d = static_cast<unsigned char>(bytes[i + k]);
            if ((d & 0xC0) != 0x80) return false;
            code = (code << 6) | (d & 0x3F);
        }
        const unsigned smallest[] = {0, 0, 0x80, 0x800, 0x10000};
        if (code < smallest[n] || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF)
            return false;
        i += n;
    }
    return true;
}

void expectJsonLine(const std::string& out, const JsonExpectation& e) {
    ASSERT_FALSE(out.empty());
    EXPECT_TRUE(isUtf8(out)) << out;
    EXPECT_EQ(out.back(), '\n');
    EXPECT_EQ(out.find('\n'), out.size() - 1) << "more than one line: " << out;
    const std::optional<Json> doc = JsonReader(out.substr(0, out.size() - 1)).document();
    ASSERT_TRUE(doc.has_value()) << "not one JSON value: " << out;
    ASSERT_EQ(doc->kind, Json::Kind::kObject) << out;
    const auto get = [&](const std::string& key, Json::Kind kind) -> const Json* {
        const Json* m = doc->member(key);
        EXPECT_NE(m, nullptr) << "no member " << key << " in " << out;
        if (m != nullptr) {
            EXPECT_EQ(m->kind, kind) << key << " in " << out;
        }
        return m != nullptr && m->kind == kind ? m : nullptr;
    };
    if (const Json* m = get("input", Json::Kind::kString)) {
        EXPECT_EQ(m->text, e.input);
    }
    if (const Json* m = get("output", Json::Kind::kString)) {
        EXPECT_EQ(m->text, e.output);
    }
    if (e.band) {
        if (const Json* m = get("band", Json::Kind::kNumber)) {
            EXPECT_EQ(m->number, *e.band);
        }
    } else {
        get("band", Json::Kind::kNull);
    }
    if (const Json* m = get("looks", Json::Kind::kNumber)) {
        EXPECT_EQ(m->number, e.looks);
    }
    if (const Json* p = get("parameters", Json::Kind::kObject)) {
        const std::vector<std::string> keys = {
            "enl",         "threshold",       "bandwidth", "kernel_radius",    "window",
            "patch",       "min_region",      "passes",    "second_threshold", "second_enl",
            "false_alarm", "scatterer_looks", "aggregate"};
        EXPECT_EQ(p->order, keys) << out;
        for (std::size_t k = 0; k < keys.size() && k < e.parameters.size(); ++k) {
            const Json* v = p->member(keys[k]);
            if (v == nullptr || v->kind != Json::Kind::kNumber) continue;
            // The tool writes the shortest decimal of the single-precision value.
            EXPECT_EQ(static_cast<float>(v->number), static_cast<float>(e.parameters[k]))
                << keys[k];
        }
        // Window, patch, K and the passes are integers.
        for (const char* key : {"window", "patch", "min_region", "passes"}) {
            if (const Json* v = p->member(key)) {
                EXPECT_EQ(v->text.find_first_not_of("0123456789"), std::string::npos) << key;
            }
        }
    }
    if (const Json* m = get("domain", Json::Kind::kString)) {
        EXPECT_EQ(m->text, e.domain);
    }
    if (const Json* m = get("seconds", Json::Kind::kNumber)) {
        EXPECT_GE(m->number, 0.0);
    }
    if (const Json* m = get("peak_rss_kib", Json::Kind::kNumber)) {
        EXPECT_GT(m->number, 0.0);
    }
}

// Files that the runs below read.
const char* const kBmp = "scene.bmp";

std::string sceneBmp() { return makeGreyBmp(speckledScene(20, 24, 3)); }

// A text matrix of the scene's values (divided by 3, so that some are not
// integers), with one value replaced when `negativeAt` >= 0.
std::string sceneText(int negativeAt = -1) {
    const Pixels p = speckledScene(20, 24, 3);
    std::string text = "20 24\n";
    int k = 0;
    for (const auto& row : p) {
        for (const std::uint8_t v : row) {
            text += k++ == negativeAt ? std::string("-0.25") : std::to_string(v / 3.0);
            text += ' ';
        }
        text += '\n';
    }
    return text;
}

struct StreamCase {
    std::string label;
    std::vector<std::string> args;
    std::map<std::string, std::string> files = {};  // written before the run
    std::vector<std::string> folders = {};          // made before the run
    // After a success: the files that the run adds, exactly.
    std::vector<std::string> written = {};
    std::optional<JsonExpectation> json = {};
    // After a failure: a text that the one error line must contain.
    std::string errorNames = {};
    // After a success: files of `files` that the run replaces, and those it
    // removes (an earlier result's side files).
    std::vector<std::string> replaced = {};
    std::vector<std::string> removed = {};
};

void prepare(const StreamCase& c, const fs::path& dir) {
    for (const std::string& f : c.folders) fs::create_directories(dir / f);
    for (const auto& [name, bytes] : c.files) writeFile(dir / name, bytes);
}

// Successes: nothing on either stream but the JSON line that --json asks
// for, and exactly the documented files added.
std::vector<StreamCase> successCases() {
    const std::string bmp = sceneBmp();
    const std::vector<double> l4 = jsonParameters(4, false);
    std::vector<StreamCase> cases = {
        {"BMP into the run directory",
         {"--looks", "4", kBmp},
         {{kBmp, bmp}},
         {},
         {"scene.bmp_TANOVEX/", "scene.bmp_TANOVEX/scene.bmp_T1.bmp"}},
        {"BMP to -o .bmp", {"--looks", "4", kBmp, "-o", "out.bmp"}, {{kBmp, bmp}}, {}, {"out.bmp"}},
        {"--output= into a folder",
         {"--looks", "2", "--output=res/out.bmp", kBmp},
         {{kBmp, bmp}},
         {"res"},
         {"res/out.bmp"}},
        {"a BMP whose name has a '(' into its run directory",
         {"--looks", "1", "a(2).bmp"},
         {{"a(2).bmp", bmp}},
         {},
         {"a_TANOVEX/", "a_TANOVEX/a_T1.bmp"}},
        {"text matrix to -o .bmp",
         {"--looks", "4", "--text", "scene.bin", "-o", "out.bmp"},
         {{"scene.bin", sceneText()}},
         {},
         {"out.bmp"}},
        {"text matrix into the run directory",
         {"--looks", "4", "--text", "scene.bin"},
         {{"scene.bin", sceneText()}},
         {},
         {"scene_TANOVEX/", "scene_TANOVEX/scene_T1.bmp"}},
        {"text matrix of intensities",
         {"--looks", "4", "--input", "intensity", "--text", "scene.bin", "-o", "out.bmp"},
         {{"scene.bin", sceneText()}},
         {},
         {"out.bmp"}},
        {"--json with -o",
         {"--looks", "4", "--json", kBmp, "-o", "out.bmp"},
         {{kBmp, bmp}},
         {},
         {"out.bmp"},
         JsonExpectation{kBmp, "out.bmp", std::nullopt, 4, l4, "amplitude"}},
        {"--json into the run directory, overrides and --fast",
         {"--looks", "3", "--fast", "--window", "7", "--threshold", "0.55", "--json", kBmp},
         {{kBmp, bmp}},
         {},
         {"scene.bmp_TANOVEX/", "scene.bmp_TANOVEX/scene.bmp_T1.bmp"},
         JsonExpectation{kBmp,
                         "./scene.bmp_TANOVEX/scene.bmp_T1.bmp",
                         std::nullopt,
                         3,
                         {3.75, 0.55, 0.4922, 0.75, 7, 3, 1, 1},
                         "amplitude"}},
        {"--json with completion and a second pass",
         {"--looks", "4", "--min-region", "3", "--passes", "2", "--second-threshold", "0.7",
          "--second-enl", "8", "--json", kBmp, "-o", "out.bmp"},
         {{kBmp, bmp}},
         {},
         {"out.bmp"},
         JsonExpectation{kBmp,
                         "out.bmp",
                         std::nullopt,
                         4,
                         {2.5, 0.55, 0.5469, 0.75, 13, 9, 3, 2, 0.7, 8},
                         "amplitude"}},
        {"--json on intensities",
         {"--looks", "0.5", "--input", "intensity", "--json", kBmp, "-o", "out.bmp"},
         {{kBmp, bmp}},
         {},
         {"out.bmp"},
         JsonExpectation{kBmp, "out.bmp", std::nullopt, 0.5, jsonParameters(1, false),
                         "intensity"}},
        // The object names the input as the user gave it: "scene.bin", the
        // file that was read.
        {"--json on a text matrix",
         {"--looks", "8", "--json", "--text", "scene.bin", "-o", "out.bmp"},
         {{"scene.bin", sceneText()}},
         {},
         {"out.bmp"},
         JsonExpectation{"scene.bin", "out.bmp", std::nullopt, 8, jsonParameters(8, false),
                         "amplitude"}},
        // A file name is bytes: what is not UTF-8 is written as U+FFFD, so
        // that the object stays valid UTF-8.
        {"--json on a file name that is not UTF-8",
         {"--looks", "4", "--json", "a\xff\xc3(\xe2\x82.bmp", "-o", "\xce\xbb.bmp"},
         {{"a\xff\xc3(\xe2\x82.bmp", bmp}},
         {},
         {"\xce\xbb.bmp"},
         JsonExpectation{"a\xef\xbf\xbd\xef\xbf\xbd(\xef\xbf\xbd\xef\xbf\xbd.bmp", "\xce\xbb.bmp",
                         std::nullopt, 4, l4, "amplitude"}},
        // An earlier result's side files would describe the new one (its
        // overviews, mask, statistics): they go as it takes its place; the
        // same names of another file stay.
        {"-o over an earlier result with side files",
         {"--looks", "4", kBmp, "-o", "out.bmp"},
         {{kBmp, bmp},
          {"out.bmp", "the earlier result"},
          {"out.bmp.aux.xml", "<PAMDataset/>"},
          {"out.bmp.ovr", "old overviews"},
          {"out.bmp.OVR", "old overviews"},
          {"out.bmp.msk", "old mask"},
          {"out.bmp.MSK", "old mask"},
          {"out.bmp.aux", "old aux"},
          {"out.bmp.tfw", "a world file, named after the base"},
          {"other.bmp.ovr", "another file's overviews"}},
         {},
         {},
         {},
         {},
         {"out.bmp"},
         {"out.bmp.MSK", "out.bmp.OVR", "out.bmp.aux", "out.bmp.aux.xml", "out.bmp.msk",
          "out.bmp.ovr"}},
        {"the run directory's result keeps what lies beside it",
         {"--looks", "4", kBmp},
         {{kBmp, bmp},
          {"scene.bmp_TANOVEX/scene.bmp_T1.bmp", "the earlier result"},
          {"scene.bmp_TANOVEX/scene.bmp_T1.bmp.ovr", "overviews of the user's"}},
         {"scene.bmp_TANOVEX"},
         {},
         {},
         {},
         {"scene.bmp_TANOVEX/scene.bmp_T1.bmp"}},
    };
    if (gdalSupported()) {
        // gdaladdo -ro, a mask and statistics of the earlier GeoTIFF: a
        // reader zooming out would show the old image.
        cases.push_back({"-o over an earlier GeoTIFF with overviews, mask and statistics",
                         {"--looks", "4", "--co", "COMPRESS=ZSTD", kBmp, "-o", "st.tif"},
                         {{kBmp, bmp},
                          {"st.tif", "the earlier result"},
                          {"st.tif.ovr", "old overviews"},
                          {"st.tif.msk", "old mask"},
                          {"st.tif.aux.xml", "<PAMDataset/>"}},
                         {},
                         {},
                         {},
                         {},
                         {"st.tif"},
                         {"st.tif.aux.xml", "st.tif.msk", "st.tif.ovr"}});
    }
    return cases;
}

void runSuccessCase(const StreamCase& c) {
    ScratchDir scratch;
    prepare(c, scratch.path());
    const std::map<std::string, std::string> before = treeState(scratch.path());
    const ToolRun run = runTool(c.args, scratch.path());
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    if (c.json) {
        expectJsonLine(run.out, *c.json);
    } else {
        EXPECT_EQ(run.out, "");
    }
    const TreeChange change = treeChange(before, treeState(scratch.path()));
    EXPECT_EQ(change.added, c.written);
    std::vector<std::string> replaced = c.replaced;
    std::sort(replaced.begin(), replaced.end());
    EXPECT_EQ(change.changed, replaced);
    EXPECT_EQ(change.removed, c.removed);
    std::vector<std::string> results = c.written;
    results.insert(results.end(), c.replaced.begin(), c.replaced.end());
    for (const std::string& name : results) {
        if (name.back() == '/') continue;
        const std::string bytes = readFile(scratch.path() / name);
        if (name.size() > 4 && name.substr(name.size() - 4) == ".tif") {
            EXPECT_EQ(bytes.substr(0, 2), "II") << name;
        } else {
            EXPECT_EQ(bytes.substr(0, 2), "BM") << name;
        }
    }
}

// Failures: exactly one line on standard error, nothing on standard output,
// status 1 (not a signal), and nothing written: the scratch directory's
// tree is as it was, an earlier file at the -o path keeps its bytes and no
// run directory appears.
std::vector<StreamCase> failureCases() {
    const std::string bmp = sceneBmp();
    std::string badSignature = bmp;
    badSignature[0] = 'M';
    badSignature[1] = 'B';
    const std::string earlier = makeGreyBmp({{9, 8, 7}, {6, 5, 4}});
    // Every case but those about the output finds an earlier result at the
    // -o path and the input it names.
    const std::map<std::string, std::string> usual = {{kBmp, bmp}, {"out.bmp", earlier}};
    const auto with = [&](std::map<std::string, std::string> extra) {
        extra.insert(usual.begin(), usual.end());
        return extra;
    };
    return {
        {"an even --window",
         {"--looks", "4", "--window", "4", kBmp, "-o", "out.bmp"},
         usual,
         {},
         {},
         {},
         "--window"},
        {"--window that is no number",
         {"--looks", "4", "--window", "x", kBmp, "-o", "out.bmp"},
         usual,
         {},
         {},
         {},
         "--window"},
        {"--bandwidth 0",
         {"--looks", "4", "--bandwidth", "0", kBmp, "-o", "out.bmp"},
         usual,
         {},
         {},
         {},
         "--bandwidth"},
        {"--min-region 0",
         {"--looks", "4", "--min-region", "0", kBmp, "-o", "out.bmp"},
         usual,
         {},
         {},
         {},
         "--min-region must be an integer of at least 1"},
        {"--min-region 2.5",
         {"--looks", "4", "--min-region", "2.5", kBmp, "-o", "out.bmp"},
         usual,
         {},
         {},
         {},
         "--min-region"},
        {"--min-region beyond an int",
         {"--looks", "4", "--min-region", "3000000000", kBmp, "-o", "out.bmp"},
         usual,
         {},
         {},
         {},
         "--min-region must be at most"},
        {"--passes 3",
         {"--looks", "4", "--passes", "3", kBmp, "-o", "out.bmp"},
         usual,
         {},
         {},
         {},
         "--passes must be 1 or 2"},
        {"--second-threshold that is no number",
         {"--looks", "4", "--second-threshold", "nan", kBmp, "-o", "out.bmp"},
         usual,
         {},
         {},
         {},
         "--second-threshold"},
        {"--second-enl out of range",
         {"--looks", "4", "--second-enl", "2e9", kBmp, "-o", "out.bmp"},
         usual,
         {},
         {},
         {},
         "--second-enl must be greater than"},
        {"--looks 0", {"--looks", "0", kBmp, "-o", "out.bmp"}, usual, {}, {}, {}, "--looks"},
        {"--looks -2", {"--looks=-2", kBmp, "-o", "out.bmp"}, usual, {}, {}, {}, "--looks"},
        {"--looks abc", {"--looks", "abc", kBmp, "-o", "out.bmp"}, usual, {}, {}, {}, "--looks"},
        {"--looks without a value",
         {kBmp, "-o", "out.bmp", "--looks"},
         usual,
         {},
         {},
         {},
         "--looks"},
        {"two inputs",
         {"--looks", "4", kBmp, "other.bmp", "-o", "out.bmp"},
         with({{"other.bmp", bmp}}),
         {},
         {},
         {},
         "one input"},
        {"no input", {"--looks", "4", "-o", "out.bmp"}, usual, {}, {}, {}, "one input"},
        {"an unknown option",
         {"--looks", "4", "--colour", kBmp, "-o", "out.bmp"},
         usual,
         {},
         {},
         {},
         "--colour"},
        // An option that only the named form takes, given without --looks:
        // the user means the named form, so its error goes to standard error
        // (a caller of --json reads standard output as JSON).
        {"--json without --looks",
         {"--json", kBmp, "1", "0.5", "1", "1", "5", "3", "1"},
         usual,
         {},
         {},
         {},
         "--json"},
        {"--passes without --looks",
         {"--passes", "2", kBmp, "1", "0.5", "1", "1", "5", "3", "1"},
         usual,
         {},
         {},
         {},
         "--passes needs --looks"},
        {"--fast without --looks", {"--fast", kBmp, "-o", "out.bmp"}, usual, {}, {}, {}, "--fast"},
        {"-o without --looks",
         {kBmp, "1", "0.5", "1", "1", "5", "3", "1", "-o", "out.bmp"},
         usual,
         {},
         {},
         {},
         "--output"},
        {"--quiet with --looks",
         {"--looks", "4", "--quiet", kBmp, "-o", "out.bmp"},
         usual,
         {},
         {},
         {},
         "--quiet"},
        {"an -o extension that is no image",
         {"--looks", "4", kBmp, "-o", "out.png"},
         usual,
         {},
         {},
         {},
         "out.png"},
        {"an -o without an extension",
         {"--looks", "4", kBmp, "-o", "out"},
         usual,
         {},
         {},
         {},
         "out"},
        {"--text on a name without .bin",
         {"--looks", "4", "--text", "scene.txt", "-o", "out.bmp"},
         with({{"scene.txt", sceneText()}}),
         {},
         {},
         {},
         "scene.txt"},
        {"a missing output folder",
         {"--looks", "4", kBmp, "-o", "nowhere/out.bmp"},
         usual,
         {},
         {},
         {},
         "nowhere"},
        {"an output that is a folder",
         {"--looks", "4", kBmp, "-o", "res.bmp"},
         usual,
         {"res.bmp"},
         {},
         {},
         "res.bmp"},
        {"a missing input",
         {"--looks", "4", "missing.bmp", "-o", "out.bmp"},
         usual,
         {},
         {},
         {},
         "missing.bmp"},
        {"a missing input, into the run directory",
         {"--looks", "4", "missing.bmp"},
         usual,
         {},
         {},
         {},
         "missing.bmp"},
        {"a missing text matrix",
         {"--looks", "4", "--text", "missing.bin", "-o", "out.bmp"},
         usual,
         {},
         {},
         {},
         "missing"},
        {"a BMP with a bad signature",
         {"--looks", "4", "bad.bmp", "-o", "out.bmp"},
         with({{"bad.bmp", badSignature}}),
         {},
         {},
         {},
         ""},
        {"a BMP with a bad signature, into the run directory",
         {"--looks", "4", "bad.bmp"},
         with({{"bad.bmp", badSignature}}),
         {},
         {},
         {},
         ""},
        {"a negative amplitude in a text matrix",
         {"--looks", "4", "--text", "neg.bin", "-o", "out.bmp"},
         with({{"neg.bin", sceneText(30)}}),
         {},
         {},
         {},
         "negative amplitude"},
        {"a negative amplitude in a text matrix, into the run directory",
         {"--looks", "4", "--text", "neg.bin"},
         with({{"neg.bin", sceneText(30)}}),
         {},
         {},
         {},
         "negative amplitude"},
        {"a negative intensity in a text matrix",
         {"--looks", "4", "--input", "intensity", "--text", "neg.bin", "-o", "out.bmp"},
         with({{"neg.bin", sceneText(30)}}),
         {},
         {},
         {},
         "neg"},
        {"a negative intensity in a text matrix, into the run directory",
         {"--looks", "4", "--input", "intensity", "--text", "neg.bin"},
         with({{"neg.bin", sceneText(30)}}),
         {},
         {},
         {},
         "neg"},
        {"--input of an unknown kind",
         {"--looks", "4", "--input", "db", kBmp, "-o", "out.bmp"},
         usual,
         {},
         {},
         {},
         "--input"},
    };
}

void runFailureCase(const StreamCase& c) {
    ScratchDir scratch;
    prepare(c, scratch.path());
    expectFailureWritesNothing(c.args, scratch.path(), c.errorNames);
}

TEST(NamedFormStreams, SuccessPrintsNothingButTheJsonLine) {
    for (const StreamCase& c : successCases()) {
        SCOPED_TRACE(c.label);
        runSuccessCase(c);
    }
}

TEST(NamedFormStreams, FailurePrintsOneLineOnStandardErrorAndWritesNothing) {
    for (const StreamCase& c : failureCases()) {
        SCOPED_TRACE(c.label);
        runFailureCase(c);
    }
}

// --json whose object cannot be written (a full disk, a reader gone) is a
// failure: status 1 and one line on standard error, not a silent success.
TEST(NamedFormJson, AnObjectThatCannotBeWrittenFailsTheRun) {
    const struct {
        const char* name;
        bool fullDevice;  // else a pipe whose reading end is closed
        const char* reason;
    } cases[] = {
        {"standard output on /dev/full", true, "No space left on device"},
        {"standard output a pipe nobody reads", false, "Broken pipe"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir scratch;
        writeFile(scratch.path() / kBmp, sceneBmp());
        // Standard output is /dev/full, or the writing end of a pipe whose
        // reading end is closed before the run.
        int outPipe[2];
        ASSERT_EQ(pipe(outPipe), 0);
        close(outPipe[0]);
        const int out = c.fullDevice ? open("/dev/full", O_WRONLY) : outPipe[1];
        ASSERT_GE(out, 0);
        despeckle_test::ToolSetting setting;
        setting.stdoutFd = out;
        const ToolRun run =
            runTool({"--looks", "2", "--json", kBmp, "-o", "out.bmp"}, scratch.path(), setting);
        if (out != outPipe[1]) close(out);
        close(outPipe[1]);
        const std::string& err = run.err;
        ASSERT_LT(run.status, 1000) << "ended by signal " << run.status - 1000;
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(err, std::string("Error: the --json object can not be written to standard "
                                   "output (") +
                           c.reason + ")!\n");
    }
}

}  // namespace
