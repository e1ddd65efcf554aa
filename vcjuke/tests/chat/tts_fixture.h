// A text-to-speech service on 127.0.0.1 for tests: records the target of
// every request and answers each with the same short WAV file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/loopback_http.h"

namespace vcjuke::testing {

class TtsFixture {
public:
    // Serves `wav_path` on a free port.
    explicit TtsFixture(const std::string& wav_path);

    uint16_t port() const { return server_.port(); }
    // "http://127.0.0.1:<port>/tts?l=__LOCALE&q=__TEXT"
    std::string Template() const;
    // Request targets received so far ("/tts?l=en&q=hi").
    std::vector<std::string> Targets();

private:
    std::string body_;
    LoopbackHttp server_;
};

}  // namespace vcjuke::testing
