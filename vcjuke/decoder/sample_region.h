// The memory a decoder worker writes its decoded samples into and the bot
// reads them from, so a batch of samples never passes through the socket
// (worker_protocol.h carries only its frame counts). One per NativeDecoder,
// handed to each worker it starts.
//
// The bot makes it (a memfd of kBytes, sealed against any change of size,
// so a worker cannot shrink it under the bot's reads and fault the bot) and
// maps it read-only; the worker maps it writable. What a worker writes there
// is only ever taken as samples: the bot reads it within the bounds it
// checked itself.
//
// Not thread-safe; the mapping lives as long as this object.
#pragma once

#include <cstddef>
#include <memory>
#include <span>

#include "util/fd.h"

namespace decoder {

class SampleRegion {
public:
    // Room for the largest batch (worker_protocol.h).
    static const std::size_t kBytes;

    // A new region mapped read-only here; nullptr when none could be made.
    static std::unique_ptr<SampleRegion> Create();
    // The region behind `fd` mapped writable (in a worker); nullptr when
    // `fd` is no sealed region of kBytes.
    static std::unique_ptr<SampleRegion> MapWritable(int fd);

    ~SampleRegion();
    SampleRegion(const SampleRegion&) = delete;
    SampleRegion& operator=(const SampleRegion&) = delete;

    // For handing it to a worker; -1 for a region mapped by MapWritable.
    int fd() const { return fd_.get(); }
    std::span<const std::byte> bytes() const { return {data_, kBytes}; }
    std::span<std::byte> writable() { return {data_, kBytes}; }

private:
    SampleRegion(vcjuke::Fd fd, std::byte* data) : fd_(std::move(fd)), data_(data) {}

    vcjuke::Fd fd_;
    std::byte* data_;
};

}  // namespace decoder
