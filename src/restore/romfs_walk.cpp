// Walking RomFS directory and file tables with every bound checked.
#include "restore/romfs_walk.h"

#include <algorithm>
#include <unordered_set>

#include "base/bytes.h"
#include "base/utf8.h"
#include "native/source_window.h"
#include "restore/romfs_path.h"

namespace ordwick {

namespace {

// Flattens the directory and file tables of a RomFS image into a list of entries with full paths
// and data positions. walk_romfs checks the header, loads both tables through read_table and hands
// them to a Walk, whose run() visits the directories and calls walk_files for the files of each.
// Entries link to one another by table offset, so sets of visited offsets stop cycles, and a
// shared path set refuses clashing names. File contents are not read, and shares of
// remaining_budget limit the tables and the entry list.
constexpr uint32_t kNone = 0xFFFFFFFF;
// Size of the fixed part of a directory entry; the name follows it directly, so an entry may take
// more room than this.
constexpr uint64_t kDirectoryEntrySize = 24;
constexpr uint64_t kFileEntrySize = 32;

std::unexpected<WriterError> integrity(std::string message) {
    return fail(WriterErrorKind::Integrity, std::move(message));
}

// Changes ASCII letters only, so the bytes of multi-byte UTF-8 characters stay intact.
std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// The name of length `length` at `at` of `table`, or none when it runs out.
std::optional<std::string_view> name_at(const Bytes& table, uint64_t at, uint64_t length) {
    // Subtracting instead of adding avoids overflow. In a 100-byte table, a name of 20 bytes at 90
    // is refused because only 10 bytes remain.
    if (at > table.size() || length > table.size() - at)
        return std::nullopt;
    return std::string_view(reinterpret_cast<const char*>(table.data() + at),
                            static_cast<size_t>(length));
}

// Refers to the two tables without owning them, so they must outlive the walk. Directories and
// files have separate visited sets because their offsets belong to different tables and may be
// equal.
struct Walk {
    const Bytes& directories;
    const Bytes& files;
    uint64_t data_offset;  // of the data level in the section
    uint64_t data_size;
    uint64_t file_data_offset;
    uint64_t remaining_budget;

    std::vector<RomfsEntry> entries;
    std::unordered_set<uint32_t> visited_directories;
    std::unordered_set<uint32_t> visited_files;
    std::unordered_set<std::string> paths;
    uint64_t path_bytes = 0;

    bool within_memory() const {
        if (path_bytes > kRomfsMaxPathBytes)
            return false;
        // Both terms are bounded: entries by the node limit, path bytes by 64 MiB.
        const uint64_t charge = entries.size() * 512 + path_bytes * 8;
        // Charges 512 bytes per entry and 8 per path byte against half the budget. 1000 entries
        // with 50,000 path bytes charge 912,000, which needs a budget of at least 1,824,000.
        return charge <= remaining_budget / 2;
    }

    Status claim_path(const std::string& path) {
        // Files and directories share this set, so a file "Data" clashes with a directory "data"
        // beside it, as it would on a file system that ignores case.
        if (!paths.insert(ascii_lower(path)).second)
            return integrity("RomFS portable path collision");
        return {};
    }

