// Test-only command line over the updater's signing side and the fixture builders:
//   update-testtool makekey PRIVATE.der PUBLIC.der
//   update-testtool sign PRIVATE.der FILE SIGNATURE
//   update-testtool verify PUBLIC.der FILE SIGNATURE      (exit 0 valid, 1 not)
//   update-testtool pack IN OUT                            (plain packed file)
//   update-testtool take-install-lock DIR                  (as a client phase; holds it until
//                                                           standard input ends)
#include <QByteArray>
#include <QFile>
#include <cstdio>
#include <string>
#include <vector>

#include "fixturetools.h"
#include "installlock.h"
#include "rsafunctions.h"

namespace {

// Status 2 sets a wrong command line apart from the 1 that stands for a failed command or an
// invalid signature.
int usage() {
    std::fprintf(stderr,
                 "usage: update-testtool makekey PRIV PUB | sign PRIV FILE SIG | "
                 "verify PUB FILE SIG | pack IN OUT | take-install-lock DIR\n");
    return 2;
}

// An empty result is ambiguous, so ok tells an empty file from one that could not be opened.
QByteArray readAll(const char* path, bool* ok) {
    QFile file(QString::fromLocal8Bit(path));
    *ok = file.open(QIODevice::ReadOnly);
    return *ok ? file.readAll() : QByteArray();
}

// Empty data counts as failure, and is tested before the open so that an existing file is not
// truncated for it.
bool writeAll(const char* path, const QByteArray& data) {
    QFile file(QString::fromLocal8Bit(path));
    return !data.isEmpty() && file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           file.write(data) == data.size();
}

// Reads argv[1] at once, so the caller must have checked argc. A known command with the wrong
// number of arguments falls through to usage().
int run(int argc, char** argv) {
    const std::string command = argv[1];
    if (command == "makekey" && argc == 4) {
        RsaKey key;
        makeKey(key.get());
        key.markSet();
        exportKeyToFile(key.get(), false, argv[2]);
        exportKeyToFile(key.get(), true, argv[3]);
        return 0;
    }
    if ((command == "sign" || command == "verify") && argc == 5) {
        RsaKey key;
        // The same import serves both commands: argv[2] is the private key for sign and the public
        // key for verify.
        importKeyFromFile(key.get(), argv[2]);
        key.markSet();
        std::vector<unsigned char> data;
        unsigned long length = 0;
        readFileToBuffer(argv[3], &data, &length);
        if (command == "sign") {
            unsigned char signature[1024];
            // Goes in as the capacity, 1024; its value after signData() is the number of bytes
            // written to the file.
            unsigned long signatureLength = sizeof signature;
            signData(key.get(), data.data(), length, signature, &signatureLength);
            writeBufferToFile(argv[4], signature, signatureLength);
            return 0;
        }
        std::vector<unsigned char> signature;
        unsigned long signatureLength = 0;
        readFileToBuffer(argv[4], &signature, &signatureLength);
        return verifyData(key.get(), data.data(), length, signature.data(), signatureLength) ? 0
                                                                                             : 1;
    }
    if (command == "pack" && argc == 4) {
        bool ok = false;
        const QByteArray data = readAll(argv[2], &ok);
        return ok && writeAll(argv[3], testsupport::makePlainPacked(data)) ? 0 : 1;
    }
    if (command == "take-install-lock" && argc == 3) {
        const installlock::Result result = installlock::acquire(QString::fromLocal8Bit(argv[2]));
        // The kind is printed and the exit status is 0 whatever the outcome, so the caller has to
        // read the number. The flush matters when stdout is a pipe: the text would otherwise stay
        // buffered while this process waits for its input to end. result stays in scope until
        // then.
        std::printf("%d\n", int(result.kind));
        std::fflush(stdout);
        while (std::getchar() != EOF) {
        }
        return 0;
    }
    return usage();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    try {
        // Runs before any command touches a key. A crypt_exception from here or from run() ends as
        // status 1 with its text on stderr.
        initCrypto();
        return run(argc, argv);
    } catch (const crypt_exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}
