/*
 * Builds an item's search text, which stays as it was until Update runs again after a field
 * changes.
 */
#include "model/media_info.h"

#include "util/text_case.h"

namespace vcjuke {

void MediaInfo::Update() {
    SearchRef = LowerCase(Artist) + " " + LowerCase(Title) + " " + LowerCase(Album) + " " +
                LowerCase(FileName);
}

}  // namespace vcjuke
