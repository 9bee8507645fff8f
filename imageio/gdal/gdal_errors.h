// GdalErrorScope: collects what GDAL reports while it is alive, instead of
// GDAL printing it on standard error.
//
// GDAL reports problems through its error handler, not only through return
// values; a write error of a GeoTIFF, for one, surfaces only while the file
// is closed. The scope installs a handler for the calling thread (GDAL keeps
// one handler stack per thread) that keeps the first failure's message and
// drops warnings and debug output, so the tool's own one-line messages are
// the only thing the user sees. REQUIRES: loadGdal() succeeded.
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
    // Forgets earlier failures.
    void reset() {
        failed_ = false;
        message_.clear();
    }

  private:
    static void CPL_STDCALL handle(CPLErr level, CPLErrorNum, const char* message) {
        auto* self = static_cast<GdalErrorScope*>(gdal().CPLGetErrorHandlerUserData());
        if (level < CE_Failure || self->failed_) return;
        self->failed_ = true;
        std::string text = message == nullptr ? "" : message;
        for (char& c : text)
            if (c == '\n' || c == '\r') c = ' ';
        while (!text.empty() && (text.back() == '.' || text.back() == ' ')) text.pop_back();
        self->message_ = text;
    }

    bool failed_ = false;
    std::string message_;
};
