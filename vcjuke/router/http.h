// The small HTTP surface the router works on: a header map, a request view
// and a response writer. The HTTP server adapts its own connection types to
// these, so the router and the handlers built on it never see the server.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace router {

// Header fields in arrival order. Names compare without regard to case;
// a name may occur more than once.
class HeaderMap {
public:
    using Entry = std::pair<std::string, std::string>;

    // The first value of the field, or the empty text.
    std::string_view Get(std::string_view name) const;
    std::optional<std::string_view> Find(std::string_view name) const;
    std::vector<std::string_view> Values(std::string_view name) const;
    bool Has(std::string_view name) const { return Find(name).has_value(); }

    // Replaces every value of the field by one value.
    void Set(std::string_view name, std::string_view value);
    void Add(std::string_view name, std::string_view value);
    void Del(std::string_view name);

    const std::vector<Entry>& Entries() const { return entries_; }
    bool Empty() const { return entries_.empty(); }

private:
    std::vector<Entry> entries_;
};

bool EqualsIgnoreCase(std::string_view a, std::string_view b);

// One request as a handler sees it. The path is the escaped path of the
// request target (percent escapes left as sent); the query is the raw text
// after the first "?".
class Request {
public:
    virtual ~Request() = default;

    virtual std::string_view Method() const = 0;
    // The request target exactly as received.
    virtual std::string_view Target() const = 0;
    virtual std::string_view Path() const = 0;
    virtual std::string_view RawQuery() const = 0;
    // True when the target carried a "?" (possibly with an empty query).
    virtual bool HasQuery() const { return !RawQuery().empty(); }
    virtual const HeaderMap& Headers() const = 0;
    // Peer address as "ip:port", when the transport knows it.
    virtual std::string RemoteAddress() const { return {}; }

    // Declared body length; none for chunked bodies or when absent.
    virtual std::optional<std::uint64_t> ContentLength() const { return std::nullopt; }
    // Reads the next body bytes into buf. Returns 0 at the end of the body or
    // on error (then ec is set). The first call may make the server send
    // "100 Continue" to a client that asked for it.
    virtual std::size_t ReadBody(std::span<char> buf, std::error_code& ec) {
        (void)buf;
        ec.clear();
        return 0;
    }
};

// The reply side. Header() may be changed until the first Write or
// WriteHeader; WriteHeader sends the status once (later calls are ignored);
// Write sends body bytes, implying status 200.
class ResponseWriter {
public:
    virtual ~ResponseWriter() = default;

    virtual HeaderMap& Header() = 0;
    virtual void WriteHeader(int status) = 0;
    // False when the bytes could not be delivered (client gone).
    virtual bool Write(std::string_view data) = 0;
    // Pushes everything written so far to the client.
    virtual void Flush() {}
};

// A plain handler: writer and request, no path parameters.
class Handler {
public:
    virtual ~Handler() = default;
    virtual void ServeHTTP(ResponseWriter& w, Request& r) = 0;
};

using HandlerFunc = std::function<void(ResponseWriter&, Request&)>;

// Adapts a function to the Handler interface.
class FuncHandler final : public Handler {
public:
    explicit FuncHandler(HandlerFunc fn) : fn_(std::move(fn)) {}
    void ServeHTTP(ResponseWriter& w, Request& r) override { fn_(w, r); }

private:
    HandlerFunc fn_;
};

// Standard reason phrase of a status code ("Not Found"); empty when unknown.
std::string_view StatusText(int status);

}  // namespace router
