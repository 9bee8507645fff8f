/*
 * Turns the facts of a finished run into text: JSON on standard output, key=value items for the
 * result's metadata, and statistics lines on standard error. The JSON is put together by appending
 * strings, so each helper returns either a complete value or members that bring their own leading
 * comma. Text from outside, such as file names and warnings, passes through jsonString(), which
 * relies on utf8Sequence() to tell whole characters from stray bytes. The speckle members come
 * from one helper, so run, band and channel objects spell them alike.
 */
#include "app/run_record.h"

#include <sys/resource.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "filter/parameter_table.h"
#include "filter/processing_record.h"

std::string shortestFloat(float v) { return shortestFloatText(v); }

namespace {

// The length of the well-formed UTF-8 sequence at s[i], or 0 when the bytes
// there are not one (a stray continuation byte, a truncated, overlong or
// surrogate sequence, or a code point beyond U+10FFFF).
std::size_t utf8Sequence(const std::string& s, std::size_t i) {
    // Past the end this yields 0, which lies outside every range tested for a later byte, so a
    // sequence cut off by the end of the string fails without a separate length check.
    const auto at = [&](std::size_t k) {
        return k < s.size() ? static_cast<unsigned char>(s[k]) : 0u;
    };
    const unsigned c = at(i);
    if (c < 0x80) return 1;
    std::size_t n = 0;
    // Four lead bytes narrow this range: E0 and F0 raise the lower end to bar overlong forms, ED
    // lowers the upper end to bar surrogates, F4 to stop at U+10FFFF. So E0 80 80 fails, as 80 is
    // below A0, while E0 A0 80 passes with length 3.
    unsigned low = 0x80, high = 0xBF;  // the range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        if (c == 0xE0) low = 0xA0;
        if (c == 0xED) high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        if (c == 0xF0) low = 0x90;
        if (c == 0xF4) high = 0x8F;
    } else {
        // Continuation bytes 80 to BF, the leads C0 and C1, which could only begin overlong forms,
        // and F5 upwards end here.
        return 0;
    }
    if (at(i + 1) < low || at(i + 1) > high) return 0;
    for (std::size_t k = 2; k < n; ++k)
        if (at(i + k) < 0x80 || at(i + k) > 0xBF) return 0;
    return n;
}

}  // namespace

std::string jsonString(const std::string& s) {
    std::string out = "\"";
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        const std::size_t n = utf8Sequence(s, i);
        if (n == 0) {
            out += "\\ufffd";
            ++i;
            continue;
        }
        if (c == '"' || c == '\\') {
            out += '\\';
            out += s[i];
        } else if (c < 0x20) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
        } else {
            out.append(s, i, n);
        }
        i += n;
    }
    return out + "\"";
}

