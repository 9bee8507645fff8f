// GdalErrorScope: collects what GDAL reports while it is alive, instead of
// GDAL printing it on standard error.
//
// GDAL reports problems through its error handler, not only through return
// values; a write error of a GeoTIFF, for one, surfaces only while the file
// is closed. The scope installs a handler for the calling thread (GDAL keeps
// one handler stack per thread) that keeps the first failure's message and
// the first warning's, and drops the rest and debug output, so the tool's own
// one-line messages are the only thing the user sees. A warning does not make
// the scope fail: only where GDAL's warnings mean that a request of the user
// is not followed (a creation option it ignores) does the caller look at
// them. REQUIRES: loadGdal() succeeded.
#pragma once

#include <cpl_error.h>

#include <string>

#include "imageio/gdal/gdal_library.h"

class GdalErrorScope {
  public:
    GdalErrorScope() { gdal().CPLPushErrorHandlerEx(&GdalErrorScope::handle, this); }
    ~GdalErrorScope() { gdal().CPLPopErrorHandler(); }
    GdalErrorScope(const GdalErrorScope&) = delete;
    GdalErrorScope& operator=(const GdalErrorScope&) = delete;

    bool failed() const { return failed_; }
    // The first failure's message on one line, without a final full stop;
    // `fallback` when GDAL gave none.
    std::string reason(const char* fallback) const {
        return message_.empty() ? std::string(fallback) : message_;
    }
    bool warned() const { return warned_; }
    // The first warning's message on one line; `fallback` when GDAL gave none.
    std::string warning(const char* fallback) const {
        return warning_.empty() ? std::string(fallback) : warning_;
    }
    // Forgets earlier failures and warnings.
    void reset() {
        failed_ = false;
        warned_ = false;
        message_.clear();
        warning_.clear();
    }

  private:
    static void CPL_STDCALL handle(CPLErr level, CPLErrorNum, const char* message) {
        auto* self = static_cast<GdalErrorScope*>(gdal().CPLGetErrorHandlerUserData());
        if (level == CE_Warning) {
            if (self->warned_) return;
            self->warned_ = true;
            self->warning_ = oneLine(message);
            return;
        }
        if (level < CE_Failure || self->failed_) return;
        self->failed_ = true;
        self->message_ = oneLine(message);
    }

    static std::string oneLine(const char* message) {
        std::string text = message == nullptr ? "" : message;
        for (char& c : text)
            if (c == '\n' || c == '\r') c = ' ';
        while (!text.empty() && (text.back() == '.' || text.back() == ' ')) text.pop_back();
        return text;
    }

    bool failed_ = false;
    bool warned_ = false;
    std::string message_;
    std::string warning_;
};
