// The local player: where the mixed signal goes instead of the plug-in when
// LocalPlayback is set. This build has no audio device output, so it plays
// nothing.
#pragma once

#include <cstdint>
#include <span>

namespace vcjuke::player {

class Player {
public:
    void Init() {}
    void Play(std::span<const int16_t> /*samples*/) {}
};

}  // namespace vcjuke::player
