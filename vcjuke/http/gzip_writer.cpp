/*
 * Wraps handlers to compress their replies or to add cache headers. GzipResponseWriter stands
 * between a handler and the real writer: it holds back the status until the first body bytes, then
 * sends the headers and passes each write through zlib. Close ends the stream and has to run while
 * the inner writer still exists. The wrappers set Content-Encoding before the handler runs, and
 * Close takes it back when there was no body.
 */
#include "http/gzip_writer.h"

#include "http/content_sniff.h"

namespace vcjuke {

GzipResponseWriter::GzipResponseWriter(router::ResponseWriter& inner) : inner_(inner) {
    // windowBits 15 + 16: gzip framing.
    zsReady_ = deflateInit2(&zs_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8,
                            Z_DEFAULT_STRATEGY) == Z_OK;
}

GzipResponseWriter::~GzipResponseWriter() {
    // Close may still need the zlib state to finish the stream, so deflateEnd comes after it.
    // After an explicit Close this call does nothing.
    Close();
    if (zsReady_) deflateEnd(&zs_);
}

void GzipResponseWriter::WriteHeader(int status) {
    // The first status wins, and nothing is sent yet, so headers can still change.
    if (status_ == 0) status_ = status;
}

void GzipResponseWriter::CommitHeader() {
    if (headerCommitted_) return;
    headerCommitted_ = true;
    inner_.Header().Del("Content-Length");  // the length changes with compression
    inner_.WriteHeader(status_ == 0 ? 200 : status_);
}

bool GzipResponseWriter::Deflate(std::string_view data, int flush) {
    if (!zsReady_ || failed_) return false;
    zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs_.avail_in = static_cast<uInt>(data.size());
    char out[16384];
    do {
        zs_.next_out = reinterpret_cast<Bytef*>(out);
        zs_.avail_out = sizeof out;
        const int rc = deflate(&zs_, flush);
        // Z_BUF_ERROR only says that no progress was possible, so it is not treated as a failure.
        if (rc == Z_STREAM_ERROR) {
            failed_ = true;
            return false;
        }
        const std::size_t produced = sizeof out - zs_.avail_out;
        if (produced > 0 && !inner_.Write(std::string_view(out, produced))) {
            failed_ = true;
            return false;
        }
    } while (zs_.avail_out == 0 || zs_.avail_in > 0);
    return true;
}

bool GzipResponseWriter::Write(std::string_view data) {
    if (closed_ || failed_) return false;
    if (!sniffDone_) {
        // Detection has to see the plain bytes, since compressed ones would look like a gzip file,
        // and it has to precede CommitHeader.
        if (!inner_.Header().Has("Content-Type") && !data.empty()) {
            inner_.Header().Set("Content-Type", DetectContentType(data));
        }
        sniffDone_ = !data.empty();
    }
    // An empty write does not count as a body, so Close can still send a reply without gzip.
    if (data.empty()) return true;
    CommitHeader();
    wroteBody_ = true;
    // Z_SYNC_FLUSH pushes out all input so far, so the client can unpack this piece without
    // waiting for the next.
    if (!Deflate(data, Z_SYNC_FLUSH)) return false;
    inner_.Flush();
    return true;
}

void GzipResponseWriter::Flush() {
    // Before the first body bytes there is nothing to push, and the header must stay open to
    // changes.
    if (wroteBody_) inner_.Flush();
}

void GzipResponseWriter::Close() {
    if (closed_) return;
    closed_ = true;
    if (!wroteBody_) {
        // Nothing to compress: an empty reply is clearer than an empty gzip
        // stream.
        inner_.Header().Del("Content-Encoding");
        inner_.WriteHeader(status_ == 0 ? 200 : status_);
        return;
    }
    // Z_FINISH writes the remaining data and the gzip trailer, without which the stream is
    // incomplete.
    Deflate({}, Z_FINISH);
    inner_.Flush();
}

bool AcceptsGzip(const router::Request& r) {
    for (std::string_view v : r.Headers().Values("Accept-Encoding")) {
        // This is a substring test over each header value, so "br, gzip" matches.
        if (v.find("gzip") != std::string_view::npos) return true;
    }
    return false;
}

router::Handle compress(router::Handle h) {
    return
        [h = std::move(h)](router::ResponseWriter& w, router::Request& r, const router::Params& p) {
            if (!AcceptsGzip(r)) {
                h(w, r, p);
                return;
            }
            w.Header().Set("Content-Encoding", "gzip");
            GzipResponseWriter gz(w);
            h(gz, r, p);
            gz.Close();
        };
}

namespace {

class CompressHandler final : public router::Handler {
public:
    explicit CompressHandler(std::shared_ptr<router::Handler> h) : h_(std::move(h)) {}
    void ServeHTTP(router::ResponseWriter& w, router::Request& r) override {
        // Added on both branches, so that caches keep compressed and plain replies apart.
        w.Header().Add("Vary", "Accept-Encoding");
        if (!AcceptsGzip(r)) {
            h_->ServeHTTP(w, r);
            return;
        }
        w.Header().Set("Content-Encoding", "gzip");
        GzipResponseWriter gz(w);
        h_->ServeHTTP(gz, r);
        gz.Close();
    }

private:
    std::shared_ptr<router::Handler> h_;
};

class MaxAgeHandler final : public router::Handler {
public:
    MaxAgeHandler(std::int64_t seconds, std::shared_ptr<router::Handler> h)
        : cacheControl_("max-age=" + std::to_string(seconds) + ", public"), h_(std::move(h)) {}
    void ServeHTTP(router::ResponseWriter& w, router::Request& r) override {
        // The headers go in before the inner handler runs, because that handler may send them.
        w.Header().Add("Cache-Control", cacheControl_);
        w.Header().Add("Pragma", "cache");
        h_->ServeHTTP(w, r);
    }

private:
    std::string cacheControl_;
    std::shared_ptr<router::Handler> h_;
};

}  // namespace

std::shared_ptr<router::Handler> compressHandler(std::shared_ptr<router::Handler> h) {
    return std::make_shared<CompressHandler>(std::move(h));
}

std::shared_ptr<router::Handler> maxAgeHandler(std::int64_t seconds,
                                               std::shared_ptr<router::Handler> h) {
    return std::make_shared<MaxAgeHandler>(seconds, std::move(h));
}

}  // namespace vcjuke
