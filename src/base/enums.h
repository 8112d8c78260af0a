// Enumerations shared by the archive format, the console-package code and the
// importers. Their variant names are printed in output lines and review texts.
#pragma once

#include <cstdint>

namespace ordwick {

enum class Platform : uint8_t { Unknown = 0, Switch1 = 1, Switch2 = 2 };

enum class SnapshotType : uint8_t {
    Base = 0,
    Update = 1,
    Dlc = 2,
    StandaloneUpdate = 3,
    Unknown = 4
};

// Updates and standalone updates are one category: an archive holds a version
// of a game's update once, whichever of the two types it was stored as.
inline bool is_update_type(SnapshotType type) {
    return type == SnapshotType::Update || type == SnapshotType::StandaloneUpdate;
}

enum class ProgramKind : uint8_t { Primary = 0, Auxiliary = 1, Unknown = 2 };

enum class NpdmProfile : uint8_t { Absent = 0, MetaAcid2048V1 = 1, MetaAcid3072V1 = 2 };

enum class DependencyKind : uint8_t { RequiredBase = 1, Requires = 2, Recommends = 3 };

}  // namespace ordwick
