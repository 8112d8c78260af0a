// The fixture builder of console packages read back through the parsers:
// whole content sets in DNSP and DXCI files, RomFS images, NSO and NPDM files,
// and each fault switch showing the fault it names.
#include <gtest/gtest.h>
#include <lz4.h>

#include <map>

#include "base/checksum.h"
#include "native/content_meta.h"
#include "native/nacp.h"
#include "native/nca_verify.h"
#include "native/partition_table.h"
#include "native_test_util.h"

namespace ordwick {
namespace {

using namespace fixture;
using test::refusal;

InventoryLimits strict() {
    return default_inventory_limits(true);
}

// Walks a RomFS image the way an extractor does: directories from the root at
// offset 0 through children and siblings, files through their sibling chains.
std::map<std::string, Bytes> walk_romfs_image(ByteSpan image) {
    // Offsets inside the tables are relative to their table, and file offsets are relative to the
    // data area, so each one needs its base added. The value 0xFFFFFFFF ends a chain. The EXPECT
    // checks report a broken link but do not stop the walk.
    std::map<std::string, Bytes> files;
    EXPECT_EQ(0x50u, load_u64le(image.data()));
    uint64_t dirs = load_u64le(image.data() + 0x18), file_table = load_u64le(image.data() + 0x38);
    uint64_t data = load_u64le(image.data() + 0x48);
    // A directory entry is 24 fixed bytes followed by its name, with the name's length at +20. The
    // root's name is empty.
    auto dir_name = [&](uint32_t d) {
        uint32_t n = load_u32le(image.data() + dirs + d + 20);
        return std::string(image.begin() + dirs + d + 24, image.begin() + dirs + d + 24 + n);
    };
    // Each item pairs a directory's offset with its full path, which ends in a slash except for
    // the root's empty one. An explicit stack replaces recursion, and the order of visits does not
    // matter because the result is a map.
    std::vector<std::pair<uint32_t, std::string>> stack{{0, ""}};
    EXPECT_EQ(0u, load_u32le(image.data() + dirs));  // the root's parent
    EXPECT_EQ(0xFFFFFFFFu, load_u32le(image.data() + dirs + 4));
    while (!stack.empty()) {
        auto [d, path] = stack.back();
        stack.pop_back();
        const uint8_t* e = image.data() + dirs + d;
        // A file entry holds its parent at +0, the next sibling at +4, the data offset at +8, the
        // size at +16 and the name from +32. An empty directory has 0xFFFFFFFF at +12 and skips
        // the loop.
        for (uint32_t f = load_u32le(e + 12); f != 0xFFFFFFFF;) {
            const uint8_t* fe = image.data() + file_table + f;
            EXPECT_EQ(d, load_u32le(fe));
            EXPECT_EQ(0u, f % 4);
            uint32_t n = load_u32le(fe + 28);
            std::string name(reinterpret_cast<const char*>(fe + 32), n);
            uint64_t at = data + load_u64le(fe + 8);
            // The map keeps one file for each path, so a second file of the same name replaces the
            // first. The duplicate icon test therefore scans the file table itself.
            files[path + name] =
                Bytes(image.begin() + at, image.begin() + at + load_u64le(fe + 16));
            f = load_u32le(fe + 4);
        }
        uint32_t sibling = load_u32le(e + 4), child = load_u32le(e + 8);
        if (sibling != 0xFFFFFFFF) {
            // A sibling needs the parent's path, so this directory's own name and slash are cut
            // off: "a/b/" has 4 characters, less 1 for "b" and 1 for the slash, leaving "a/". The
            // root has no slash to remove, hence the test on `d`.
            std::string parent = path.substr(0, path.size() - dir_name(d).size() - (d ? 1 : 0));
            stack.push_back({sibling, parent + dir_name(sibling) + "/"});
            // Siblings must name the same parent, and a child must name `d`, so the upward links
            // are checked along with the downward ones.
            EXPECT_EQ(load_u32le(e), load_u32le(image.data() + dirs + sibling));
        }
        if (child != 0xFFFFFFFF) {
            stack.push_back({child, path + dir_name(child) + "/"});
            EXPECT_EQ(d, load_u32le(image.data() + dirs + child));
        }
    }
    return files;
}

TEST(ConsoleBuilder, RomfsImagesWalkBackToTheirFiles) {
    // The set mixes root files with nested ones, an empty file, and a/b/c, which holds a directory
    // but no file. The odd lengths 0x41, 5 and 17 keep the data from being aligned by chance.
    std::vector<RomfsFile> input = {{"control.nacp", pattern_bytes(0x4000, 1)},
                                    {"icon_AmericanEnglish.dat", pattern_bytes(0x41, 2)},
                                    {"a/b/deep.bin", pattern_bytes(5, 3)},
                                    {"a/one.txt", pattern_bytes(0, 4)},
                                    {"c/two.txt", pattern_bytes(17, 5)},
                                    {"a/b/c/d/e.bin", pattern_bytes(100, 6)}};
    Bytes image = build_romfs(input);
    std::map<std::string, Bytes> walked = walk_romfs_image(image);
    // The count has to be checked first: `walked[f.path]` below creates an empty entry for a
    // missing path, which would pass as the empty a/one.txt.
    ASSERT_EQ(input.size(), walked.size());
    for (const RomfsFile& f : input)
        EXPECT_EQ(f.data, walked[f.path]) << f.path;
    // Every table lies after the header; the file data starts on 16 bytes.
    for (size_t field : {0x08, 0x18, 0x28, 0x38})
        EXPECT_GE(load_u64le(image.data() + field), 0x50u);
    EXPECT_EQ(0u, load_u64le(image.data() + 0x48) % 16);
    // With no files at all the image must still hold a root directory that the walk can start
    // from.
    EXPECT_TRUE(walk_romfs_image(build_romfs({})).empty());
}

// Units are keyed by content type, so this suits sets with one unit of each type. The entry
// offsets count from the start of the DNSP that read_back builds, not from the unit.
struct ReadBack {
    std::map<NcaContentType, NcaHeader> headers;
    std::map<NcaContentType, PartitionEntry> entries;
    ContentMeta meta;
};

// Reads a content set packed in a DNSP back through every parser, verifying
// each unit strictly.
ReadBack read_back(const ContentSet& set) {
    // EXPECT is used throughout because the function returns a value. A failed table returns early
    // with empty maps, and a refused unit is skipped so that the others are still checked.
    ReadBack out;
    Bytes dnsp = build_dnsp(set.files());
    SourceWindow window = memory_window(dnsp);
    auto entries = parse_partition_table(window, 0, dnsp.size(), false, strict());
    EXPECT_TRUE(entries) << entries.error().display();
    if (!entries)
        return out;
    EXPECT_EQ(set.units.size(), entries->size());
    for (const PartitionEntry& entry : *entries) {
        NcaHeaderOutcome outcome = parse_nca_header(window, entry.offset, entry.size);
        EXPECT_TRUE(std::holds_alternative<NcaHeader>(outcome))
            << entry.name << ": " << refusal(outcome);
        if (!std::holds_alternative<NcaHeader>(outcome))
            continue;
        NcaHeader header = std::get<NcaHeader>(outcome);
        // Data and Manual content have no section that the strict check covers.
        bool covered = header.content_type != NcaContentType::Data &&
                       header.content_type != NcaContentType::Manual;
        // The expected outcome is exact, so a covered unit whose check was skipped fails here just
        // as a mismatch would.
        SectionCheck expected = covered ? SectionCheck::verified() : SectionCheck::not_applicable();
        EXPECT_EQ(expected, verify_nca_sections(window, header, strict(), false, 0)) << entry.name;
        out.entries[header.content_type] = entry;
        // The header is moved from last, after the verification and both map keys have used it.
        out.headers[header.content_type] = std::move(header);
    }
    // The CNMT is read from its place inside the DNSP: read_partition_fs gives offsets in the same
    // window, so they go straight into the bounded read. `at` throws when no Meta unit was parsed,
    // which ends the test.
    const NcaHeader& meta = out.headers.at(NcaContentType::Meta);
    auto fs = read_partition_fs(meta, window, strict());
    EXPECT_TRUE(fs);
    EXPECT_EQ(1u, fs->entries.size());
    EXPECT_EQ(set.cnmt_name, fs->entries[0].name);
    auto bytes = read_bounded_range(window, fs->entries[0].offset, fs->entries[0].size,
                                    strict().max_native_metadata_bytes, "CNMT");
    EXPECT_TRUE(bytes);
    // Comparing the raw bytes with the builder's own ties the packed file to `cnmt_bytes`, which
    // other tests parse directly.
    EXPECT_EQ(set.cnmt_bytes, *bytes);
    auto parsed = parse_cnmt(*bytes);
    EXPECT_TRUE(parsed) << parsed.error().display();
    out.meta = *parsed;
    return out;
}

// The set must hold a unit of `type` whose section 0 is an IVFC RomFS. The level's offset is
// relative to the section, so section_offset turns it into a position in the NCA before the image
// is copied out.
Bytes romfs_of(const ContentSet& set, NcaContentType type) {
    ParsedNca parsed = parse_built_nca(set.find(type)->data);
    auto level = locate_ivfc_romfs(parsed.header, 0);
    EXPECT_TRUE(level);
    uint64_t at = section_offset(parsed.header, 0, level->offset);
    const Bytes& nca = set.find(type)->data;
    return Bytes(nca.begin() + at, nca.begin() + at + level->size);
}

TEST(ConsoleBuilder, BaseApplicationReadsBackCleanly) {
    ContentSet set = build_content_set(base_title());
    // The three units are Program, Control and Meta. The CNMT lists only the first two, since the
    // Meta unit that carries it has no record of its own, which is why two records are expected
    // below.
    ASSERT_EQ(3u, set.units.size());
    ReadBack back = read_back(set);
    EXPECT_EQ(ContentMetaType::Application, back.meta.meta_type);
    EXPECT_EQ(0x0100000000010000u, back.meta.title_id);
    // The patch ID is the application's ID plus 0x800. The NCA headers checked next carry the
    // application's own ID.
    EXPECT_EQ(0x0100000000010800u, back.meta.patch_id);
    EXPECT_EQ(0x0100000000010000u, back.headers.at(NcaContentType::Meta).program_id);
    EXPECT_EQ(0x0100000000010000u, back.headers.at(NcaContentType::Program).program_id);
    EXPECT_EQ(0x0100000000010000u, back.headers.at(NcaContentType::Control).program_id);
    ASSERT_EQ(2u, back.meta.contents.size());
    for (const ContentRecord& record : back.meta.contents) {
        // Records are matched to units by content ID, not by position, so the name, size and hash
        // are compared with the unit that the record really names. The hash covers the whole file,
        // header included.
        const ContentUnit* unit = nullptr;
        for (const ContentUnit& u : set.units) {
            if (u.content_id == record.content_id)
                unit = &u;
        }
        ASSERT_NE(nullptr, unit);
        EXPECT_EQ(to_hex(record.content_id) + ".nca", unit->name);
        EXPECT_EQ(unit->data.size(), record.size);
        EXPECT_EQ(sha256(unit->data), record.hash);
        EXPECT_EQ(0, record.id_offset);
    }
    EXPECT_EQ(ContentType::Program, back.meta.contents[0].content_type);
    EXPECT_EQ(ContentType::Control, back.meta.contents[1].content_type);
    // A manual adds a third record. Its NCA header says Manual while its CNMT record says
    // LegalInformation, so the two type fields must not be expected to share a name.
    ContentSet with_manual = [] {
        TitleSpec spec = base_title();
        spec.manual = std::vector<RomfsFile>{{"legalinfo.xml", pattern_bytes(40, 1)}};
        return build_content_set(spec);
    }();
    ReadBack manual = read_back(with_manual);
    ASSERT_EQ(3u, manual.meta.contents.size());
    EXPECT_EQ(ContentType::LegalInformation, manual.meta.contents[2].content_type);
    EXPECT_EQ(NcaContentType::Manual, with_manual.units[2].type);

    // The Meta unit has no record to compare with, so its ID is worked out again from its bytes.
    // Its name ends in ".cnmt.nca" where the others end in ".nca".
    const ContentUnit* meta = set.find(NcaContentType::Meta);
    EXPECT_EQ(to_hex(content_id_of(meta->data)) + ".cnmt.nca", meta->name);

    // ExeFS: main is an NSO0 with its Build ID; main.npdm names the Program.
    ParsedNca program = parse_built_nca(set.find(NcaContentType::Program)->data);
    auto exefs = read_partition_fs(program.header, program.window, strict());
    ASSERT_TRUE(exefs);
    ASSERT_EQ("main", exefs->entries[0].name);
    // The window of parse_built_nca starts at the unit's first byte, so entry offsets can index
    // the NCA bytes directly.
    const Bytes& nca = set.find(NcaContentType::Program)->data;
    const uint8_t* main = nca.data() + exefs->entries[0].offset;
    EXPECT_EQ(0, std::memcmp(main, "NSO0", 4));
    EXPECT_EQ(0, std::memcmp(main + 0x40, NsoSpec::nonzero_build_id().data(), 32));
    ASSERT_EQ("main.npdm", exefs->entries[1].name);
    const uint8_t* npdm = nca.data() + exefs->entries[1].offset;
    EXPECT_EQ(0, std::memcmp(npdm, "META", 4));
    // The word at 0x70 gives the position of the ACI0 block, and the program ID lies 0x10 bytes
    // into it, so the ID is found through the header and not at a fixed place.
    EXPECT_EQ(0x0100000000010000u, load_u64le(npdm + load_u32le(npdm + 0x70) + 0x10));

    // Control: control.nacp of 0x4000 bytes and a PNG icon in the RomFS root.
    std::map<std::string, Bytes> control = walk_romfs_image(romfs_of(set, NcaContentType::Control));
    // The size is asserted before parsing. Indexing the map with a missing name gives an empty
    // file, which stops the test here and never reaches read_nacp.
    ASSERT_EQ(0x4000u, control["control.nacp"].size());
    NacpInfo nacp = read_nacp(control["control.nacp"]);
    ASSERT_EQ(1u, nacp.titles.size());
    EXPECT_EQ("Fixture Game", nacp.titles[0].name);
    EXPECT_EQ("1.0.0", nacp.display_version);
    // 0x89 and 'P' are the first two bytes of the PNG signature. `at` throws on an empty icon
    // where plain indexing would read past the end.
    EXPECT_EQ(0x89, control["icon_AmericanEnglish.dat"].at(0));
    EXPECT_EQ('P', control["icon_AmericanEnglish.dat"].at(1));
}

TEST(ConsoleBuilder, UpdateAndDlcReadBackCleanly) {
    ContentSet update = build_content_set(update_title());
    ReadBack u = read_back(update);
    EXPECT_EQ(ContentMetaType::Patch, u.meta.meta_type);
    // The update has its own title ID, the application's plus 0x800, and points back through
    // application_id. Its Program header still carries the application's ID, not the patch's.
    EXPECT_EQ(0x0100000000010800u, u.meta.title_id);
    EXPECT_EQ(0x0100000000010000u, u.meta.application_id);
    EXPECT_EQ(65536u, u.meta.version);
    EXPECT_EQ(0x0100000000010000u, u.headers.at(NcaContentType::Program).program_id);
    // Unit names are built from content IDs, so different names show that the update's Program is
    // not the base game's file again.
    EXPECT_NE(build_content_set(base_title()).find(NcaContentType::Program)->name,
              update.find(NcaContentType::Program)->name);

    ContentSet dlc = build_content_set(dlc_title(0x0100000000010000, 3));
    ReadBack d = read_back(dlc);
    EXPECT_EQ(ContentMetaType::AddOnContent, d.meta.meta_type);
    // The DLC's ID is the application's plus 0x1000 plus the index: 0x10000 + 0x1000 + 3 = 0x11003
    // in the low digits.
    EXPECT_EQ(0x0100000000011003u, d.meta.title_id);
    EXPECT_EQ(0x0100000000010000u, d.meta.application_id);
    ASSERT_EQ(1u, d.meta.contents.size());
    EXPECT_EQ(ContentType::Data, d.meta.contents[0].content_type);
    EXPECT_FALSE(d.headers.count(NcaContentType::Program));
    EXPECT_EQ(1u, walk_romfs_image(romfs_of(dlc, NcaContentType::Data)).count("dlc/data.bin"));
}

TEST(ConsoleBuilder, GamecardImageCarriesTheContentInSecure) {
    ContentSet base = build_content_set(base_title());
    // The partitions keep the order given here, and the empty "normal" one still takes a place, so
    // "secure" is entry 2 of the root table.
    Bytes dxci = build_dxci(
        {{"update", {{"0000.nca", Bytes(0x100, 1)}}}, {"normal", {}}, {"secure", base.files()}});
    SourceWindow window = memory_window(dxci);
    // The root table's position is read from 0x130 in the card header. The third argument is an
    // end position, not a length, which is why the secure partition below passes its offset plus
    // its size.
    auto root =
        parse_partition_table(window, load_u64le(&dxci[0x130]), dxci.size(), true, strict());
    ASSERT_TRUE(root);
    const PartitionEntry& secure = root->at(2);
    auto units =
        parse_partition_table(window, secure.offset, secure.offset + secure.size, true, strict());
    ASSERT_TRUE(units);
    ASSERT_EQ(base.units.size(), units->size());
    for (const PartitionEntry& entry : *units) {
        NcaHeaderOutcome outcome = parse_nca_header(window, entry.offset, entry.size);
        ASSERT_TRUE(std::holds_alternative<NcaHeader>(outcome)) << refusal(outcome);
        EXPECT_EQ(SectionCheck::verified(),
                  verify_nca_sections(window, std::get<NcaHeader>(outcome), strict(), false, 0));
    }
}

TEST(ConsoleBuilder, NsoSegmentsDecodeToTheirHashes) {
    NsoSpec spec;
    spec.text = pattern_bytes(5000, 1);
    // Compressed and uncompressed segments are mixed, and one hash flag is off, so each flag bit
    // has to follow its own segment. Compression gives bits 0 and 2, hash checks give bits 3 and
    // 4, together 0x1D.
    spec.compressed = {true, false, true};
    spec.check_hash = {true, true, false};
    Bytes nso = build_nso(spec);
    EXPECT_EQ(0, std::memcmp(nso.data(), "NSO0", 4));
    EXPECT_EQ(0x1u | 0x4u | 0x8u | 0x10u, load_u32le(&nso[0x0C]));
    const Bytes* raw[3] = {&spec.text, &spec.rodata, &spec.data};
    // The segments follow the 0x100-byte header and the module name, whose length is at 0x2C. Each
    // must start where the one before ended, so no gap or overlap can pass.
    uint64_t previous_end = 0x100 + load_u32le(&nso[0x2C]);
    for (size_t i = 0; i < 3; ++i) {
        // The three segment records lie at 0x10, 0x20 and 0x30 and give the file offset, the
        // memory offset and the decoded size. The stored size is kept apart, in the words from
        // 0x60.
        const uint8_t* seg = &nso[0x10 * (i + 1)];
        uint32_t file_offset = load_u32le(seg), memory = load_u32le(seg + 4),
                 size = load_u32le(seg + 8);
        uint32_t stored = load_u32le(&nso[0x60 + 4 * i]);
        EXPECT_EQ(previous_end, file_offset);
        // Memory offsets are page aligned. The 5000 bytes of text fill more than one 0x1000 page,
        // so the next segment cannot simply follow on in memory.
        EXPECT_EQ(0u, memory % 0x1000);
        EXPECT_EQ(raw[i]->size(), size);
        Bytes decoded(size);
        if (spec.compressed[i]) {
            // LZ4 returns the number of bytes written, or a negative value for bad input, so
            // comparing with the full size catches both corrupt and short data.
            int n = LZ4_decompress_safe(reinterpret_cast<const char*>(&nso[file_offset]),
                                        reinterpret_cast<char*>(decoded.data()), stored, size);
            EXPECT_EQ(static_cast<int>(size), n);
        } else {
            EXPECT_EQ(size, stored);
            std::memcpy(decoded.data(), &nso[file_offset], size);
        }
        EXPECT_EQ(*raw[i], decoded);
        // Hashes are over the decoded bytes and are stored for all three segments, even for data,
        // whose check flag is off.
        EXPECT_EQ(0, std::memcmp(sha256(decoded).data(), &nso[0xA0 + 32 * i], 32));
        // The file position moves on by the stored size, not the decoded one. After the last
        // segment it must be the end of the file, so trailing bytes fail too.
        previous_end = file_offset + stored;
    }
    EXPECT_EQ(nso.size(), previous_end);
    EXPECT_EQ("main", std::string(nso.begin() + 0x100, nso.begin() + 0x104));
}

TEST(ConsoleBuilder, NpdmEnvelopesOfBothProfiles) {
    for (auto [profile, envelope] :
         {std::pair{NpdmProfile::MetaAcid2048V1, 0x200u}, {NpdmProfile::MetaAcid3072V1, 0x300u}}) {
        NpdmSpec spec;
        spec.profile = profile;
        spec.program_id = 0x0100000000012000;
        Bytes npdm = build_npdm(spec);
        // The header points to two blocks by offset and size. ACI0 must end before the ACID block
        // starts, and the ACID block must end the file.
        uint32_t aci = load_u32le(&npdm[0x70]), aci_size = load_u32le(&npdm[0x74]);
        uint32_t acid = load_u32le(&npdm[0x78]), acid_size = load_u32le(&npdm[0x7C]);
        EXPECT_EQ(0, std::memcmp(&npdm[aci], "ACI0", 4));
        EXPECT_EQ(spec.program_id, load_u64le(&npdm[aci + 0x10]));
        EXPECT_LE(aci + aci_size, acid);
        EXPECT_EQ(npdm.size(), acid + acid_size);
        // The envelope is what stands before the ACID magic: two halves of 0x100 bytes (2048 bits)
        // or 0x180 bytes (3072 bits). The size field after the magic leaves out the first half, so
        // it is acid_size less 0x100 or 0x180.
        EXPECT_EQ(0, std::memcmp(&npdm[acid + envelope], "ACID", 4));
        EXPECT_EQ(acid_size - envelope / 2, load_u32le(&npdm[acid + envelope + 4]));
        EXPECT_EQ(spec.program_id, load_u64le(&npdm[acid + envelope + 0x10]));
        // The offset at +0x20 is relative to ACI0 and not to the file, so `aci` is added again.
        EXPECT_EQ(1, npdm[aci + load_u32le(&npdm[aci + 0x20])]);  // file-access version
        // The string is built up to the first zero byte, so this also needs the name to be
        // terminated within its field.
        EXPECT_EQ("Application", std::string(reinterpret_cast<const char*>(&npdm[0x20])));
    }
}

TEST(ConsoleBuilder, FaultSwitchesShowTheirFaults) {
    // Each call starts from a fresh base_title(), so a fault set for one case cannot carry over to
    // the next.
    auto with = [](auto change) {
        TitleSpec spec = base_title();
        change(spec);
        return build_content_set(spec);
    };
    // Gives one comparable result for both stages: a refused header is reported as it is, and only
    // a parsed header goes on to the section check. A case can thus expect either kind without
    // knowing which stage raised it.
    auto outcome_of = [](const ContentSet& set, NcaContentType type) {
        const Bytes& nca = set.find(type)->data;
        SourceWindow window = memory_window(nca);
        NcaHeaderOutcome outcome = parse_nca_header(window, 0, nca.size());
        if (auto* h = std::get_if<NcaHeader>(&outcome)) {
            return refusal(verify_nca_sections(window, *h, strict(), false, 0));
        }
        return refusal(outcome);
    };

    ContentSet upper = with([](TitleSpec& s) { s.faults.uppercase_unit_names = true; });
    for (const ContentUnit& unit : upper.units) {
        // The expected name is made from the unit's content ID, so only the letter case may
        // differ. The 16 bytes give 32 digits, and the extension after them is left out of the
        // comparison.
        std::string hex = to_hex(unit.content_id);
        for (char& c : hex)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        EXPECT_EQ(hex, unit.name.substr(0, 32));
    }

    ContentSet two = with([](TitleSpec& s) { s.faults.two_cnmt_files = true; });
    ParsedNca meta = parse_built_nca(two.find(NcaContentType::Meta)->data);
    auto fs = read_partition_fs(meta.header, meta.window, strict());
    ASSERT_TRUE(fs);
    EXPECT_EQ(2u, fs->entries.size());

    ContentSet sized = with([](TitleSpec& s) { s.faults.record_size_mismatch = true; });
    // Record 0 belongs to the Program unit and claims 0x200 bytes more than the unit has. The unit
    // itself is what its real size says.
    EXPECT_EQ(sized.find(NcaContentType::Program)->data.size() + 0x200, sized.cnmt.records[0].size);
    ContentSet typed = with([](TitleSpec& s) { s.faults.record_type_mismatch = true; });
    EXPECT_EQ(4, typed.cnmt.records[1].type);

    ContentSet icons = with([](TitleSpec& s) { s.faults.duplicate_icon_language = true; });
    Bytes romfs = romfs_of(icons, NcaContentType::Control);
    uint64_t table = load_u64le(&romfs[0x38]), table_size = load_u64le(&romfs[0x40]);
    int count = 0;
    // Walks the file table from end to end, since following paths would merge the two icons. An
    // entry is 32 fixed bytes plus the name, rounded up to 4: this 24-character name takes 56
    // bytes. The condition keeps the fixed part inside the table before its length is read.
    for (uint64_t q = 0; q + 32 <= table_size;) {
        uint32_t n = load_u32le(&romfs[table + q + 28]);
        count += std::string(romfs.begin() + table + q + 32, romfs.begin() + table + q + 32 + n) ==
                 "icon_AmericanEnglish.dat";
        q += (32 + n + 3) / 4 * 4;
    }
    EXPECT_EQ(2, count);

    ContentSet ncz = with([](TitleSpec& s) { s.faults.ncz_program = true; });
    // The first 0x4000 bytes of the unit come before the NCZ marker, so the marker is looked for
    // at that offset.
    EXPECT_EQ(0,
              std::memcmp(ncz.find(NcaContentType::Program)->data.data() + 0x4000, "NCZSECTN", 8));

    ContentSet dspf = with([](TitleSpec& s) { s.faults.sparse_dspf = true; });
    EXPECT_TRUE(parse_built_nca(dspf.find(NcaContentType::Program)->data).header.sections[0].dspf);

    ContentSet sparse = with([](TitleSpec& s) {
        s.faults.sparse_fake_table = true;
        s.faults.record_size_mismatch = true;
    });
    ParsedNca sparse_nca = parse_built_nca(sparse.find(NcaContentType::Program)->data);
    // Detection is given only the NCA and the limits, so its answer cannot rest on the record size
    // that the second fault changes in the CNMT.
    auto found = detect_sparse_program(sparse_nca.header, sparse_nca.window, strict());
    // Presence is asserted separately because the expected value is 0, which must not be taken for
    // "nothing found".
    ASSERT_TRUE(found);
    EXPECT_EQ(0u, *found);

    struct HashCase {
        HashFault fault;
        NcaContentType type;
        test::Refusal expected;
    };
    // The message names the level at which the check first fails. A flipped hash table no longer
    // matches the master hash above it, while flipped data leaves the table good and fails at
    // block 0. For IVFC a wrong master shows at level 0 and flipped data at level 1.
    for (const HashCase& c : {
             HashCase{HashFault::FlipData,
                      NcaContentType::Meta,
                      {"Failed", "HierarchicalSha256 block 0 mismatch"}},
             HashCase{HashFault::FlipTable,
                      NcaContentType::Program,
                      {"Failed", "HierarchicalSha256 master hash mismatch"}},
             HashCase{HashFault::FlipMaster,
                      NcaContentType::Control,
                      {"Failed", "IVFC level 0 block 0 mismatch"}},
             HashCase{HashFault::FlipData,
                      NcaContentType::Control,
                      {"Failed", "IVFC level 1 block 0 mismatch"}},
         }) {
        // The fault goes only into the unit that the case names, so the other units of the set
        // stay intact.
        ContentSet set = with([&](TitleSpec& s) {
            if (c.type == NcaContentType::Meta)
                s.faults.meta_hash = c.fault;
            if (c.type == NcaContentType::Program)
                s.faults.program_hash = c.fault;
            if (c.type == NcaContentType::Control)
                s.faults.control_hash = c.fault;
        });
        EXPECT_EQ(c.expected, outcome_of(set, c.type));
    }

    // Only the kind is compared for these two. A replaced marker and an encrypted section must be
    // told apart, since both mean content that cannot be read as it stands.
    ContentSet plain = with([](TitleSpec& s) { s.faults.program_marker = "NCA3"; });
    EXPECT_EQ("NotDecrypted", outcome_of(plain, NcaContentType::Program).kind);
    ContentSet encrypted = with([](TitleSpec& s) { s.faults.program_encryption = 3; });
    EXPECT_EQ("EncryptedSection", outcome_of(encrypted, NcaContentType::Program).kind);

    // Without main the list closes up, so main.npdm moves from entry 1 to entry 0. In the next
    // case main is still there as entry 0, and only its first bytes differ.
    ContentSet no_main = with([](TitleSpec& s) { s.program->with_main = false; });
    ParsedNca nm = parse_built_nca(no_main.find(NcaContentType::Program)->data);
    EXPECT_EQ("main.npdm", read_partition_fs(nm.header, nm.window, strict())->entries[0].name);
    ContentSet not_nso = with([](TitleSpec& s) { s.program->main_is_nso = false; });
    ParsedNca nn = parse_built_nca(not_nso.find(NcaContentType::Program)->data);
    auto main_entry = read_partition_fs(nn.header, nn.window, strict())->entries[0];
    EXPECT_NE(0, std::memcmp(not_nso.find(NcaContentType::Program)->data.data() + main_entry.offset,
                             "NSO0", 4));

    // One byte less than the full 0x4000 must come through the RomFS as it is, without being
    // padded back.
    ContentSet short_nacp = with([](TitleSpec& s) { s.control->nacp_size = 0x3FFF; });
    EXPECT_EQ(
        0x3FFFu,
        walk_romfs_image(romfs_of(short_nacp, NcaContentType::Control))["control.nacp"].size());

    // The parser must take a non-zero platform and a Delta type as plain values and not refuse
    // them. Only the CNMT bytes are parsed, so no unit's content plays a part.
    ContentSet ounce = with([](TitleSpec& s) {
        s.platform = 1;
        s.meta_type = kMetaDelta;
    });
    auto odd = parse_cnmt(ounce.cnmt_bytes);
    ASSERT_TRUE(odd);
    EXPECT_EQ(1, odd->platform);
    EXPECT_EQ(ContentMetaType::Delta, odd->meta_type);
}

}  // namespace
}  // namespace ordwick
