// Catalog rows shared by the Catalog serializer and decoder tests: one
// application with a base (Build ID, NPDM, display metadata kept as history)
// and an update (the metadata source, a dependency on the base, a native value).
#pragma once

#include <vector>

#include "archive/catalog_writer.h"

namespace ordwick::catalog_testing {

inline constexpr uint64_t kCatalogApp = 0x0100000000010000;

inline Digest filled(uint8_t value) {
    Digest d;
    d.fill(value);
    return d;
}

inline ContentKey filled_key(uint8_t value) {
    ContentKey k;
    k.fill(value);
    return k;
}

struct CatalogRows {
    std::vector<CatalogApplication> applications;
    std::vector<CatalogProgram> programs;
    std::vector<CatalogSnapshotRow> snapshots;
};

// Media the rows name: 0 PNG, 1 NACP, 2 JPEG, 3 opaque, 4 NPDM, 5 opaque, 6 NACP, 7 PNG.
inline CatalogRows base_and_update_rows() {
    CatalogRows r;
    CatalogApplication app;
    app.application_id = kCatalogApp;
    app.platform = Platform::Switch1;
    app.first_snapshot = 0;
    app.snapshot_count = 2;
    app.first_program = 0;
    app.program_count = 1;
    app.metadata_source = 1;
    app.first_opaque_source = 5;
    app.opaque_source_count = 1;
    r.applications = {app};

    CatalogProgram program;
    program.program_id = kCatalogApp;
    program.content_id = filled_key(0x11);
    program.has_content_id = true;
    program.first_snapshot = 0;
    program.snapshot_count = 2;
    r.programs = {program};

    CatalogSnapshotRow base;
    base.program = 0;
    base.snapshot_type = SnapshotType::Base;
    base.logical_size = 100;
    base.display_version = "1.0.0";
    base.content_key = filled_key(0x22);
    base.snapshot_identity = filled(0xA0);
    base.build_id = filled(0xB0);
    base.display = CatalogDisplayRow{
        "Game", "Pub", 0, 1, {{"en-us", "Game", kNoIndex}, {"ja", std::nullopt, 2}}, {3}};
    base.npdm_media = 4;

    CatalogSnapshotRow update;
    update.program = 0;
    update.snapshot_type = SnapshotType::Update;
    update.numeric_version = 65536;
    update.root_directory = 3;
    update.logical_size = 50;
    update.display_version = "1.0.1";
    update.content_key = filled_key(0x33);
    update.dependencies = {
        DependencyInput{DependencyKind::Requires, filled_key(0x22), filled(0xA0)}};
    update.snapshot_identity = filled(0xC0);
    update.display = CatalogDisplayRow{"Game", "Pub2", 0, 6, {{"zh-hant", "Youxi", 7}}, {5}};
    update.native_value = 9;
    r.snapshots = {base, update};
    return r;
}

}  // namespace ordwick::catalog_testing
