// joint-run: runs the joint filter's oracle (filter/joint_filter.h) on a
// stack, for tools/stack_eval.py.
//
//   joint-run IN OUT [--preset L] [--enl E] [--threshold T] [--h H] [--kerr R]
//             [--window W] [--patch P] [--min-region K] [--aggregate 0|1]
//             [--scatterer-looks S] [--false-alarm F] [--channel-looks S]
//             [--similarity guide|product] [--scatterers guide|union|channel]
//             [--per-channel]
//
// IN and OUT are raw stacks: three little-endian int32 (rows, cols, channels)
// then channels x rows x cols float64 amplitudes, channel-major, rows first.
// --preset L starts from the row of the single-channel table for L looks
// (its setting, with its scatterer class and aggregation); every other
// option overrides one number. --per-channel filters each channel alone
// (the single-channel stages, which the oracle is at C = 1).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "filter/joint_filter.h"
#include "filter/presets.h"

namespace {

bool readStack(const char* path, std::vector<Matrix<double>>& stack) {
    std::FILE* f = std::fopen(path, "rb");
    if (f == nullptr) return false;
    std::int32_t header[3];
    bool ok = std::fread(header, sizeof header, 1, f) == 1 && header[0] > 0 && header[1] > 0 &&
              header[2] > 0;
    if (ok) {
        stack.assign(static_cast<std::size_t>(header[2]), Matrix<double>());
        for (Matrix<double>& m : stack) {
            m.resize(header[0], header[1]);
            ok = ok && std::fread(m.data, sizeof(double), static_cast<std::size_t>(m.size()), f) ==
                           static_cast<std::size_t>(m.size());
        }
    }
    std::fclose(f);
    return ok;
}

bool writeStack(const char* path, const std::vector<Matrix<double>>& stack) {
    std::FILE* f = std::fopen(path, "wb");
    if (f == nullptr) return false;
    const std::int32_t header[3] = {stack.front().rows, stack.front().cols,
                                    static_cast<std::int32_t>(stack.size())};
    bool ok = std::fwrite(header, sizeof header, 1, f) == 1;
    for (const Matrix<double>& m : stack)
        ok = ok && std::fwrite(m.data, sizeof(double), static_cast<std::size_t>(m.size()), f) ==
                       static_cast<std::size_t>(m.size());
    return std::fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: joint-run IN OUT [options] (see tools/joint_run.cpp)\n");
        return 2;
    }
    FilterParameters p = presetParameters(presetFor(1.0), false);
    JointOptions options;
    bool perChannel = false;
    for (int k = 3; k < argc; ++k) {
        const std::string name = argv[k];
        if (name == "--per-channel") {
            perChannel = true;
            continue;
        }
        if (k + 1 >= argc) {
            std::fprintf(stderr, "joint-run: %s needs a value\n", name.c_str());
            return 2;
        }
        const char* value = argv[++k];
        const float v = std::strtof(value, nullptr);
        if (name == "--preset") {
            p = presetParameters(presetFor(v), false);
        } else if (name == "--enl") {
            p.enl = v;
        } else if (name == "--threshold") {
            p.threshold = v;
        } else if (name == "--h") {
            p.h = v;
        } else if (name == "--kerr") {
            p.kernelRadius = v;
        } else if (name == "--window") {
            p.windowSize = static_cast<int>(v);
        } else if (name == "--patch") {
            p.patchSize = static_cast<int>(v);
        } else if (name == "--min-region") {
            p.minRegion = static_cast<int>(v);
        } else if (name == "--aggregate") {
            p.aggregate = static_cast<int>(v);
        } else if (name == "--scatterer-looks") {
            p.scattererLooks = v;
        } else if (name == "--false-alarm") {
            p.scattererFalseAlarm = v;
        } else if (name == "--channel-looks") {
            options.channelScattererLooks = v;
        } else if (name == "--similarity") {
            options.similarity = std::strcmp(value, "product") == 0 ? JointSimilarity::kProduct
                                                                    : JointSimilarity::kGuide;
        } else if (name == "--scatterers") {
            options.scatterers = std::strcmp(value, "union") == 0     ? JointScatterers::kUnion
                                 : std::strcmp(value, "channel") == 0 ? JointScatterers::kChannel
                                                                      : JointScatterers::kGuide;
        } else {
            std::fprintf(stderr, "joint-run: unknown option %s\n", name.c_str());
            return 2;
        }
    }
    std::vector<Matrix<double>> stack;
    if (!readStack(argv[1], stack)) {
        std::fprintf(stderr, "joint-run: cannot read the stack %s\n", argv[1]);
        return 1;
    }
    std::vector<Matrix<double>> out;
    if (perChannel) {
        for (const Matrix<double>& channel : stack)
            out.push_back(std::move(jointFilter({channel}, p, options).front()));
    } else {
        out = jointFilter(stack, p, options);
    }
    if (!writeStack(argv[2], out)) {
        std::fprintf(stderr, "joint-run: cannot write %s\n", argv[2]);
        return 1;
    }
    return 0;
}
