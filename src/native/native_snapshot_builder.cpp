// Building the writer's input from planned native snapshots: dependencies,
// bounded native file readers and the presentation taken from the NACP.
#include "native/native_snapshot_builder.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

#include "base/media_type.h"
#include "native/source_range_reader.h"

namespace ordwick {

namespace {

// The icon stays in its package. The returned MediaSource takes over a reader limited to the
// icon's own range, and icon.size serves both as the reader's bound and as the declared payload
// size, so the two agree.
IoResult<MediaSource> icon_payload(const std::string& package, const NativeIcon& icon) {
    std::unique_ptr<ByteSource> reader = OW_TRY(open_source_range(package, icon.offset, icon.size));
    return MediaSource{std::move(reader), icon.size, icon.format};
}

// Returns a pointer into control.icons, so it holds only while control lives and its icon list is
// unchanged. The first icon of a language wins, and a language without one gives null.
const NativeIcon* icon_for(const ControlInfo& control, std::string_view language) {
    for (const NativeIcon& icon : control.icons) {
        if (icon.language == language)
            return &icon;
    }
    return nullptr;
}

// Localized entries follow the order of nacp_languages, not that of the titles. A title or icon
// whose language is missing from that table gets no localized entry.
IoResult<DisplayMetadataInput> presentation(const PlannedNativeSnapshot& planned,
                                            const ControlInfo& control) {
    DisplayMetadataInput out;
    for (const auto& [language, tag] : nacp_languages) {
        const NacpTitle* title = nullptr;
        for (const NacpTitle& t : control.titles) {
            if (t.language == language) {
                title = &t;
                break;
            }
        }
        const NativeIcon* icon = icon_for(control, language);
        // A title row without a name counts as no title. If such a language has an icon, it still
        // gets an entry with its tag and icon but no title; with neither, it is left out.
        const bool has_name = title && title->name;
        if (!has_name && !icon)
            continue;
        LocalizedInput entry;
        entry.language_tag = std::string(tag);
        if (has_name)
            entry.title = title->name;
        if (icon)
            entry.icon = OW_TRY(icon_payload(planned.source_path, *icon));
        out.localized.push_back(std::move(entry));
    }
    // The first title supplies the defaults, even when its name is unset. Its icon is opened a
    // second time because each MediaSource owns its reader. Without titles there is no default
    // icon, even if control.icons has some.
    if (!control.titles.empty()) {
        const NacpTitle& first = control.titles.front();
        out.title = first.name;
        out.publisher = first.publisher;
        if (const NativeIcon* icon = icon_for(control, first.language))
            out.icon = OW_TRY(icon_payload(planned.source_path, *icon));
    }
    out.nacp = media_source(std::make_unique<MemorySource>(control.nacp), control.nacp.size(),
                            MediaType::Nacp);
    return out;
}

}  // namespace

// The identity is looked at only when the plan has a dependency; otherwise it is ignored.
IoResult<SnapshotInput> build_native_snapshot(const PlannedNativeSnapshot& planned,
                                              const std::optional<Digest>& identity) {
    SnapshotInput out;
    if (planned.dependency) {
        if (!identity)
            return std::unexpected(
                IoError::other("required native snapshot identity is not resolved"));
        DependencyInput dependency;
        dependency.kind = planned.snapshot_type == SnapshotType::Dlc ? DependencyKind::Requires
                                                                     : DependencyKind::RequiredBase;
        dependency.target_snapshot_identity = *identity;
        out.dependencies.push_back(dependency);
    }
    // Without a file list the tree stays empty. Each file names its own source path, so one
    // snapshot can draw on several packages or on several ranges of one.
    if (planned.files) {
        for (const PlannedFile& file : *planned.files) {
            std::unique_ptr<ByteSource> reader =
                OW_TRY(open_source_range(file.source_path, file.offset, file.size));
            out.tree.push_back(file_entry(file.name, new_file_input(file.size, std::move(reader))));
        }
    }
    if (planned.control)
        out.display_metadata = OW_TRY(presentation(planned, *planned.control));
    out.program_id = planned.program_id;
    out.display_version = planned.display_version;
    out.native_value = planned.required_system_version;
    out.numeric_version = planned.version;
    out.content_id = planned.content_id;
    out.build_id = planned.build_id;
    out.snapshot_type = planned.snapshot_type;
    return out;
}

// Snapshots are built before Programs because the built snapshots decide which Programs are kept.
// If nothing is selected the result is still a success with both lists empty;
// NativeStagedInput::merge_item refuses such an application.
IoResult<ApplicationInput> build_native_application(const PlannedFamily& family,
                                                    const PlannedSnapshotSelector& select,
                                                    const DependencyResolver& resolve) {
    ApplicationInput app;
    for (const PlannedNativeSnapshot& planned : family.snapshots) {
        if (!select(planned))
            continue;
        // An identity that cannot be resolved is passed on empty, and build_native_snapshot turns
        // it into the error. The resolver is not asked about snapshots that were not selected.
        std::optional<Digest> identity;
        if (planned.dependency)
            identity = resolve(*planned.dependency);
        app.snapshots.push_back(OW_TRY(build_native_snapshot(planned, identity)));
    }
    // With roles for Programs A and B and only a snapshot of A selected, B is dropped here.
    for (const auto& [program_id, non_primary] : family.roles) {
        const bool named =
            std::any_of(app.snapshots.begin(), app.snapshots.end(),
                        [&](const SnapshotInput& s) { return s.program_id == program_id; });
        if (!named)
            continue;
        ProgramInput program;
        program.program_id = program_id;
        program.kind = non_primary ? ProgramKind::Auxiliary : ProgramKind::Primary;
        app.programs.push_back(std::move(program));
    }
    app.application_id = family.application_id;
    app.platform = family.platform;
    return app;
}

}  // namespace ordwick
