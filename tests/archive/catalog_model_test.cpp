// Tests of the Catalog model: one table of every check with its message (limits
// at and one past each bound), canonical orders, display fallback and the
// metadata source, and the model's path into the Catalog section.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "archive/catalog_model.h"
#include "archive/catalog_writer.h"

namespace ordwick {
namespace {

constexpr uint64_t kApp = 0x0100000000010000;
// Equal to kApp because base_application uses one number for both the application and its first
// Program. Cases that need more Programs add small offsets to it.
constexpr uint64_t kProgram = kApp;

// Holds real bytes in memory, for media that may be read back. The 0x42 filler is no valid image
// or NPDM, yet such media passes in accepted cases, so the model judges it by type and size.
MediaSource media(MediaType type, uint64_t size = 4) {
    return media_source(std::make_unique<MemorySource>(Bytes(size, 0x42)), size, type);
}
// Claims a size with no bytes behind it, so cases around 64 MiB need no such buffer. This works as
// long as building the model does not read media. The numbers used with it are 1 for PNG, 2 for
// JPEG, 3 for NPDM, 4 for NACP and 5 for opaque records.
MediaSource media_of_type(uint16_t type, uint64_t size) {
    MediaSource m;
    m.reader = std::make_unique<EmptySource>();
    m.size = size;
    m.type = type;
    return m;
}
// Use a nonzero value where the identifier should be accepted: the model refuses all-zero Build
// IDs and dependency targets.
Digest filled(uint8_t value) {
    Digest d;
    d.fill(value);
    return d;
}
// As with filled, a zero value would be refused, since a Content ID that is present must not be
// all zero.
ContentKey filled_key(uint8_t value) {
    ContentKey k;
    k.fill(value);
    return k;
}
// The declared length 3 matches the three bytes in the source; keep the two in step when changing
// either.
InputTree one_file_tree(const std::string& name = "file") {
    InputTree tree;
    tree.push_back(
        file_entry(name, new_file_input(3, std::make_unique<MemorySource>(Bytes{1, 2, 3}))));
    return tree;
}

SnapshotInput snapshot(SnapshotType type, std::optional<uint64_t> program, uint32_t version = 0) {
    SnapshotInput s;
    s.snapshot_type = type;
    s.program_id = program;
    s.numeric_version = version;
    return s;
}
// Leaves Program ID and Content ID unset, because an add-on title ID is refused beside either of
// them. Such a snapshot needs no Program row, which lets applications without Programs be valid.
SnapshotInput dlc(uint64_t addon) {
    SnapshotInput s = snapshot(SnapshotType::Dlc, std::nullopt);
    s.addon_title_id = addon;
    return s;
}
DisplayMetadataInput titled(const std::string& title) {
    DisplayMetadataInput m;
    m.title = title;
    return m;
}
ProgramInput program(uint64_t id) {
    ProgramInput p;
    p.program_id = id;
    return p;
}
// One application with one Program and its base snapshot.
ApplicationInput base_application(uint64_t id = kApp) {
    // The Program and the snapshot carry the same ID on purpose. A Program without a snapshot is
    // refused, and so is a snapshot that names an unknown Program, so the pair must be added or
    // removed together.
    ApplicationInput app;
    app.application_id = id;
    app.platform = Platform::Switch1;
    app.programs.push_back(program(id));
    app.snapshots.push_back(snapshot(SnapshotType::Base, id));
    return app;
}
// The starting point of the case table and of most tests below. It is built anew on each call
// because build_catalog_model takes the vector over.
std::vector<ApplicationInput> one_base() {
    std::vector<ApplicationInput> apps;
    apps.push_back(base_application());
    return apps;
}
// Lifts the memory limit to the maximum so that a test fails for its own reason and not for its
// size.
WriterOptions roomy_options() {
    WriterOptions o;
    o.memory_limit = UINT64_MAX;
    return o;
}
// Starts with nothing charged, so after a build the current field shows exactly what the model has
// accounted for.
WriterMemory roomy_memory() {
    return WriterMemory{0, 0, UINT64_MAX};
}
// Needs at least one application with one snapshot. The reference goes stale when a snapshot or
// application is added, so the cases call this again instead of keeping it.
SnapshotInput& base_of(std::vector<ApplicationInput>& apps) {
    return apps[0].snapshots[0];
}
// Creates metadata titled "Game" on first use. An empty metadata object is refused by itself, so
// the title keeps that check from hiding the one under test.
DisplayMetadataInput& metadata_of(std::vector<ApplicationInput>& apps) {
    SnapshotInput& s = base_of(apps);
    if (!s.display_metadata)
        s.display_metadata = titled("Game");
    return *s.display_metadata;
}
// Goes through metadata_of, so the snapshot also has the default title unless it already had
// metadata. Leaving out the icon passes an empty MediaSource, which counts as no icon.
void add_localized(std::vector<ApplicationInput>& apps, std::string tag,
                   std::optional<std::string> title, MediaSource icon = {}) {
    metadata_of(apps).localized.push_back(
        LocalizedInput{std::move(tag), std::move(title), std::move(icon)});
}
std::vector<DependencyInput> distinct_dependencies(size_t count) {
    std::vector<DependencyInput> deps;
    for (size_t i = 0; i < count; ++i) {
        Digest target = filled(0x10);
        // Writes i over the first four bytes and leaves 0x10 in the rest, so even i = 0 gives a
        // nonzero target. The number is little-endian, so long lists arrive unsorted: 256 starts
        // with 00 01 and sorts before 1, which starts with 01 00.
        store_u32le(target.data(), static_cast<uint32_t>(i));
        deps.push_back({DependencyKind::Requires, std::nullopt, target});
    }
    return deps;
}

// Six subtags of 8 bytes, one of `length` − 56 bytes and one of 1 byte.
std::string tag_of_length(size_t length) {
    std::string tag;
    // Each round adds nine bytes, 54 in all; the run of x and the final "-z" add length − 56 and
    // 2, which gives length again. Length 63 makes a run of 7 and 64 a run of 8. Both are valid
    // subtags, so at 64 the total length alone is at fault. Lengths below 57 do not work: 56
    // leaves an empty subtag and less wraps around.
    for (int i = 0; i < 6; ++i)
        tag += "abcdefgh-";
    return tag + std::string(length - 56, 'x') + "-z";
}

// One row of the table. The change function edits a valid archive and its options, and the outcome
// is either acceptance or one exact message and kind. The kind defaults to InvalidInput, so rows
// give it just for limits and cancellation.
struct ModelCase {
    const char* name;
    std::function<void(std::vector<ApplicationInput>&, WriterOptions&)> change;
    const char* message;  // nullptr: accepted
    WriterErrorKind kind = WriterErrorKind::InvalidInput;
};

constexpr WriterErrorKind kLimit = WriterErrorKind::ResourceLimit;

// Application IDs lie 0x10000 apart, so they stay distinct, and each application holds one DLC and
// no Program. That keeps the Program and Snapshot tables far below their own limits, leaving the
// application count as the thing tested.
std::vector<ApplicationInput> many_dlc_applications(size_t count) {
    std::vector<ApplicationInput> apps;
    for (size_t i = 0; i < count; ++i) {
        ApplicationInput app;
        app.application_id = kApp + (i << 16);
        app.snapshots.push_back(dlc(kApp + (i << 16) + 0x1001));
        apps.push_back(std::move(app));
    }
    return apps;
}

const std::vector<ModelCase>& model_cases() {
    using Apps = std::vector<ApplicationInput>;
    // Built once and shared; the lambdas capture nothing and edit the arguments they are given, so
    // rows do not affect one another. A row should break one rule only, or rely knowingly on which
    // check comes first. When a bound changes, both the row at the bound and the one past it need
    // changing.
    static const std::vector<ModelCase> cases = {
        {"valid base", [](Apps&, WriterOptions&) {}, nullptr},
        {"no applications", [](Apps& a, WriterOptions&) { a.clear(); },
         "archive must contain 1..4096 applications", kLimit},
        {"4096 applications", [](Apps& a, WriterOptions&) { a = many_dlc_applications(4096); },
         nullptr},
        {"4097 applications", [](Apps& a, WriterOptions&) { a = many_dlc_applications(4097); },
         "archive must contain 1..4096 applications", kLimit},
        {"cancelled",
         [](Apps&, WriterOptions& o) {
             // The token is set before the build starts, so the model has to look at it itself and
             // report Cancelled instead of finishing.
             o.cancel = new_cancel_token();
             o.cancel->set();
         },
         "archive write cancelled", WriterErrorKind::Cancelled},
        {"application ID zero",
         [](Apps& a, WriterOptions&) {
             a[0].application_id = 0;
             // The Program and the base snapshot go as well, so the zero application ID is the one
             // rule left broken.
             a[0].programs.clear();
             a[0].snapshots[0] = dlc(5);
         },
         "application ID must be nonzero"},
        {"duplicate application", [](Apps& a, WriterOptions&) { a.push_back(base_application()); },
         "duplicate (platform, application ID)"},
        {"same ID on another platform",
         [](Apps& a, WriterOptions&) {
             a.push_back(base_application());
             // Platform and application ID together form the key, so the same ID is accepted once
             // the platforms differ. Program IDs may repeat here too, since they are checked
             // within one application.
             a[1].platform = Platform::Switch2;
         },
         nullptr},
        {"application without snapshot", [](Apps& a, WriterOptions&) { a[0].snapshots.clear(); },
         "each application must contain at least one complete snapshot"},
        {"Program NPDM without snapshot",
         [](Apps& a, WriterOptions&) {
             // This Program also breaks the rule that a Program needs a snapshot. The expected
             // message shows that the NPDM is examined first.
             a[0].programs.push_back(program(kProgram + 1));
             a[0].programs[1].npdm = media(MediaType::Npdm);
         },
         "Program NPDM has no snapshot"},
        {"Program NPDM on two snapshots",
         [](Apps& a, WriterOptions&) {
             a[0].programs[0].npdm = media(MediaType::Npdm);
             // Base and update both name this Program, so there is no single snapshot for its NPDM
             // to move to.
             a[0].snapshots.push_back(snapshot(SnapshotType::Update, kProgram, 65536));
         },
         "Program NPDM is ambiguous; supply NPDM on each exact snapshot"},
        {"Program NPDM beside a snapshot NPDM",
         [](Apps& a, WriterOptions&) {
             a[0].programs[0].npdm = media(MediaType::Npdm);
             // There is one snapshot, but it already has an NPDM. The model refuses to choose
             // between the two, even though their bytes are the same here.
             a[0].snapshots[0].npdm = media(MediaType::Npdm);
         },
         "Program NPDM is ambiguous; supply NPDM on each exact snapshot"},
        {"16384 Programs",
         [](Apps& a, WriterOptions&) {
             // The base application already has one Program, so counting from 1 to 16383 gives
             // 16384. Each added Program gets a base snapshot because one without any would be
             // refused.
             for (uint64_t i = 1; i < 16384; ++i) {
                 a[0].programs.push_back(program(kProgram + i));
                 a[0].snapshots.push_back(snapshot(SnapshotType::Base, kProgram + i));
             }
         },
         nullptr},
        {"16385 Programs",
         [](Apps& a, WriterOptions&) {
             // Adds 16384 to the existing one, one past the bound. The new Programs have no
             // snapshots, so this row also shows that the count is checked before that rule.
             for (uint64_t i = 1; i < 16385; ++i)
                 a[0].programs.push_back(program(kProgram + i));
         },
         "program count exceeds TQ 0.1 limit", kLimit},
        {"Program ID zero", [](Apps& a, WriterOptions&) { a[0].programs.push_back(program(0)); },
         "Program ID must be source-provided and nonzero"},
        {"duplicate Program ID",
         [](Apps& a, WriterOptions&) { a[0].programs.push_back(program(kProgram)); },
         "duplicate Program ID within application"},
        {"zero Program Content ID",
         [](Apps& a, WriterOptions&) { a[0].programs[0].content_id = ContentKey{}; },
         "Program Content ID cannot be present with an all-zero identifier"},
        {"Program without snapshot",
         [](Apps& a, WriterOptions&) { a[0].programs.push_back(program(kProgram + 1)); },
         "Program row has no associated snapshot"},
        {"NPDM without Program ID",
         [](Apps& a, WriterOptions&) {
             a[0].snapshots.push_back(dlc(kApp + 0x1001));
             // Index 1 is the DLC just added; it has no Program ID for the NPDM to belong to.
             a[0].snapshots[1].npdm = media(MediaType::Npdm);
         },
         "snapshot NPDM requires a real Program ID"},
        {"NPDM of 64 MiB",
         [](Apps& a, WriterOptions&) { base_of(a).npdm = media_of_type(3, 64 * kMiB); }, nullptr},
        {"NPDM past 64 MiB",
         [](Apps& a, WriterOptions&) { base_of(a).npdm = media_of_type(3, 64 * kMiB + 1); },
         "native media payload must be between 1 byte and 64 MiB", kLimit},
        {"NPDM of another type",
         [](Apps& a, WriterOptions&) { base_of(a).npdm = media(MediaType::Nacp); },
         "native media type does not match its Catalog field"},
        {"zero Snapshot Content ID",
         [](Apps& a, WriterOptions&) { base_of(a).content_id = ContentKey{}; },
         "Snapshot Content ID cannot be present with an all-zero identifier"},
        {"add-on on a base", [](Apps& a, WriterOptions&) { base_of(a).addon_title_id = 7; },
         "an add-on title ID needs a DLC with no Program ID and no Content ID"},
        {"add-on with Content ID",
         [](Apps& a, WriterOptions&) {
             a[0].snapshots.push_back(dlc(7));
             // The add-on ID 7 is valid by itself, so the added Content ID is what breaks the
             // rule.
             a[0].snapshots[1].content_id = filled_key(1);
         },
         "an add-on title ID needs a DLC with no Program ID and no Content ID"},
        {"add-on ID zero", [](Apps& a, WriterOptions&) { a[0].snapshots.push_back(dlc(0)); },
         "an add-on title ID needs a DLC with no Program ID and no Content ID"},
        {"zero Build ID", [](Apps& a, WriterOptions&) { base_of(a).build_id = Digest{}; },
         "Snapshot Build ID cannot be present with an all-zero identifier"},
        {"display version of 256 bytes",
         [](Apps& a, WriterOptions&) { base_of(a).display_version = std::string(256, 'v'); },
         nullptr},
        {"display version of 257 bytes",
         [](Apps& a, WriterOptions&) { base_of(a).display_version = std::string(257, 'v'); },
         "display version is empty or exceeds its byte limit"},
        {"empty display version", [](Apps& a, WriterOptions&) { base_of(a).display_version = ""; },
         "display version is empty or exceeds its byte limit"},
        {"unknown Program ID",
         [](Apps& a, WriterOptions&) { base_of(a).program_id = kProgram + 9; },
         "snapshot names a Program ID absent from its application"},
        {"update without Program ID",
         [](Apps& a, WriterOptions&) {
             // A DLC without a Program ID passes in the next row, so it is the Update type that
             // makes this one fail.
             a[0].snapshots.push_back(snapshot(SnapshotType::Update, std::nullopt, 1));
         },
         "only DLC may omit a source-provided Program ID"},
        {"DLC without Program ID",
         [](Apps& a, WriterOptions&) {
             // Unlike the result of dlc(), this one has no add-on title ID either. That is
             // accepted, and its content key is then zero.
             a[0].snapshots.push_back(snapshot(SnapshotType::Dlc, std::nullopt));
         },
         nullptr},
        {"empty metadata object",
         [](Apps& a, WriterOptions&) { base_of(a).display_metadata = DisplayMetadataInput{}; },
         "empty snapshot metadata object is not a source claim"},
        {"title of 4096 bytes",
         [](Apps& a, WriterOptions&) { metadata_of(a).title = std::string(4096, 't'); }, nullptr},
        {"title of 4097 bytes",
         [](Apps& a, WriterOptions&) { metadata_of(a).title = std::string(4097, 't'); },
         "title is empty or exceeds its byte limit"},
        {"publisher with a zero byte",
         [](Apps& a, WriterOptions&) { metadata_of(a).publisher = std::string("a\0b", 3); },
         "publisher is empty or exceeds its byte limit"},
        {"icon of NACP type",
         [](Apps& a, WriterOptions&) { metadata_of(a).icon = media(MediaType::Nacp); },
         "default icon must be PNG or JPEG"},
        {"icon of no bytes",
         [](Apps& a, WriterOptions&) { metadata_of(a).icon = media_of_type(1, 0); },
         "native media payload must be between 1 byte and 64 MiB", kLimit},
        // Icons and NACP stay within what the readers read back.
        {"PNG icon of 16 MiB",
         [](Apps& a, WriterOptions&) { metadata_of(a).icon = media_of_type(1, 16 * kMiB); },
         nullptr},
        {"PNG icon past 16 MiB",
         [](Apps& a, WriterOptions&) { metadata_of(a).icon = media_of_type(1, 16 * kMiB + 1); },
         "icon exceeds the 16 MiB read limit", kLimit},
        {"JPEG icon past 16 MiB",
         [](Apps& a, WriterOptions&) { metadata_of(a).icon = media_of_type(2, 16 * kMiB + 1); },
         "icon exceeds the 16 MiB read limit", kLimit},
        {"localized icon of 16 MiB",
         [](Apps& a, WriterOptions&) {
             // Localized icons obey the same 16 MiB limit as the default icon; this row sits at
             // the bound and the next one a byte past it.
             add_localized(a, "en-us", "Game", media_of_type(2, 16 * kMiB));
         },
         nullptr},
        {"localized icon past 16 MiB",
         [](Apps& a, WriterOptions&) {
             add_localized(a, "en-us", "Game", media_of_type(1, 16 * kMiB + 1));
         },
         "icon exceeds the 16 MiB read limit", kLimit},
        {"NACP of 1 MiB",
         [](Apps& a, WriterOptions&) { metadata_of(a).nacp = media_of_type(4, kMiB); }, nullptr},
        {"NACP past 1 MiB",
         [](Apps& a, WriterOptions&) { metadata_of(a).nacp = media_of_type(4, kMiB + 1); },
         "NACP exceeds the 1 MiB read limit", kLimit},
        {"opaque record of 64 MiB",
         [](Apps& a, WriterOptions&) {
             // Opaque records fall under the general 64 MiB limit, not the smaller limits for
             // icons and NACP.
             metadata_of(a).opaque_media.push_back(media_of_type(5, 64 * kMiB));
         },
         nullptr},
        {"NACP of PNG type",
         [](Apps& a, WriterOptions&) { metadata_of(a).nacp = media(MediaType::Png); },
         "native media type does not match its Catalog field"},
        {"opaque of NPDM type",
         [](Apps& a, WriterOptions&) {
             metadata_of(a).opaque_media.push_back(media(MediaType::Npdm));
         },
         "native media type does not match its Catalog field"},
        {"tags en-us, zh-hant and a 63-byte tag",
         [](Apps& a, WriterOptions&) {
             add_localized(a, "en-us", "Game");
             add_localized(a, "zh-hant", "Youxi");
             // At 63 bytes this is the longest tag accepted; the next row adds one byte.
             add_localized(a, tag_of_length(63), "Long");
         },
         nullptr},
        {"tag of 64 bytes",
         [](Apps& a, WriterOptions&) { add_localized(a, tag_of_length(64), "Long"); },
         "localized language tag is invalid or not lowercase BCP 47 bytes"},
        {"tag en-US", [](Apps& a, WriterOptions&) { add_localized(a, "en-US", "Game"); },
         "localized language tag is invalid or not lowercase BCP 47 bytes"},
        {"tag en_us", [](Apps& a, WriterOptions&) { add_localized(a, "en_us", "Game"); },
         "localized language tag is invalid or not lowercase BCP 47 bytes"},
        {"tag -en", [](Apps& a, WriterOptions&) { add_localized(a, "-en", "Game"); },
         "localized language tag is invalid or not lowercase BCP 47 bytes"},
        {"tag en-", [](Apps& a, WriterOptions&) { add_localized(a, "en-", "Game"); },
         "localized language tag is invalid or not lowercase BCP 47 bytes"},
        {"subtag of 9 bytes",
         [](Apps& a, WriterOptions&) { add_localized(a, "en-abcdefghi", "Game"); },
         "localized language tag is invalid or not lowercase BCP 47 bytes"},
        {"duplicate tag",
         [](Apps& a, WriterOptions&) {
             // The two "ja" entries are kept apart by "en", so comparing neighbours in input order
             // would not find them.
             add_localized(a, "ja", "A");
             add_localized(a, "en", "B");
             add_localized(a, "ja", "C");
         },
         "duplicate localized language tag in one snapshot"},
        {"localized title of 4097 bytes",
         [](Apps& a, WriterOptions&) { add_localized(a, "ja", std::string(4097, 'x')); },
         "localized title is empty or exceeds its byte limit"},
        {"localized icon only",
         [](Apps& a, WriterOptions&) { add_localized(a, "ja", {}, media(MediaType::Jpeg)); },
         nullptr},
        {"localized entry without title or icon",
         [](Apps& a, WriterOptions&) { add_localized(a, "ja", {}); },
         "localized metadata entry has neither a title nor an icon"},
        {"localized icon of opaque type",
         [](Apps& a, WriterOptions&) { add_localized(a, "ja", "A", media(MediaType::Opaque)); },
         "localized icon must be PNG or JPEG"},
        {"zero dependency target",
         [](Apps& a, WriterOptions&) {
             base_of(a).dependencies.push_back({DependencyKind::Requires, {}, Digest{}});
         },
         "dependency target snapshot identity cannot be zero"},
        {"zero dependency Content ID",
         [](Apps& a, WriterOptions&) {
             // ContentKey{} is a present key of zeros, which is refused, while the {} in the row
             // above means no Content ID.
             base_of(a).dependencies.push_back({DependencyKind::Requires, ContentKey{}, filled(1)});
         },
         "dependency Content ID cannot be present with an all-zero identifier"},
        {"duplicate dependency",
         [](Apps& a, WriterOptions&) {
             // The middle entry differs from the others in kind alone and is no duplicate of them.
             // It also keeps the two equal entries from being neighbours in the input.
             base_of(a).dependencies.push_back(
                 {DependencyKind::Requires, filled_key(2), filled(1)});
             base_of(a).dependencies.push_back(
                 {DependencyKind::Recommends, filled_key(2), filled(1)});
             base_of(a).dependencies.push_back(
                 {DependencyKind::Requires, filled_key(2), filled(1)});
         },
         "duplicate snapshot dependency"},
        {"32768 dependencies in one snapshot",
         [](Apps& a, WriterOptions&) { base_of(a).dependencies = distinct_dependencies(32768); },
         nullptr},
        {"32769 dependencies in one snapshot",
         [](Apps& a, WriterOptions&) { base_of(a).dependencies = distinct_dependencies(32769); },
         "one snapshot dependency list exceeds Catalog limit", kLimit},
        {"32769 dependencies in the archive",
         [](Apps& a, WriterOptions&) {
             // The first list is exactly at the limit for one snapshot and passes that check. The
             // single dependency on the update then brings the archive total to 32769.
             base_of(a).dependencies = distinct_dependencies(32768);
             a[0].snapshots.push_back(snapshot(SnapshotType::Update, kProgram, 1));
             a[0].snapshots[1].dependencies = distinct_dependencies(1);
         },
         "archive dependency count exceeds TQ 0.1 limit", kLimit},
        {"duplicate sort key",
         [](Apps& a, WriterOptions&) {
             // Type, Program, version and Build ID all agree. The second snapshot has a different
             // tree, but file contents are not part of the sort key, so it still counts as a
             // duplicate.
             base_of(a).build_id = filled(3);
             a[0].snapshots.push_back(snapshot(SnapshotType::Base, kProgram));
             a[0].snapshots[1].build_id = filled(3);
             a[0].snapshots[1].tree = one_file_tree();
         },
         "duplicate snapshot sort key within application"},
        {"same key but another Build ID",
         [](Apps& a, WriterOptions&) {
             base_of(a).build_id = filled(3);
             a[0].snapshots.push_back(snapshot(SnapshotType::Base, kProgram));
             // With type, Program and version equal, a differing Build ID is enough to keep both
             // snapshots.
             a[0].snapshots[1].build_id = filled(4);
         },
         nullptr},
        {"DLC-only metadata",
         [](Apps& a, WriterOptions&) {
             a[0].snapshots.push_back(dlc(kApp + 0x1001));
             // The base has no metadata, so the application has no non-DLC snapshot to serve as
             // metadata source. The title on the DLC would have nowhere to go, and the model
             // refuses it instead of dropping it.
             a[0].snapshots[1].display_metadata = titled("Add-on");
         },
         "DLC-only metadata cannot be represented without a selected non-DLC Catalog source"},
        {"65536 snapshots",
         [](Apps& a, WriterOptions&) {
             // Versions 1 to 65535 give 65535 updates, which with the base make 65536. The
             // differing versions keep the sort keys distinct.
             for (uint32_t i = 1; i < 65536; ++i)
                 a[0].snapshots.push_back(snapshot(SnapshotType::Update, kProgram, i));
         },
         nullptr},
        {"65537 snapshots",
         [](Apps& a, WriterOptions&) {
             for (uint32_t i = 1; i < 65537; ++i)
                 a[0].snapshots.push_back(snapshot(SnapshotType::Update, kProgram, i));
         },
         "Program or Snapshot table exceeds TQ 0.1 limit", kLimit},
        {"16385 Programs in two applications",
         [](Apps& a, WriterOptions&) {
             // Neither application exceeds the limit for one application; the sum does. Each has 1
             // + 8192 = 8193 Programs, 16386 together, and the pops bring that to 16385.
             a.push_back(base_application(kApp + 0x10000));
             for (uint64_t i = 1; i < 8193; ++i) {
                 for (int k = 0; k < 2; ++k) {
                     a[k].programs.push_back(program(a[k].application_id + i));
                     a[k].snapshots.push_back(
                         snapshot(SnapshotType::Base, a[k].application_id + i));
                 }
             }
             // Program and snapshot are removed as a pair, so no Program is left without a
             // snapshot.
             a[1].programs.pop_back();
             a[1].snapshots.pop_back();
         },
         "Program or Snapshot table exceeds TQ 0.1 limit", kLimit},
        {"duplicate name in a tree",
         [](Apps& a, WriterOptions&) {
             // A file and a directory share the name, which shows that names are compared
             // regardless of the entry's kind.
             base_of(a).tree = one_file_tree("x");
             base_of(a).tree.push_back(directory_entry("x", {}));
         },
         "duplicate name in one directory"},
        {"captured profile of another Build ID",
         [](Apps& a, WriterOptions&) {
             base_of(a).tree = one_file_tree();
             auto profile = std::make_shared<CapturedProfile>();
             // The snapshot itself has no Build ID, and a profile that carries one counts as a
             // mismatch in that case too.
             profile->build_id = filled(9);
             base_of(a).tree[0].file().captured = profile;
         },
         "captured profile Build ID mismatch"},
        // One base without metadata: 160 + (192 + 128) + 136 + 64 (the planned root directory) =
        // 680.
        {"estimate at the memory limit",
         [](Apps&, WriterOptions& o) { o.memory_limit = 680 + 655360; }, nullptr},
        {"estimate at the limit, no room for the buffers",
         [](Apps&, WriterOptions& o) { o.memory_limit = 680; },
         "writer memory estimate exceeds configured limit while accounting bounded streaming and "
         "compare buffers",
         kLimit},
        {"estimate past the memory limit", [](Apps&, WriterOptions& o) { o.memory_limit = 679; },
         "input metadata estimate exceeds configured memory limit", kLimit},
        {"fallback title of 4097 bytes",
         [](Apps&, WriterOptions& o) {
             o.display_fallback = DisplayFallback{};
             // Only the options change in this row. The fallback is validated on its own, under
             // the same 4096-byte limit as a title in the input.
             o.display_fallback->fallback_title = std::string(4097, 'f');
         },
         "fallback title is empty or exceeds its byte limit"},
        {"fallback icon of NACP type",
         [](Apps&, WriterOptions& o) {
             o.display_fallback = DisplayFallback{};
             o.display_fallback->fallback_icon =
                 FallbackIcon{MediaType::Nacp, std::make_shared<Bytes>(4, 1)};
         },
         "fallback icon must be PNG or JPEG, at most 16 MiB"},
        {"fallback icon of 16 MiB",
         [](Apps&, WriterOptions& o) {
             o.display_fallback = DisplayFallback{};
             // The fallback icon holds its bytes directly, without a separate size field, so this
             // row and the next need real buffers of that size.
             o.display_fallback->fallback_icon =
                 FallbackIcon{MediaType::Png, std::make_shared<Bytes>(16 * kMiB, 1)};
         },
         nullptr},
        {"fallback icon past 16 MiB",
         [](Apps&, WriterOptions& o) {
             o.display_fallback = DisplayFallback{};
             o.display_fallback->fallback_icon =
                 FallbackIcon{MediaType::Png, std::make_shared<Bytes>(16 * kMiB + 1, 1)};
         },
         "fallback icon must be PNG or JPEG, at most 16 MiB"},
    };
    return cases;
}

TEST(CatalogModel, ChecksAndMessages) {
    for (const ModelCase& c : model_cases()) {
        // A fresh archive for each row, since the build consumes the last one.
        std::vector<ApplicationInput> apps = one_base();
        WriterOptions options = roomy_options();
        c.change(apps, options);
        // Made after the change, because some rows lower the memory limit in the options and the
        // accounting has to start from the new value.
        WriterMemory memory = WriterMemory::for_options(options);
        auto model = build_catalog_model(std::move(apps), options, memory);
        // The error is read just when the expectation fails, so a successful result is never asked
        // for one.
        if (!c.message) {
            EXPECT_TRUE(model) << c.name << ": " << model.error().message;
        } else {
            // ASSERT leaves the whole test, so the rows after this one do not run; the EXPECT
            // checks let the loop go on.
            ASSERT_FALSE(model) << c.name;
            EXPECT_EQ(model.error().message, c.message) << c.name;
            EXPECT_EQ(model.error().kind, c.kind) << c.name;
        }
    }
}

TEST(CatalogModel, LanguageTags) {
    // Subtags run from one to eight letters or digits, joined by single hyphens; "x-1" and
    // "a1b2c3d4" sit at the two ends.
    for (const char* good : {"en", "en-us", "zh-hant", "x-1", "a1b2c3d4"})
        EXPECT_TRUE(is_lowercase_language_tag(good));
    // "en--us" has an empty subtag in the middle, "abcdefghi" is nine bytes long, and "é" lies
    // outside ASCII.
    for (const char* bad : {"", "en-US", "en_us", "-en", "en-", "en--us", "abcdefghi", "é"}) {
        EXPECT_FALSE(is_lowercase_language_tag(bad)) << bad;
    }
}

// Feeds applications, snapshots and dependencies in the wrong order and checks the sorted tables,
// including the index ranges that link applications and Programs to their snapshots. Those ranges
// hold only if the rows of one owner stay adjacent, so a change to a sort rule affects them too.
TEST(CatalogModel, CanonicalOrderAndTables) {
    std::vector<ApplicationInput> apps;
    ApplicationInput second = base_application(kApp + 0x20000);
    second.platform = Platform::Switch1;
    ApplicationInput first;
    first.application_id = kApp + 0x40000;
    first.platform = Platform::Unknown;  // platform sorts before the ID
    // Without a Program, this application takes one row in the Snapshot table and none in the
    // Program table.
    first.snapshots.push_back(dlc(first.application_id + 0x1001));
    ApplicationInput main = base_application(kApp);
    main.programs.push_back(program(kProgram + 0x800));
    main.programs[1].content_id = filled_key(7);
    // Drops the ready-made base so that the snapshots can be listed out of order below.
    main.snapshots.clear();
    main.snapshots.push_back(dlc(kApp + 0x1002));
    main.snapshots.push_back(snapshot(SnapshotType::Update, kProgram, 65536));
    main.snapshots.push_back(snapshot(SnapshotType::Base, kProgram + 0x800));
    main.snapshots.push_back(dlc(kApp + 0x1001));
    main.snapshots.push_back(snapshot(SnapshotType::Base, kProgram, 0));
    main.snapshots.push_back(snapshot(SnapshotType::Dlc, kProgram, 0));
    // Index 1 is the update at this point, before sorting. In the model it becomes snapshot 2,
    // where its dependencies are checked further down.
    main.snapshots[1].dependencies = {{DependencyKind::Requires, {}, filled(0x30)},
                                      {DependencyKind::RequiredBase, {}, filled(0x20)}};
    apps.push_back(std::move(second));
    apps.push_back(std::move(main));
    apps.push_back(std::move(first));

    WriterOptions options = roomy_options();
    WriterMemory memory = roomy_memory();
    auto model = build_catalog_model(std::move(apps), options, memory);
    ASSERT_TRUE(model) << model.error().message;

    ASSERT_EQ(model->applications.size(), 3u);
    EXPECT_EQ(model->applications[0].application_id, kApp + 0x40000);
    EXPECT_EQ(model->applications[1].application_id, kApp);
    EXPECT_EQ(model->applications[2].application_id, kApp + 0x20000);
    // An application without Programs gets kNoIndex, not 0, which would point at the first Program
    // of the next application.
    EXPECT_EQ(model->applications[0].first_program, kNoIndex);
    EXPECT_EQ(model->applications[1].first_program, 0u);
    EXPECT_EQ(model->applications[1].program_count, 2u);
    // Indices count through the table shared by the whole archive. The main application holds
    // Programs 0 and 1, so the next one starts at 2.
    EXPECT_EQ(model->applications[2].first_program, 2u);
    // The DLC of the first application is snapshot 0, so the main application covers 1 to 6 and
    // the last one starts at 7.
    EXPECT_EQ(model->applications[1].first_snapshot, 1u);
    EXPECT_EQ(model->applications[1].snapshot_count, 6u);
    EXPECT_EQ(model->applications[2].first_snapshot, 7u);

    // Snapshots of the main application: Program 0 (Base, Update, Dlc by type),
    // Program 1, then those without Program by version and content key.
    struct Expected {
        SnapshotType type;
        uint32_t program;
        std::optional<uint64_t> addon;
    };
    // Within Program 0 the type is compared before the version: the DLC of version 0 comes after
    // the update of version 65536. Snapshots without a Program come last, where the add-on ending
    // in 1001 precedes 1002 although it was given later.
    const Expected expected[] = {{SnapshotType::Base, 0, {}},
                                 {SnapshotType::Update, 0, {}},
                                 {SnapshotType::Dlc, 0, {}},
                                 {SnapshotType::Base, 1, {}},
                                 {SnapshotType::Dlc, kNoIndex, kApp + 0x1001},
                                 {SnapshotType::Dlc, kNoIndex, kApp + 0x1002}};
    for (size_t i = 0; i < 6; ++i) {
        const CatalogSnapshot& s = model->snapshots[1 + i];
        EXPECT_EQ(s.input.snapshot_type, expected[i].type) << i;
        EXPECT_EQ(s.program, expected[i].program) << i;
        EXPECT_EQ(s.input.addon_title_id, expected[i].addon) << i;
        EXPECT_EQ(s.application, 1u);
    }
    // Program 0 covers snapshots 1 to 3 and Program 1 covers 4. Snapshots 5 and 6 belong to the
    // application alone and lie in no Program's range.
    EXPECT_EQ(model->programs[0].first_snapshot, 1u);
    EXPECT_EQ(model->programs[0].snapshot_count, 3u);
    EXPECT_EQ(model->programs[1].first_snapshot, 4u);
    EXPECT_EQ(model->programs[1].snapshot_count, 1u);
    EXPECT_TRUE(model->programs[1].has_content_id);
    EXPECT_EQ(model->programs[1].content_id, filled_key(7));
    EXPECT_EQ(model->programs[2].application, 2u);
    EXPECT_EQ(model->programs[2].npdm_media, kNoIndex);
    // Dependencies in target order.
    EXPECT_EQ(model->snapshots[2].input.dependencies[0].target_snapshot_identity, filled(0x20));
    // No metadata anywhere: no metadata source.
    EXPECT_EQ(model->applications[1].metadata_source, kNoIndex);
    EXPECT_EQ(model->totals.directories, 8u);  // one root per snapshot
}

// An NPDM given on the Program row is handed to the one snapshot of that Program, and the row is
// left without a media index. The size of 10 differs from the helper's default of 4, so the test
// can recognise the moved item.
TEST(CatalogModel, ProgramNpdmMovesToItsOnlySnapshot) {
    std::vector<ApplicationInput> apps = one_base();
    apps[0].programs[0].npdm = media(MediaType::Npdm, 10);
    WriterOptions options = roomy_options();
    WriterMemory memory = roomy_memory();
    auto model = build_catalog_model(std::move(apps), options, memory);
    ASSERT_TRUE(model) << model.error().message;
    EXPECT_TRUE(model->snapshots[0].input.npdm.present());
    EXPECT_EQ(model->snapshots[0].input.npdm.size, 10u);
    EXPECT_EQ(model->programs[0].npdm_media, kNoIndex);
}

// "en" precedes "en-us" because a prefix sorts before the longer tag. The entries must leave the
// model in this order whatever order they were added in.
TEST(CatalogModel, LocalizedEntriesSortByTagBytes) {
    std::vector<ApplicationInput> apps = one_base();
    add_localized(apps, "zh-hant", "C");
    add_localized(apps, "en", "A");
    add_localized(apps, "en-us", "B");
    WriterOptions options = roomy_options();
    WriterMemory memory = roomy_memory();
    auto model = build_catalog_model(std::move(apps), options, memory);
    ASSERT_TRUE(model) << model.error().message;
    const auto& localized = model->snapshots[0].input.display_metadata->localized;
    ASSERT_EQ(localized.size(), 3u);
    EXPECT_EQ(localized[0].language_tag, "en");
    EXPECT_EQ(localized[1].language_tag, "en-us");
    EXPECT_EQ(localized[2].language_tag, "zh-hant");
    // The metadata makes the base, snapshot 0, the source for the application.
    EXPECT_EQ(model->applications[0].metadata_source, 0u);
}

TEST(CatalogModel, MetadataSourceIsTheNewestNonDlcLastAmongEquals) {
    struct Case {
        std::vector<std::pair<uint32_t, bool>>
            versions_with_metadata;  // update snapshots besides the base
        bool base_metadata;
        uint32_t expected;  // snapshot index
    };
    // The base is snapshot 0 and the updates follow by version. In the second case the newer
    // update has no metadata, so the base is chosen. In the third, version 131072 has none either
    // and 65536 at index 1 wins. With no metadata at all the result is kNoIndex.
    const Case cases[] = {
        {{{65536, true}}, true, 1},
        {{{65536, false}}, true, 0},
        {{{65536, true}, {131072, false}}, false, 1},
        {{}, false, kNoIndex},
    };
    for (const Case& c : cases) {
        std::vector<ApplicationInput> apps = one_base();
        if (c.base_metadata)
            base_of(apps).display_metadata = titled("Base");
        for (auto [version, metadata] : c.versions_with_metadata) {
            SnapshotInput update = snapshot(SnapshotType::Update, kProgram, version);
            if (metadata)
                update.display_metadata = titled("Update");
            apps[0].snapshots.push_back(std::move(update));
        }
        WriterOptions options = roomy_options();
        WriterMemory memory = roomy_memory();
        auto model = build_catalog_model(std::move(apps), options, memory);
        ASSERT_TRUE(model) << model.error().message;
        EXPECT_EQ(model->applications[0].metadata_source, c.expected);
    }
    // Equal versions (two bases told apart by Build ID): the later one in canonical order.
    std::vector<ApplicationInput> apps = one_base();
    // The snapshot with Build ID 2 is added first but sorts after the one with Build ID 1. Both
    // have version 0, so the tie goes to the later row, index 1, which is the one titled "Second".
    base_of(apps).build_id = filled(2);
    base_of(apps).display_metadata = titled("Second");
    SnapshotInput other = snapshot(SnapshotType::Base, kProgram);
    other.build_id = filled(1);
    other.display_metadata = titled("First");
    apps[0].snapshots.push_back(std::move(other));
    WriterOptions options = roomy_options();
    WriterMemory memory = roomy_memory();
    auto model = build_catalog_model(std::move(apps), options, memory);
    ASSERT_TRUE(model) << model.error().message;
    ASSERT_EQ(model->applications[0].metadata_source, 1u);
    EXPECT_EQ(model->snapshots[1].input.display_metadata->title, "Second");
}

// Reads the full declared size from the source, so a record whose size and bytes disagree fails
// here. The comparison then covers the line breaks as well.
std::string opaque_text(MediaSource& source) {
    Bytes bytes(source.size);
    EXPECT_TRUE(read_exact(*source.reader, bytes));
    return std::string(bytes.begin(), bytes.end());
}

TEST(CatalogModel, DisplayFallbackFillsBlankTitlesOfNonDlcSnapshots) {
    std::vector<ApplicationInput> apps = one_base();
    // The three bytes E3 80 80 are U+3000, the ideographic space. Treating the title as blank
    // therefore takes more than a test for ASCII white space.
    base_of(apps).display_metadata = titled(" \t\xE3\x80\x80 ");  // white space only
    add_localized(apps, "ja", "Title");
    apps[0].snapshots.push_back(dlc(kApp + 0x1001));
    WriterOptions options = roomy_options();
    options.display_fallback = DisplayFallback{};
    // The surrounding spaces and the line break are trimmed before the title is stored.
    options.display_fallback->fallback_title = "  Fallback Game \n";
    options.display_fallback->fallback_icon =
        FallbackIcon{MediaType::Png, std::make_shared<Bytes>(8, 0x89)};
    WriterMemory memory = roomy_memory();
    auto model = build_catalog_model(std::move(apps), options, memory);
    ASSERT_TRUE(model) << model.error().message;
    DisplayMetadataInput& metadata = *model->snapshots[0].input.display_metadata;
    EXPECT_EQ(metadata.title, "Fallback Game");
    EXPECT_EQ(metadata.icon.type, static_cast<uint16_t>(MediaType::Png));
    EXPECT_EQ(metadata.icon.size, 8u);
    ASSERT_EQ(metadata.localized.size(),
              1u);  // kept: without override only missing values are filled
    EXPECT_EQ(metadata.localized[0].title, "Title");
    ASSERT_EQ(metadata.opaque_media.size(), 1u);
    EXPECT_EQ(metadata.opaque_media[0].type, static_cast<uint16_t>(MediaType::Opaque));
    // The model adds an opaque record naming the fields that came from the user, so they can be
    // told apart from source data later. Its text is exact, including the final line break.
    EXPECT_EQ(opaque_text(metadata.opaque_media[0]), "ordwick:user-display:v1\ntitle,icon\n");
    EXPECT_FALSE(model->snapshots[1].input.display_metadata);  // the DLC gets nothing

    // A base that has its own title and icon receives nothing, and stays as it was.
    std::vector<ApplicationInput> complete = one_base();
    // metadata_of supplies the title "Game", so with this icon neither of the two fallback values
    // applies. The options still carry the fallback, and no marker record may appear.
    metadata_of(complete).icon = media(MediaType::Jpeg);
    // A second account, so that the charges of the first build do not count against this one.
    WriterMemory memory2 = roomy_memory();
    auto unchanged = build_catalog_model(std::move(complete), options, memory2);
    ASSERT_TRUE(unchanged) << unchanged.error().message;
    EXPECT_EQ(unchanged->snapshots[0].input.display_metadata->title, "Game");
    EXPECT_TRUE(unchanged->snapshots[0].input.display_metadata->opaque_media.empty());
}

TEST(CatalogModel, DisplayFallbackWithOverrideAndScope) {
    std::vector<ApplicationInput> apps = one_base();
    add_localized(apps, "ja", "Title");
    add_localized(apps, "en", {}, media(MediaType::Png));
    apps.push_back(base_application(kApp + 0x10000));
    WriterOptions options = roomy_options();
    options.display_fallback = DisplayFallback{};
    // Limits the fallback to one application; the second one below has no metadata and must stay
    // that way.
    options.display_fallback->application_id = kApp;
    options.display_fallback->fallback_title = "Override";
    options.display_fallback->fallback_publisher = "Publisher";
    // With this set, the fallback title replaces one that is already present, and localized titles
    // are cleared as well. "ja" then has nothing left, while "en" survives through its icon.
    options.display_fallback->override_present = 1;
    WriterMemory memory = roomy_memory();
    auto model = build_catalog_model(std::move(apps), options, memory);
    ASSERT_TRUE(model) << model.error().message;
    DisplayMetadataInput& metadata = *model->snapshots[0].input.display_metadata;
    EXPECT_EQ(metadata.title, "Override");
    EXPECT_EQ(metadata.publisher, "Publisher");
    // The entry left with neither title nor icon is dropped.
    ASSERT_EQ(metadata.localized.size(), 1u);
    EXPECT_EQ(metadata.localized[0].language_tag, "en");
    // The record names title and publisher but no icon, since the fallback supplied none.
    EXPECT_EQ(opaque_text(metadata.opaque_media[0]), "ordwick:user-display:v1\ntitle,publisher\n");
    // The other application lies outside the fallback's scope.
    EXPECT_FALSE(model->snapshots[1].input.display_metadata);
}

TEST(CatalogModel, ChargesTheEstimateAndTheStreamingBuffers) {
    std::vector<ApplicationInput> apps = one_base();
    add_localized(apps, "ja", "Title");  // 2 + 5 + 48, plus 96 for the metadata
    metadata_of(apps).opaque_media.push_back(media(MediaType::Opaque));  // 8
    base_of(apps).dependencies = distinct_dependencies(2);               // 128
    base_of(apps).tree = one_file_tree("abcd");                          // 4 + 240
    WriterOptions options = roomy_options();
    WriterMemory memory = roomy_memory();
    ASSERT_TRUE(build_catalog_model(std::move(apps), options, memory));
    // The bare base costs 680, as worked out in the table of cases. The additions are 159 for
    // metadata, 128 for two dependencies and 244 for the file with its four-byte name, which makes
    // 1211.
    uint64_t estimate = 160 + (55 + 8 + 96) + (128 + 192 + 128) + 136 + (64 + 4 + 240);
    // The 655360 bytes for the streaming and compare buffers are charged on top, for a total of
    // 656571. A changed row cost or buffer size must be updated here and in the memory limit rows
    // of the table.
    EXPECT_EQ(memory.current, estimate + 655360);
}

TEST(CatalogModel, AdaptiveSelectionRunsOnlyWithTheFlag) {
    for (uint8_t adaptive : {0, 1}) {
        std::vector<ApplicationInput> apps = one_base();
        // A null source is enough, because the model plans from the declared 1 MiB and the profile
        // without reading data.
        FileInput file = new_file_input(kMiB, nullptr);
        file.read_profile = ReadProfile{0, 20000, 1, 0, 4096, 0};  // asks for 64 KiB chunks
        base_of(apps).tree.push_back(file_entry("romfs.bin", std::move(file)));
        WriterOptions options = roomy_options();
        options.adaptive = adaptive;
        // With no budget the larger chunks cannot be granted, so the file is marked as having
        // fallen back. That mark appears only when selection runs, which is why the expected value
        // equals the flag itself.
        options.adaptive_budget = 0;  // nothing can be selected
        WriterMemory memory = roomy_memory();
        auto model = build_catalog_model(std::move(apps), options, memory);
        ASSERT_TRUE(model) << model.error().message;
        EXPECT_EQ(model->snapshots[0].input.tree[0].file().adaptive_fallback, adaptive);
    }
}

TEST(CatalogModel, ModelRowsSerializeIntoTheCatalog) {
    // One application holding one DLC without Program or metadata, through the
    // model: Snapshot table at 208, string pool at 328, section size 328.
    std::vector<ApplicationInput> apps;
    ApplicationInput app;
    app.application_id = kApp;
    app.platform = Platform::Switch1;
    app.snapshots.push_back(dlc(0x1122334455667788));
    apps.push_back(std::move(app));
    WriterOptions options = roomy_options();
    WriterMemory memory = roomy_memory();
    auto model = build_catalog_model(std::move(apps), options, memory);
    ASSERT_TRUE(model) << model.error().message;
    std::vector<CatalogSnapshotRow> rows;
    for (const CatalogSnapshot& s : model->snapshots) {
        // The snapshot has no media and no file data to place, so zeros and empty indices will do.
        // The digest of 0x77 bytes stands in for its identity.
        rows.push_back(catalog_snapshot_row(s, 0, 0, filled(0x77), {}, SnapshotMediaIndices{}));
    }
    // The section is built from the model's own Application and Program rows plus the Snapshot
    // rows made above, with an empty list for the argument before the memory account.
    auto section = serialize_catalog(model->applications, model->programs, rows, {}, memory);
    ASSERT_TRUE(section) << section.error().message;
    // One Application row fills 128 to 208 and one Snapshot row 208 to 328. The string pool is
    // empty, so its offset equals the section size.
    ASSERT_EQ(section->size(), 328u);
    const uint8_t* b = section->data();
    EXPECT_EQ(load_u64le(b + 56), 0u);
    EXPECT_EQ(load_u64le(b + 64), 208u);
    EXPECT_EQ(load_u64le(b + 96), 328u);
    EXPECT_EQ(b[128 + 9], 2);                       // Dlc flag
    EXPECT_EQ(load_u32le(b + 128 + 12), kNoIndex);  // no Program
    EXPECT_EQ(load_u32le(b + 128 + 68), kNoIndex);  // no metadata source
    EXPECT_EQ(b[208 + 5], 2);                       // add-on flag
    // The add-on title ID in little-endian order, padded with eight zeros to the 16 bytes of a
    // content key. It is stored at offset 32 of the Snapshot row.
    const uint8_t key[] = {0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(b + 208 + 32, key, 16), 0);
}

}  // namespace
}  // namespace ordwick
