#include "playback/multicast_listener.h"

namespace vcjuke {

// Titles of raw UDP sources are not received yet.
void RunMulticastListener() {}

}  // namespace vcjuke
