#include "util/unicode_text.h"

#include <unicode/uchar.h>
#include <unicode/uscript.h>
#include <unicode/uspoof.h>
#include <unicode/utf8.h>

#include <QString>
#include <QTextCodec>
#include <climits>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "util/fatal_error.h"

namespace vcjuke {

namespace {

bool Invisible(UChar32 c) {
    switch (c) {
        case 0x2800:  // BRAILLE PATTERN BLANK
        case 0x115F:  // HANGUL CHOSEONG FILLER
        case 0x1160:  // HANGUL JUNGSEONG FILLER
        case 0x3164:  // HANGUL FILLER
        case 0xFFA0:  // HALFWIDTH HANGUL FILLER
            return true;
        default:
            return u_hasBinaryProperty(c, UCHAR_DEFAULT_IGNORABLE_CODE_POINT);
    }
}

constexpr UChar32 kZeroWidthNonJoiner = 0x200C;
constexpr UChar32 kZeroWidthJoiner = 0x200D;
constexpr std::uint8_t kViramaCombiningClass = 9;

bool NotText(UChar32 c) {
    switch (u_charType(c)) {
        case U_UNASSIGNED:  // the noncharacters too
        case U_PRIVATE_USE_CHAR:
        case U_SURROGATE:
        case U_LINE_SEPARATOR:
        case U_PARAGRAPH_SEPARATOR:
            return true;
        default:
            return c == 0xFFFD;  // REPLACEMENT CHARACTER
    }
}

// The code points of `utf8`; a byte that is not part of a valid sequence
// reads as U+FFFD.
std::vector<UChar32> CodePoints(std::string_view utf8) {
    std::vector<UChar32> text;
    if (utf8.size() > static_cast<std::size_t>(INT32_MAX)) return {0xFFFD};
    const auto length = static_cast<std::int32_t>(utf8.size());
    for (std::int32_t next = 0; next < length;) {
        UChar32 c;
        U8_NEXT(utf8.data(), next, length, c);
        text.push_back(c < 0 ? 0xFFFD : c);
    }
    return text;
}

std::int32_t JoiningType(UChar32 c) {
    return u_getIntPropertyValue(c, UCHAR_JOINING_TYPE);
}

// Whether the ZWJ or ZWNJ at text[at] is where RFC 5892 (Appendix A.1, A.2)
// allows it: after a virama, or, for ZWNJ, between a letter joining on its
// left and one joining on its right with only transparent marks between.
bool JoinerInPlace(const std::vector<UChar32>& text, std::size_t at) {
    if (at == 0) return false;
    if (u_getCombiningClass(text[at - 1]) == kViramaCombiningClass) return true;
    if (text[at] != kZeroWidthNonJoiner) return false;
    std::size_t before = at;
    while (before > 0 && JoiningType(text[before - 1]) == U_JT_TRANSPARENT) --before;
    std::size_t after = at + 1;
    while (after < text.size() && JoiningType(text[after]) == U_JT_TRANSPARENT) ++after;
    if (before == 0 || after == text.size()) return false;
    const std::int32_t left = JoiningType(text[before - 1]);
    const std::int32_t right = JoiningType(text[after]);
    return (left == U_JT_LEFT_JOINING || left == U_JT_DUAL_JOINING) &&
           (right == U_JT_RIGHT_JOINING || right == U_JT_DUAL_JOINING);
}

// Where the blank-separated `words` stand whole in the character name
// `name`, or npos. Unicode names are stable and describe the glyph, so they
// say what no property does: which letter is another without its dot, and
// where a mark draws one.
std::size_t FindWords(std::string_view name, std::string_view words) {
    for (std::size_t at = name.find(words); at != std::string_view::npos;
         at = name.find(words, at + 1)) {
        const std::size_t end = at + words.size();
        if ((at == 0 || name[at - 1] == ' ') && (end == name.size() || name[end] == ' ')) {
            return at;
        }
    }
    return std::string_view::npos;
}

constexpr std::string_view kDotless = "DOTLESS";

// The letters named as the dotless form of a Soft_Dotted letter: "\u0131"
// LATIN SMALL LETTER DOTLESS I, "\u0237" DOTLESS J, "\u025F" DOTLESS J WITH
// STROKE, the mathematical italic ones. Found once, in a few milliseconds.
const std::unordered_set<UChar32>& DotlessLetters() {
    static const std::unordered_set<UChar32> letters = [] {
        using Named = std::vector<std::pair<UChar32, std::string>>;
        Named named;
        UErrorCode status = U_ZERO_ERROR;
        u_enumCharNames(
            0, UCHAR_MAX_VALUE + 1,
            [](void* context, UChar32 c, UCharNameChoice, const char* name, std::int32_t length) {
                const std::string_view text(name, static_cast<std::size_t>(length));
                const std::size_t at = FindWords(text, kDotless);
                if (at != std::string_view::npos) {
                    std::string dotted(text);
                    dotted.erase(at, kDotless.size() + 1);  // and the blank after it
                    static_cast<Named*>(context)->emplace_back(c, std::move(dotted));
                }
                return UBool{true};
            },
            &named, U_UNICODE_CHAR_NAME, &status);
        if (U_FAILURE(status)) FatalError("Error: ICU's character names are missing");
        std::unordered_set<UChar32> found;
        for (const auto& [c, dottedName] : named) {
            status = U_ZERO_ERROR;
            const UChar32 dotted = u_charFromName(U_UNICODE_CHAR_NAME, dottedName.c_str(), &status);
            if (U_SUCCESS(status) && u_hasBinaryProperty(dotted, UCHAR_SOFT_DOTTED))
                found.insert(c);
        }
        return found;
    }();
    return letters;
}

// Whether the mark `c` draws a dot above its letter: "COMBINING DOT ABOVE",
// "COMBINING DOT ABOVE LEFT", "SOGDIAN COMBINING DOT ABOVE". Meant for marks
// of a confusable skeleton, where the marks that merely look like U+0307
// (U+0358 DOT ABOVE RIGHT, U+0902 DEVANAGARI SIGN ANUSVARA, U+05C4 HEBREW MARK
// UPPER DOT) already are U+0307 and two dots (U+07F3 NKO COMBINING DOUBLE DOT
// ABOVE) are U+0308.
bool DrawsDotAbove(UChar32 c) {
    char name[128];  // the longest name has 88 characters
    UErrorCode status = U_ZERO_ERROR;
    const std::int32_t length = u_charName(c, U_UNICODE_CHAR_NAME, name, sizeof name, &status);
    if (U_FAILURE(status)) return false;
    return FindWords(std::string_view(name, static_cast<std::size_t>(length)), "DOT ABOVE") !=
           std::string_view::npos;
}

bool IsMark(UChar32 c) {
    return (U_GET_GC_MASK(c) & U_GC_M_MASK) != 0;
}

// Whether `mark` may stand on `base`: it is a mark of every script (its
// Script_Extensions hold Common or Inherited: "\u0301", "\u0323") or of a
// script `base` is written in ("\u0902" on "\u0938", "\u064E" on the tatweel
// "\u0640", which Arabic shares with other scripts). A digit, punctuation or
// symbol is written in no script, so only marks of every script stand on it.
bool MarkFitsBase(UChar32 mark, UChar32 base) {
    if (uscript_hasScript(mark, USCRIPT_COMMON) || uscript_hasScript(mark, USCRIPT_INHERITED))
        return true;
    UScriptCode scripts[USCRIPT_CODE_LIMIT];
    UErrorCode status = U_ZERO_ERROR;
    const std::int32_t count =
        uscript_getScriptExtensions(base, scripts, USCRIPT_CODE_LIMIT, &status);
    if (U_FAILURE(status)) return false;
    for (std::int32_t i = 0; i < count; ++i) {
        if (scripts[i] != USCRIPT_COMMON && scripts[i] != USCRIPT_INHERITED &&
            uscript_hasScript(mark, scripts[i])) {
            return true;
        }
    }
    return false;
}

struct SpoofCheckerClose {
    void operator()(USpoofChecker* checker) const { uspoof_close(checker); }
};

// Opened once and checking invisible marks only; its skeleton and check
// functions may run on many threads at once.
const USpoofChecker& SharedSpoofChecker() {
    static const std::unique_ptr<USpoofChecker, SpoofCheckerClose> checker = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<USpoofChecker, SpoofCheckerClose> opened(uspoof_open(&status));
        if (opened) uspoof_setChecks(opened.get(), USPOOF_INVISIBLE, &status);
        if (U_FAILURE(status) || !opened) FatalError("Error: ICU's confusable data is missing");
        return opened;
    }();
    return *checker;
}

// The decoded text, or nullopt for invalid or cut-off sequences (which
// QString::fromUtf8 would replace silently) and texts beyond QString's size.
std::optional<QString> Decoded(std::string_view utf8) {
    if (utf8.size() > static_cast<std::size_t>(INT_MAX)) return std::nullopt;
    static QTextCodec* const codec = QTextCodec::codecForMib(106);  // UTF-8
    QTextCodec::ConverterState state(QTextCodec::IgnoreHeader);
    QString text = codec->toUnicode(utf8.data(), static_cast<int>(utf8.size()), &state);
    if (state.invalidChars != 0 || state.remainingChars != 0) return std::nullopt;
    return text;
}

std::string Encoded(const QString& text) {
    const QByteArray bytes = text.toUtf8();
    return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

}  // namespace

std::optional<std::string> NfkcNormalized(std::string_view utf8) {
    std::optional<QString> text = Decoded(utf8);
    if (!text) return std::nullopt;
    return Encoded(text->normalized(QString::NormalizationForm_KC));
}

std::string CaseFolded(std::string_view utf8) {
    return Encoded(QString::fromUtf8(utf8.data(), static_cast<int>(utf8.size())).toCaseFolded());
}

bool HasHiddenMark(std::string_view utf8) {
    if (utf8.size() > static_cast<std::size_t>(INT32_MAX)) return true;
    UErrorCode status = U_ZERO_ERROR;
    const std::int32_t found =
        uspoof_checkUTF8(&SharedSpoofChecker(), utf8.data(), static_cast<std::int32_t>(utf8.size()),
                         nullptr, &status);
    if (U_FAILURE(status) || (found & USPOOF_INVISIBLE) != 0) return true;
    // ICU sees a doubled mark, not a dot above where a letter has its own
    // dot: the skeleton makes "\u0131" and "\u0456" the soft-dotted "i", but
    // leaves "\u0237" as it is.
    const std::string folded = CaseFolded(utf8);
    // A dotless letter exists to lack the dot: any mark on it sits where
    // the dot would be or shows the dotted letter with that mark (a
    // Soft_Dotted letter drops its dot under a mark above).
    const std::vector<UChar32> text = CodePoints(folded);
    for (std::size_t i = 0; i + 1 < text.size(); ++i) {
        if (DotlessLetters().contains(text[i]) && IsMark(text[i + 1])) return true;
    }
    const std::vector<UChar32> skeleton = CodePoints(ConfusableSkeleton(folded));
    for (std::size_t letter = 0; letter < skeleton.size();) {
        std::size_t marksEnd = letter + 1;
        while (marksEnd < skeleton.size() && u_getCombiningClass(skeleton[marksEnd]) != 0) {
            ++marksEnd;
        }
        const UChar32 c = skeleton[letter];
        if (marksEnd > letter + 1 &&
            (u_hasBinaryProperty(c, UCHAR_SOFT_DOTTED) || DotlessLetters().contains(c))) {
            for (std::size_t k = letter + 1; k < marksEnd; ++k) {
                if (DrawsDotAbove(skeleton[k])) return true;
            }
        }
        letter = marksEnd;
    }
    return false;
}

bool HasMarkOfAnotherScript(std::string_view utf8) {
    const std::vector<UChar32> text = CodePoints(utf8);
    std::optional<UChar32> base;
    for (const UChar32 c : text) {
        // Joiners only change how their neighbours join; they carry no mark.
        if (c == kZeroWidthJoiner || c == kZeroWidthNonJoiner) continue;
        if (!IsMark(c)) {
            base = c;
        } else if (!base || !MarkFitsBase(c, *base)) {
            return true;
        }
    }
    return false;
}

TextTraits TraitsOf(std::string_view utf8) {
    const std::vector<UChar32> text = CodePoints(utf8);
    TextTraits traits;
    traits.codePoints = text.size();
    for (std::size_t i = 0; i < text.size(); ++i) {
        const UChar32 c = text[i];
        if ((c == kZeroWidthJoiner || c == kZeroWidthNonJoiner) && JoinerInPlace(text, i)) {
            continue;
        }
        const std::int8_t type = u_charType(c);
        if (type == U_CONTROL_CHAR || type == U_FORMAT_CHAR) traits.controlOrFormat = true;
        if (Invisible(c)) traits.invisible = true;
        if (NotText(c)) traits.notText = true;
    }
    if (!text.empty()) {
        traits.outerWhiteSpace = u_isUWhiteSpace(text.front()) || u_isUWhiteSpace(text.back());
    }
    return traits;
}

std::string ConfusableSkeleton(std::string_view utf8) {
    if (utf8.size() > static_cast<std::size_t>(INT32_MAX)) return std::string(utf8);
    const auto length = static_cast<std::int32_t>(utf8.size());
    std::string visible;
    for (std::int32_t next = 0; next < length;) {
        const std::int32_t start = next;
        UChar32 c;
        U8_NEXT(utf8.data(), next, length, c);
        if (c < 0) return std::string(utf8);
        if (!Invisible(c)) visible.append(utf8.data() + start, next - start);
    }
    const USpoofChecker& checker = SharedSpoofChecker();
    UErrorCode status = U_ZERO_ERROR;
    // The skeleton's length first, then the skeleton.
    const std::int32_t size =
        uspoof_getSkeletonUTF8(&checker, 0, visible.data(),
                               static_cast<std::int32_t>(visible.size()), nullptr, 0, &status);
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return std::string(utf8);
    std::string skeleton(static_cast<std::size_t>(size), '\0');
    status = U_ZERO_ERROR;
    uspoof_getSkeletonUTF8(&checker, 0, visible.data(), static_cast<std::int32_t>(visible.size()),
                           skeleton.data(), size, &status);
    if (U_FAILURE(status)) return std::string(utf8);
    return skeleton;
}

}  // namespace vcjuke
