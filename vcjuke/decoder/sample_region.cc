/*
 * Creates the sealed shared memory for decoded samples and maps it, read-only on the creating side
 * and writable on the other. Both mappings are MAP_SHARED, so what one side writes the other sees
 * without a copy.
 */
#include "decoder/sample_region.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include "decoder/worker_protocol.h"

namespace decoder {
namespace {

// F_SEAL_SEAL closes the set: no further seal, such as one against writing, can be added later.
constexpr int kSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;

}  // namespace

const std::size_t SampleRegion::kBytes = worker::kBatchSampleBytes;

std::unique_ptr<SampleRegion> SampleRegion::Create() {
    vcjuke::Fd fd(::memfd_create("decoder-samples", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    // The size is set before the seals, since F_SEAL_GROW would make ftruncate fail.
    if (!fd.valid() || ::ftruncate(fd.get(), static_cast<off_t>(kBytes)) != 0 ||
        ::fcntl(fd.get(), F_ADD_SEALS, kSeals) != 0) {
        return nullptr;
    }
    void* data = ::mmap(nullptr, kBytes, PROT_READ, MAP_SHARED, fd.get(), 0);
    if (data == MAP_FAILED) return nullptr;
    return std::unique_ptr<SampleRegion>(
        new SampleRegion(std::move(fd), static_cast<std::byte*>(data)));
}

std::unique_ptr<SampleRegion> SampleRegion::MapWritable(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_size != static_cast<off_t>(kBytes) ||
        (::fcntl(fd, F_GET_SEALS) & kSeals) != kSeals) {
        return nullptr;
    }
    void* data = ::mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (data == MAP_FAILED) return nullptr;
    // No descriptor is kept: the mapping stays valid after the caller closes fd.
    return std::unique_ptr<SampleRegion>(
        new SampleRegion(vcjuke::Fd(), static_cast<std::byte*>(data)));
}

SampleRegion::~SampleRegion() {
    ::munmap(data_, kBytes);
}

}  // namespace decoder
