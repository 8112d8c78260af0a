// The provenance receipt of a tree conversion ("TQPROVENANCE\t1"): the embedded
// import manifest and, per declared snapshot, its written identity, its Program
// ID and build ID with their origins and its executable modules; the writer, the
// readers and the check of a receipt against an archive.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "base/bytes.h"
#include "base/error.h"
#include "import/declared_tree.h"
#include "import/evidence.h"
#include "import/import_limits.h"
#include "import/import_manifest.h"
#include "platform/file.h"
#include "reader/archive_queries.h"

namespace ordwick {

// What the receipt records about one declared snapshot.
struct SnapshotProvenance {
    Evidence<uint64_t> program_id;
    Evidence<Digest> build_id;
    Digest snapshot_identity{};  // the snapshot's identity in the written archive
    // Tree path of every validated executable module to its NSO build ID.
    std::map<std::string, std::optional<Digest>> modules;
    // The same paths to the number of NSO segments whose hashes were checked (0..3).
    std::map<std::string, uint8_t> module_integrity;
    bool operator==(const SnapshotProvenance&) const = default;
};

struct ProvenanceReceipt {
    ImportManifest manifest;
    std::map<std::string, SnapshotProvenance> snapshots;  // declaration key to its record
    bool operator==(const ProvenanceReceipt&) const = default;
};

// The record of a converted tree written as `identity`: the Program ID and
// build ID of its content scope and the build ID and checked segment count of
// each of its modules.
SnapshotProvenance snapshot_provenance(const DeclaredTree& tree, const Digest& identity);

// The receipt text, at most inventory_bytes / 4 bytes; nothing is written to disk.
Result<std::string> write_provenance_receipt(const ProvenanceReceipt& receipt,
                                             const ImportLimits& limits);

// Appends one formatted line to `text`, or fails with ResourceLimit
// "provenance receipt exceeds budget" (dropping the line) when the text would
// grow beyond `budget` bytes.
Status append_receipt_text(std::string& text, std::string line, uint64_t budget);

// Parses a receipt held in memory; every rule of the format is checked and the
// receipt must list every declaration of its manifest with both facts.
Result<ProvenanceReceipt> read_provenance_receipt(ByteSpan bytes, const ImportLimits& limits);

// The same over an open file that it takes over: reads at most one byte past
// the budget, closes the file and then parses.
Result<ProvenanceReceipt> read_provenance_receipt_file(File file, const ImportLimits& limits);

// Every declaration of the receipt's manifest is a snapshot of the archive
// with the recorded identity, and the archive's facts agree with the receipt
// and the declaration.
Status check_receipt_against_archive(const ProvenanceReceipt& receipt,
                                     const ArchiveSummary& summary);

}  // namespace ordwick
