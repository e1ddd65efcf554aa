/*
 * Writes and reads packed files: a magic, a CRC of the unpacked bytes and a directive, all
 * varints, then one LZMA2 section. The section holds either the file itself or, for recognised
 * executables, a stream group of stored programs plus a diff that turns their assembled bytes into
 * the file. Packing tries the executable form first when asked to and can fall back to the plain
 * one; either result is unpacked again and compared with the input before it counts as a success.
 * Unpacking checks the CRC last, so the result buffer may hold wrong bytes after a false return.
 */
#include "hwpatch/packed_file.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "hwpatch/byte_diff.h"
#include "hwpatch/crc.h"
#include "hwpatch/lzma2_section.h"
#include "log_lines.h"
#include "packed_executable.h"

namespace hwpatch {
namespace {

// Returns false so that a caller can log and leave in one statement, or chain it behind || as
// writeDirective does.
bool fail(const char* line) {
    LogError(line);
    return false;
}

// Directive 2: the section holds one stored program per element plus the diff to the file.
bool unpackExecutable(InputCursor& cursor, OutputBuffer& result) {
    OutputBuffer body;
    if (!DecodeLzma2Section(cursor, body)) return fail("could not decompress file");
    InputStreamGroup group;
    if (!group.init(body.data(), body.length())) return fail("could not init dif_and_dis set");
    // The last stream is the diff, so the smallest usable group has two streams: one program and
    // the diff.
    if (group.count() <= 1) return fail("dis_and_diff too small");

    OutputBuffer assembled;
    // With three streams, 0 and 1 are programs and 2 is the diff. The programs are joined in
    // stream order, and the diff is applied to that joined image, so the order is part of the
    // format.
    for (uint32_t i = 0; i + 1 < group.count(); ++i) {
        InputStreamGroup program;
        if (!program.init(*group.stream(i))) return fail("could not init program_source set");
        switch (AssembleStoredProgram(program, assembled)) {
            case ProgramResult::OK:
                break;
            case ProgramResult::READ_FAILED:
                return fail("could not read encoded program");
            case ProgramResult::ASSEMBLY_FAILED:
                return fail("could not assemble program");
        }
    }
    // The cursor may be set up only after the last program: assembled can move its block while it
    // grows, which would leave an earlier cursor pointing at freed memory.
    InputCursor old;
    old.init(assembled);
    if (!ApplyDiff(old, *group.stream(group.count() - 1), result, false))
        return fail("could not apply diff");
    return true;
}

bool writeDirective(OutputBuffer& out, uint32_t directive) {
    return out.writeVarint32(directive) || fail("could not write preprocess directive");
}

// The packer checks its own output before it reports success.
bool unpacksTo(const OutputBuffer& packed, const uint8_t* data, uint64_t length) {
    InputCursor cursor;
    // The check reads from the first byte of the buffer, so the packers need an empty one: bytes
    // already in it would be taken for the header.
    cursor.init(packed);
    OutputBuffer check;
    return UnpackPackedBytes(cursor, check) && check.length() == length &&
           (length == 0 || std::memcmp(check.data(), data, length) == 0);
}

bool writeExecutablePacked(const uint8_t* data, uint64_t length,
                           const std::vector<PackedElement>& elements, uint32_t crc,
                           OutputBuffer& out) {
    // Header and directive go straight into out, uncompressed, before the body is built. A later
    // failure leaves them there for the caller to drop.
    if (!WritePackedHeader(out, crc) || !writeDirective(out, PACKED_EXECUTABLE)) return false;
    OutputBuffer body;
    if (!BuildExecutableBody(data, length, elements, body)) return false;
    if (!EncodeLzma2Section(body.data(), body.length(), out))
        return fail("could not compress file");
    return unpacksTo(out, data, length);
}

}  // namespace

const char* ExecutableKindName(uint32_t kind) {
    switch (kind) {
        case EXE_WIN_32_X86:
            return "WIN_32_X86";
        case EXE_ELF_32_X86:
            return "EXE_ELF_32_X86";
        case EXE_ELF_32_ARM:
            return "ELF_32_ARM";
        case EXE_WIN_32_X64:
            return "WIN_32_X64";
        case EXE_ELF_64_X64:
            return "ELF_64_X64";
        case EXE_MACHO_X86:
            return "MACHO_X86";
        case EXE_MACHO_X64:
            return "MACHO_X64";
        // An unknown kind still yields a string, since the caller appends the name to a
        // std::string, which a null pointer would break.
        default:
            return "UNKNOWN";
    }
}

bool WritePackedHeader(OutputBuffer& out, uint32_t crc) {
    if (!out.writeVarint32(PACKED_MAGIC)) return fail("could not write magic");
    if (!out.writeVarint32(crc)) return fail("could not write crc");
    return true;
}

bool WritePlainPacked(const uint8_t* data, uint64_t length, OutputBuffer& out, uint32_t crc) {
    if (!WritePackedHeader(out, crc) || !writeDirective(out, PACKED_PLAIN)) return false;
    if (!EncodeLzma2Section(data, length, out)) return fail("could not compress file");
    return true;
}

bool UnpackPackedBytes(const InputCursor& packed, OutputBuffer& result) {
    // Reading moves a copy, so the caller's cursor stays at the start of the packed bytes whatever
    // the outcome.
    InputCursor cursor = packed;
    uint32_t magic = 0, crc = 0, directive = 0;
    if (!cursor.readVarint32(magic) || !cursor.readVarint32(crc) || !cursor.readVarint32(directive))
        return fail("could not read lzma header");
    if (magic != PACKED_MAGIC) return fail("not lzma file");
    if (directive == PACKED_PLAIN) {
        if (!DecodeLzma2Section(cursor, result)) return fail("could not decompress file");
    } else if (directive == PACKED_EXECUTABLE) {
        if (!unpackExecutable(cursor, result)) return false;
    } else {
        return fail("Unknown preprocessing dirrective");
    }
    // The CRC is taken over the whole buffer and not over what was added here, so result has to
    // arrive empty.
    if (ComputeCrc(result.data(), result.length()) != crc) return fail("crc mismatch");
    return true;
}

bool UnpackPackedFile(const char* packedPath, const char* outPath, int* writeError) {
    // Stays 0 for failures before the write, which lets the caller tell bad packed data from an
    // output that could not be written.
    if (writeError) *writeError = 0;
    MappedInputFile packed(packedPath);
    if (!packed.isMapped()) return fail("could not open lzma file");
    OutputBuffer result;
    if (!UnpackPackedBytes(InputCursor(packed.data(), packed.size()), result)) return false;
    // The result owns its bytes, so the mapping is no longer needed once unpacking is done.
    packed.close();
    const WriteResult written = WriteWholeFile(outPath, result.data(), result.length());
    if (!written.complete(result.length())) {
        // A short write can come without an error number; EIO stands in so that a failed write is
        // never reported as 0.
        if (writeError) *writeError = written.error != 0 ? written.error : EIO;
        return fail("could not write output file");
    }
    return true;
}

bool CreatePackedBytes(const uint8_t* data, uint64_t length, bool preprocessExecutables,
                       OutputBuffer& out) {
    const uint32_t crc = ComputeCrc(data, length);
    if (preprocessExecutables) {
        std::vector<PackedElement> elements;
        const int status = FindPackedElements(data, length, elements);
        if (status == 1) {
            for (const PackedElement& element : elements)
                LogDebug(std::string("detected ") + ExecutableKindName(element.kind));
            if (writeExecutablePacked(data, length, elements, crc, out)) return true;
            LogWarning("falling back to default compression");
            // The failed attempt may have left a header and more in out, and the plain form would
            // land behind it. A buffer whose allocation failed stays failed through release, so
            // the plain form then fails as well.
            out.release();
        } else if (status != 24) {
            LogError("error detecting file type " + std::to_string(status));
            return false;
        }
    }
    if (!WritePlainPacked(data, length, out, crc)) return false;
    if (!unpacksTo(out, data, length)) return fail("could not compress file");
    return true;
}

bool CreatePackedFile(const char* inPath, const char* outPath, bool preprocessExecutables) {
    MappedInputFile input(inPath);
    if (!input.isMapped()) return fail("could not open file");
    OutputBuffer out;
    // The output path is not touched until the packed bytes have passed their check in memory.
    if (!CreatePackedBytes(input.data(), input.size(), preprocessExecutables, out)) return false;
    if (!WriteWholeFile(outPath, out.data(), out.length()).complete(out.length()))
        return fail("could not write output file");
    return true;
}

}  // namespace hwpatch
