/*
 * Drains a listener's page queue onto its HTTP connection, skipping null pages.
 */
#include "webstream/listener.h"

namespace vcjuke::webstream {

void Listener::Writer() {
    while (std::optional<Page> page = send_.Receive()) {
        if (!*page) continue;
        if (!conn_.Write(**page)) return;
        conn_.Flush();
    }
}

}  // namespace vcjuke::webstream
