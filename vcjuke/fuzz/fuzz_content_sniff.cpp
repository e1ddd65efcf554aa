// Content sniffing of reply bodies on arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "http/content_sniff.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    if (vcjuke::DetectContentType(body).empty()) __builtin_trap();
    // Only the first kSniffLength bytes may count.
    if (size > vcjuke::kSniffLength &&
        vcjuke::DetectContentType(body) !=
            vcjuke::DetectContentType(body.substr(0, vcjuke::kSniffLength)))
        __builtin_trap();
    return 0;
}
