/*
 * Writes described records as JSON objects and keeps used output buffers for later encodings.
 * EncodeRecord appends to the buffer in the EncodeState, and each field's encode function
 * continues in that same buffer. When one fails, the unfinished object stays there, so the text is
 * usable only after a true result.
 */
#include "jsonex/encode.h"

#include <cxxabi.h>

#include <cstdlib>

namespace jsonex {

std::string TypeName(const std::type_info& t) {
    int status = 0;
    // The demangled name is malloc'ed, so it is copied into out before being freed.
    char* demangled = abi::__cxa_demangle(t.name(), nullptr, nullptr, &status);
    std::string out = status == 0 && demangled ? demangled : t.name();
    std::free(demangled);
    return out;
}

namespace detail {

bool EncodeRecord(const void* rec, const std::vector<ResolvedField>& fields, EncodeState& s) {
    s.buf += '{';
    bool first = true;
    for (const ResolvedField& f : fields) {
        const void* target = rec;
        for (const FieldInfo* step : f.path) {
            target = step->embeddedAccess(target);
            if (!target) break;
        }
        if (!target) continue;  // an embedded pointer on the way is null
        if (f.omitEmpty && f.info->isEmpty(target)) continue;
        // The comma depends on what was written, not on the field's index, since leading fields
        // may be skipped.
        if (!first) s.buf += ',';
        first = false;
        AppendString(s.buf, f.key);
        s.buf += ':';
        if (!f.info->encode(target, s, f.quoted)) return false;
    }
    s.buf += '}';
    return true;
}

}  // namespace detail

namespace {

// Output buffers reused by Encoder::Encode; large ones are not kept.
std::mutex poolMutex;
// Guarded by poolMutex.
std::vector<std::string> pool;
constexpr std::size_t kMaxPooled = 16;
constexpr std::size_t kMaxPooledCapacity = 1 << 20;

}  // namespace

std::string Encoder::TakeBuffer() {
    std::lock_guard lock(poolMutex);
    if (pool.empty()) return {};
    std::string b = std::move(pool.back());
    pool.pop_back();
    b.clear();
    return b;
}

void Encoder::ReturnBuffer(std::string buf) {
    // With at most 16 buffers of up to 1 MiB each, the pool holds no more than about 16 MiB.
    if (buf.capacity() > kMaxPooledCapacity) return;
    std::lock_guard lock(poolMutex);
    if (pool.size() < kMaxPooled) pool.push_back(std::move(buf));
}

}  // namespace jsonex
