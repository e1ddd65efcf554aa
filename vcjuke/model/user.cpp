#include "model/user.h"

#include "util/crypto_util.h"
#include "util/encodings.h"
#include "util/text_case.h"
#include "util/unicode_text.h"

namespace vcjuke {

const std::vector<PrivilegeInfo>& PrivilegeTable() {
    static const std::vector<PrivilegeInfo> kTable = {
        {PRIV_LOGIN, "PRIV_LOGIN", "Login"},
        {PRIV_LIST_FILE, "PRIV_LIST_FILE", "List files"},
        {PRIV_UPLOAD_FILE, "PRIV_UPLOAD_FILE", "Upload files"},
        {PRIV_DELETE_FILE, "PRIV_DELETE_FILE", "Delete files"},
        {PRIV_EDIT_FILE, "PRIV_EDIT_FILE", "Edit files"},
        {PRIV_CREATE_PLAYLIST, "PRIV_CREATE_PLAYLIST", "Create playlist"},
        {PRIV_DELETE_PLAYLIST, "PRIV_DELETE_PLAYLIST", "Delete playlist"},
        {PRIV_ADDTO_PLAYLIST, "PRIV_ADDTO_PLAYLIST", "Add to playlist"},
        {PRIV_STARTSTOP, "PRIV_STARTSTOP", "Start / stop Bot"},
        {PRIV_EDITUSERS, "PRIV_EDITUSERS", "Edit users"},
        {PRIV_CHANGENICK, "PRIV_CHANGENICK", "Change nickname"},
        {PRIV_BROADCAST, "PRIV_BROADCAST", "Broadcast messages"},
        {PRIV_PLAYBACK, "PRIV_PLAYBACK", "Playback"},
        {PRIV_ENQUEUE, "PRIV_ENQUEUE", "Enqueue"},
        {PRIV_ENQUEUENEXT, "PRIV_ENQUEUENEXT", "Skip queue"},
        {PRIV_ADMINQUEUE, "PRIV_ADMINQUEUE", "Admin queue"},
        {PRIV_EDITBOT, "PRIV_EDITBOT", "Edit bot settings"},
        {PRIV_EDITINSTANCE, "PRIV_EDITINSTANCE", "Manage instances"},
    };
    return kTable;
}

std::string PasswordDigest(const std::vector<uint8_t>& salt, std::string_view password) {
    std::vector<uint8_t> input(salt);
    input.insert(input.end(), password.begin(), password.end());
    return HexEncode(Sha256(input.data(), input.size()));
}

namespace {

// The longest typed name that can have a stored form: NFKC composes at most
// four code points into one (U+1F82 is one of four) and a code point takes
// at most four bytes.
constexpr std::size_t kMaxTypedUserNameBytes = 4 * 4 * kMaxUserNameChars;

bool Refused(const TextTraits& traits) {
    return traits.controlOrFormat || traits.invisible || traits.notText;
}

}  // namespace

std::optional<std::string> NewUserName(std::string_view typed) {
    // Before anything reads the whole text: normalising a run of combining
    // marks takes time growing with the square of its length.
    if (typed.size() > kMaxTypedUserNameBytes) return std::nullopt;
    std::optional<std::string> name = NfkcNormalized(typed);
    if (!name || name->empty() || name->starts_with("$$")) return std::nullopt;
    std::string stored = LowerCase(*name);
    // The typed form too: normalisation must not be what hides a
    // character. Marks are judged as shown, so "I\u0307" typed for "İ" is
    // a name.
    const TextTraits traits = TraitsOf(stored);
    if (Refused(traits) || Refused(TraitsOf(typed)) || traits.outerWhiteSpace ||
        HasHiddenMark(stored) || HasMarkOfAnotherScript(stored)) {
        return std::nullopt;
    }
    if (traits.codePoints > kMaxUserNameChars) return std::nullopt;
    return stored;
}

std::string UserNameKey(std::string_view name) {
    std::optional<std::string> normalized = NfkcNormalized(name);
    if (!normalized) return std::string(name);
    // Folding can leave text that is not normalised: normalise once more.
    std::optional<std::string> folded = NfkcNormalized(CaseFolded(*normalized));
    if (!folded) return std::string(name);
    return ConfusableSkeleton(*folded);
}

}  // namespace vcjuke
