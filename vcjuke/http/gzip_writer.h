// Response wrappers: gzip compression for clients that accept it, and cache
// headers.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <memory>

#include "router/handle.h"
#include "router/http.h"

namespace vcjuke {

// A response writer that gzips the body into another writer. The content
// type, when none is set, is detected from the first uncompressed bytes.
// Each Write is compressed, flushed and sent as its own chunk. Close (or
// the destructor) ends the gzip stream; a handler that wrote nothing gets
// an empty reply without "Content-Encoding".
class GzipResponseWriter final : public router::ResponseWriter {
public:
    explicit GzipResponseWriter(router::ResponseWriter& inner);
    ~GzipResponseWriter() override;
    GzipResponseWriter(const GzipResponseWriter&) = delete;
    GzipResponseWriter& operator=(const GzipResponseWriter&) = delete;

    router::HeaderMap& Header() override { return inner_.Header(); }
    void WriteHeader(int status) override;
    bool Write(std::string_view data) override;
    void Flush() override;
    void Close();

private:
    bool Deflate(std::string_view data, int flush);
    void CommitHeader();

    router::ResponseWriter& inner_;
    z_stream zs_{};
    bool zsReady_ = false;
    int status_ = 0;
    bool headerCommitted_ = false;
    bool wroteBody_ = false;
    bool sniffDone_ = false;
    bool closed_ = false;
    bool failed_ = false;
};

// True when the request's Accept-Encoding contains "gzip".
bool AcceptsGzip(const router::Request& r);

// Wraps a route handle: with gzip accepted, sets "Content-Encoding: gzip"
// and hands the handle a GzipResponseWriter; otherwise calls it unchanged.
router::Handle compress(router::Handle h);

// As compress for plain handlers; always adds "Vary: Accept-Encoding".
std::shared_ptr<router::Handler> compressHandler(std::shared_ptr<router::Handler> h);

// Adds "Cache-Control: max-age=<seconds>, public" and "Pragma: cache".
std::shared_ptr<router::Handler> maxAgeHandler(std::int64_t seconds,
                                               std::shared_ptr<router::Handler> h);

}  // namespace vcjuke
