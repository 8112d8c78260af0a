// Package tree analysis: the marker decision on files and virtual sources, DNSP
// and DXCI walks with the update partition kept apart, extracted trees and their
// facts, and the read-only gamecard update partition access.
#include <gtest/gtest.h>

#include "native/package_tree.h"
#include "native/partition_table.h"
#include "native_test_util.h"
#include "package_files.h"
#include "support/source_fixtures.h"

namespace ordwick {
namespace {

using namespace fixture;
using test::IssueText;
using test::PackageFolder;
using test::texts_of;

InventoryLimits scan_limits() {
    return default_inventory_limits(false);
}

Bytes marker_file(size_t size, size_t at, const char* marker) {
    Bytes bytes(size, 0);
    // The copy is cut to what fits behind the offset: four bytes for size 0x104 and offset 0x100,
    // none when the size is not above the offset. The marker must supply four readable bytes.
    std::memcpy(bytes.data() + at, marker, std::min<size_t>(4, size > at ? size - at : 0));
    return bytes;
}

// The root entries of a built DXCI.
std::vector<PartitionEntry> root_entries(const Bytes& dxci) {
    SourceWindow window = memory_window(dxci);
    // The root table is read as HFS0 at 0xF000 with the end of the image as its bound. A failed
    // parse is recorded and gives an empty list, which makes entry_named throw instead of letting
    // a test go on with a made-up entry.
    auto entries = parse_partition_table(window, 0xF000, dxci.size(), true, scan_limits());
    EXPECT_TRUE(entries.has_value());
    return entries.value_or(std::vector<PartitionEntry>{});
}

// Returns a copy, so a caller may pass a temporary list. A missing name throws, which ends the
// calling test as failed.
PartitionEntry entry_named(const std::vector<PartitionEntry>& entries, const std::string& name) {
    for (const PartitionEntry& e : entries) {
        if (e.name == name)
            return e;
    }
    throw std::runtime_error("no entry " + name);
}

TEST(PackageTree, MarkerDecisionOfFiles) {
    PackageFolder folder;
    struct Case {
        std::string name;
        Bytes bytes;
        SourceKind kind;
        SourceDisposition disposition;
        IssueText issue;
    };
    // IssueText lists severity, code and message in that order. Files without a marker get
    // severity 0, although the package is rejected.
    const IssueText no_marker{0, 0, "no DNSP, DXCI or NCA marker"};
    // 15 bytes are one short of a 16-byte PFS0 header, and DXCI at 0x100 in 300 or 0x13F (319)
    // bytes is not enough to be recognised. HEAD is already recognised in 0x104 bytes, which end
    // right after the marker. NCA3 at 0x200 among zeros gives the same result as a complete built
    // NCA, so the decision does not depend on the rest of the header.
    const std::vector<Case> cases = {
        {"empty", {}, SourceKind::Unrecognized, SourceDisposition::Rejected, no_marker},
        {"short-pfs0", marker_file(15, 0, "PFS0"), SourceKind::Unrecognized,
         SourceDisposition::Rejected, no_marker},
        {"head",
         marker_file(0x104, 0x100, "HEAD"),
         SourceKind::EncryptedPackage,
         SourceDisposition::Rejected,
         {2, 1,
          "gamecard image has the original HEAD marker, not DXCI; decryption is out of scope"}},
        {"short-dxci", marker_file(0x13F, 0x100, "DXCI"), SourceKind::Unrecognized,
         SourceDisposition::Rejected, no_marker},
        {"dxci-300", marker_file(300, 0x100, "DXCI"), SourceKind::Unrecognized,
         SourceDisposition::Rejected, no_marker},
        {"nca",
         build_nca(test::program_nca_spec()),
         SourceKind::StandaloneNca,
         SourceDisposition::Unsupported,
         {2, 4,
          "standalone NCA: owner, version and complete content set cannot be demonstrated "
          "without its package; not planned in this increment"}},
        {"encrypted-nca",
         marker_file(0x400, 0x200, "NCA3"),
         SourceKind::StandaloneNca,
         SourceDisposition::Unsupported,
         {2, 4,
          "standalone NCA: owner, version and complete content set cannot be demonstrated "
          "without its package; not planned in this increment"}},
        {"text", pattern_bytes(0x300, 9), SourceKind::Unrecognized, SourceDisposition::Rejected,
         no_marker},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SourcePackage package =
            analyse_source_package(folder.write(c.name, c.bytes), scan_limits());
        EXPECT_EQ(c.kind, package.kind);
        EXPECT_EQ(c.disposition, package.disposition);
        EXPECT_EQ(std::vector<IssueText>{c.issue}, texts_of(package.issues));
        EXPECT_EQ(c.bytes.size(), package.source_length);
        // The decision reads at most the first 1024 bytes: 260 for the 0x104-byte file and 1024
        // for the built NCA. A higher count would mean that refused files are read further.
        EXPECT_EQ(std::min<size_t>(c.bytes.size(), 1024), package.bytes_read);
        EXPECT_TRUE(package.units.empty());
    }
}

TEST(PackageTree, DnspBaseIsSupported) {
    PackageFolder folder;
    Bytes dnsp = test::dnsp_of(base_title());
    SourcePackage package = analyse_source_package(folder.write("base.nsp", dnsp), scan_limits());
    EXPECT_EQ(SourceKind::Dnsp, package.kind);
    EXPECT_EQ(SourceDisposition::Supported, package.disposition);
    // The streamed text is evaluated only when the expectation fails, so front() is not called on
    // an empty list.
    EXPECT_TRUE(package.issues.empty()) << texts_of(package.issues).front();
    EXPECT_EQ(3u, package.units.size());
    ASSERT_EQ(1u, package.content_metas.size());
    EXPECT_FALSE(package.firmware_size);
    EXPECT_EQ(dnsp.size(), package.source_length);
    EXPECT_GT(package.bytes_read, 1024u);
    for (const NativeUnit& unit : package.units)
        EXPECT_FALSE(unit.partition);
}

TEST(PackageTree, VirtualSourceIsAnalysedLikeAFile) {
    RegisteredBytes source("base.nsp", test::dnsp_of(base_title()));
    SourcePackage package = analyse_source_package(source.path(), scan_limits());
    EXPECT_EQ(SourceKind::Dnsp, package.kind);
    EXPECT_EQ(SourceDisposition::Supported, package.disposition);
    EXPECT_EQ(source.path(), package.path);
}

TEST(PackageTree, MissingSourceIsRejectedWithTheSystemText) {
    PackageFolder folder;
    // The path is named but not written, so opening it fails with ENOENT. The expected text comes
    // from os_error_text because its wording belongs to the system.
    SourcePackage package = analyse_source_package(folder.path("absent.nsp"), scan_limits());
    EXPECT_EQ(SourceDisposition::Rejected, package.disposition);
    ASSERT_EQ(1u, package.issues.size());
    EXPECT_EQ(12, package.issues[0].code);
    EXPECT_EQ(2, package.issues[0].severity);
    EXPECT_EQ("source: " + os_error_text(ENOENT), package.issues[0].message);
    EXPECT_EQ(0u, package.source_length);
}

TEST(PackageTree, GamecardKeepsTheUpdatePartitionApart) {
    ContentSet base = build_content_set(base_title());
    Bytes dxci = build_dxci(
        {{"update", {{"a.nca", pattern_bytes(0x40, 1)}, {"b.nca", pattern_bytes(0x40, 2)}}},
         {"normal", {}},
         {"secure", base.files()}});
    PackageFolder folder;
    SourcePackage package = analyse_source_package(folder.write("game.xci", dxci), scan_limits());
    EXPECT_EQ(SourceKind::Dxci, package.kind);
    EXPECT_EQ(SourceDisposition::Supported, package.disposition);
    // The size is that of the whole partition as the root table lists it, its own HFS0 table
    // included, so it is larger than the 0x80 bytes of the two files.
    EXPECT_EQ(entry_named(root_entries(dxci), "update").size, package.firmware_size);
    EXPECT_EQ((std::vector<IssueText>{{0, 15,
                                       "gamecard update partition holds 2 system-update entries "
                                       "separate from game content"}}),
              texts_of(package.issues));
    // Three units, as for the plain DNSP of the same title: a fourth would mean that an update
    // file was counted as game content.
    ASSERT_EQ(3u, package.units.size());
    for (const NativeUnit& unit : package.units)
        EXPECT_EQ("secure", unit.partition.value_or(""));

    // The result has two layers: the outer one tells an error from a completed read, the inner one
    // is empty when there is no update partition to offer. Both must be checked before the entries
    // are used.
    auto update = read_gamecard_update_partition(package.path, scan_limits());
    ASSERT_TRUE(update.has_value());
    ASSERT_TRUE(update->has_value());
    EXPECT_EQ("update", (*update)->root_entry.name);
    EXPECT_EQ(2u, (*update)->entries.size());

    auto resources = open_gamecard_firmware_partition(package.path, 7, scan_limits());
    ASSERT_TRUE(resources.has_value());
    ASSERT_EQ(1u, resources->size());
    SourceResourceInput& resource = resources->front();
    EXPECT_EQ(kSourceResourceSystemUpdate, resource.kind);
    EXPECT_EQ(Platform::Switch1, resource.platform);
    EXPECT_EQ(7u, resource.application_id);
    // The partition is handed over as one raw file and not as its two entries.
    ASSERT_EQ(1u, resource.files.size());
    EXPECT_EQ("partition.hfs0", resource.files[0].name);
    FileInput& file = resource.files[0].file();
    const PartitionEntry& root = (*update)->root_entry;
    ASSERT_EQ(root.size, file.logical_size);
    // The buffer asks for 16 bytes more than the partition holds. Getting exactly root.size back
    // proves that the reader stops at the partition's end and does not run on into the rest of the
    // image.
    Bytes read(root.size + 16);
    auto got = read_full(*file.reader, read);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(root.size, *got);
    read.resize(root.size);
    EXPECT_EQ(Bytes(dxci.begin() + root.offset, dxci.begin() + root.offset + root.size), read);
}

TEST(PackageTree, GamecardWithAnEmptyUpdatePartition) {
    // The root table lists the update partition, but it holds no files and is treated like an
    // absent one: no firmware size, no notice, no resource. Leaving out normal does not affect the
    // disposition either.
    Bytes dxci = build_dxci({{"update", {}}, {"secure", build_content_set(base_title()).files()}});
    PackageFolder folder;
    SourcePackage package = analyse_source_package(folder.write("game.xci", dxci), scan_limits());
    EXPECT_EQ(SourceDisposition::Supported, package.disposition);
    EXPECT_FALSE(package.firmware_size);
    EXPECT_TRUE(package.issues.empty());
    auto update = read_gamecard_update_partition(package.path, scan_limits());
    ASSERT_TRUE(update.has_value());
    EXPECT_FALSE(update->has_value());
    auto resources = open_gamecard_firmware_partition(package.path, 0, scan_limits());
    ASSERT_TRUE(resources.has_value());
    EXPECT_TRUE(resources->empty());
}

TEST(PackageTree, BrokenGamecardPartitionRejectsThePackage) {
    Bytes dxci = build_dxci({{"normal", {{"x.bin", pattern_bytes(0x20, 3)}}},
                             {"secure", build_content_set(base_title()).files()}});
    const PartitionEntry normal = entry_named(root_entries(dxci), "normal");
    // Only the magic inside the normal partition changes; the root table still lists it with its
    // old range. A nested table must be HFS0, so PFS0 there breaks the parse.
    std::memcpy(dxci.data() + normal.offset, "PFS0", 4);
    SourceWindow window = memory_window(Bytes(dxci));
    // The bounds are absolute offsets: start, and start plus size. Parsing the broken table
    // directly gives the message that the analysis has to repeat behind the partition name, so the
    // test does not fix that wording itself.
    auto table_error = parse_partition_table(window, normal.offset, normal.offset + normal.size,
                                             true, scan_limits());
    ASSERT_FALSE(table_error.has_value());

    PackageFolder folder;
    SourcePackage package = analyse_source_package(folder.write("game.xci", dxci), scan_limits());
    EXPECT_EQ(SourceKind::Dxci, package.kind);
    EXPECT_EQ(SourceDisposition::Rejected, package.disposition);
    ASSERT_EQ(1u, package.issues.size());
    EXPECT_EQ("source: partition normal: " + table_error.error().message,
              package.issues[0].message);
    EXPECT_EQ(10, package.issues[0].code);
    // The secure partition is intact, yet nothing of it is kept: one broken partition empties the
    // whole result.
    EXPECT_TRUE(package.units.empty());
    EXPECT_TRUE(package.content_metas.empty());
}

TEST(PackageTree, GamecardUpdateAccessOfOtherSources) {
    PackageFolder folder;
    // A source that is not a recognised gamecard is no error but an empty answer; 319 is the 0x13F
    // length that the marker test leaves unrecognised. A source that cannot be opened, as below,
    // fails in the outer result instead.
    for (const Bytes& bytes : {test::dnsp_of(base_title()), marker_file(319, 0x100, "DXCI")}) {
        auto update = read_gamecard_update_partition(folder.write("other", bytes), scan_limits());
        ASSERT_TRUE(update.has_value());
        EXPECT_FALSE(update->has_value());
    }
    auto missing = read_gamecard_update_partition(folder.path("absent"), scan_limits());
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(ParseErrorKind::Io, missing.error().kind);
}

// ---- extracted trees -----------------------------------------------------------

TEST(PackageTree, DirectoryWithoutExefsOrRomfsIsUnrecognised) {
    PackageFolder folder;
    folder.write("plain/readme.txt", pattern_bytes(10, 1));
    SourcePackage package = analyse_source_package(folder.path("plain"), scan_limits());
    EXPECT_EQ(SourceKind::Unrecognized, package.kind);
    EXPECT_EQ(SourceDisposition::Rejected, package.disposition);
    EXPECT_TRUE(package.issues.empty());
    EXPECT_FALSE(has_exefs_or_romfs(folder.path("plain")));
}

// Trees that were read successfully still end Unsupported with this issue, so tests must look at
// tree_facts to tell them from rejected ones.
const IssueText kTreeIssue{2, 5,
                           "extracted ExeFS/RomFS tree has no CNMT or Control metadata: snapshot "
                           "type, numeric version and Switch generation are not established "
                           "natively; directory names are not authoritative"};

TEST(PackageTree, RomfsOnlyTree) {
    PackageFolder folder;
    folder.write("tree/romfs/data.bin", pattern_bytes(10, 1));
    SourcePackage package = analyse_source_package(folder.path("tree"), scan_limits());
    EXPECT_EQ(SourceKind::ExtractedTree, package.kind);
    EXPECT_EQ(SourceDisposition::Unsupported, package.disposition);
    EXPECT_EQ(std::vector<IssueText>{kTreeIssue}, texts_of(package.issues));
    ASSERT_TRUE(package.tree_facts);
    EXPECT_TRUE(package.tree_facts->has_romfs);
    EXPECT_FALSE(package.tree_facts->npdm);
    EXPECT_TRUE(package.tree_facts->exefs_files.empty());
    EXPECT_FALSE(package.tree_facts->has_main);
    // A tree has no single source file, so its length stays 0 in spite of the 10 bytes in
    // data.bin.
    EXPECT_EQ(0u, package.source_length);
}

TEST(PackageTree, ExefsFactsOfAFullTree) {
    PackageFolder folder;
    NsoSpec main;
    NsoSpec sub;
    // Flipping bits of one byte gives the two modules different IDs; with equal ones a swapped
    // pair would go unnoticed.
    sub.build_id[0] ^= 0x33;
    NpdmSpec npdm;
    npdm.program_id = 0x0100000000ABC000;
    npdm.name = "Game";
    npdm.flags = 0x3F;
    folder.write("tree/exefs/main", build_nso(main));
    folder.write("tree/exefs/subsdk0", build_nso(sub));
    folder.write("tree/exefs/main.npdm", build_npdm(npdm));
    folder.write("tree/exefs/Zeta.txt", pattern_bytes(4, 1));
    // A file in a subfolder, a symbolic link and a pipe must stay out of the facts, which list
    // regular files directly in exefs.
    folder.write("tree/exefs/inner/file", pattern_bytes(4, 1));
    folder.link("tree/exefs/linked", folder.path("tree/exefs/main"));
    folder.pipe("tree/exefs/pipe");
    SourcePackage package = analyse_source_package(folder.path("tree"), scan_limits());
    EXPECT_EQ(std::vector<IssueText>{kTreeIssue}, texts_of(package.issues));
    ASSERT_TRUE(package.tree_facts);
    const ExtractedTreeFacts& facts = *package.tree_facts;
    // Names are sorted by byte value, so the capital Z (0x5A) comes before m (0x6D), whatever
    // order the directory gives.
    EXPECT_EQ((std::vector<std::string>{"Zeta.txt", "main", "main.npdm", "subsdk0"}),
              facts.exefs_files);
    ASSERT_EQ(2u, facts.nso_modules.size());
    EXPECT_EQ("main", facts.nso_modules[0].first);
    EXPECT_EQ(main.build_id, facts.nso_modules[0].second);
    EXPECT_EQ("subsdk0", facts.nso_modules[1].first);
    EXPECT_EQ(sub.build_id, facts.nso_modules[1].second);
    EXPECT_TRUE(facts.has_main);
    EXPECT_EQ(main.build_id, facts.main_module_id);
    EXPECT_FALSE(facts.has_romfs);
    ASSERT_TRUE(facts.npdm);
    EXPECT_EQ(0x0100000000ABC000u, facts.npdm->program_id);
    EXPECT_EQ("Game", facts.npdm->name.value_or(""));
    EXPECT_EQ(0x3F, facts.npdm->flags);
}

TEST(PackageTree, NpdmSizeLimit) {
    Bytes npdm = build_npdm({});
    // Zero padding brings the file to exactly 1 MiB, the largest size accepted, and does not stop
    // the metadata from being read.
    npdm.resize(0x100000, 0);
    PackageFolder folder;
    folder.write("exact/exefs/main.npdm", npdm);
    SourcePackage exact = analyse_source_package(folder.path("exact"), scan_limits());
    ASSERT_TRUE(exact.tree_facts);
    EXPECT_TRUE(exact.tree_facts->npdm);

    // One more byte, 1048577 in all, crosses the limit. The kind stays ExtractedTree, but the
    // facts are dropped as a whole.
    npdm.push_back(0);
    folder.write("over/exefs/main.npdm", npdm);
    SourcePackage over = analyse_source_package(folder.path("over"), scan_limits());
    EXPECT_EQ(SourceKind::ExtractedTree, over.kind);
    EXPECT_EQ(SourceDisposition::Rejected, over.disposition);
    EXPECT_FALSE(over.tree_facts);
    EXPECT_EQ((std::vector<IssueText>{{2, 11, "extracted tree: main.npdm exceeds 1 MiB"}}),
              texts_of(over.issues));
}

// A main.npdm that is not a regular file is refused without being opened: a
// pipe would block the analysis for as long as nobody writes to it.
TEST(PackageTree, NpdmThatIsNotARegularFile) {
    PackageFolder folder;
    folder.write("piped/exefs/placeholder", pattern_bytes(4, 1));
    folder.pipe("piped/exefs/main.npdm");
    SourcePackage piped = analyse_source_package(folder.path("piped"), scan_limits());
    EXPECT_EQ(SourceDisposition::Rejected, piped.disposition);
    EXPECT_FALSE(piped.tree_facts);
    // A pipe is reported as EINVAL and a directory as EISDIR, both with code 12, while damaged
    // NPDM content gets code 10.
    EXPECT_EQ((std::vector<IssueText>{{2, 12, "extracted tree: " + os_error_text(EINVAL)}}),
              texts_of(piped.issues));

    folder.folder("folder/exefs/main.npdm");
    SourcePackage directory = analyse_source_package(folder.path("folder"), scan_limits());
    EXPECT_EQ((std::vector<IssueText>{{2, 12, "extracted tree: " + os_error_text(EISDIR)}}),
              texts_of(directory.issues));
}

TEST(PackageTree, RefusedTreeFacts) {
    Bytes valid = build_npdm({});
    Bytes small_aci = valid;
    // The u32 at 0x70 is the ACI0 offset and the one at 0x74 its size; 31 bytes are too few.
    store_u32le(small_aci.data() + 0x74, 31);
    Bytes beyond = valid;
    store_u32le(beyond.data() + 0x70, static_cast<uint32_t>(valid.size()));
    Bytes no_magic = valid;
    // The magic is found through the offset field, so the flip hits its first byte wherever the
    // builder placed the block.
    no_magic[load_u32le(valid.data() + 0x70)] ^= 0xFF;
    Bytes no_name = valid;
    // 0xFF never occurs in UTF-8, so this name, starting at 0x20, cannot be decoded.
    no_name[0x20] = 0xFF;
    struct Case {
        std::string name;
        std::string file;
        Bytes bytes;
        IssueText issue;
    };
    // 127 bytes of a valid file are refused as lacking the magic although its start is unchanged,
    // so that message also covers files that are too short. The last case breaks a file name and
    // not file content.
    const std::vector<Case> cases = {
        {"short",
         "main.npdm",
         Bytes(valid.begin(), valid.begin() + 127),
         {2, 10, "extracted tree: exefs/main.npdm lacks the META magic"}},
        {"magic",
         "main.npdm",
         marker_file(0x200, 0, "ATEM"),
         {2, 10, "extracted tree: exefs/main.npdm lacks the META magic"}},
        {"aci-size", "main.npdm", small_aci, {2, 10, "extracted tree: NPDM ACI0 range is invalid"}},
        {"aci-beyond", "main.npdm", beyond, {2, 10, "extracted tree: NPDM ACI0 range is invalid"}},
        {"aci-magic", "main.npdm", no_magic, {2, 10, "extracted tree: NPDM ACI0 magic is missing"}},
        {"utf8",
         "bad\xFFname",
         pattern_bytes(4, 1),
         {2, 10, "extracted tree: non-UTF8 ExeFS filename"}},
    };
    PackageFolder folder;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        folder.write(c.name + "/exefs/" + c.file, c.bytes);
        SourcePackage package = analyse_source_package(folder.path(c.name), scan_limits());
        EXPECT_EQ(SourceDisposition::Rejected, package.disposition);
        EXPECT_FALSE(package.tree_facts);
        EXPECT_EQ(std::vector<IssueText>{c.issue}, texts_of(package.issues));
    }
    folder.write("noname/exefs/main.npdm", no_name);
    SourcePackage package = analyse_source_package(folder.path("noname"), scan_limits());
    ASSERT_TRUE(package.tree_facts && package.tree_facts->npdm);
    // An undecodable name inside the NPDM loses just that name and keeps the facts, whereas an
    // ExeFS file name that is not UTF-8 rejects the tree.
    EXPECT_FALSE(package.tree_facts->npdm->name);
}

}  // namespace
}  // namespace ordwick
