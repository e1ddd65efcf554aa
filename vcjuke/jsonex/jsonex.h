// The JSON layer of the web API: field tables, the standard and API-view
// encodings, and standard decoding.
#pragma once

#include "jsonex/decode.h"
#include "jsonex/empty_object.h"
#include "jsonex/encode.h"
#include "jsonex/record.h"
