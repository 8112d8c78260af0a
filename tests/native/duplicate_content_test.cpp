// Duplicate content comparison: identical and different copies of one content
// meta, comparison errors and cancellation, application groups and their
// relation issues, and the shared-range byte comparison.
#include <gtest/gtest.h>

#include <filesystem>

#include "content_analysis_util.h"
#include "native/duplicate_content.h"
#include "reader/archive_index.h"

namespace ordwick {
namespace {

using namespace fixture;
using test::IssueText;
using test::PackageFolder;
using test::scan_limits;
using test::texts_of;

// Bytes registered as a virtual source that counts the host reads.
class CountingSource {
  public:
    // The bytes are moved in before the registration, which needs their size and whose callback
    // reads them. The object registers its own address, so it must stay where it is for as long as
    // it is registered.
    CountingSource(const std::string& name, Bytes bytes) : bytes_(std::move(bytes)) {
        registration_ = register_source(name, bytes_.size(), &CountingSource::read, this);
    }
    const std::string& path() const { return registration_->path(); }
    // Analysis reads the source too, so tests take this count after it and compare the difference.
    int reads() const { return reads_; }

  private:
    // The registered callback: self is the object given to register_source, and 0 means success.
    // The count goes up before the range check, so refused reads are counted as well.
    static int32_t read(void* self, uint64_t offset, uint8_t* buffer, size_t length) {
        auto* source = static_cast<CountingSource*>(self);
        ++source->reads_;
        // Comparing the remaining bytes with length avoids the sum offset + length, which could
        // wrap. With 100 bytes, offset 90 and length 20, 10 remain and the read is refused. The
        // first test must come first, or the subtraction would itself wrap for an offset past the
        // end.
        if (offset > source->bytes_.size() || source->bytes_.size() - offset < length)
            return 1;
        std::memcpy(buffer, source->bytes_.data() + offset, length);
        return 0;
    }
    Bytes bytes_;
    int reads_ = 0;
    // Declared last so that it is destroyed first: the registration ends while bytes_, which the
    // callback reads, still exists.
    std::unique_ptr<SourceRegistration> registration_;
};

// Package i comes from paths[i]. The package numbers expected in the issues below rely on this
// order.
std::vector<SourcePackage> analyse_all(const std::vector<std::string>& paths) {
    std::vector<SourcePackage> packages;
    for (const std::string& path : paths)
        packages.push_back(analyse_source_package(path, scan_limits()));
    return packages;
}

// A lone base still gets its application group, with no issue about missing updates or other
// copies.
TEST(DuplicateContent, SingleBaseRaisesNothing) {
    PackageFolder folder;
    Inventory inventory = compare_inventory_duplicates(
        analyse_all({folder.write("base.nsp", test::dnsp_of(base_title()))}));
    EXPECT_TRUE(inventory.relation_issues.empty());
    ASSERT_EQ(1u, inventory.application_groups.size());
    const ApplicationGroup& group = inventory.application_groups[0];
    EXPECT_EQ(0x0100000000010000u, group.application_id);
    EXPECT_EQ(Platform::Switch1, group.platform);
    EXPECT_EQ((std::vector<GroupMember>{{0, 0, 0x0100000000010000, 0}}), group.bases);
    EXPECT_EQ(1u, inventory.packages.size());
    EXPECT_EQ(0u, inventory.expanded);
}

// Copies are matched by content and not by container: the same units sit at different places in
// the DNSP and the DXCI and still count as identical.
TEST(DuplicateContent, IdenticalCopiesInDnspAndDxci) {
    PackageFolder folder;
    ContentSet set = build_content_set(base_title());
    const std::string a = folder.write("a.nsp", build_dnsp(set.files()));
    const std::string b = folder.write("b.xci", build_dxci({{"secure", set.files()}}));
    const std::string c = folder.write("c.nsp", build_dnsp(set.files()));
    Inventory two = compare_inventory_duplicates(analyse_all({a, b}));
    ASSERT_EQ(1u, two.relation_issues.size());
    const ScanIssue& issue = two.relation_issues[0];
    EXPECT_EQ((IssueText{1, 16, "identical content meta v0 found 2 times: " + a + " | " + b}),
              test::text_of(issue));
    // The issue belongs to the second copy, index 1, while its message names the paths of all
    // copies.
    EXPECT_EQ(1u, issue.package);
    EXPECT_EQ(0x0100000000010000u, issue.title_id);
    // A duplicate is reported but not removed, so the group lists both bases.
    EXPECT_EQ(2u, two.application_groups[0].bases.size());

    // Three copies give one issue that joins three paths, not one issue for each pair.
    Inventory three = compare_inventory_duplicates(analyse_all({a, b, c}));
    ASSERT_EQ(1u, three.relation_issues.size());
    EXPECT_EQ("identical content meta v0 found 3 times: " + a + " | " + b + " | " + c,
              three.relation_issues[0].message);
}

// When the CNMTs already differ, the answer is known without the units. The files are deleted
// after analysis, so an attempt to open one would give the comparison error with code 12 instead
// of the expected 17.
TEST(DuplicateContent, DifferingCnmtsNeedNoFile) {
    PackageFolder folder;
    Bytes update = test::dnsp_of(update_title());
    std::vector<std::string> paths = {folder.write("u1.nsp", update),
                                      folder.write("u2.nsp", update),
                                      folder.write("u3.nsp", update)};
    // This has to run while the files still exist; the comparison then works on the analysed
    // packages alone.
    std::vector<SourcePackage> packages = analyse_all(paths);
    for (const std::string& path : paths)
        std::filesystem::remove(path);  // any open would now fail

    // A copy, because the comparison takes its packages by move and the original three are needed
    // again below.
    std::vector<SourcePackage> two(packages.begin(), packages.begin() + 2);
    // One flipped bit in a recorded hash is enough to make the CNMTs differ, while title and
    // version still put both packages in one duplicate group.
    two[1].content_metas[0].contents[0].hash[5] ^= 1;
    Inventory differs = compare_inventory_duplicates(std::move(two));
    const IssueText different{
        2, 17,
        "same title and version v65536 with different contents: " + paths[0] + " | " + paths[1]};
    // The list also holds further issues, since these updates have no base in the inventory. The
    // tests therefore look at the first entry, where the duplicate result stands.
    ASSERT_FALSE(differs.relation_issues.empty());
    EXPECT_EQ(different, test::text_of(differs.relation_issues[0]));
    EXPECT_EQ(1u, differs.relation_issues[0].package);
    EXPECT_EQ(0x0100000000010800u, differs.relation_issues[0].title_id);

    // The third copy differs: the second's unreadable file is never opened.
    packages[2].content_metas[0].required_system_version = 5;
    Inventory third = compare_inventory_duplicates(std::move(packages));
    ASSERT_FALSE(third.relation_issues.empty());
    EXPECT_EQ(17, third.relation_issues[0].code);
    // The issue stays on the second copy, package 1, although the third is the one that differs.
    EXPECT_EQ(1u, third.relation_issues[0].package);
}

// A difference in unit size settles the comparison before any byte is read. The CNMTs are left
// equal, so the result has to come from the unit sizes.
TEST(DuplicateContent, ShorterUnitIsDifferentWithoutReading) {
    ContentSet set = build_content_set(base_title());
    CountingSource first("first.nsp", build_dnsp(set.files()));
    CountingSource second("second.nsp", build_dnsp(set.files()));
    std::vector<SourcePackage> packages = analyse_all({first.path(), second.path()});
    // content_metas[0].units holds indexes into the package's own unit list, hence the double
    // lookup. The size is changed in the analysed record and the source keeps its bytes.
    packages[1].units[packages[1].content_metas[0].units[0]].size -= 1;
    // The analysis has already read both sources, so the count is taken here and must not move
    // during the comparison.
    const int before = first.reads() + second.reads();
    Inventory inventory = compare_inventory_duplicates(std::move(packages));
    ASSERT_EQ(1u, inventory.relation_issues.size());
    EXPECT_EQ(17, inventory.relation_issues[0].code);
    EXPECT_EQ(before, first.reads() + second.reads());
}

// Packages read back from one archive: units whose File records name the same
// stored blocks are equal without a read; other File records of equal bytes are
// compared as usual.
TEST(DuplicateContent, ArchivedUnitsOfTheSameBlocksAreEqualWithoutReading) {
    ContentSet set = build_content_set(base_title());
    for (const bool same_blocks : {true, false}) {
        SCOPED_TRACE(same_blocks);
        CountingSource first("first.nsp", build_dnsp(set.files()));
        CountingSource second("second.nsp", build_dnsp(set.files()));
        std::vector<SourcePackage> packages = analyse_all({first.path(), second.path()});
        // Unit k of package p is File record p * n + k, on block k when the
        // records share their blocks, else on a block of its own.
        ArchiveIndex index;
        const uint32_t n = static_cast<uint32_t>(packages[0].units.size());
        // The numbering p * n + k works if both packages have the same number of units; with
        // unequal counts two units could get one number.
        ASSERT_EQ(n, packages[1].units.size());
        for (uint32_t p = 0; p < 2; ++p) {
            auto files = std::make_shared<ArchivedUnitFiles>();
            // The index is kept by address. It must outlive the comparison, while its lists may
            // still grow after this line.
            files->index = &index;
            for (uint32_t k = 0; k < n; ++k) {
                const NativeUnit& unit = packages[p].units[k];
                // With n = 3, unit 2 of package 1 is File record 5. It refers to block 2 when the
                // blocks are shared and to block 5 when they are not.
                const uint32_t file = p * n + k;
                // This list and block_references each gain one entry per step, so entry number
                // file is the right one in both. Changing the loop order would break that. The
                // digest is the same empty value in each row, yet the unshared case must still
                // read, so equal digests do not count as equal content.
                index.manifest.files.push_back(FileRow{Digest{}, unit.size, 65536, file, 1});
                index.manifest.block_references.push_back(same_blocks ? k : file);
                // Records are looked up by the unit's offset in its package, so the key must be
                // the offset found by the analysis.
                files->file_at.emplace(unit.offset, file);
            }
            packages[p].archived = std::move(files);
        }

        const int before = first.reads() + second.reads();
        Inventory inventory = compare_inventory_duplicates(std::move(packages));
        ASSERT_EQ(1u, inventory.relation_issues.size());
        // The result is the same in both cases, identical content; just the way to it differs.
        EXPECT_EQ(16, inventory.relation_issues[0].code);
        // With shared blocks the count must stand still. With separate blocks it must rise, which
        // proves that the counter would have noticed a read in the first case.
        EXPECT_EQ(same_blocks, before == first.reads() + second.reads());
    }
}

// Two duplicate groups in one inventory: one with a real difference in its bytes, one whose file
// has gone. The failure of the second must not hide the result of the first.
TEST(DuplicateContent, DifferentBytesAndVanishedSources) {
    PackageFolder folder;
    ContentSet set = build_content_set(base_title());
    Bytes dnsp = build_dnsp(set.files());
    const std::string a = folder.write("a.nsp", dnsp);
    Bytes changed = dnsp;
    changed[changed.size() - 1] ^= 0xFF;  // inside the Meta unit, outside its CNMT
    const std::string b = folder.write("b.nsp", changed);
    Bytes dlc = test::dnsp_of(dlc_title());
    const std::string d1 = folder.write("d1.nsp", dlc);
    const std::string d2 = folder.write("d2.nsp", dlc);
    std::vector<SourcePackage> packages = analyse_all({a, b, d1, d2});
    // Removed after the analysis, so the package is known and the comparison is the first step to
    // miss the file.
    std::filesystem::remove(d1);
    Inventory inventory = compare_inventory_duplicates(std::move(packages));
    const std::vector<IssueText> expected = {
        {2, 17, "same title and version v0 with different contents: " + a + " | " + b},
        {2, 12, "failed to compare duplicate native units: " + d1 + ": " + os_error_text(ENOENT)},
    };
    EXPECT_EQ(expected, texts_of(inventory.relation_issues));
    // The message names d1, the file that could not be opened, but the issue is attached to
    // package 3, the second copy.
    EXPECT_EQ(3u, inventory.relation_issues[1].package);
    EXPECT_EQ(0x0100000000011001u, inventory.relation_issues[1].title_id);
}

// A cancelled comparison becomes an issue instead of ending the run, and a group that needs no
// reading still gets its proper result.
TEST(DuplicateContent, CancelledComparisons) {
    PackageFolder folder;
    const std::string base = folder.write("base.nsp", test::dnsp_of(base_title()));
    const std::string u1 = folder.write("u1.nsp", test::dnsp_of(update_title()));
    const std::string u2 = folder.write("u2.nsp", test::dnsp_of(update_title()));
    CancelToken token = new_cancel_token();
    // Set before the comparison starts. The analysis is given no token, so it completes as usual.
    set_cancelled(token);
    // The base listed twice compares the same file ranges; the update copies need bytes.
    Inventory inventory = compare_duplicate_units(analyse_all({base, u1, base, u2}), &token);
    // The inputs alternate: the base is at 0 and 2, the update at 1 and 3. The base pair names one
    // path twice, since both packages come from the same file.
    const std::vector<IssueText> expected = {
        {1, 16, "identical content meta v0 found 2 times: " + base + " | " + base},
        {2, 12, "failed to compare duplicate native units: duplicate comparison cancelled"},
    };
    EXPECT_EQ(expected, texts_of(inventory.relation_issues));
    EXPECT_EQ(2u, inventory.relation_issues[0].package);
    EXPECT_EQ(3u, inventory.relation_issues[1].package);
    // The application groups are still built after the cancellation.
    EXPECT_EQ(1u, inventory.application_groups.size());
}

// Puts one example of each relation problem into a single inventory, so the order of the issues is
// checked along with their text. Duplicate results come first, followed by the relation issues
// group by group.
TEST(DuplicateContent, ApplicationGroupRelations) {
    PackageFolder folder;
    // The same title ID as package 0 with a newer version. This is no duplicate, but it makes the
    // group hold several base versions.
    TitleSpec base_v1 = base_title();
    base_v1.version = 65536;
    TitleSpec renamed = base_title();
    renamed.extended_id = 0x0100000000010999;  // declares another patch ID
    // A Delta is valid content but neither base, update nor DLC, so it must appear in no group and
    // raise no issue.
    TitleSpec delta = base_title(0x0100000000030000);
    delta.meta_type = kMetaDelta;
    TitleSpec wants_new = dlc_title(0x0100000000010000, 2);
    // One above the update's version 131072, the smallest requirement that this inventory cannot
    // meet.
    wants_new.required_application_version = 131073;
    TitleSpec lone_update = update_title(0x0100000000020000);
    TitleSpec orphan_dlc = dlc_title(0x0100000000020000, 1);
    // This base and the DLC below share an application ID but not a platform. The DLC must be
    // reported as lacking its application even though a base with that ID is present.
    TitleSpec ounce = base_title(0x0100000000040000);
    ounce.platform = 1;
    TitleSpec switch1_dlc = dlc_title(0x0100000000040000, 1);
    // The position in this list is the package number used in the checks below; the digits in the
    // file names merely follow it.
    std::vector<std::string> paths = {
        folder.write("0.nsp", test::dnsp_of(base_title())),
        folder.write("1.nsp", test::dnsp_of(base_v1)),
        folder.write("2.nsp", test::dnsp_of(renamed)),
        folder.write("3.nsp", test::dnsp_of(update_title(0x0100000000010000, 131072))),
        folder.write("4.nsp", test::dnsp_of(wants_new)),
        folder.write("5.nsp", test::dnsp_of(dlc_title())),
        folder.write("6.nsp", test::dnsp_of(lone_update)),
        folder.write("7.nsp", test::dnsp_of(orphan_dlc)),
        folder.write("8.nsp", test::dnsp_of(delta)),
        folder.write("9.nsp", test::dnsp_of(ounce)),
        folder.write("10.nsp", test::dnsp_of(switch1_dlc)),
    };
    Inventory inventory = compare_inventory_duplicates(analyse_all(paths));
    // Packages 0 and 2 form a duplicate group of version 0 whose CNMTs differ.
    const std::vector<IssueText> expected = {
        {2, 17,
         "same title and version v0 with different contents: " + paths[0] + " | " + paths[2]},
        {1, 17, "several base versions present: [0, 65536]"},
        {1, 14, "base declares patch ID 0100000000010999, update title is 0100000000010800"},
        {1, 18, "DLC requires application v131073; newest present is v131072"},
        {2, 18, "update v65536 has no base application in the inventory"},
        {1, 19,
         "DLC 0100000000021001 belongs to application 0100000000020000, which is not in the "
         "inventory"},
        {1, 19,
         "DLC 0100000000041001 belongs to application 0100000000040000, which is not in the "
         "inventory"},
    };
    EXPECT_EQ(expected, texts_of(inventory.relation_issues));
    const std::vector<ScanIssue>& issues = inventory.relation_issues;
    // Several base versions are a matter of the whole group, so this issue carries the title ID
    // but no package.
    EXPECT_FALSE(issues[1].package);
    EXPECT_EQ(0x0100000000010000u, issues[1].title_id);
    // The patch ID mismatch is attached to the update, package 3, not to package 2, whose base
    // declares the other ID.
    EXPECT_EQ(3u, issues[2].package);
    EXPECT_EQ(0x0100000000010800u, issues[2].title_id);
    EXPECT_EQ(4u, issues[3].package);
    // The second DLC of the application: 0x0100000000010000 plus 0x1000 plus 2.
    EXPECT_EQ(0x0100000000011002u, issues[3].title_id);
    EXPECT_EQ(6u, issues[4].package);
    EXPECT_EQ(7u, issues[5].package);

    // Groups by (platform, application ID): the Delta is in none, the Switch 2
    // base apart from the Switch 1 DLC of the same application.
    ASSERT_EQ(4u, inventory.application_groups.size());
    const auto& groups = inventory.application_groups;
    EXPECT_EQ(Platform::Switch1, groups[0].platform);
    EXPECT_EQ(0x0100000000010000u, groups[0].application_id);
    // Packages 0, 1 and 2. The conflicting copies 0 and 2 are both kept, so the group counts
    // packages and not distinct versions.
    EXPECT_EQ(3u, groups[0].bases.size());
    EXPECT_EQ(1u, groups[0].updates.size());
    EXPECT_EQ(2u, groups[0].dlc.size());
    EXPECT_EQ(0x0100000000020000u, groups[1].application_id);
    // This group has a DLC and no base. A group is made for any base, update or DLC, whether or
    // not its base is present.
    EXPECT_EQ(0x0100000000040000u, groups[2].application_id);
    EXPECT_EQ(1u, groups[2].dlc.size());
    // The platform sorts before the application ID: this group has the same ID as groups[2] but
    // comes after all Switch 1 groups.
    EXPECT_EQ(Platform::Switch2, groups[3].platform);
    EXPECT_EQ(1u, groups[3].bases.size());
}

// The requirement is compared with the newest version among base and updates, not with the base
// alone.
TEST(DuplicateContent, DlcRequirementAgainstTheNewestVersion) {
    PackageFolder folder;
    TitleSpec dlc = dlc_title();
    // This lies between the base's version 0 and the update's 131072, so the update decides
    // whether the requirement is met.
    dlc.required_application_version = 65536;
    const std::string dlc_path = folder.write("dlc.nsp", test::dnsp_of(dlc));
    const std::string base = folder.write("base.nsp", test::dnsp_of(base_title()));
    const std::string update =
        folder.write("update.nsp", test::dnsp_of(update_title(0x0100000000010000, 131072)));
    Inventory satisfied = compare_inventory_duplicates(analyse_all({base, update, dlc_path}));
    EXPECT_TRUE(satisfied.relation_issues.empty());
    Inventory missing = compare_inventory_duplicates(analyse_all({base, dlc_path}));
    EXPECT_EQ(
        (std::vector<IssueText>{{1, 18, "DLC requires application v65536; newest present is v0"}}),
        texts_of(missing.relation_issues));
    // The DLC is second in this shorter list, so it is package 1 here although it was package 2 in
    // the first call.
    EXPECT_EQ(1u, missing.relation_issues[0].package);
}

// Covers both comparators: the plain one for its results and its errors, the cancellable one for
// the effect of its token.
TEST(SharedRanges, Comparisons) {
    PackageFolder folder;
    Bytes bytes = pattern_bytes(200'000, 3);
    Bytes other = bytes;
    // One bit differs, in the byte at 150'000. A range of 150'000 bytes from the start ends just
    // before it and is equal; one of 150'001 bytes includes it and is not.
    other[150'000] ^= 1;
    const std::string a = folder.write("a.bin", bytes);
    const std::string b = folder.write("b.bin", other);
    // This file is never written. A case that uses it and still succeeds was decided without
    // opening anything.
    const std::string absent = folder.path("absent.bin");
    auto file = [](std::string path, uint64_t offset, uint64_t size) {
        return PlannedFile{"x.nca", std::move(path), offset, size};
    };
    struct Case {
        std::string name;
        PlannedFile x, y;
        bool equal;
    };
    // The first two cases are settled from size, path and offset alone; the second spells the same
    // path with "//./" to show that spelling does not matter. "shifted" names one file at two
    // offsets, so the equal path must not be taken for an equal range. Two empty ranges are equal
    // wherever they start.
    const std::vector<Case> cases = {
        {"sizes differ", file(absent, 0, 10), file(absent, 0, 11), false},
        {"same range", file(absent, 5, 10), file(folder.path() + "//./absent.bin", 5, 10), true},
        {"equal bytes", file(a, 0, 150'000), file(b, 0, 150'000), true},
        {"different bytes", file(a, 0, 150'001), file(b, 0, 150'001), false},
        {"shifted", file(a, 1, 100), file(a, 0, 100), false},
        {"empty", file(a, 7, 0), file(b, 9, 0), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto equal = compare_shared_ranges_plain(c.x, c.y);
        ASSERT_TRUE(equal.has_value()) << equal.error().text;
        EXPECT_EQ(c.equal, *equal);
    }
    // When the files must be read, a missing one is an error and not a plain "different", which a
    // caller could take for a result.
    auto missing = compare_shared_ranges_plain(file(a, 0, 10), file(absent, 0, 10));
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(os_error_text(ENOENT), missing.error().text);
    // The file has 200'000 bytes and this range would end at 200'010. Running out of data is an
    // error, so the ten bytes that exist are not compared as if they were the whole range.
    auto past_end = compare_shared_ranges_plain(file(a, 199'990, 20), file(b, 0, 20));
    ASSERT_FALSE(past_end.has_value());
    EXPECT_EQ(IoError::unexpected_eof().text, past_end.error().text);

    WriterOptions options = default_writer_options();
    // The comparator is made before the token is set and has to notice it on a later call, so it
    // must look at the token each time it runs.
    auto comparator = compare_shared_ranges_cancellable(options);
    auto before = comparator(file(a, 0, 10), file(b, 0, 10));
    ASSERT_TRUE(before.has_value());
    EXPECT_TRUE(*before);
    set_cancelled(options.cancel);
    auto cancelled = comparator(file(a, 0, 10), file(b, 0, 10));
    ASSERT_FALSE(cancelled.has_value());
    EXPECT_EQ("shared native comparison cancelled", cancelled.error().text);
    // Even after cancellation the same range of the same file counts as equal, because no bytes
    // are needed for that answer.
    EXPECT_TRUE(comparator(file(a, 0, 10), file(a, 0, 10)).value_or(false));
}

// Paths are compared as text split into components, without asking the file system. Repeated
// slashes, "." and a trailing slash make no difference; a leading slash and letter case do.
TEST(SharedRanges, PathsComparedByComponent) {
    EXPECT_TRUE(same_source_path("/a/b/c", "/a//b/./c"));
    EXPECT_TRUE(same_source_path("a/b/", "a/b"));
    EXPECT_FALSE(same_source_path("/a/b", "a/b"));
    EXPECT_FALSE(same_source_path("/a/b", "/a/B"));
    // ".." is not resolved. If b were a symbolic link, /a/b/.. could be a directory other than /a,
    // so the two are treated as different.
    EXPECT_FALSE(same_source_path("/a/b/..", "/a"));
}

}  // namespace
}  // namespace ordwick
