// In-memory request and response for tests of handlers and the router.
#pragma once

#include <string>

#include "router/http.h"
#include "router/path.h"

namespace webtest {

// Splits the target once, on construction, and keeps its own strings. The views handed out stay
// valid only while the request lives and is not assigned to.
class FakeRequest : public router::Request {
public:
    FakeRequest(std::string method, std::string target, std::string body = {})
        : method_(std::move(method)), target_(std::move(target)), body_(std::move(body)) {
        // Must read the member target_, since the parameter has already been moved from.
        auto parts = router::SplitTarget(target_);
        path_ = parts.path;
        query_ = parts.query;
        hasQuery_ = parts.hasQuery;
    }

    std::string_view Method() const override { return method_; }
    std::string_view Target() const override { return target_; }
    std::string_view Path() const override { return path_; }
    std::string_view RawQuery() const override { return query_; }
    bool HasQuery() const override { return hasQuery_; }
    const router::HeaderMap& Headers() const override { return headers; }
    // Hands out the body piece by piece: with 5 bytes and a buffer of 3, successive calls return
    // 3, 2 and then 0. Zero with no error marks the end.
    std::size_t ReadBody(std::span<char> buf, std::error_code& ec) override {
        ec.clear();
        std::size_t n = std::min(buf.size(), body_.size() - pos_);
        std::copy_n(body_.data() + pos_, n, buf.data());
        pos_ += n;
        return n;
    }

    router::HeaderMap headers;

private:
    std::string method_, target_;
    std::string path_, query_;
    bool hasQuery_ = false;
    std::string body_;
    std::size_t pos_ = 0;
};

// Keeps what a handler sends for later checks. A status of 0 means that nothing has been sent yet.
class RecordingWriter : public router::ResponseWriter {
public:
    router::HeaderMap& Header() override { return headers; }
    // The first status wins, as on a real connection where the status line is already out. A Write
    // without a status settles it as 200, so a later WriteHeader has no effect.
    void WriteHeader(int s) override {
        if (status == 0) status = s;
    }
    bool Write(std::string_view data) override {
        if (status == 0) status = 200;
        body += data;
        ++writes;
        return true;
    }
    void Flush() override { ++flushes; }

    int status = 0;
    router::HeaderMap headers;
    std::string body;
    // Counts calls, since body joins the pieces and no longer shows how they were split.
    int writes = 0;
    int flushes = 0;
};

}  // namespace webtest