    Status walk_files(uint32_t first, uint32_t directory, const std::string& directory_path);
    Status run();
};

Status Walk::walk_files(uint32_t first, uint32_t directory, const std::string& directory_path) {
    for (uint32_t at = first; at != kNone;) {
        // Recording the offset first ends a sibling chain that loops back on itself. The bounds
        // sum is done in 64 bits because the entry size is a 64-bit constant, so an offset near
        // the 32-bit limit cannot wrap.
        if (!visited_files.insert(at).second || entries.size() > kRomfsMaxEntries || at % 4 != 0 ||
            at + kFileEntrySize > files.size()) {
            return integrity("RomFS file cycle, offset or node limit");
        }
        const uint8_t* e = files.data() + at;
        // The parent stored in the entry must be the directory whose chain led here, which ties
        // both links together.
        if (load_u32le(e) != directory)
            return integrity("RomFS file parent mismatch");
        const uint32_t sibling = load_u32le(e + 4);
        const uint64_t offset = load_u64le(e + 8);
        const uint64_t size = load_u64le(e + 16);
        auto name = name_at(files, at + kFileEntrySize, load_u32le(e + 28));
        if (!name)
            return integrity("RomFS filename out of bounds");
        if (!is_valid_utf8(*name))
            return integrity("invalid RomFS filename");
        std::string path = OW_TRY(romfs_path_component(directory_path, *name));
        OW_TRY(claim_path(path));
        if (__builtin_add_overflow(path_bytes, path.size(), &path_bytes))
            return integrity("path size overflow");
        uint64_t start, end;
        // The bounds are checked relative to the data level: a file data offset of 512, an entry
        // offset of 256 and a size of 80 end at 848, which must not exceed data_size. data_offset
        // is added only for the stored entry, making its position relative to the section.
        if (__builtin_add_overflow(file_data_offset, offset, &start) ||
            __builtin_add_overflow(start, size, &end) || end > data_size) {
            return integrity("RomFS file data out of bounds");
        }
        entries.push_back({RomfsEntry::Kind::File, std::move(path), data_offset + start, size});
        if (!within_memory())
            return fail(WriterErrorKind::ResourceLimit, "RomFS path memory budget exceeded");
        at = sibling;
    }
    return {};
}

Status Walk::run() {
    struct Pending {
        uint32_t offset;
        uint32_t expected_parent;
        std::string parent_path;
    };
    // An explicit stack replaces recursion, so deeply nested directories do not use up the call
    // stack.
    std::vector<Pending> stack;
    // The root lies at offset 0 and must name itself, offset 0, as its parent.
    stack.push_back({0, 0, {}});
    while (!stack.empty()) {
        Pending item = std::move(stack.back());
        stack.pop_back();
        const uint32_t at = item.offset;
        if (!visited_directories.insert(at).second || entries.size() > kRomfsMaxEntries)
            return integrity("RomFS directory cycle or node limit");
        if (at % 4 != 0 || at + kDirectoryEntrySize > directories.size())
            return integrity("invalid RomFS directory offset");
        const uint8_t* e = directories.data() + at;
        if (load_u32le(e) != item.expected_parent)
            return integrity("RomFS directory parent mismatch");
        const uint32_t sibling = load_u32le(e + 4);
        const uint32_t child = load_u32le(e + 8);
        const uint32_t first_file = load_u32le(e + 12);
        auto name = name_at(directories, at + kDirectoryEntrySize, load_u32le(e + 20));
        if (!name)
            return integrity("RomFS directory name out of bounds");
        if (!is_valid_utf8(*name))
            return integrity("invalid RomFS directory name");

        std::string path;
        // The root has no name or sibling and gets no entry of its own, so its contents have paths
        // without a prefix.
        if (at == 0) {
            if (!name->empty() || sibling != kNone)
                return integrity("invalid RomFS root");
        } else {
            path = OW_TRY(romfs_path_component(item.parent_path, *name));
            if (__builtin_add_overflow(path_bytes, path.size(), &path_bytes))
                return integrity("path size overflow");
            OW_TRY(claim_path(path));
            // Added before the directory's files and children are walked, so a parent comes before
            // its contents in the list.
            entries.push_back({RomfsEntry::Kind::Directory, path, 0, 0});
        }
        // A sibling shares this directory's parent and parent path. It is pushed before the child,
        // so the child is popped first and the whole subtree is finished before the sibling.
        if (sibling != kNone)
            stack.push_back({sibling, item.expected_parent, item.parent_path});
        if (child != kNone)
            stack.push_back({child, at, path});
        OW_TRY(walk_files(first_file, at, path));
        if (!within_memory())
            return fail(WriterErrorKind::ResourceLimit, "RomFS traversal memory budget exceeded");
    }
    return {};
}

// A table of the header at `field` (offset, size): bounds and the running sum.
Result<Bytes> read_table(SourceWindow& window, ByteSpan header, size_t field, uint64_t data_offset,
                         uint64_t data_size, uint64_t& running, uint64_t budget) {
    const uint64_t offset = load_u64le(header.data() + field);
    const uint64_t size = load_u64le(header.data() + field + 8);
    // The sum carries over from one table to the next, so both together must fit a quarter of the
    // budget. With a 4 MiB budget, tables of 700 KiB and 400 KiB fail at the second one.
    if (__builtin_add_overflow(running, size, &running))
        return integrity("RomFS table size overflow");
    uint64_t end;
    if (offset < kRomfsHeaderSize || __builtin_add_overflow(offset, size, &end) ||
        end > data_size || running > budget / 4) {
        return fail(WriterErrorKind::ResourceLimit,
                    "RomFS tables exceed bounds or metadata memory budget");
    }
    // Table offsets count from the start of the data level, so data_offset is added to reach the
    // position in the section.
    auto table =
        read_bounded_range(window, data_offset + offset, size, budget / 4, "RomFS metadata");
    if (!table)
        return integrity(table.error().display());
    return std::move(*table);
}

}  // namespace

Result<std::vector<RomfsEntry>> walk_romfs(SeekableSource& section, uint64_t section_size,
                                           uint64_t data_offset, uint64_t data_size,
                                           uint64_t remaining_budget) {
    if (data_size < kRomfsHeaderSize)
        return integrity("truncated RomFS header");
    SourceWindow window(section, section_size);
    std::array<uint8_t, kRomfsHeaderSize> header{};
    if (auto read = read_range_at(window, data_offset, header); !read)
        return integrity(read.error().display());
    // The header begins with its own size, which must equal the one size handled here.
    if (load_u64le(header.data()) != kRomfsHeaderSize)
        return integrity("invalid RomFS header");
    const uint64_t file_data_offset = load_u64le(header.data() + 72);
    if (file_data_offset > data_size)
        return integrity("RomFS data offset out of bounds");

    // Shared by the two calls below and must not be reset between them.
    uint64_t running = 0;
    Bytes directories =
        OW_TRY(read_table(window, header, 24, data_offset, data_size, running, remaining_budget));
    Bytes files =
        OW_TRY(read_table(window, header, 56, data_offset, data_size, running, remaining_budget));

    // The values are given by position, so they must follow the order of the fields in Walk.
    Walk walk{directories, files, data_offset, data_size, file_data_offset, remaining_budget, {},
              {},          {},    {},          0};
    OW_TRY(walk.run());
    // A member of a local object is not moved implicitly on return; without the move the whole
    // list would be copied.
    return std::move(walk.entries);
}

}  // namespace ordwick
