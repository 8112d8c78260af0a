// "scan": the non-strict source inventory as "@SOURCE" lines per package,
// "@CONTENT" per base, update or DLC content meta and "@ISSUE" per error finding.
#include "cli/scan_command.h"

#include <initializer_list>
#include <optional>
#include <string_view>
#include <tuple>

#include "cli/archive_command.h"
#include "cli/run_context.h"
#include "native/content_types.h"
#include "native/source_inventory.h"

namespace ordwick {

namespace {

// The NACP of a content meta: its display control's, else its first control's.
const Bytes* content_nacp(const ContentMeta& meta) {
    if (meta.display_control)
        return &meta.display_control->nacp;
    if (!meta.controls.empty())
        return &meta.controls.front().info->nacp;
    return nullptr;
}

void emit_package(const SourcePackage& package) {
    const std::string path = display_text(package.path);
    emit_tagged("@SOURCE", {path, std::to_string(package.source_length), variant_name(package.kind),
                            variant_name(package.disposition)});
    for (const ContentMeta& meta : package.content_metas) {
        const std::optional<std::string_view> word =
            snapshot_kind_word(content_kind_byte(meta.meta_type));
        if (!word)
            continue;
        std::string title, display_version;
        if (const Bytes* nacp = content_nacp(meta))
            std::tie(title, display_version) = nacp_title_and_version(*nacp);
        emit_tagged("@CONTENT", {path, *word, hex_u64(meta.title_id), hex_u64(meta.application_id),
                                 std::to_string(meta.version), display_version, title});
    }
}

// An issue of severity 2 with the path of the package it names. A package's own
// findings carry no package index; they are shown with that package's path.
void emit_issue(const Inventory& inventory, const ScanIssue& issue, const SourcePackage* owner) {
    if (issue.severity != 2)
        return;
    std::string path;
    if (issue.package && *issue.package < inventory.packages.size())
        path = display_text(inventory.packages[*issue.package].path);
    else if (owner)
        path = display_text(owner->path);
    emit_tagged("@ISSUE", {path, display_text(issue.message)});
}

}  // namespace

RunStatus run_scan_command(CommandCall& call) {
    const std::vector<std::string> sources(call.positional.begin() + 1, call.positional.end());
    const Inventory inventory = OW_TRY(build_inventory(sources, default_inventory_limits(false)));
    for (const SourcePackage& package : inventory.packages)
        emit_package(package);
    for (const SourcePackage& package : inventory.packages) {
        for (const ScanIssue& issue : package.issues)
            emit_issue(inventory, issue, &package);
    }
    for (const ScanIssue& issue : inventory.relation_issues)
        emit_issue(inventory, issue, nullptr);
    return {};
}

}  // namespace ordwick
