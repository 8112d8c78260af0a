// The runners of "pack-tree": the automatic form's import route, which settles a
// manifest for PACKAGE and rewrites the command line into the manifest form, the
// state it hands on to that form, and the manifest form with its receipt.
#pragma once

#include <memory>
#include <string>

#include "cli/command_registry.h"
#include "cli/review_trail.h"
#include "import/import_manifest.h"
#include "import/provenance_receipt.h"
#include "platform/file.h"

namespace ordwick {

// What the automatic form hands on to the manifest form through
// CommandCall::pack_tree_carry.
struct PackTreeCarry {
    std::shared_ptr<const ImportManifest> manifest;  // the tree's own exported manifest
    std::shared_ptr<TrailList> trail;                // set in trail mode ("--no-trail")
    // The review files this run wrote outside trail mode: removed when the
    // run fails or is cancelled, kept when it succeeds.
    std::shared_ptr<TrailList> review;
    // The manifest was derived: its conversion runs within the derivation's limits.
    bool derived = false;
};

// pack-tree PACKAGE OUTPUT without a restoration recipe.
RunStatus run_pack_tree_automatic(CommandCall& call);

// pack-tree PACKAGE MANIFEST OUTPUT RECEIPT, also as the automatic form rewrote it.
RunStatus run_pack_tree_command(CommandCall& call);

// Refuses an OUTPUT that exists in any form (a file, a folder, a link, a
// device or a FIFO): pack-tree only ever creates its archive.
RunStatus refuse_existing_output(const std::string& output);

// Builds the receipt text of a conversion, writes it whole to `receipt` and
// flushes it to the device.
RunStatus write_receipt_file(File& receipt, const ProvenanceReceipt& facts,
                             const ImportLimits& limits);

}  // namespace ordwick
