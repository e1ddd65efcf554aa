// Listener for stream titles sent as JSON datagrams to 224.0.0.1:5000 on the
// loopback interface. Started by the run sequence when
// EnableMulticastMetadata is set; runs for the life of the process.
#pragma once

namespace vcjuke {

void RunMulticastListener();

}  // namespace vcjuke
