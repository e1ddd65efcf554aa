#include "library/radio_directory.h"

namespace vcjuke {

// No station directory yet: nothing to load.
void UpdateRadio() {}

}  // namespace vcjuke
