/*
 * Answers each speech request with one WAV file held in memory, and cuts the recorded request
 * lines down to their targets for the tests to compare.
 */
#include "tts_fixture.h"

#include "support/bot_process.h"

namespace vcjuke::testing {

// The handler reads body_ through `this`, so body_ has to be filled before server_ starts; the
// declaration order in the class ensures it.
TtsFixture::TtsFixture(const std::string& wav_path)
    : body_(ReadFile(wav_path)), server_([this](const std::string&) {
          return HttpAnswer{200, "audio/wav", body_};
      }) {}

std::string TtsFixture::Template() const {
    return server_.Url("/tts?l=__LOCALE&q=__TEXT");
}

std::vector<std::string> TtsFixture::Targets() {
    std::vector<std::string> targets;
    for (const std::string& request : server_.Requests())
        targets.push_back(request.substr(request.find(' ') + 1));
    return targets;
}

}  // namespace vcjuke::testing
