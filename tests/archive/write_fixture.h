// Writer inputs built in memory for the write-driver tests: byte generators,
// Media payloads of every type, readers with scripted faults, and one rich
// input with several applications, snapshots, resources and an extra tree.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "archive/snapshot_identity.h"
#include "archive/writer_input.h"
#include "base/bytes.h"
#include "base/options.h"

namespace ordwick::write_testing {

// Options of tests whose writes need no flush to disk.
inline WriterOptions quick_options() {
    WriterOptions options;
    // Every other field keeps its default, so a caller can adjust the returned copy for the one
    // setting it studies.
    options.durable = 0;
    return options;
}

// Deterministic incompressible bytes.
inline Bytes random_bytes(size_t size, uint64_t seed) {
    Bytes out(size);
    // A xorshift state of zero would stay zero and yield only zero bytes; the added constant keeps
    // seed 0 from starting there.
    uint64_t x = seed * 0x9E3779B97F4A7C15ull + 0x2545F4914F6CDD1Dull;
    for (size_t i = 0; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        // One byte is taken per step, so a shorter result is a prefix of a longer one with the
        // same seed. Content that must differ needs another seed, not just another size.
        out[i] = static_cast<uint8_t>(x >> 24);
    }
    return out;
}

// Deterministic compressible, text-like bytes.
inline Bytes text_bytes(size_t size, uint64_t seed) {
    static const char* const words[] = {"archive ", "snapshot ", "block ", "the ",   "of ",
                                        "content ", "catalog ",  "media ", "frame ", "\n"};
    Bytes out;
    out.reserve(size);
    uint64_t x = seed + 1;
    while (out.size() < size) {
        x = x * 6364136223846793005ull + 1442695040888963407ull;
        // The high bits choose the word because the low bits of such a generator repeat after
        // short periods. The modulus must equal the number of entries in `words`.
        const char* w = words[(x >> 33) % 10];
        // The size test also cuts inside a word, so the result has exactly `size` bytes: if the
        // first word is "archive ", a size of 5 gives "archi".
        for (const char* p = w; *p && out.size() < size; ++p)
            out.push_back(static_cast<uint8_t>(*p));
    }
    return out;
}

// Eight fixed lead bytes followed by random ones: 3000 gives 8 + 2992. A size below 8 still
// returns all eight lead bytes, so the result can be longer than asked.
inline Bytes png_payload(size_t size, uint64_t seed) {
    Bytes out = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
    Bytes rest = random_bytes(size > 8 ? size - 8 : 0, seed);
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
}

// Works like png_payload with three lead bytes: 1500 gives 3 + 1497, and a size below 3 still
// returns three bytes.
inline Bytes jpeg_payload(size_t size, uint64_t seed) {
    Bytes out = {0xFF, 0xD8, 0xFF};
    Bytes rest = random_bytes(size > 3 ? size - 3 : 0, seed);
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
}

// The declared size is taken from the bytes themselves, and each call makes its own reader, so one
// buffer can feed several media entries.
inline MediaSource media_of(const Bytes& bytes, MediaType type) {
    return media_source(std::make_unique<MemorySource>(bytes), bytes.size(), type);
}

// A reader that runs `on_read` before each read (to set a cancel token, say)
// and delivers its bytes, optionally more or fewer than the declared size.
class HookedSource : public ByteSource {
  public:
    HookedSource(Bytes bytes, std::function<void()> on_read)
        : bytes_(std::move(bytes)), on_read_(std::move(on_read)) {}
    IoResult<size_t> read(MutableByteSpan buffer) override {
        // Calling an empty std::function throws, and scripted_file passes an empty one by default.
        // A hook that is set also runs before the read that returns 0.
        if (on_read_)
            on_read_();
        // `pos_` never passes the end, so the subtraction cannot wrap. Ten bytes read through a
        // buffer of four give 4, 4, 2 and then 0, which marks the end.
        size_t n = std::min(buffer.size(), bytes_.size() - pos_);
        std::copy_n(bytes_.begin() + static_cast<ptrdiff_t>(pos_), n, buffer.begin());
        pos_ += n;
        return n;
    }

