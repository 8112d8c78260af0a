// The console packages and the archive that the seed writer and the targets
// with a fixed folder share, all made by the fixture builders.
#pragma once

#include <string>
#include <vector>

#include "base/bytes.h"

namespace ordwick::fuzz {

// A small base game (Program with ExeFS and RomFS, Control, Meta) as a DNSP.
Bytes base_package();
// Its update and one DLC as DNSP, and the base as a gamecard image (DXCI).
Bytes update_package();
Bytes dlc_package();
Bytes gamecard_package();

// The archive of the base package in the scratch folder (packed once).
const std::string& scene_archive();
// The scene archive extracted into the scratch folder (once each): with its
// restoration recipe, or without one ("--no-restore").
const std::string& scene_extraction(bool with_recipe);

}  // namespace ordwick::fuzz
