// Randomised mutations of built console packages, NCA units, CNMT and NACP
// bytes and LZ4 blocks: whatever the bytes say, every parser answers with a
// value or a refusal, its results stay inside their containers, and (in the
// sanitizer build) no access leaves a buffer. Seeds are fixed so that a failure
// repeats.
#include <gtest/gtest.h>
#include <lz4.h>

#include <random>

#include "base/checksum.h"
#include "native/content_meta.h"
#include "native/lz4_block.h"
#include "native/nacp.h"
#include "native/nca_compression.h"
#include "native/nca_verify.h"
#include "native/partition_table.h"
#include "native_test_util.h"

namespace ordwick {
namespace {

using namespace fixture;

InventoryLimits strict() {
    return default_inventory_limits(true);
}

// Values that sit on the edges of the checks: zero, small counts, unit and
// block sizes, the tops of u32 and u64.
// clang-format off
constexpr uint64_t kEdgeValues[] = {
    0, 1, 2, 3, 5, 6, 7, 15, 16, 24, 32, 0x1FF, 0x200, 0x201, 0xC00, 0x1000, 0x4000, 0x10000,
    0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0x100000000, 0x7FFFFFFFFFFFFFFF, 0x8000000000000000,
    0xFFFFFFFFFFFFFFF0, 0xFFFFFFFFFFFFFFFF};
// clang-format on

class Mutator {
  public:
    explicit Mutator(uint64_t seed) : rng_(seed) {}

    // Returns a value in [0, n), so callers add 1 when they need a count of at least one or when
    // the upper bound itself must be reachable. Zero is answered without a draw, because a modulo
    // by zero would be undefined.
    uint64_t below(uint64_t n) { return n == 0 ? 0 : rng_() % n; }
    bool chance(uint32_t percent) { return below(100) < percent; }

    // An edge value, or now and then a plain random one.
    uint64_t interesting() {
        // A quarter of the values are unrestricted 64-bit draws, which keeps the checks from being
        // met with listed edges alone.
        if (chance(25))
            return rng_();
        return kEdgeValues[below(std::size(kEdgeValues))];
    }

    // One change inside [lo, hi) of `bytes`: a flipped bit, a random byte, or an
    // edge value written as u16, u32 or u64.
    void mutate(Bytes& bytes, size_t lo, size_t hi) {
        // Callers may pass a range that runs past the buffer, such as a section start plus a fixed
        // length. It is cut here, and a range that ends up empty changes nothing.
        hi = std::min(hi, bytes.size());
        if (lo >= hi)
            return;
        size_t at = lo + below(hi - lo);
        switch (below(5)) {
            case 0:
                bytes[at] ^= static_cast<uint8_t>(1u << below(8));
                break;
            case 1:
                bytes[at] = static_cast<uint8_t>(rng_());
                break;
            case 2:
                // Rounding down lands the write on a whole field when fields are naturally
                // aligned: 0x24B becomes 0x24A here, and 0x248 for the 4 and 8 byte cases. With an
                // unaligned lo the write could begin below lo, so ranges should start on a
                // multiple of 8.
                put(bytes, at & ~size_t{1}, interesting(), 2);
                break;
            case 3:
                put(bytes, at & ~size_t{3}, interesting(), 4);
                break;
            default:
                put(bytes, at & ~size_t{7}, interesting(), 8);
                break;
        }
    }

  private:
    // Stores the low `width` bytes in little-endian order and drops the rest, so 0x100000000
    // written as u32 becomes 0. Bytes that would fall past the end of the buffer are skipped,
    // which can leave a field partly written.
    static void put(Bytes& bytes, size_t at, uint64_t value, size_t width) {
        for (size_t i = 0; i < width && at + i < bytes.size(); ++i)
            bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
    }

