// Session and transit tokens: the signed `UserSession` record and its text form.
//
// A token is the record as compact JSON with the keys "i", "b", "u", "t", "s"
// in that order, compressed as one raw Snappy block (length varint plus
// elements, no stream framing) and written as standard Base64 with padding.
// The bot keeps no session table; the signature alone makes a token valid.
//
// Signature: lower-case hex HMAC-SHA256, keyed with the raw bytes of the
// configured secret key, over BotId + Username + decimal(Timestamp), with the
// purpose text appended for transit tokens ("sso", "stream"). `Id` is NOT
// covered, and the three fields are joined without separators. Callers must
// therefore, after looking up the user by `Id`, require that user's name to
// equal the signed `Username` (a session token only ever names the user it
// was issued to; "sso" tokens carry `Id` "INVALID" and are resolved by
// `Username` alone); `Verify*Signature` refuses timestamps more than
// kMaxFutureSkewSeconds ahead, so digits cannot be moved from the name into
// the time to forge an everlasting token.
//
// Checking a presented token, in order:
//   1-3. DecodeToken (Base64, Snappy, JSON); nothing means invalid.
//        (callers may look the bot up here)
//   4-5. VerifySessionSignature / VerifyTransitSignature.
//   6.   SessionLifetimeValid / TransitLifetimeValid.
// CheckTransitToken does all of it for transit tokens.
//
// Everything here is a pure function of its arguments (secret key and the
// current Unix time included); nothing throws, locks or logs.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vcjuke {

// The raw bytes of the configured `SecretKey`.
using SecretKeyView = std::span<const std::uint8_t>;

// Serialised fields only. The auth layer keeps the looked-up user beside it.
struct UserSession {
    std::string Id;            // "i": the user's identifier ("INVALID" in sso tokens)
    std::string BotId;         // "b": the bot's identifier
    std::string Username;      // "u": the user name, as signed
    std::int64_t Timestamp{};  // "t": time of issue, Unix seconds
    std::string Signature;     // "s": 64 lower-case hex digits

    bool operator==(const UserSession&) const = default;
};

// What a transit token may be used for; a token of one purpose never passes
// as the other, nor as a session token.
enum class TransitPurpose { SingleSignOn, Stream };

// "sso" or "stream": the text appended to the signed bytes.
std::string_view PurposeText(TransitPurpose purpose);

inline constexpr std::int64_t kSessionLifetimeSeconds = 86400;
inline constexpr std::int64_t kTransitLifetimeSeconds = 30;
inline constexpr std::int64_t kMaxFutureSkewSeconds = 300;
// Decoded JSON larger than this is refused before anything is allocated for
// it; real tokens are a few hundred bytes.
inline constexpr std::size_t kMaxTokenJsonBytes = 64 * 1024;

// Sets `Signature` for a session token.
void Sign(UserSession& session, SecretKeyView key);
// Sets `Signature` for a transit token of the given purpose.
void SignTransit(UserSession& session, SecretKeyView key, TransitPurpose purpose);

// The compact JSON of the record, keys in the fixed order, strings escaped as
// the API's standard encoding does ("<", ">", "&", U+2028, U+2029 as \u
// escapes, invalid UTF-8 as U+FFFD).
std::string EncodeSessionJson(const UserSession& session);

// The token text of a record. Raw Snappy compression cannot fail for a
// record of this size, so there is no error case.
std::string EncodeToken(const UserSession& session);

// The fixed reply that hands out a transit token:
// {"success": true, "token": "<token>"} (token text needs no escaping).
std::string TransitTokenReply(std::string_view token);

// Steps 1 to 3: nothing when the text is not Base64, not a Snappy block, not
// a JSON object, or a member has the wrong type ("t" must be an integer that
// fits 64 bits). Missing or null members stay empty / zero; unknown members
// are ignored. Says nothing about the signature.
std::optional<UserSession> DecodeToken(std::string_view text);

// Steps 4 and 5: the presented `Signature` (either hex case) equals the one
// computed over the record, compared in constant time, and `Timestamp` is at
// most kMaxFutureSkewSeconds after `now`.
bool VerifySessionSignature(const UserSession& session, SecretKeyView key, std::int64_t now);
bool VerifyTransitSignature(const UserSession& session, SecretKeyView key, TransitPurpose purpose,
                            std::int64_t now);

// Step 6 for sessions: issued at most 24 hours ago (exactly 86400 s passes),
// not before the user's last password change (equal passes), and not more
// than kMaxFutureSkewSeconds ahead.
bool SessionLifetimeValid(std::int64_t issuedAt, std::int64_t now,
                          std::optional<std::int64_t> passwordChangedAt);
// Step 6 for transit tokens: issued less than 30 seconds ago (exactly 30 s
// fails), and not more than kMaxFutureSkewSeconds ahead.
bool TransitLifetimeValid(std::int64_t issuedAt, std::int64_t now);

// Steps 1 to 6 for a transit token: the decoded record when it is well
// formed, young enough and signed for `purpose`.
std::optional<UserSession> CheckTransitToken(std::string_view text, SecretKeyView key,
                                             TransitPurpose purpose, std::int64_t now);

}  // namespace vcjuke
