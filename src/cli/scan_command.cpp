// "scan": the non-strict source inventory as "@SOURCE" lines per package,
// "@CONTENT" per base, update or DLC content meta and "@ISSUE" per error finding;
// an argument that holds no package is a rejected source with its reason.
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
    const InventoryLimits limits = default_inventory_limits(false);
    const ExpandedSources expanded = OW_TRY(expand_sources(sources, limits));
    const Inventory inventory = build_expanded_inventory(expanded, limits);
    // An argument that gave no package is listed, at its place among the
    // packages, as a rejected source with the reason it was skipped.
    const auto each_in_order = [&](const auto& package_lines, const auto& passed_lines) {
        size_t next = 0;
        for (size_t i = 0; i <= inventory.packages.size(); ++i) {
            for (; next < expanded.passed.size() && expanded.passed[next].position == i; ++next)
                passed_lines(expanded.passed[next]);
            if (i < inventory.packages.size())
                package_lines(inventory.packages[i]);
        }
    };
    each_in_order([](const SourcePackage& package) { emit_package(package); },
                  [](const PassedSource& passed) {
                      emit_tagged("@SOURCE",
                                  {display_text(passed.path), std::to_string(passed.size),
                                   variant_name(SourceKind::Unrecognized),
                                   variant_name(SourceDisposition::Rejected)});
                  });
    each_in_order(
        [&](const SourcePackage& package) {
            for (const ScanIssue& issue : package.issues)
                emit_issue(inventory, issue, &package);
        },
        [](const PassedSource& passed) {
            emit_tagged("@ISSUE", {display_text(passed.path), "skipped: " + passed.reason});
        });
    for (const ScanIssue& issue : inventory.relation_issues)
        emit_issue(inventory, issue, nullptr);
    return {};
}

}  // namespace ordwick
