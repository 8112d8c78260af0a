// Helpers of the package content analysis tests: packages analysed from built
// files through a registered source, and Meta units built from a CNMT spec.
#pragma once

#include "base/checksum.h"
#include "native/package_tree.h"
#include "package_files.h"
#include "support/source_fixtures.h"

namespace ordwick::test {

inline InventoryLimits scan_limits() {
    return default_inventory_limits(false);
}

// The DNSP of `files`, analysed through a registered virtual source.
inline SourcePackage analyse_dnsp(const std::vector<fixture::NamedFile>& files,
                                  const InventoryLimits& limits = scan_limits(),
                                  std::shared_ptr<uint64_t> budget = nullptr) {
    fixture::RegisteredBytes source("package.nsp", fixture::build_dnsp(files));
    return analyse_package_tree(source.path(), limits, std::move(budget));
}

// A Meta unit over a CNMT of its own.
inline fixture::NamedFile meta_unit_of(const fixture::CnmtSpec& cnmt) {
    fixture::NcaSpec meta;
    meta.content_type = NcaContentType::Meta;
    meta.program_id = cnmt.title_id;
    meta.sections.push_back(fixture::partition_fs_section(fixture::build_partition(
        {{"Application_" + hex_u64(cnmt.title_id) + ".cnmt", fixture::build_cnmt(cnmt)}})));
    Bytes nca = fixture::build_nca(meta);
    return {fixture::unit_name(fixture::content_id_of(nca), true), std::move(nca)};
}

// A CNMT record naming a built unit.
inline fixture::CnmtRecord record_of(const fixture::ContentUnit& unit, uint8_t type,
                                     uint8_t id_offset = 0) {
    fixture::CnmtRecord record;
    record.hash = sha256(unit.data);
    record.content_id = unit.content_id;
    record.size = unit.data.size();
    record.type = type;
    record.id_offset = id_offset;
    return record;
}

inline const fixture::ContentUnit& unit_of(const fixture::ContentSet& set, NcaContentType type) {
    return *set.find(type);
}

}  // namespace ordwick::test
