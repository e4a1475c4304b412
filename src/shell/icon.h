// The program's own icon, drawn in code (an envelope on a blue rounded square) so that no image
// file has to be shipped. Pure functions; thread-safe.
#pragma once

#include "shell/badge.h"

namespace tavrin::shell {

// The icon at `size` × `size` pixels (size at least 1).
RgbaImage app_icon(int size);

}  // namespace tavrin::shell