long long peakResidentKiB() {
    // Linux gives ru_maxrss in KiB already, so no scaling is needed. The zeroed struct makes a
    // failed call report 0.
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

void printStats(const EngineStats* engineStats, double seconds) {
    const long long peakKiB = peakResidentKiB();
    // A reference run has no engine figures, so its line carries just the time and the peak.
    if (engineStats == nullptr) {
        std::fprintf(stderr, "despeckle stats: reference seconds=%.3f peak_rss_kib=%lld\n", seconds,
                     peakKiB);
        return;
    }
    const EngineStats& s = *engineStats;
    std::fprintf(stderr,
                 "despeckle stats: threads=%d band_rows=%d bands=%d comparisons=%lld "
                 "terms=%lld seconds=%.3f thread_seconds=%.3f..%.3f cpu_seconds=%.3f "
                 "peak_rss_kib=%lld\n",
                 s.threads, s.bandRows, s.bands, static_cast<long long>(s.comparisons),
                 static_cast<long long>(s.terms), seconds, s.shortestThreadSeconds,
                 s.longestThreadSeconds, s.threadCpuSeconds, peakKiB);
}

namespace {

// The --json members of the speckle beyond "looks": whether the looks were
// estimated, the correlation recorded and the estimate. Nothing for a run
// that gave --looks L alone.
std::string speckleJson(const SpeckleModel& speckle) {
    // Each member starts with its own comma, so the result can follow any earlier member, and an
    // empty result leaves the object valid.
    std::string json;
    if (speckle.looksEstimated) json += ", \"looks_estimated\": true";
    if (speckle.correlationGiven || speckle.correlationEstimated)
        json +=
            ", \"speckle_correlation\": " + shortestFloat(static_cast<float>(speckle.correlation));
    if (speckle.looksEstimated || speckle.correlationEstimated)
        json += ", \"speckle_estimate\": " + speckleEstimateText(speckle.estimate, true);
    return json;
}

}  // namespace

std::string bandJson(int band, const SpeckleModel& speckle, const FilterParameters& f) {
    // The looks are narrowed to float before printing, so the text is the shortest for a float and
    // not a long double expansion.
    return "{\"band\": " + std::to_string(band) +
           ", \"looks\": " + shortestFloat(static_cast<float>(speckle.looks)) +
           speckleJson(speckle) + ", \"parameters\": " + parametersJson(f) + "}";
}

std::string channelJson(const std::string& input, const std::string& output,
                        const std::string& band, const SpeckleModel& speckle) {
    // `band` goes in unquoted and unescaped, so it must already be a JSON value; the two file
    // names are escaped here.
    return "{\"input\": " + jsonString(input) + ", \"output\": " + jsonString(output) +
           ", \"band\": " + band +
           ", \"looks\": " + shortestFloat(static_cast<float>(speckle.looks)) +
           speckleJson(speckle) + "}";
}

bool printRunJson(const std::string& input, const std::string& output,
                  const std::string& floatOutput, const std::string& band,
                  const SpeckleModel& speckle, const FilterParameters& f, InputDomain domain,
                  const std::optional<double>& noData, double seconds,
                  const despeckle::StreamPlan* stream, const std::vector<std::string>& warnings,
                  const std::string& extraMembers) {
    std::string json = "{\"input\": " + jsonString(input);
    json += ", \"output\": " + jsonString(output);
    if (!floatOutput.empty()) json += ", \"float_output\": " + jsonString(floatOutput);
    json += ", \"band\": " + band;
    json += ", \"looks\": " + shortestFloat(static_cast<float>(speckle.looks));
    json += speckleJson(speckle);
    json += ", \"parameters\": " + parametersJson(f);
    // Pasted in as it stands: the caller's text must be valid members with a leading comma, or be
    // empty.
    json += extraMembers;
    json += std::string(", \"domain\": ") +
            (domain == InputDomain::kIntensity ? "\"intensity\"" : "\"amplitude\"");
    // --nodata as given: JSON has no NaN, so that one is the string "nan".
    json += ", \"nodata\": ";
    if (!noData) {
        json += "null";
    } else if (std::isnan(*noData)) {
        json += "\"nan\"";
    } else {
        // The shortest spelling that reads back as the value: 0.1, not
        // 0.10000000000000001.
        char number[32];
        // Seventeen significant digits bring back any finite double, so the loop ends with an
        // exact spelling at the latest there. For -9999, one to three digits all give -1e+04,
        // which reads back as -10000; four give -9999 and stop the loop.
        for (int digits = 1; digits <= 17; ++digits) {
            std::snprintf(number, sizeof number, "%.*g", digits, *noData);
            if (std::strtod(number, nullptr) == *noData) break;
        }
        json += number;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", seconds);
    json += std::string(", \"seconds\": ") + text;
    // A streamed run's strips, as its --stats line gives them.
    if (stream != nullptr)
        json += ", \"stream\": {\"strip_rows\": " + std::to_string(stream->stripRows) +
                ", \"halo_rows\": " + std::to_string(stream->halo) +
                ", \"buffers\": " + std::to_string(stream->buffers) +
                ", \"rows_in_flight\": " + std::to_string(stream->rowsInFlight()) + "}";
    json += ", \"warnings\": [";
    for (std::size_t k = 0; k < warnings.size(); ++k)
        json += (k == 0 ? "" : ", ") + jsonString(warnings[k]);
    json += "]";
    json += ", \"peak_rss_kib\": " + std::to_string(peakResidentKiB()) + "}\n";
    // Cleared so that an old error is not reported as the reason; if the failed write sets none,
    // EIO stands in.
    errno = 0;
    // The flush is part of the test: fputs may only fill the buffer, and a full disk then shows up
    // when the buffer is written out.
    if (std::fputs(json.c_str(), stdout) >= 0 && std::fflush(stdout) == 0) return true;
    const int reason = errno != 0 ? errno : EIO;
    std::fprintf(stderr, "Error: the --json object can not be written to standard output (%s)!\n",
                 std::strerror(reason));
    return false;
}

std::vector<std::string> processingMetadata(const OptionSettings& options,
                                            const FilterParameters& p,
                                            const SpeckleModel& speckle) {
    // The library's record, which the Python package's attrs carry too; the
    // named form (chosen by --looks) records the looks.
    std::vector<std::string> items =
        processingRecord(p, speckle, options.domain == InputDomain::kIntensity, options.named);
    // Float32 records nothing: its record stays as it has always been.
    if (options.outputType != OutputPixelType::kFloat32)
        items.push_back(std::string("DESPECKLE_OUTPUT_TYPE=") + outputTypeName(options.outputType));
    return items;
}

// The peak is read at the time of the call, so this belongs after the streamed work whose memory
// it should cover.
void printStreamStats(const despeckle::StreamPlan& plan) {
    std::fprintf(stderr,
                 "despeckle stream: strip_rows=%d halo_rows=%d buffers=%d rows_in_flight=%lld "
                 "strip_bytes=%lld peak_rss_kib=%lld\n",
                 plan.stripRows, plan.halo, plan.buffers,
                 static_cast<long long>(plan.rowsInFlight()),
                 static_cast<long long>(plan.stripBytes), peakResidentKiB());
}
