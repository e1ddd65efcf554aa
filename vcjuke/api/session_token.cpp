/*
 * Converts a UserSession to token text and back, and checks its signature and age. Signing and
 * verifying both go through ComputeMac, so the two sides cannot drift apart in what they cover. To
 * issue a token, fill the fields, call Sign or SignTransit, then EncodeToken, which writes the
 * signature as it finds it. Decoding is the reverse, and its result is unproven until a signature
 * check and a lifetime check have passed.
 */
#include "api/session_token.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <snappy.h>

#include <array>
#include <limits>
#include <nlohmann/json.hpp>

#include "util/encodings.h"
#include "jsonex/text.h"

namespace vcjuke {
namespace {

using Mac = std::array<std::uint8_t, 32>;

// Example: BotId "b1", Username "ann", Timestamp 1700000000 and purpose "stream" give the message
// "b1ann1700000000stream". An empty purpose adds nothing, which is the session token's form. The
// result is empty when the key is too long or OpenSSL fails.
std::optional<Mac> ComputeMac(const UserSession& session, SecretKeyView key,
                              std::string_view purpose) {
    std::string message;
    // 20 characters hold the longest 64-bit decimal, "-9223372036854775808".
    message.reserve(session.BotId.size() + session.Username.size() + 20 + purpose.size());
    message += session.BotId;
    message += session.Username;
    message += std::to_string(session.Timestamp);
    message += purpose;

    // OpenSSL reads a null key pointer as "no key given", not as the empty
    // key, so an empty key still gets a valid pointer.
    static const unsigned char kNoKeyBytes = 0;
    const unsigned char* keyBytes = key.empty() ? &kNoKeyBytes : key.data();
    // HMAC takes the key length as an int, so a longer key would be cut or turn negative in the
    // cast below.
    if (key.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        return std::nullopt;
    }
    Mac mac{};
    unsigned int macLength = 0;
    if (HMAC(EVP_sha256(), keyBytes, static_cast<int>(key.size()),
             reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac.data(),
             &macLength) == nullptr ||
        macLength != mac.size()) {
        return std::nullopt;
    }
    return mac;
}

std::string SignatureText(const UserSession& session, SecretKeyView key, std::string_view purpose) {
    const std::optional<Mac> mac = ComputeMac(session, key, purpose);
    // An empty signature never verifies, which is the safe outcome of a
    // failing crypto library.
    return mac ? HexEncode(*mac) : std::string();
}

bool SignatureMatches(const UserSession& session, SecretKeyView key, std::string_view purpose,
                      std::int64_t now) {
    // Only the future side is tested here; old tokens are left to the lifetime functions. With now
    // = 1000, a timestamp of 1300 passes and 1301 fails.
    if (session.Timestamp > now + kMaxFutureSkewSeconds) return false;
    const std::optional<std::vector<std::uint8_t>> presented = HexDecode(session.Signature);
    if (!presented) return false;
    const std::optional<Mac> expected = ComputeMac(session, key, purpose);
    if (!expected) return false;
    return ConstantTimeEquals(*presented, *expected);
}

std::optional<std::string> UncompressBlock(std::span<const std::uint8_t> block) {
    const char* data = reinterpret_cast<const char*>(block.data());
    std::size_t length = 0;
    if (!snappy::GetUncompressedLength(data, block.size(), &length)) return std::nullopt;
    // The length prefix is untrusted: check it before allocating.
    if (length > kMaxTokenJsonBytes) return std::nullopt;
    // RawUncompress writes up to the announced length into the buffer, so the string must have
    // that size beforehand.
    std::string out(length, '\0');
    if (!snappy::RawUncompress(data, block.size(), out.data())) return std::nullopt;
    return out;
}

// Reads an optional text member; false when it is there with another type.
bool ReadText(const nlohmann::json& object, const char* key, std::string& into) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    into = it->get<std::string>();
    return true;
}

// Reads an optional integer member; absent or null leaves into unchanged and counts as success.
// The parser stores non-negative integers as unsigned, and is_number_integer is true for those as
// well, so the unsigned branch has to come first: 9223372036854775808 is refused there instead of
// wrapping to a negative time.
bool ReadInt64(const nlohmann::json& object, const char* key, std::int64_t& into) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return true;
    if (it->is_number_unsigned()) {
        const auto value = it->get<std::uint64_t>();
        if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return false;
        }
        into = static_cast<std::int64_t>(value);
        return true;
    }
    if (!it->is_number_integer()) return false;  // fractions and exponents too
    into = it->get<std::int64_t>();
    return true;
}

}  // namespace

