// Planning of input trees and the checks of captured profiles.
#include "archive/input_plan.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "base/utf8.h"

namespace ordwick {

namespace {

constexpr uint64_t kMaxNesting = 256;
constexpr uint64_t kMaxNameBytes = 4096;
constexpr uint32_t kAdaptiveSmallChunk = 65536;
constexpr uint32_t kAdaptiveDefaultChunk = 262144;

// A file without a profile is handled as one with a default-constructed profile, so callers need
// no separate branch.
ReadProfile profile_or_zero(const FileInput& file) {
    return file.read_profile.value_or(ReadProfile{});
}

bool valid_name(std::string_view name, const WriterOptions& options) {
    // The option can only tighten the limit: 100 stays 100, but 10000 is cut to 4096.
    uint64_t limit = std::min<uint64_t>(options.max_name_bytes, kMaxNameBytes);
    if (name.empty() || name.size() > limit)
        return false;
    if (name == "." || name == "..")
        return false;
    // A separator inside a name would make the path built by join_logical_path read as more than
    // one level.
    for (char c : name) {
        if (c == '\0' || c == '/' || c == '\\')
            return false;
    }
    // The archive reader refuses names that are not UTF-8; so does the plan.
    return is_valid_utf8(name);
}

// Adds one file to the totals as its checks proceed. An error can leave some of them already
// raised, so the totals mean nothing after a failure.
Status plan_file(const FileInput& file, const WriterOptions& options, PlanTotals& totals) {
    ReadProfile profile = profile_or_zero(file);
    // An extent that ends exactly at the file's size is accepted.
    if ((profile.extent_overflow & 1) != 0 || profile.extent_end > file.logical_size) {
        return fail(WriterErrorKind::InvalidInput, "read profile exceeds the declared file extent");
    }
    OW_TRY(add_to(totals.memory_estimate, 48, "read-profile memory estimate overflow"));
    OW_TRY(add_to(totals.files, 1, "file count overflow"));
    // Raw blocks are stored at their logical size, so such a file can be refused before any of it
    // is read. With compression on it might still fit, and the check does not apply.
    if (options.compress == 0 && file.logical_size > options.max_archive_size) {
        return fail(WriterErrorKind::ResourceLimit,
                    "RAW file cannot fit within configured archive size limit");
    }
    if (file.logical_size > options.max_file_size) {
        return fail(WriterErrorKind::ResourceLimit, "file exceeds configured logical size limit");
    }
    // An empty file has no blocks, and size - 1 would wrap around to a huge value.
    if (file.logical_size > 0) {
        uint64_t last = file.logical_size - 1;
        // q is the index of the last chunk, so the file has q + 1 of them: 65537 bytes in chunks
        // of 65536 give q = 1, two chunks. The chunk size must not be zero.
        uint64_t q = last / adaptive_chunk_size(file, options);
        if (options.adaptive != 0) {
            uint64_t e = std::min<uint32_t>(options.chunk_size, kAdaptiveDefaultChunk);
            uint64_t default_blocks = last / e + 1;
            // Counts only the blocks beyond what the default chunk would need. With a chunk_size
            // of at least 262144, a 1 MiB file cut at 65536 has q + 1 = 16 against 4 default
            // blocks, so extra is 12 and the estimate grows by 1152.
            uint64_t extra = q + 1 > default_blocks ? q + 1 - default_blocks : 0;
            OW_TRY(add_to(totals.adaptive_index_estimate, saturating_mul(extra, 96),
                          "adaptive index estimate overflow"));
        }
        // The largest accepted q is 0xFFFFFFFE, so that the count q + 1 still fits in 32 bits.
        if (q > 0xFFFFFFFEull) {
            return fail(WriterErrorKind::ResourceLimit,
                        "one file exceeds the TQ block-reference count limit");
        }
    }
    // An alias counts as a file and must meet the size limits, but its bytes are not added to the
    // input again.
    if (!file.shared_slot.is_alias()) {
        OW_TRY(add_to(totals.input_bytes, file.logical_size, "input byte count overflow"));
    }
    OW_TRY(add_to(totals.memory_estimate, 128, "memory estimate overflow"));
    return {};
}

Status check_build_ids(const InputTree& tree, const Digest& expected) {
    for (const InputEntry& entry : tree) {
        if (entry.is_directory()) {
            OW_TRY(check_build_ids(entry.children(), expected));
            continue;
        }
        const FileInput& file = entry.file();
        if (file.captured && file.captured->build_id != expected) {
            return fail(WriterErrorKind::InvalidInput, "captured profile Build ID mismatch");
        }
    }
    return {};
}

// All fields must be equal, with no wildcards: an empty program_id in the scope does not match a
// profile that has one set.
bool profile_fits(const CapturedProfile& profile, const CapturedScope& scope,
                  const std::string& path, uint64_t logical_size) {
    return profile.platform == scope.platform && profile.application_id == scope.application_id &&
           profile.snapshot_type == scope.snapshot_type &&
           profile.numeric_version == scope.numeric_version &&
           profile.content_id == scope.content_id && profile.program_id == scope.program_id &&
           profile.path == path && profile.logical_size == logical_size;
}

// `identity` goes in and out: when empty it takes the value of the first matching profile, and
// later profiles must then carry the same one. A caller that passes it filled pins the value from
// the start, which also lets several trees be held to one identity.
Status check_profiles(const InputTree& tree, std::string_view parent, const CapturedScope& scope,
                      std::optional<Digest>& identity) {
    for (const InputEntry& entry : tree) {
        std::string path = OW_TRY(join_logical_path(parent, entry.name));
        if (entry.is_directory()) {
            OW_TRY(check_profiles(entry.children(), path, scope, identity));
            continue;
        }
        const FileInput& file = entry.file();
        if (!file.captured)
            continue;
        const CapturedProfile& profile = *file.captured;
        bool same_identity = !identity || *identity == profile.canonical_snapshot_identity;
        if (!profile_fits(profile, scope, path, file.logical_size) || !same_identity) {
            return fail(WriterErrorKind::InvalidInput, "captured profile scope/path mismatch");
        }
        // Set only after the profile has passed, so a rejected profile leaves no identity behind.
        if (!identity)
            identity = profile.canonical_snapshot_identity;
    }
    return {};
}

}  // namespace

bool name_less(std::string_view a, std::string_view b) {
    size_t common = std::min(a.size(), b.size());
    // An empty view may hold a null pointer, which memcmp must not be given. memcmp compares
    // unsigned bytes, so names with bytes from 0x80 up sort after ASCII even where char is signed.
    int order = common == 0 ? 0 : std::memcmp(a.data(), b.data(), common);
    if (order != 0)
        return order < 0;
    return a.size() < b.size();
}

void sort_entries_by_name(InputTree& entries) {
    std::stable_sort(entries.begin(), entries.end(), [](const InputEntry& a, const InputEntry& b) {
        return name_less(a.name, b.name);
    });
}

Result<std::string> join_logical_path(std::string_view parent, std::string_view name) {
    if (parent.empty()) {
        try {
            return std::string(name);
        } catch (const std::bad_alloc&) {
            return fail(WriterErrorKind::ResourceLimit, "unable to reserve path memory");
        }
    }
    // The checks on the name itself are in valid_name; this function joins whatever it is given.
    uint64_t length = OW_TRY(checked_add(parent.size(), 1, "logical path length overflow"));
    length = OW_TRY(checked_add(length, name.size(), "logical path length overflow"));
    std::string path;
    try {
        // With the full length reserved, the appends below do not allocate, so running out of
        // memory surfaces here as an error result. An impossible length throws length_error rather
        // than bad_alloc, hence the wider catch.
        path.reserve(length);
    } catch (const std::exception&) {
        return fail(WriterErrorKind::ResourceLimit, "unable to reserve path memory");
    }
    path.append(parent);
    path.push_back('/');
    path.append(name);
    return path;
}

uint32_t adaptive_chunk_size(const FileInput& file, const WriterOptions& options) {
    if (options.adaptive == 0)
        return options.chunk_size;
    ReadProfile profile = profile_or_zero(file);
    uint32_t size = kAdaptiveDefaultChunk;
    // Small chunks are for files with many small reads, averaging at least 100 reads per group:
    // 12000 reads in 120 groups qualify, in 121 groups they do not.
    if (profile.read_count >= 10000 && profile.max_read <= 65536) {
        // read_count >= 100 * group_count, compared without overflow.
        unsigned __int128 groups = static_cast<unsigned __int128>(profile.group_count) * 100;
        if (static_cast<unsigned __int128>(profile.read_count) >= groups)
            size = kAdaptiveSmallChunk;
    }
    // The configured size remains the ceiling: with chunk_size 131072 the default of 262144
    // becomes 131072.
    return std::min(size, options.chunk_size);
}

// Walks depth first, reordering the caller's lists in place. `totals` runs on through the
// recursion and is not reset here, so the caller supplies its starting values.
Status plan_input_tree(InputTree& entries, uint64_t depth, const WriterOptions& options,
                       PlanTotals& totals, uint64_t parent_path_bytes) {
    OW_TRY(check_write_cancelled(options));
    totals.max_depth = std::max(totals.max_depth, saturating_add(depth, 1));
    // The root is depth 0, so depth 256 still passes and 257 fails. This also bounds the
    // recursion.
    if (depth > kMaxNesting) {
        return fail(WriterErrorKind::ResourceLimit, "directory nesting exceeds 256 levels");
    }
    OW_TRY(add_to(totals.directories, 1, "directory count overflow"));
    OW_TRY(add_to(totals.memory_estimate, 64, "memory estimate overflow"));
    // Must come before the loop: sorting puts equal names side by side, so comparing each entry
    // with the previous one finds every duplicate.
    sort_entries_by_name(entries);

    const std::string* previous = nullptr;
    for (InputEntry& entry : entries) {
        OW_TRY(check_write_cancelled(options));
        if (!valid_name(entry.name, options)) {
            return fail(WriterErrorKind::InvalidInput,
                        "path component is empty, too long, or contains a forbidden value");
        }
        // Only names are compared, so a file and a directory with the same name also collide.
        if (previous && *previous == entry.name) {
            return fail(WriterErrorKind::InvalidInput, "duplicate name in one directory");
        }
        previous = &entry.name;
        OW_TRY(add_to(totals.entries, 1, "entry count overflow"));
        OW_TRY(add_to(totals.path_pool_bytes, entry.name.size(), "path pool size overflow"));
        OW_TRY(add_to(totals.memory_estimate, entry.name.size() + 64, "memory estimate overflow"));
        // Length of the full path: under "exefs" (5), "main.npdm" (9) gives 5 + 1 + 9 = 15.
        // Entries of the root have no leading slash.
        const uint64_t path = parent_path_bytes == 0
                                  ? entry.name.size()
                                  : saturating_add(parent_path_bytes + 1, entry.name.size());
        // Sums full path lengths, whereas path_pool_bytes counts just the single components.
        totals.path_bytes = saturating_add(totals.path_bytes, path);
        if (entry.is_directory()) {
            OW_TRY(plan_input_tree(entry.children(), depth + 1, options, totals, path));
        } else {
            OW_TRY(plan_file(entry.file(), options, totals));
        }
    }
    // Tested on the running totals as each list ends, so a subtree that is too large stops the
    // walk before its later siblings are visited.
    if (totals.directories > options.max_directories || totals.entries > options.max_entries ||
        totals.files > options.max_files) {
        return fail(WriterErrorKind::ResourceLimit,
                    "input tree count exceeds configured writer limit");
    }
    return {};
}

Status check_captured_build_ids(const InputTree& tree, const Digest& expected_build_id) {
    return check_build_ids(tree, expected_build_id);
}

Status check_captured_profile(const InputTree& tree, const CapturedScope& scope,
                              std::optional<Digest>& identity) {
    return check_profiles(tree, "", scope, identity);
}

}  // namespace ordwick
