// The JSON decoder for request bodies and stored records on arbitrary text,
// into a record with every kind of field. What decodes must encode, and the
// encoding must decode to the same encoding.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "jsonex/jsonex.h"

namespace {

using jsonex::Field;

// Nested record, reached both as a map value and through a pointer.
struct Inner {
    std::string Name;
    std::int64_t Count = 0;
    static jsonex::Fields JsonFields() {
        return {Field("Name", &Inner::Name, "name"), Field("Count", &Inner::Count, "count")};
    }
};

// One member per C++ type the decoder has to handle, so a new kind of field needs a member here
// and an entry in JsonFields to be exercised.
struct Record {
    std::string Text;
    std::int64_t Signed = 0;
    std::uint64_t Unsigned = 0;
    std::int32_t Small = 0;
    // Narrower than its neighbours, which brings in range limits: 300 fits Signed but not Byte,
    // whose largest value is 255.
    std::uint8_t Byte = 0;
    bool Flag = false;
    double Real = 0;
    float Single = 0;
    jsonex::Number Exact;
    std::optional<std::string> Alias;
    std::int64_t Quoted = 0;
    std::vector<std::uint8_t> Bytes;
    std::optional<jsonex::Time> Created;
    std::chrono::sys_seconds Made{};
    std::vector<std::string> Tags;
    std::map<std::string, Inner> Children;
    std::unique_ptr<Inner> Child;
    // Has three states to carry through a round trip: no value, an empty list and a filled one.
    std::optional<std::vector<std::uint64_t>> Groups;
    static jsonex::Fields JsonFields() {
        // The last argument is the JSON key, with options after a comma.
        return {Field("Text", &Record::Text, "text"),
                Field("Signed", &Record::Signed, "signed"),
                Field("Unsigned", &Record::Unsigned, "unsigned"),
                Field("Small", &Record::Small, "small"),
                Field("Byte", &Record::Byte, "byte"),
                Field("Flag", &Record::Flag, "flag"),
                Field("Real", &Record::Real, "real"),
                Field("Single", &Record::Single, "single"),
                Field("Exact", &Record::Exact, "exact"),
                Field("Alias", &Record::Alias, "alias,omitempty"),
                Field("Quoted", &Record::Quoted, "quoted,string"),
                Field("Bytes", &Record::Bytes, "bytes"),
                Field("Created", &Record::Created, "created"),
                Field("Made", &Record::Made, "made"),
                Field("Tags", &Record::Tags, "tags"),
                Field("Children", &Record::Children, "children"),
                Field("Child", &Record::Child, "child"),
                Field("Groups", &Record::Groups, "groups")};
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    Record record;
    // A true result means an error. Most arbitrary text may end here, as rejecting it is a valid
    // answer.
    if (jsonex::Unmarshal(text, record)) return 0;
    const auto encoded = jsonex::MarshalStandard(record);
    if (!encoded.ok()) return 0;  // e.g. a time outside the years RFC 3339 can write
    // A fresh record, so that a value lost in the encoding cannot be hidden by one left over from
    // the first decoding.
    Record again;
    if (jsonex::Unmarshal(encoded.text, again)) __builtin_trap();
    const auto reencoded = jsonex::MarshalStandard(again);
    // Compares the two encodings, not the input, which may differ from them in spacing or key
    // order. Record has no equality operator, so its text stands in for its value.
    if (!reencoded.ok() || reencoded.text != encoded.text) __builtin_trap();
    (void)jsonex::Marshal(record);
    return 0;
}