std::string_view PurposeText(TransitPurpose purpose) {
    switch (purpose) {
        case TransitPurpose::SingleSignOn:
            return "sso";
        case TransitPurpose::Stream:
            return "stream";
    }
    // Reached for a value outside the enumerators; its text equals neither purpose, so a signature
    // made with it passes for neither.
    return "invalid";
}

void Sign(UserSession& session, SecretKeyView key) {
    session.Signature = SignatureText(session, key, {});
}

void SignTransit(UserSession& session, SecretKeyView key, TransitPurpose purpose) {
    session.Signature = SignatureText(session, key, PurposeText(purpose));
}

std::string EncodeSessionJson(const UserSession& session) {
    std::string out;
    // 64 covers 26 characters of keys and punctuation, 8 quotes around the values and up to 20
    // digits; escaped characters may still make the string grow.
    out.reserve(64 + session.Id.size() + session.BotId.size() + session.Username.size() +
                session.Signature.size());
    out += "{\"i\":";
    jsonex::AppendString(out, session.Id);
    out += ",\"b\":";
    jsonex::AppendString(out, session.BotId);
    out += ",\"u\":";
    jsonex::AppendString(out, session.Username);
    out += ",\"t\":";
    out += std::to_string(session.Timestamp);
    out += ",\"s\":";
    jsonex::AppendString(out, session.Signature);
    out += '}';
    return out;
}

std::string EncodeToken(const UserSession& session) {
    const std::string json = EncodeSessionJson(session);
    std::string block;
    snappy::Compress(json.data(), json.size(), &block);
    return Base64Encode(block);
}

std::string TransitTokenReply(std::string_view token) {
    std::string reply = R"({"success": true, "token": ")";
    reply += token;
    reply += "\"}";
    return reply;
}

std::optional<UserSession> DecodeToken(std::string_view text) {
    const std::optional<std::vector<std::uint8_t>> block = Base64Decode(text);
    if (!block) return std::nullopt;
    const std::optional<std::string> json = UncompressBlock(*block);
    if (!json) return std::nullopt;

    // With exceptions off, malformed text yields a discarded value instead of a throw, so bad
    // input ends in an empty result like the other failures.
    const nlohmann::json parsed =
        nlohmann::json::parse(*json, /*cb=*/nullptr, /*allow_exceptions=*/false);
    if (!parsed.is_object()) return std::nullopt;  // also a parse error ("discarded")

    UserSession session;
    if (!ReadText(parsed, "i", session.Id) || !ReadText(parsed, "b", session.BotId) ||
        !ReadText(parsed, "u", session.Username) || !ReadInt64(parsed, "t", session.Timestamp) ||
        !ReadText(parsed, "s", session.Signature)) {
        return std::nullopt;
    }
    return session;
}

bool VerifySessionSignature(const UserSession& session, SecretKeyView key, std::int64_t now) {
    return SignatureMatches(session, key, {}, now);
}

bool VerifyTransitSignature(const UserSession& session, SecretKeyView key, TransitPurpose purpose,
                            std::int64_t now) {
    return SignatureMatches(session, key, PurposeText(purpose), now);
}

// With now = 1000000, issue times from 913600 to 1000300 pass. A password change at 950000 raises
// the lower end to 950000; without one that test is skipped.
bool SessionLifetimeValid(std::int64_t issuedAt, std::int64_t now,
                          std::optional<std::int64_t> passwordChangedAt) {
    if (issuedAt > now + kMaxFutureSkewSeconds) return false;
    if (issuedAt < now - kSessionLifetimeSeconds) return false;
    if (passwordChangedAt && issuedAt < *passwordChangedAt) return false;
    return true;
}

// With now = 1000, issue times from 971 to 1300 pass and 970 fails.
bool TransitLifetimeValid(std::int64_t issuedAt, std::int64_t now) {
    return issuedAt > now - kTransitLifetimeSeconds && issuedAt <= now + kMaxFutureSkewSeconds;
}

std::optional<UserSession> CheckTransitToken(std::string_view text, SecretKeyView key,
                                             TransitPurpose purpose, std::int64_t now) {
    std::optional<UserSession> session = DecodeToken(text);
    // Order matters: an empty result is ruled out before it is dereferenced, and the cheap time
    // test spares the HMAC for an expired token.
    if (!session || !TransitLifetimeValid(session->Timestamp, now) ||
        !VerifyTransitSignature(*session, key, purpose, now)) {
        return std::nullopt;
    }
    return session;
}

}  // namespace vcjuke