    // The standard fixes the output of this engine for a given seed. All choices of a test share
    // the one stream, so an added, removed or reordered draw changes the iterations after it, and
    // an iteration number from an old failure then no longer names the same input.
    std::mt19937_64 rng_;
};

// Recomputes the digests of the four FS headers, so that changes to an FS
// header reach the checks behind its digest.
void rehash_fs_headers(Bytes& nca) {
    // The last header hashed below ends at 0xC00, so a shorter unit must return before any subspan
    // is taken.
    if (nca.size() < kNcaHeaderSize)
        return;
    for (size_t i = 0; i < 4; ++i) {
        // Header i lies at 0x400 + 0x200 * i and its digest at 0x280 + 32 * i. For i = 2 the bytes
        // 0x800 to 0xA00 are hashed into 0x2C0. Earlier mutations of the digest fields themselves
        // are overwritten.
        Digest d = sha256(ByteSpan(nca).subspan(0x400 + 0x200 * i, 0x200));
        std::memcpy(nca.data() + 0x280 + 32 * i, d.data(), 32);
    }
}

// Tests that offset + size <= limit without forming the sum, which could wrap: offset
// 0xFFFFFFFFFFFFFFF0 with size 0x20 would add up to 0x10 and look small. The first comparison must
// come first, as it keeps limit - offset from going below zero.
bool inside(uint64_t offset, uint64_t size, uint64_t limit) {
    return offset <= limit && size <= limit - offset;
}

void expect_refusal_has_text(const ParseError& e) {
    EXPECT_FALSE(e.message.empty());
    // ResourceLimit serves as the highest valid kind, so an enumerator with a larger value would
    // fail this check until the bound is moved.
    EXPECT_LE(static_cast<unsigned>(e.kind), static_cast<unsigned>(ParseErrorKind::ResourceLimit));
}

// Runs every parser of a unit over it and checks what the results promise.
void exercise_unit(SourceWindow& window, uint64_t unit_offset, uint64_t unit_size) {
    const InventoryLimits limits = strict();
    NcaHeaderOutcome outcome = parse_nca_header(window, unit_offset, unit_size);
    // A refusal is a good answer for mutated bytes, so it ends the run after its text is checked.
    // An outcome that is neither an error nor a header also returns early, with nothing further to
    // verify.
    if (auto* e = std::get_if<ParseError>(&outcome)) {
        expect_refusal_has_text(*e);
        return;
    }
    auto* header = std::get_if<NcaHeader>(&outcome);
    if (!header)
        return;
    const size_t n = header->sections.size();
    // These are ASSERTs because the code below indexes by section, and a mismatch would make the
    // test itself read out of bounds. An ASSERT leaves only this function, which is why the test
    // loops look at HasFatalFailure afterwards.
    ASSERT_GE(n, 1u);
    ASSERT_EQ(n, header->hash_data.size());
    ASSERT_EQ(n, header->patch_info.size());
    ASSERT_EQ(n, header->sparse_or_metadata_hashed.size());
    ASSERT_EQ(n, header->compression_info.size());
    ASSERT_EQ(n, header->metadata_hash_info.size());
    for (size_t i = 0; i < n; ++i) {
        const NcaSection& s = header->sections[i];
        // Section bounds are relative to the start of the unit. They are held against the declared
        // unit_size, which may be larger than the window really is.
        EXPECT_GE(s.start, kNcaHeaderSize);
        EXPECT_LT(s.start, s.end);
        EXPECT_LE(s.end, unit_size);
        // An absent layout is accepted, since not all sections have one. When present, its offsets
        // count from the start of the section, so the limit is the section's size and not its end.
        if (auto layout = check_sha256_layout(*header, i)) {
            EXPECT_TRUE(inside(layout->hash_table_offset, layout->hash_table_size, s.size()));
            EXPECT_TRUE(inside(layout->data_offset, layout->data_size, s.size()));
        }
        if (auto level = locate_ivfc_romfs(*header, i)) {
            EXPECT_TRUE(inside(level->offset, level->size, s.size()));
            (void)verify_ivfc_section(*header, window, i, limits);
        }
    }
    if (auto pfs = read_partition_fs(*header, window, limits)) {
        const NcaSection& s = header->sections[pfs->section];
        // Partition entries carry offsets into the whole window, unlike the layouts above, so the
        // section start is shifted by unit_offset. A unit at 0x4000 with a section from 0xC00 to
        // 0x1C00 allows entries between 0x4C00 and 0x5C00.
        const uint64_t section_start = unit_offset + s.start;
        for (const PartitionEntry& entry : pfs->entries) {
            EXPECT_GE(entry.offset, section_start);
            EXPECT_TRUE(inside(entry.offset, entry.size, section_start + s.size()));
            if (entry.name.ends_with(".cnmt")) {
                // A failed read is tolerated, because the window may be shorter than the entry
                // claims. Bytes that do arrive go to the CNMT parser, which must yield a value or
                // a refusal with text.
                auto bytes = read_bounded_range(window, entry.offset, entry.size,
                                                limits.max_native_metadata_bytes, "CNMT");
                if (bytes) {
                    auto meta = parse_cnmt(*bytes);
                    if (!meta)
                        expect_refusal_has_text(meta.error());
                }
            }
        }
    } else {
        expect_refusal_has_text(pfs.error());
    }
    auto sparse = detect_sparse_program(*header, window, limits);
    // The result has two layers: whether detection worked, and whether it found a sparse section.
    // A failed detection counts as none found. Index 0 is also a real section, so the separate
    // flag passed to verify_nca_sections tells the two cases apart.
    size_t skipped = sparse && *sparse ? **sparse : 0;
    if (sparse && *sparse) {
        EXPECT_LT(**sparse, n);
    }
    SectionCheck check = verify_nca_sections(window, *header, limits, sparse && *sparse, skipped);
    if (check.kind == SectionCheck::Kind::Failed) {
        EXPECT_FALSE(check.message.empty());
    }
}

// Parses a package as a DNSP or a DXCI, then every NCA it holds.
void exercise_package(Bytes bytes, bool dxci, uint64_t window_length) {
    const InventoryLimits limits = strict();
    SourceWindow window = memory_window(std::move(bytes), window_length);
    // A lambda cannot name itself, so it receives itself as `self`, and the explicit void return
    // type lets it be called inside its own body. Depth 0 is the outermost table and depth 1 a
    // partition of a DXCI; no call goes deeper.
    auto walk = [&](uint64_t start, uint64_t end, bool hfs0, auto& self, int depth) -> void {
        auto entries = parse_partition_table(window, start, end, hfs0, limits);
        if (!entries) {
            expect_refusal_has_text(entries.error());
            return;
        }
        for (const PartitionEntry& entry : *entries) {
            EXPECT_GE(entry.offset, start);
            EXPECT_TRUE(inside(entry.offset, entry.size, end));
            EXPECT_FALSE(entry.name.empty());
            if (dxci && depth == 0) {
                // In the root table of a DXCI each entry is itself a partition, so it is walked as
                // a table over exactly its own range, whatever its name is. Only the second level
                // is searched for NCA names.
                self(entry.offset, entry.offset + entry.size, true, self, 1);
            } else if (entry.name.ends_with(".nca")) {
                exercise_unit(window, entry.offset, entry.size);
            }
        }
    };
    if (dxci) {
        uint8_t root[8];
        // A window that ends before 0x138 has no root offset to follow, so there is nothing to
        // walk.
        if (!read_range_at(window, 0x130, root))
            return;
        uint64_t start = load_u64le(root);
        // The root offset comes straight from mutated bytes and may lie past the window. It is
        // passed on unchecked on purpose, as parse_partition_table has to refuse such a range.
        walk(start, window.length, true, walk, 0);
    } else {
        walk(0, window.length, false, walk, 0);
    }
}

// Built units of every kind the parsers tell apart: an ExeFS Program with a
// RomFS, a Control unit with three IVFC layers, a Meta unit with its CNMT, and
// a sparse base Program.
std::vector<Bytes> sample_units() {
    std::vector<Bytes> units;
    ContentSet set = build_content_set(base_title());
    for (const ContentUnit& unit : set.units)
        units.push_back(unit.data);

    NcaSpec program = test::program_nca_spec();
    program.sections.push_back(romfs_section(pattern_bytes(0x1800, 3), 9, 3));
    units.push_back(build_nca(program));
    units.push_back(build_nca(test::control_nca_spec(pattern_bytes(0x2100, 4), 10, 4)));

    TitleSpec sparse = base_title();
    sparse.faults.sparse_fake_table = true;
    // push_back copies the data while the temporary content set is still alive; it is destroyed at
    // the end of this statement, so a pointer into it must not be kept.
    units.push_back(build_content_set(sparse).find(NcaContentType::Program)->data);
    return units;
}

// The structural ranges of a unit: its header fields, its FS headers, and the
// first bytes of each section (the PFS0 and RomFS headers inside them).
std::vector<std::pair<size_t, size_t>> unit_hot_ranges(ByteSpan nca) {
    std::vector<std::pair<size_t, size_t>> ranges = {{0x200, 0x300}, {0x400, 0xC00}};
    for (size_t i = 0; i < 4; ++i) {
        // Section starts are stored as u32 counts of 0x200 bytes: 6 means 0xC00. Widening before
        // the multiplication keeps large counts from wrapping. The reads reach 0x274, so the unit
        // must be at least that long.
        uint64_t start = uint64_t{load_u32le(nca.data() + 0x240 + 16 * i)} * 0x200;
        // Slots whose start falls inside the header, such as a zero one, or past the end of the
        // unit add no range. The range end may exceed the unit, since mutate cuts it.
        if (start >= kNcaHeaderSize && start < nca.size())
            ranges.push_back({start, start + 0x2100});
    }
    return ranges;
}

TEST(ParserMutations, NcaUnitsNeverReadOutsideTheirWindow) {
    const std::vector<Bytes> units = sample_units();
    Mutator m(0x5EED0001);
    for (int iteration = 0; iteration < 1500; ++iteration) {
        const Bytes& original = units[m.below(units.size())];
        Bytes nca = original;
        // Ranges are taken before the first change, while the section table is intact, so later
        // changes still hit real section starts.
        const auto hot = unit_hot_ranges(nca);
        const uint64_t changes = 1 + m.below(4);
        bool touched_fs_header = false;
        for (uint64_t c = 0; c < changes; ++c) {
            if (m.chance(15)) {
                m.mutate(nca, 0, nca.size());
            } else {
                auto [lo, hi] = hot[m.below(hot.size())];
                // Only picks of the FS header range set this flag; a change from the whole-unit
                // branch that happens to land there does not.
                touched_fs_header |= lo == 0x400;
                m.mutate(nca, lo, hi);
            }
        }
        // The remaining 15 percent keep stale digests, so the refusal for a digest mismatch is
        // exercised too.
        if (touched_fs_header && m.chance(85))
            rehash_fs_headers(nca);
        uint64_t unit_size = nca.size();
        uint64_t length = nca.size();
        if (m.chance(10))
            length = m.below(nca.size() + 1);  // a window shorter than the unit
        if (m.chance(5))
            unit_size = m.interesting();  // a container entry that disagrees
        SCOPED_TRACE("iteration " + std::to_string(iteration));
        SourceWindow window = memory_window(std::move(nca), length);
        exercise_unit(window, 0, unit_size);
        // Without this, a fatal failure in exercise_unit would end only that call and the loop
        // would go on with the next iteration.
        if (::testing::Test::HasFatalFailure())
            return;
    }
}

TEST(ParserMutations, PackagesNeverReadOutsideTheirWindow) {
    ContentSet base = build_content_set(base_title());
    ContentSet dlc = build_content_set(dlc_title());
    const Bytes dnsp = build_dnsp(base.files());
    const Bytes dxci =
        build_dxci({{"normal", {}}, {"secure", base.files()}, {"update", {}}}, 0x200);
    std::vector<NamedFile> both = base.files();
    for (const NamedFile& f : dlc.files())
        both.push_back(f);
    const Bytes big = build_dnsp(both);

    Mutator m(0x5EED0002);
    for (int iteration = 0; iteration < 600; ++iteration) {
        const int pick = static_cast<int>(m.below(3));
        const bool is_dxci = pick == 1;
        Bytes bytes = pick == 0 ? dnsp : pick == 1 ? dxci : big;
        // The partition headers and entry tables, then anywhere.
        const size_t table_start = is_dxci ? 0x200 : 0;
        const uint64_t changes = 1 + m.below(3);
        for (uint64_t c = 0; c < changes; ++c) {
            if (m.chance(80)) {
                m.mutate(bytes, table_start, table_start + 0x400);
            } else if (is_dxci && m.chance(50)) {
                // This range covers the root offset at 0x130 that exercise_package reads. For a
                // DXCI, about 80 percent of changes hit the tables, 10 percent this area and 10
                // percent any byte.
                m.mutate(bytes, 0x100, 0x140);
            } else {
                m.mutate(bytes, 0, bytes.size());
            }
        }
        uint64_t length = bytes.size();
        if (m.chance(10))
            length = m.below(bytes.size() + 1);
        SCOPED_TRACE("iteration " + std::to_string(iteration));
        exercise_package(std::move(bytes), is_dxci, length);
        if (::testing::Test::HasFatalFailure())
            return;
    }
}

TEST(ParserMutations, ContentMetaAndControlDataNeverFail) {
    CnmtSpec spec = build_content_set(base_title()).cnmt;
    spec.meta_records = 2;
    const Bytes cnmt = build_cnmt(spec);
    NacpSpec nacp_spec;
    nacp_spec.names[0] = "Fixture Game";
    nacp_spec.names[2] = "\xE3\x82\xB2\xE3\x83\xBC\xE3\x83\xA0";
    nacp_spec.publishers[0] = "Fixture Publisher";
    const Bytes nacp = build_nacp(nacp_spec);

    Mutator m(0x5EED0003);
    for (int iteration = 0; iteration < 3000; ++iteration) {
        SCOPED_TRACE("iteration " + std::to_string(iteration));
        Bytes c = cnmt;
        for (uint64_t k = 0, n = 1 + m.below(3); k < n; ++k)
            m.mutate(c, 0, m.chance(70) ? 0x40 : c.size());
        if (m.chance(20))
            c.resize(m.below(c.size() + 1));
        // Cutting the vector leaves its old capacity in place. Asking for a tight allocation lets
        // the sanitizer notice a read just past the end.
        c.shrink_to_fit();
        auto meta = parse_cnmt(c);
        if (meta) {
            // An accepted CNMT must carry nonzero identifiers and record sizes below 2^40,
            // whatever was mutated.
            EXPECT_NE(0u, meta->title_id);
            EXPECT_NE(0u, meta->application_id);
            for (const ContentRecord& r : meta->contents)
                EXPECT_LT(r.size, uint64_t{1} << 40);
        } else {
            expect_refusal_has_text(meta.error());
        }

        Bytes n = nacp;
        for (uint64_t k = 0, count = 1 + m.below(8); k < count; ++k)
            m.mutate(n, 0, n.size());
        // The new length runs from 0x3216 up to the full size, both included. The built NACP must
        // be at least 0x3216 bytes long, or the subtraction would wrap. read_nacp has no refusal
        // path here, so it must return usable info for all these lengths.
        n.resize(0x3216 + m.below(n.size() - 0x3216 + 1));
        n.shrink_to_fit();
        NacpInfo info = read_nacp(n);
        EXPECT_LE(info.titles.size(), nacp_languages.size());
        for (const NacpTitle& t : info.titles)
            EXPECT_TRUE(t.name || t.publisher);
    }
}

Bytes compress(ByteSpan data) {
    // The bound is LZ4's worst case for this input size, so incompressible data still fits. A
    // failed compression returns 0 and becomes an empty result, which the caller asserts against.
    Bytes out(LZ4_compressBound(static_cast<int>(data.size())));
    int n = LZ4_compress_default(reinterpret_cast<const char*>(data.data()),
                                 reinterpret_cast<char*>(out.data()), static_cast<int>(data.size()),
                                 static_cast<int>(out.size()));
    out.resize(n > 0 ? n : 0);
    return out;
}

TEST(ParserMutations, Lz4BlocksAndCompressedSections) {
    Bytes text;
    // Words repeat with a period of 37, giving the compressor back references for the mutations to
    // corrupt. The last word may overshoot 0x3000 and is trimmed after the loop.
    for (int i = 0; text.size() < 0x3000; ++i) {
        std::string word = "word" + std::to_string(i % 37) + (i % 5 ? " " : "\n");
        text.insert(text.end(), word.begin(), word.end());
    }
    text.resize(0x3000);
    const Bytes block = compress(text);
    ASSERT_FALSE(block.empty());

    Mutator m(0x5EED0004);
    // The output buffer is reused across iterations. If one call leaves 0x3000 bytes and the next
    // is refused at size 0x100, the length check fails unless the decoder has cut the old
    // contents.
    Bytes out;
    for (int iteration = 0; iteration < 3000; ++iteration) {
        SCOPED_TRACE("iteration " + std::to_string(iteration));
        Bytes b = block;
        for (uint64_t k = 0, n = 1 + m.below(4); k < n; ++k)
            m.mutate(b, 0, b.size());
        if (m.chance(20))
            b.resize(m.below(b.size() + 1));
        b.shrink_to_fit();
        // The other 30 percent ask for a length that usually disagrees with the block, from 0 to
        // 0xFFFF.
        uint64_t size = m.chance(70) ? text.size() : m.below(0x10000);
        auto r = decode_nca_lz4_block(b, size, out);
        if (r) {
            EXPECT_EQ(size, out.size());
        } else {
            EXPECT_FALSE(r.error().text.empty());
            EXPECT_LE(out.size(), size);
        }
    }

    // Tables that keep the builder's promises (ascending, the first at 0) but
    // whose runs point anywhere: reads deliver bytes of their run or fail.
    Bytes physical = pattern_bytes(0x800, 9);
    // The block starts at 0x800, right behind the pattern bytes, which is the physical offset half
    // of the entries below use.
    physical.insert(physical.end(), block.begin(), block.end());
    for (int iteration = 0; iteration < 400; ++iteration) {
        SCOPED_TRACE("table " + std::to_string(iteration));
        std::vector<CompressionEntry> entries;
        uint64_t at = 0;
        for (uint64_t k = 0, n = 1 + m.below(6); k < n; ++k) {
            CompressionEntry e;
            e.virtual_offset = at;
            e.codec = static_cast<uint8_t>(m.below(5));
            // The other half may start up to 0xFF bytes past the end of the source, and sizes may
            // exceed the block by up to 0x3F, so runs can lie partly or wholly outside it.
            e.physical_offset = m.chance(50) ? 0x800 : m.below(physical.size() + 0x100);
            e.physical_size =
                static_cast<uint32_t>(m.chance(50) ? block.size() : m.below(block.size() + 0x40));
            entries.push_back(e);
            // The step may be 0, which gives two entries the same virtual offset. Steps of 0x3000
            // and 0x120 produce entries at 0 and 0x3000 and a virtual size of 0x3120.
            at += m.chance(50) ? text.size() : m.below(0x4000);
        }
        const uint64_t virtual_size = at;
        CompressedSectionReader reader(std::make_unique<MemorySeekableSource>(physical),
                                       std::move(entries), new_cancel_token(), m.below(0x40),
                                       virtual_size);
        uint8_t buffer[0x900];
        for (int step = 0; step < 24; ++step) {
            if (m.chance(30)) {
                // Adding 2 makes both the end and one byte past it reachable. With a virtual size
                // of 0x3120, a seek to 0x3120 must succeed and one to 0x3121 must be refused.
                auto target = SeekFrom::start(m.below(virtual_size + 2));
                auto s = reader.seek(target);
                EXPECT_EQ(s.has_value(), target.offset <= virtual_size);
            }
            // The position is saved to tie it to the result: a successful read, even a short one,
            // advances by exactly the bytes delivered, and a failed one leaves it unmoved.
            const uint64_t before = reader.position();
            const size_t want = 1 + m.below(sizeof buffer);
            auto r = reader.read(MutableByteSpan(buffer, want));
            if (r) {
                EXPECT_LE(*r, want);
                EXPECT_EQ(before + *r, reader.position());
                EXPECT_LE(reader.position(), virtual_size);
            } else {
                EXPECT_EQ(before, reader.position());
            }
        }
    }
}

}  // namespace
}  // namespace ordwick