  private:
    Bytes bytes_;
    size_t pos_ = 0;
    std::function<void()> on_read_;
};

// The honest counterpart of scripted_file: declared size and delivered bytes agree.
inline FileInput memory_file(const Bytes& bytes) {
    return new_file_input(bytes.size(), std::make_unique<MemorySource>(bytes));
}

// A file declared as `declared` bytes whose reader yields `bytes`.
inline FileInput scripted_file(Bytes bytes, uint64_t declared, std::function<void()> on_read = {}) {
    // The two sizes are independent: declaring 5 for three bytes makes a reader that ends early,
    // declaring 2 makes one that delivers too much. HookedSource itself never learns the declared
    // size.
    return new_file_input(declared,
                          std::make_unique<HookedSource>(std::move(bytes), std::move(on_read)));
}

// Builds a new reader on each call, so the same content can appear in several trees without two
// entries sharing a read position.
inline InputEntry file_of(const std::string& name, const Bytes& bytes) {
    return file_entry(name, memory_file(bytes));
}

// In the inputs below, each application id also serves as the id of its primary Program and of its
// base snapshot's program. kAddonA appears just as the DLC's add-on title.
inline constexpr uint64_t kAppA = 0x0100000000001000ull;
inline constexpr uint64_t kAppB = 0x0100000000003000ull;
inline constexpr uint64_t kAddonA = 0x0100000000002001ull;

inline std::array<uint8_t, 16> content_id(uint8_t fill) {
    std::array<uint8_t, 16> id;
    // The array starts uninitialized, so the fill must cover it before it is returned. Ids made
    // from different fill values are distinct.
    id.fill(fill);
    return id;
}

// Lets a dependency point at a snapshot by type, version and program instead of by a finished
// digest. rich_input passes Base, 0 and kAppA, the same values it sets on A's base.
inline Digest pending(SnapshotType type, uint32_t version, std::optional<uint64_t> program) {
    return make_pending_identity(PendingTarget{type, version, program});
}

// Content shared between snapshots and applications of the rich input.
struct FixtureContent {
    // Seeds 1 to 10 here and 11 to 17 in the functions below are all different, so contents repeat
    // just where a field or a seed is reused on purpose. A new payload should take an unused seed.
    Bytes shared_random = random_bytes(300 * 1024, 1);
    Bytes shared_text = text_bytes(200 * 1024, 2);
    // The extra 5 bytes give 71685, a length that is no multiple of 1024, so the content ends in a
    // partial unit of any such size.
    Bytes base_text = text_bytes(70 * 1024 + 5, 3);
    Bytes update_text = text_bytes(90 * 1024, 4);
    Bytes icon_png = png_payload(3000, 5);
    Bytes icon_jpeg = jpeg_payload(1500, 6);
    Bytes nacp_base = random_bytes(0x4000, 7);
    Bytes nacp_update = random_bytes(0x4000, 8);
    Bytes npdm = random_bytes(700, 9);
    Bytes opaque = text_bytes(100, 10);
};

// The icon and both opaque entries are the same in every call, while title, NACP and locales vary.
// Two snapshots built here therefore share some media and differ in the rest.
inline DisplayMetadataInput rich_metadata(const FixtureContent& c, const std::string& title,
                                          bool with_locales, const Bytes& nacp) {
    DisplayMetadataInput m;
    m.title = title;
    m.publisher = "Ordwick Test Publisher";
    m.icon = media_of(c.icon_png, MediaType::Png);
    m.nacp = media_of(nacp, MediaType::Nacp);
    if (with_locales) {
        // This locale has a title but an empty icon source, while the next has both. They are also
        // added out of alphabetical order.
        m.localized.push_back(LocalizedInput{"ja", std::string("Japanese title"), MediaSource{}});
        m.localized.push_back(LocalizedInput{"en-us", std::string("English title"),
                                             media_of(c.icon_jpeg, MediaType::Jpeg)});
    }
    m.opaque_media.push_back(media_of(c.opaque, MediaType::Opaque));
    m.opaque_media.push_back(media_of(text_bytes(40, 11), MediaType::Opaque));
    return m;
}

// Application A on Switch1 with its primary Program and no snapshots yet.
inline ApplicationInput application_a() {
    ApplicationInput a;
    a.application_id = kAppA;
    a.platform = Platform::Switch1;
    a.programs.push_back(
        ProgramInput{MediaSource{}, kAppA, content_id(0xA1), ProgramKind::Primary});
    return a;
}

// Application A: base, update (pending dependency on the base) and a DLC
// (pending dependency on the base); application B: a base that shares bytes
// with A, a dependency outside the archive. Source resources (one repeated)
// and an extra tree.
inline WriterInput rich_input(const FixtureContent& c) {
    WriterInput input;

    ApplicationInput a = application_a();

    SnapshotInput base;
    base.program_id = kAppA;
    base.snapshot_type = SnapshotType::Base;
    base.numeric_version = 0;
    // The DLC repeats this id in its dependency on the base, so the two must change together.
    base.content_id = content_id(0xB0);
    base.display_version = "1.0.0";
    base.npdm = media_of(c.npdm, MediaType::Npdm);
    base.native_value = 7;
    base.display_metadata = rich_metadata(c, "Base title", true, c.nacp_base);
    {
        InputTree exefs;
        exefs.push_back(file_of("main", c.base_text));
        // The same bytes as `base.npdm`, so this content enters the input both as media and as a
        // file in the tree.
        exefs.push_back(file_of("main.npdm", c.npdm));
        InputTree romfs;
        romfs.push_back(file_of("data.bin", c.shared_random));
        romfs.push_back(file_of("notes.txt", c.shared_text));
        // A file of zero bytes, matched further down by a directory without children: both must be
        // representable though they hold no content.
        romfs.push_back(file_of("empty", {}));
        // The folders are added out of alphabetical order, so the input does not arrive sorted by
        // name.
        base.tree.push_back(directory_entry("romfs", std::move(romfs)));
        base.tree.push_back(directory_entry("exefs", std::move(exefs)));
        base.tree.push_back(directory_entry("empty-dir", {}));
    }
    // `base` is moved from here on. The update and the DLC refer to it through a pending identity,
    // not through this object.
    a.snapshots.push_back(std::move(base));

    SnapshotInput update;
    update.program_id = kAppA;
    update.snapshot_type = SnapshotType::Update;
    update.numeric_version = 65536;
    update.content_id = content_id(0xB1);
    update.display_version = "1.0.1";
    update.display_metadata = rich_metadata(c, "Updated title", false, c.nacp_update);
    // Names the base by pending identity alone, without a content id; the DLC's dependency gives
    // both.
    update.dependencies.push_back(DependencyInput{DependencyKind::RequiredBase, std::nullopt,
                                                  pending(SnapshotType::Base, 0, kAppA)});
    {
        InputTree romfs;
        romfs.push_back(
            file_of("data.bin", c.shared_random));  // same path and owner: one File record
        romfs.push_back(file_of("notes.txt", c.update_text));
        update.tree.push_back(directory_entry("romfs", std::move(romfs)));
    }
    a.snapshots.push_back(std::move(update));

    SnapshotInput dlc;
    // A DLC is identified by its add-on title; the program id that the base and update carry is
    // left unset.
    dlc.addon_title_id = kAddonA;
    dlc.snapshot_type = SnapshotType::Dlc;
    dlc.numeric_version = 0;
    dlc.dependencies.push_back(DependencyInput{DependencyKind::Requires, content_id(0xB0),
                                               pending(SnapshotType::Base, 0, kAppA)});
    dlc.tree.push_back(file_of("copy-of-data.bin", c.shared_random));  // other path: same blocks
    a.snapshots.push_back(std::move(dlc));
    input.applications.push_back(std::move(a));

    ApplicationInput b;
    b.application_id = kAppB;
    b.platform = Platform::Switch2;
    b.programs.push_back(ProgramInput{MediaSource{}, kAppB, std::nullopt, ProgramKind::Primary});
    SnapshotInput bbase;
    bbase.program_id = kAppB;
    bbase.snapshot_type = SnapshotType::Base;
    // The metadata must exist before the `->` accesses below; dereferencing an empty optional is
    // undefined.
    bbase.display_metadata = DisplayMetadataInput{};
    bbase.display_metadata->title = "Second application";
    bbase.display_metadata->icon = media_of(c.icon_png, MediaType::Png);  // the same icon as A
    Digest outside{};
    outside.fill(0x5A);
    bbase.dependencies.push_back(
        DependencyInput{DependencyKind::Recommends, std::nullopt, outside});
    // The bytes of A's romfs/notes.txt under another name and another application, so the sharing
    // crosses both borders.
    bbase.tree.push_back(file_of("shared.txt", c.shared_text));
    bbase.tree.push_back(file_of("random.bin", random_bytes(50000, 12)));
    b.snapshots.push_back(std::move(bbase));
    input.applications.push_back(std::move(b));

    auto resource = [&](uint32_t kind, uint64_t app, Platform platform, InputTree files) {
        SourceResourceInput r;
        r.kind = kind;
        r.application_id = app;
        r.platform = platform;
        r.files = std::move(files);
        return r;
    };
    InputTree res1;
    res1.push_back(file_of("package.bin", random_bytes(20000, 13)));
    res1.push_back(file_of("ticket", text_bytes(600, 14)));
    // Same seeds, sizes and names as `res1` but in reverse order, so the two resources are equal
    // only when the order of their files is ignored.
    InputTree res1_again;
    res1_again.push_back(file_of("ticket", text_bytes(600, 14)));
    res1_again.push_back(file_of("package.bin", random_bytes(20000, 13)));
    InputTree update_res;
    update_res.push_back(file_of("partition.hfs0", random_bytes(9000, 15)));
    input.source_resources.push_back(resource(0, kAppA, Platform::Switch1, std::move(res1)));
    input.source_resources.push_back(resource(1, kAppB, Platform::Switch2, std::move(update_res)));
    // The repeat comes after an unrelated resource, so comparing neighbours alone would not find
    // it.
    input.source_resources.push_back(resource(0, kAppA, Platform::Switch1, std::move(res1_again)));

    InputTree extra;
    InputTree logs;
    logs.push_back(file_of("convert.log", text_bytes(5000, 16)));
    extra.push_back(directory_entry("logs", std::move(logs)));
    extra.push_back(file_of("readme.txt", text_bytes(300, 17)));
    input.extra_tree = std::move(extra);
    return input;
}

// One application with one base snapshot holding `tree`.
inline WriterInput single_snapshot_input(InputTree tree) {
    WriterInput input;
    ApplicationInput a;
    a.application_id = kAppA;
    a.platform = Platform::Switch1;
    // Just the primary Program, with no content id and no media; the snapshot likewise gets no
    // metadata or dependencies, so the size of the input is governed by `tree`.
    a.programs.push_back(ProgramInput{MediaSource{}, kAppA, std::nullopt, ProgramKind::Primary});
    SnapshotInput base;
    base.program_id = kAppA;
    base.snapshot_type = SnapshotType::Base;
    base.tree = std::move(tree);
    a.snapshots.push_back(std::move(base));
    input.applications.push_back(std::move(a));
    return input;
}

}  // namespace ordwick::write_testing
