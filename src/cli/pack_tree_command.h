// The runners of "pack-tree": the automatic form's import route, which settles a
// manifest for PACKAGE and rewrites the command line into the manifest form, and
// the state it hands on to that form.
#pragma once

#include <memory>

#include "cli/command_registry.h"
#include "cli/review_trail.h"
#include "import/import_manifest.h"

namespace ordwick {

// What the automatic form hands on to the manifest form through CommandCall::carried.
struct PackTreeCarry {
    std::shared_ptr<const ImportManifest> manifest;  // the tree's own exported manifest
    std::shared_ptr<TrailList> trail;                // set in trail mode ("--no-trail")
};

// pack-tree PACKAGE OUTPUT without a restoration recipe.
RunStatus run_pack_tree_automatic(CommandCall& call);

}  // namespace ordwick
