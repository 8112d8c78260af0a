// Fixture builder of RomFS images: directory and file tables and file data.
#include <memory>
#include <stdexcept>

#include "support/console_builder.h"

namespace ordwick::fixture {

namespace {

// Builds a directory tree from file paths, then serialises it in two passes. The first pass gives
// every directory its table offset and sums both table sizes; the second writes entries that refer
// to those offsets, including ones further ahead. Both passes use the same preorder list and the
// same entry_size, and the offsets are right only while they agree. File data follows the tables
// in file entry order.
constexpr uint32_t kNone = 0xFFFFFFFF;
constexpr uint64_t kHeaderSize = 0x50;

struct Directory {
    std::string name;
    Directory* parent = nullptr;
    std::vector<std::unique_ptr<Directory>> children;
    std::vector<const RomfsFile*> files;
    std::vector<std::string> file_names;
    // Byte offset of the entry within the directory table, set before any entry is written.
    uint32_t offset = 0;
};

// Names are padded to 4 bytes: a 5-byte name takes 8, so a directory entry with a fixed part of 24
// is 32 bytes long.
uint32_t entry_size(size_t fixed, const std::string& name) {
    return static_cast<uint32_t>(fixed + (name.size() + 3) / 4 * 4);
}

// Children are held by unique_ptr, so the returned reference and the parent pointers stay valid
// when the vector grows.
Directory& child_named(Directory& dir, const std::string& name) {
    for (auto& child : dir.children) {
        if (child->name == name)
            return *child;
    }
    dir.children.push_back(std::make_unique<Directory>());
    dir.children.back()->name = name;
    dir.children.back()->parent = &dir;
    return *dir.children.back();
}

// A parent comes before its children, which puts the root first, at offset 0.
void in_preorder(Directory& dir, std::vector<Directory*>& out) {
    out.push_back(&dir);
    for (auto& child : dir.children)
        in_preorder(*child, out);
}

void write_name(ByteWriter& out, const std::string& name) {
    out.text(name);
    // The outer remainder turns a padding of 4 into 0 when the length is already a multiple of 4;
    // a 5-byte name gets 3 zeros.
    out.zeros((4 - name.size() % 4) % 4);
}

}  // namespace

Bytes build_romfs(const std::vector<RomfsFile>& files) {
    Directory root;
    for (const RomfsFile& file : files) {
        Directory* dir = &root;
        size_t start = 0;
        while (true) {
            size_t slash = file.path.find('/', start);
            if (slash == std::string::npos)
                break;
            dir = &child_named(*dir, file.path.substr(start, slash - start));
            start = slash + 1;
        }
        dir->files.push_back(&file);
        dir->file_names.push_back(file.path.substr(start));
    }
    std::vector<Directory*> dirs;
    in_preorder(root, dirs);

    uint32_t dir_table_size = 0;
    for (Directory* d : dirs) {
        d->offset = dir_table_size;
        dir_table_size += entry_size(24, d->name);
    }
    // File entries in directory order; their offsets and data offsets.
    std::vector<uint32_t> first_file(dirs.size(), kNone);
    uint32_t file_table_size = 0;
    for (size_t i = 0; i < dirs.size(); ++i) {
        // Recorded before the directory's own names are added, so it is the offset of its first
        // file; a directory without files keeps kNone.
        if (!dirs[i]->files.empty())
            first_file[i] = file_table_size;
        for (const std::string& name : dirs[i]->file_names)
            file_table_size += entry_size(32, name);
    }

    // Each hash table is a single 4-byte bucket. With only the root and a file "a", the directory
    // table is at 84 with 24 bytes, the file table at 112 with 36, and the end at 148 rounds up to
    // a data start of 160.
    const uint64_t dir_hash = kHeaderSize, dir_table = dir_hash + 4;
    const uint64_t file_hash = dir_table + dir_table_size, file_table = file_hash + 4;
    const uint64_t data_start = (file_table + file_table_size + 15) / 16 * 16;

    ByteWriter out;
    out.u64(kHeaderSize);
    out.u64(dir_hash);
    out.u64(4);
    out.u64(dir_table);
    out.u64(dir_table_size);
    out.u64(file_hash);
    out.u64(4);
    out.u64(file_table);
    out.u64(file_table_size);
    out.u64(data_start);

    out.u32(kNone);  // directory hash table: one empty bucket
    for (size_t i = 0; i < dirs.size(); ++i) {
        Directory* d = dirs[i];
        uint32_t sibling = kNone;
        if (d->parent) {
            auto& list = d->parent->children;
            for (size_t k = 0; k + 1 < list.size(); ++k) {
                if (list[k].get() == d)
                    sibling = list[k + 1]->offset;
            }
        }
        // The root has no parent pointer and names itself, offset 0, as its parent.
        out.u32(d->parent ? d->parent->offset : 0);
        out.u32(sibling);
        out.u32(d->children.empty() ? kNone : d->children.front()->offset);
        out.u32(first_file[i]);
        out.u32(kNone);
        out.u32(static_cast<uint32_t>(d->name.size()));
        write_name(out, d->name);
    }
    out.u32(kNone);  // file hash table: one empty bucket

    uint64_t data_offset = 0;
    std::vector<const RomfsFile*> data_order;
    uint32_t entry = 0;
    for (Directory* d : dirs) {
        for (size_t k = 0; k < d->files.size(); ++k) {
            const std::string& name = d->file_names[k];
            uint32_t next = entry + entry_size(32, name);
            out.u32(d->offset);
            // Files of one directory are written back to back, so the next sibling is simply the
            // following entry.
            out.u32(k + 1 < d->files.size() ? next : kNone);
            out.u64(data_offset);
            out.u64(d->files[k]->data.size());
            out.u32(kNone);
            out.u32(static_cast<uint32_t>(name.size()));
            write_name(out, name);
            // Offsets count from data_start and must advance exactly as the padding in the final
            // loop does: after a 5-byte file the next starts at 16. An empty file does not advance
            // the offset.
            data_offset = (data_offset + d->files[k]->data.size() + 15) / 16 * 16;
            data_order.push_back(d->files[k]);
            entry = next;
        }
    }
    out.pad_to(16);
    // Checks that the bytes written for the tables agree with the sizes computed in the first
    // pass, since the header already carries those.
    if (out.size() != data_start)
        throw std::logic_error("RomFS layout mismatch");
    for (const RomfsFile* file : data_order) {
        out.bytes(file->data);
        out.pad_to(16);
    }
    return out.take();
}

}  // namespace ordwick::fixture
