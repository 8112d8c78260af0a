// QEL package fixtures: record encoding, sealing, and the layout of packages
// from file lists into directories, child slots, data and meta blocks.
#include "support/qel_builder.h"

#include <zstd.h>

#include <stdexcept>

#include "base/checksum.h"
#include "support/source_fixtures.h"

namespace ordwick::fixture {

namespace {

// Lays packages out as raw records and turns those records into file bytes. build_qel_image fills
// a QelRawImage and seals it; encode_qel then writes the superblock, the TOC and the data from
// whatever the fields hold. A test can change fields between the two steps, and must call seal_qel
// afterwards if the sizes and digest are to match again. Offsets in file and package records are
// absolute, so moving the data region means rewriting them.
constexpr uint64_t kTocHeader = 48;

// Rounds up to a multiple of 16: 0 stays 0, 130 becomes 144 and 144 stays 144.
uint64_t align16(uint64_t value) {
    return (value + 15) / 16 * 16;
}

// Writes bytes over whatever already stands at offset, growing the buffer when they reach past its
// end. Growth fills any gap with zeros.
void place(Bytes& out, uint64_t offset, ByteSpan bytes) {
    if (offset > (uint64_t{1} << 30))
        return;  // a deliberately absurd offset: leave it out of the file
    if (out.size() < offset + bytes.size())
        out.resize(offset + bytes.size());
    std::copy(bytes.begin(), bytes.end(), out.begin() + static_cast<ptrdiff_t>(offset));
}

// The record sizes 64, 24 and 80 must match what encode_qel_toc writes for each kind. The count
// comes from the vectors, not from the count fields, which a test may have changed.
uint64_t records_end(const QelRawImage& image) {
    return kTocHeader + 64 * image.packages.size() + 24 * image.directories.size() +
           80 * image.files.size();
}

// One package's directory tree while it is laid out.
struct LayoutDirectory {
    std::string name;
    std::vector<uint64_t> children;  // directory index, or file index | kFileBit
};
// Directory indices fit in 32 bits, so bit 62 can mark a file without colliding with one. The mark
// is needed because files are numbered after all directories, and that total is unknown until
// every package is laid out.
constexpr uint64_t kFileBit = uint64_t{1} << 62;

}  // namespace

// The offset is the pool size before the append, so "ab" then "cd" in an empty pool give (0, 2)
// and (2, 2). Equal names are stored again, not shared.
std::pair<uint32_t, uint32_t> QelRawImage::add_name(std::string_view name) {
    const auto offset = static_cast<uint32_t>(pool.size());
    pool.insert(pool.end(), name.begin(), name.end());
    return {offset, static_cast<uint32_t>(name.size())};
}

// Counts are written from their own fields and may disagree with the vectors, which alone decide
// how many records follow.
Bytes encode_qel_toc(const QelRawImage& image) {
    ByteWriter w;
    w.bytes(image.toc_magic);
    w.u32(image.toc_package_count);
    w.u64(image.directory_count);
    w.u64(image.file_count);
    w.u64(image.pool_offset);
    w.u64(image.pool_size);
    w.u64(image.toc_reserved);
    for (const QelRawPackage& p : image.packages) {
        w.u64(p.title_id);
        w.u32(p.root);
        w.u32(p.exefs);
        w.u32(p.romfs);
        w.u32(p.version);
        w.u8(p.kind);
        w.u8(p.flags);
        w.u16(p.reserved16);
        w.u32(p.reserved32);
        w.u64(p.meta_offset);
        w.u32(p.meta_size);
        w.bytes(p.reserved_tail);
    }
    for (const QelRawDirectory& d : image.directories) {
        w.u32(d.name_offset);
        w.u32(d.name_length);
        w.u32(d.first_child);
        w.u32(d.child_count);
        w.u64(d.reserved);
    }
    for (const QelRawFile& f : image.files) {
        w.u32(f.name_offset);
        w.u32(f.name_length);
        w.u64(f.decoded_size);
        w.u64(f.data_offset);
        w.u64(f.stored_size);
        w.bytes(f.content_sha256);
        w.u8(f.codec);
        w.bytes(f.reserved);
    }
    for (uint32_t slot : image.child_slots)
        w.u32(slot);
    Bytes toc = w.take();
    // The pool goes in last, at its recorded offset: a gap before it becomes zeros, and an offset
    // inside the records overwrites them.
    place(toc, image.pool_offset, image.pool);
    return toc;
}

Bytes encode_qel(const QelRawImage& image) {
    ByteWriter sb;
    sb.bytes(image.magic);
    sb.u16(image.superblock_size);
    sb.u16(image.version);
    sb.u64(image.toc_offset);
    sb.u64(image.toc_size);
    sb.bytes(image.toc_sha256);
    sb.u64(image.data_offset);
    sb.u64(image.file_length);
    sb.u32(image.package_count);
    sb.u32(image.reserved);
    // The fields above take 80 bytes, so 48 zeros complete the 128-byte superblock.
    sb.zeros(48);
    Bytes out = sb.take();
    place(out, image.toc_offset, encode_qel_toc(image));
    if (out.size() < image.data_offset)
        out.resize(image.data_offset);
    place(out, image.data_offset, image.data);
    return out;
}

// Call this after the last change to the records or data. The TOC size and digest live in the
// superblock, outside the hashed bytes, so storing them does not alter the digest. Counts and the
// pool offset are left as they stand.
void seal_qel(QelRawImage& image) {
    const Bytes toc = encode_qel_toc(image);
    if (image.toc_offset + toc.size() > image.data_offset) {
        // move_qel_data calls back into this function, but the new offset lies at or past the
        // TOC's end, so the second pass takes the sealing path. Moving extents changes values, not
        // the TOC's length.
        move_qel_data(image, align16(image.toc_offset + toc.size()));
        return;
    }
    image.toc_size = toc.size();
    image.toc_sha256 = sha256(toc);
    image.file_length = image.data_offset + image.data.size();
}

void move_qel_data(QelRawImage& image, uint64_t data_offset) {
    const uint64_t old = image.data_offset;
    for (QelRawFile& f : image.files) {
        // An empty extent has no place in the data region, so its offset stays untouched. Others
        // keep their distance from the start: with the region moving from 512 to 1024, 528 becomes
        // 1040. Unsigned wraparound keeps the sum right even for an offset below the old start.
        if (f.stored_size > 0)
            f.data_offset = f.data_offset - old + data_offset;
    }
    for (QelRawPackage& p : image.packages) {
        if (p.meta_size > 0)
            p.meta_offset = p.meta_offset - old + data_offset;
    }
    image.data_offset = data_offset;
    seal_qel(image);
}

Bytes zstd_frame(ByteSpan data) {
    Bytes frame(ZSTD_compressBound(data.size()));
    const size_t n = ZSTD_compress(frame.data(), frame.size(), data.data(), data.size(), 3);
    // ZSTD_compress returns either the frame length or an error code in the same value, so it must
    // be checked before it is used as a size.
    if (ZSTD_isError(n))
        throw std::runtime_error(ZSTD_getErrorName(n));
    frame.resize(n);
    return frame;
}

// Works in passes: first the directories and files of all packages are collected, then names,
// child slots and records are made, and last the offsets are assigned. The offsets need the final
// TOC size, which depends on every name and slot.
QelRawImage build_qel_image(const std::vector<QelPackageSpec>& specs) {
    QelRawImage image;
    std::vector<LayoutDirectory> dirs;
    // These pointers refer into specs, which outlives the layout, so file contents are not copied
    // here.
    std::vector<const QelEntrySpec*> files;
    image.directory_paths.resize(specs.size());
    for (size_t pi = 0; pi < specs.size(); ++pi) {
        const QelPackageSpec& spec = specs[pi];
        auto& paths = image.directory_paths[pi];
        const auto root = static_cast<uint32_t>(dirs.size());
        dirs.push_back({"", {}});
        paths[""] = root;
        // Returns the index of path, creating each missing level on the way. For "romfs/a/b" it
        // looks up "romfs", "romfs/a" and "romfs/a/b" in turn; an empty path returns the root.
        auto directory = [&](const std::string& path) {
            uint32_t at = root;
            std::string sofar;
            size_t start = 0;
            while (start < path.size()) {
                size_t slash = path.find('/', start);
                if (slash == std::string::npos)
                    slash = path.size();
                const std::string name = path.substr(start, slash - start);
                sofar = sofar.empty() ? name : sofar + "/" + name;
                auto found = paths.find(sofar);
                if (found == paths.end()) {
                    const auto index = static_cast<uint32_t>(dirs.size());
                    // This can reallocate dirs, so the walk holds indices and not references to
                    // its elements.
                    dirs.push_back({name, {}});
                    const bool content = at == root && (name == "exefs" || name == "romfs");
                    // When unlisted, the directory still has its index and record, and the
                    // package's exefs or romfs field still points to it; only the root's child
                    // range omits it. A deeper directory of the same name is always listed.
                    if (!content || spec.list_content_under_root)
                        dirs[at].children.push_back(index);
                    found = paths.emplace(sofar, index).first;
                }
                at = found->second;
                start = slash + 1;
            }
            return at;
        };
        // These come before the files, so their indices precede those of directories that only
        // file paths bring in.
        for (const std::string& d : spec.directories)
            directory(d);
        for (const QelEntrySpec& f : spec.files) {
            const size_t slash = f.path.rfind('/');
            const uint32_t parent =
                slash == std::string::npos ? root : directory(f.path.substr(0, slash));
            // The current size is the index this file gets from the push_back below, so the two
            // lines must keep this order.
            dirs[parent].children.push_back(files.size() | kFileBit);
            files.push_back(&f);
        }
        QelRawPackage package;
        package.title_id = spec.title_id;
        package.root = root;
        package.version = spec.version;
        package.kind = spec.kind;
        package.flags = spec.flags;
        if (auto e = paths.find("exefs"); e != paths.end())
            package.exefs = e->second;
        if (auto r = paths.find("romfs"); r != paths.end())
            package.romfs = r->second;
        image.packages.push_back(package);
    }

    const uint64_t dir_count = dirs.size();
    for (const LayoutDirectory& d : dirs) {
        QelRawDirectory raw;
        std::tie(raw.name_offset, raw.name_length) = image.add_name(d.name);
        // The range starts at the number of slots used so far. An empty directory therefore gets a
        // count of zero and a start equal to the next directory's.
        raw.first_child = static_cast<uint32_t>(image.child_slots.size());
        raw.child_count = static_cast<uint32_t>(d.children.size());
        // With 3 directories in the whole image, directory 2 is written as slot value 2 and file 1
        // as 3 + 1 = 4.
        for (uint64_t child : d.children)
            image.child_slots.push_back(
                static_cast<uint32_t>(child & kFileBit ? dir_count + (child & ~kFileBit) : child));
        image.directories.push_back(raw);
    }
    std::vector<Bytes> stored;
    for (const QelEntrySpec* f : files) {
        QelRawFile raw;
        // Without a slash, rfind gives npos and adding 1 wraps to 0, so the whole path is the
        // name.
        const std::string name = f->path.substr(f->path.rfind('/') + 1);
        std::tie(raw.name_offset, raw.name_length) = image.add_name(name);
        raw.decoded_size = f->content.size();
        raw.codec = f->codec;
        // The digest covers the decoded content, even when the stored bytes are compressed or
        // replaced.
        raw.content_sha256 = f->sha256 ? *f->sha256 : sha256(f->content);
        // Explicit stored bytes win over the codec. Empty content with codec 1 is stored as no
        // bytes at all, not as an empty frame, so its stored size is 0.
        if (f->stored)
            stored.push_back(*f->stored);
        else if (f->codec == 1 && !f->content.empty())
            stored.push_back(zstd_frame(f->content));
        else
            stored.push_back(f->content);
        raw.stored_size = stored.back().size();
        image.files.push_back(raw);
    }

    image.package_count = image.toc_package_count = static_cast<uint32_t>(specs.size());
    image.directory_count = image.directories.size();
    image.file_count = image.files.size();
    // One package with only its root and one file "a" has records ending at 48 + 64 + 24 + 80 =
    // 216 and one slot, so the pool starts at 220. Its one byte makes the TOC 221 bytes; from
    // offset 128 that ends at 349, and data starts at 352.
    image.pool_offset = (records_end(image) + 4 * image.child_slots.size() + 3) / 4 * 4;
    image.pool_size = image.pool.size();
    const uint64_t toc_size = image.pool_offset + image.pool_size;
    image.data_offset = align16(image.toc_offset + toc_size);

    ByteWriter data;
    for (size_t i = 0; i < image.files.size(); ++i) {
        // A file with nothing stored keeps data offset 0 and adds no padding.
        if (image.files[i].stored_size == 0)
            continue;
        // Padding counts from the start of the region, which is itself a multiple of 16, so the
        // absolute offset is aligned too.
        data.pad_to(16);
        image.files[i].data_offset = image.data_offset + data.size();
        data.bytes(stored[i]);
    }
    for (size_t i = 0; i < specs.size(); ++i) {
        if (specs[i].meta.empty())
            continue;
        data.pad_to(16);
        image.packages[i].meta_offset = image.data_offset + data.size();
        image.packages[i].meta_size = static_cast<uint32_t>(specs[i].meta.size());
        data.bytes(specs[i].meta);
    }
    image.data = data.take();
    // The data must be in place first, because the file length is computed from it.
    seal_qel(image);
    return image;
}

Bytes build_qel(const std::vector<QelPackageSpec>& packages) {
    return encode_qel(build_qel_image(packages));
}

// A package number out of range throws std::out_of_range from at, an unknown path
// std::runtime_error.
uint32_t qel_directory_index(const QelRawImage& image, size_t package, const std::string& path) {
    const auto& paths = image.directory_paths.at(package);
    auto found = paths.find(path);
    if (found == paths.end())
        throw std::runtime_error("no QEL directory " + path);
    return found->second;
}

// Three data bytes give a record of 8 + 3 = 11 bytes; no padding follows.
Bytes qel_meta_record(uint16_t type, ByteSpan data) {
    ByteWriter w;
    w.u16(type);
    w.u16(0);
    w.u32(static_cast<uint32_t>(data.size()));
    w.bytes(data);
    return w.take();
}

Bytes qel_localized(const std::vector<std::pair<std::string, Bytes>>& entries) {
    ByteWriter w;
    for (const auto& [tag, value] : entries) {
        // The length has one byte, so a tag may have at most 255 bytes. Tag "en" with a 3-byte
        // value takes 1 + 2 + 4 + 3 = 10 bytes.
        w.u8(static_cast<uint8_t>(tag.size()));
        w.text(tag);
        w.u32(static_cast<uint32_t>(value.size()));
        w.bytes(value);
    }
    return w.take();
}

Result<QelIndex> read_qel_bytes(const Bytes& bytes, const ImportLimits& limits) {
    // Declared before the reader so that it is destroyed after it, keeping the registration alive
    // for the whole read.
    RegisteredBytes source("qel-index.qel", bytes);
    auto reader = open_source_or_file(source.path());
    if (!reader)
        return std::unexpected(io_error(reader.error()));
    return read_qel_index(*reader, limits);
}

Bytes qel_text(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

}  // namespace ordwick::fixture
