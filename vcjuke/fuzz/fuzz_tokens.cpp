// Session/transit token and admin token decoding on arbitrary text. A
// decoded record re-encodes to a token that decodes to the same encoding,
// and the signature and header checks answer without failing.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "api/admin_token.h"
#include "api/session_token.h"

using namespace vcjuke;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    static constexpr std::array<std::uint8_t, 32> kKey{1, 2, 3, 4, 5, 6, 7, 8};
    constexpr std::int64_t kNow = 1700000000;

    if (auto session = DecodeToken(text)) {
        const std::string token = EncodeToken(*session);
        auto again = DecodeToken(token);
        if (!again || EncodeToken(*again) != token) __builtin_trap();
        (void)VerifySessionSignature(*session, kKey, kNow);
        (void)VerifyTransitSignature(*session, kKey, TransitPurpose::Stream, kNow);
        (void)SessionLifetimeValid(session->Timestamp, kNow, kNow - 5);
    }
    (void)CheckTransitToken(text, kKey, TransitPurpose::SingleSignOn, kNow);

    if (auto credential = BearerCredential(text)) {
        if (credential->size() >= text.size()) __builtin_trap();
    }
    static constexpr std::array<std::uint8_t, 32> kStoredDigest{9, 8, 7};
    (void)validateToken({text, {}}, kStoredDigest);
    (void)validateToken({{}, text}, kStoredDigest);
    return 0;
}
