// In-place edits of archives written by the real writer: removal, metadata,
// the early exit, the edit lock, and a table of refused requests.
#include <gtest/gtest.h>

#include "edit/edit_fixture.h"
#include "edit/edit_paths.h"
#include "edit/edit_request.h"
#include "platform/fs.h"
#include "reader/header_slots.h"

namespace ordwick {
namespace {

using namespace edit_testing;

// Each test starts from its own freshly written archive at generation 0 with four snapshots: base,
// update and DLC of kAppA, and the base of kAppB. The tests edit it in place, so none of them sees
// another's changes.
class EditEngine : public ::testing::Test {
  protected:
    void SetUp() override { write_fixture(edit_input(content), path); }

    // The archive is open only for the duration of the call, and the identity is returned by
    // value, so no reader remains to hold off reclaiming. The snapshot must exist: the lookup
    // gives null for a missing one, and the result is used unchecked.
    Digest identity_of(SnapshotType type, uint64_t app = kAppA) {
        Opened o = open_path(path);
        return o.snapshot(type, app)->identity;
    }

    // The order of the members matters: path is built from dir, so dir has to be declared, and
    // thus constructed, before it.
    testing::ScratchDir dir;
    FixtureContent content;
    std::string path = dir.file("game.tq");
    WriterOptions options = quick_options();
};

TEST_F(EditEngine, RemovingAnUpdateAppendsAndCommitsANewGeneration) {
    // Declared outside the block so that they outlive the reader that fills them.
    Digest update{};
    uint64_t old_size = 0;
    {
        // Closed before the edit: an open reader would keep reclaiming out.
        const Opened before = open_path(path);
        update = before.snapshot(SnapshotType::Update)->identity;
        old_size = before.index.archive_size;
    }
    EditRequest request;
    request.remove.push_back(update);
    auto outcome = remove_snapshots(path, std::move(request), options, false);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
    // One removed and three retained add up to the four snapshots of the fixture.
    EXPECT_EQ(outcome->removed_snapshots, 1u);
    EXPECT_EQ(outcome->retained_snapshots, 3u);
    EXPECT_TRUE(outcome->in_place);
    EXPECT_FALSE(outcome->unchanged);

    const Opened after = open_path(path);
    EXPECT_EQ(after.index.generation, 1u);
    // Reclaiming made both slots describe the new generation.
    const Bytes bytes = testing::read_file_bytes(path);
    // Compares bytes 0 to 4095 with bytes 4096 to 8191, the two header pages. An edit that
    // reclaims nothing leaves them different, as the metadata test below shows.
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.begin() + 4096, bytes.begin() + 4096));
    EXPECT_EQ(after.index.snapshots.size(), 3u);
    EXPECT_EQ(after.snapshot(SnapshotType::Update), nullptr);
    // Removing a snapshot makes the archive end later, not earlier: the new tail is appended past
    // the old end, and the kept blocks before it stay where they are.
    EXPECT_GT(after.index.archive_size, old_size);
    EXPECT_EQ(outcome->archive_size, after.index.archive_size);
    ASSERT_TRUE(after.verify().has_value());
    // The update's metadata source is gone: the base now carries the metadata.
    const ApplicationRow* app = after.application(kAppA);
    ASSERT_TRUE(app && app->metadata_source);
    EXPECT_EQ(*app->metadata_source, after.snapshot(SnapshotType::Base)->identity);
    EXPECT_EQ(after.snapshot(SnapshotType::Base)->metadata->title, "Base title");
    // The extra tree belongs to no removed snapshot and must come through the edit.
    EXPECT_TRUE(after.index.extra_tree_root.has_value());
    EXPECT_FALSE(dir.has_temporary());
}

// A reader that opened the archive before a removal was committed still
// reads the previous generation whole: reclaiming waits for no reader and
// skips while one is open, and runs once none is.
TEST_F(EditEngine, AReaderOpenDuringARemovalKeepsItsGeneration) {
    // Both identities are read before the reader below is opened, while the update and the DLC are
    // still present.
    const Digest update = identity_of(SnapshotType::Update);
    const Digest dlc = identity_of(SnapshotType::Dlc);
    {
        // This reader stays open through the whole removal and is closed at the end of the block,
        // before the second removal starts.
        const Opened reader = open_path(path);
        EditRequest request;
        request.remove.push_back(update);
        auto outcome = remove_snapshots(path, std::move(request), options, false);
        ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
        // The removal itself succeeds; only the reclaiming is skipped, which shows as 0 bytes.
        EXPECT_EQ(outcome->reclaimed_bytes, 0u);
        EXPECT_EQ(reader.index.generation, 0u);
        // Verifying after the commit reads the old generation again, including the update that the
        // new one no longer lists. It would fail if that space had been given back.
        auto verified = reader.verify();
        EXPECT_TRUE(verified.has_value()) << verified.error().message;
    }
    EditRequest request;
    request.remove.push_back(dlc);
    auto outcome = remove_snapshots(path, std::move(request), options, false);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
    // No reader is open now, so the same kind of request does give space back.
    EXPECT_GT(outcome->reclaimed_bytes, 0u);
    EXPECT_TRUE(open_path(path).verify().has_value());
}

TEST_F(EditEngine, SetMetadataTitleMakesTheTargetTheMetadataSource) {
    std::vector<MetadataEdit> edits(1);
    edits[0].application_id = kAppA;
    edits[0].title = "New title";
    // The icon is a JPEG, so its media row must have type 2 below.
    edits[0].icon = jpeg_payload(800, 77);
    auto outcome = set_archive_metadata(path, std::move(edits), options, true);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
    // The last argument of the call above is true here, and the outcome then has to report bytes
    // that were verified in the result.
    EXPECT_GT(outcome->result_verification.verified_bytes, 0u);
    const Opened after = open_path(path);
    EXPECT_EQ(after.index.generation, 1u);
    // The fixture was committed in slot 0, so the new generation goes to slot 1. The older header
    // stays intact until the new one is in place.
    EXPECT_EQ(after.index.committed_slot, 1u);
    // Nothing was reclaimed, so slot 0 was not rewritten and the next check can still find
    // generation 0 in it.
    EXPECT_EQ(outcome->reclaimed_bytes, 0u);
    // The other slot still holds the previous generation.
    const Bytes bytes = testing::read_file_bytes(path);
    // Slot 0 starts at the first byte of the file, so its header is parsed from there without
    // asking the reader, which would give the committed slot.
    auto previous = parse_header_slot(ByteSpan(bytes.data(), 256));
    ASSERT_TRUE(previous.has_value());
    EXPECT_EQ(previous->fields.generation, 0u);
    const SnapshotRow* update = after.snapshot(SnapshotType::Update);
    ASSERT_TRUE(update && update->metadata);
    EXPECT_EQ(update->metadata->title, "New title");
    // The edit set no publisher, so the earlier value is carried over: fields left out of an edit
    // are kept and not cleared.
    EXPECT_EQ(update->metadata->publisher, "Ordwick Test Publisher");
    EXPECT_NE(update->metadata->icon_media, kNoIndex);
    EXPECT_EQ(after.index.media[update->metadata->icon_media].type, 2);
    EXPECT_EQ(*after.application(kAppA)->metadata_source, update->identity);
    // The base keeps its own metadata in the history.
    EXPECT_EQ(after.snapshot(SnapshotType::Base)->metadata->title, "Base title");
    EXPECT_FALSE(dir.has_temporary());
}

TEST_F(EditEngine, NothingToDoLeavesTheFileUntouched) {
    const Bytes before = testing::read_file_bytes(path);
    // A default request names nothing to remove. The edit ends early as a success with unchanged
    // set, and no new generation is written.
    auto outcome = remove_snapshots(path, EditRequest{}, options, false);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
    EXPECT_TRUE(outcome->unchanged);
    EXPECT_EQ(outcome->retained_snapshots, 4u);
    EXPECT_EQ(testing::read_file_bytes(path), before);
    EXPECT_FALSE(dir.has_temporary());
}

TEST_F(EditEngine, ASecondEditorIsRefusedWhileTheLockIsHeld) {
    // The lock is held by this object until the end of the test, so the removal below meets it as
    // a second editor would.
    auto lock = acquire_edit_lock(path);
    ASSERT_TRUE(lock.has_value()) << lock.error().message;
    const Bytes before = testing::read_file_bytes(path);
    EditRequest request;
    // Opening the archive to read the identity works while the lock is held; the lock stops
    // editors and not readers.
    request.remove.push_back(identity_of(SnapshotType::Update));
    auto outcome = remove_snapshots(path, std::move(request), options, false);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().kind, WriterErrorKind::Io);
    // rfind with position 0 tests for a prefix. Only the fixed part of the message is compared, as
    // the text after it may differ between systems.
    EXPECT_EQ(outcome.error().message.rfind("cannot lock archive for editing: ", 0), 0u)
        << outcome.error().message;
    EXPECT_EQ(testing::read_file_bytes(path), before);
}

// Renames another file over the archive while the edit plans its result.
class ReplacingProvider : public RecipeProvider {
  public:
    // The rename uses up the file at `from`, so that file must be written again before each
    // further run.
    ReplacingProvider(std::string from, std::string to)
        : from_(std::move(from)), to_(std::move(to)) {}
    // The edit calls this while it already works on the opened archive, which gives the test a
    // fixed moment for the swap without threads or timing.
    Result<std::vector<KeptRecipe>> provide_recipes(const AvailableFiles&) override {
        if (!rename_replace(from_, to_, false))
            return fail(WriterErrorKind::Io, "rename failed");
        // An empty list offers no recipes and is no error, so the edit goes on and only the
        // swapped file can stop it.
        return std::vector<KeptRecipe>{};
    }

  private:
    std::string from_, to_;
};

TEST_F(EditEngine, AnArchiveReplacedDuringTheEditIsNotWritten) {
    // The replacement is an equal copy, so that only its identity tells it
    // apart from the locked file.
    const std::string copy = dir.file("copy.tq");
    const Bytes before = testing::read_file_bytes(path);
    const Digest update = identity_of(SnapshotType::Update);
    // Compacting and appending write their result in different ways, and both must notice the swap
    // before they commit.
    for (const bool compact : {false, true}) {
        SCOPED_TRACE(compact ? "compacting" : "appending");
        // The previous round renamed this file over the archive, so it has to be created anew.
        testing::write_file_bytes(copy, before);
        EditRequest request;
        request.remove.push_back(update);
        EditChanges changes;
        changes.recipe_provider = std::make_shared<ReplacingProvider>(copy, path);
        // The same path is given as source and target, which makes this an edit in place.
        auto result = edit_archive(path, path, std::move(request), options, false, nullptr, compact,
                                   std::move(changes));
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind, WriterErrorKind::Io);
        EXPECT_EQ(result.error().message,
                  "archive was replaced while acquiring its edit lock; retry the edit");
        // The file now at the path is the replacement, whose bytes equal the original. Equality
        // therefore shows that the edit wrote nothing into it.
        EXPECT_EQ(testing::read_file_bytes(path), before);
        EXPECT_FALSE(dir.has_temporary());
    }
}

TEST_F(EditEngine, RefusedRequestsLeaveTheArchiveUnchanged) {
    const Digest base = identity_of(SnapshotType::Base);
    const Digest update = identity_of(SnapshotType::Update);
    const Digest dlc = identity_of(SnapshotType::Dlc);
    const Digest other = identity_of(SnapshotType::Base, kAppB);
    // Filled with a nonzero byte, so it passes the check for a zero identity and is refused only
    // because the archive has no such snapshot.
    Digest unknown{};
    unknown.fill(0x77);
    // Builds a list with one edit. A nullopt leaves the field alone, while an empty string is a
    // title that is present and gets refused.
    auto title_edit = [](std::optional<std::string> title, std::optional<Bytes> icon,
                         uint64_t app = kAppA) {
        MetadataEdit e;
        e.application_id = app;
        e.title = std::move(title);
        e.icon = std::move(icon);
        return std::vector<MetadataEdit>{e};
    };
    // Each case fills either the removals or the edits, so that a refusal has a single cause.
    struct Case {
        const char* name;
        std::vector<Digest> remove;
        std::vector<MetadataEdit> edits;
        WriterErrorKind kind;
        std::string message;
    };
    // The messages are compared in full, so they also show which check fired. Removing the base
    // alone is refused because the update depends on it, while removing all four identities fails
    // on the empty result. The oversized icon is the one case with kind ResourceLimit; the rest
    // are InvalidInput.
    const std::vector<Case> cases = {
        {"unknown identity",
         {unknown},
         {},
         WriterErrorKind::InvalidInput,
         "removal identity is not present in the source archive"},
        {"same identity twice",
         {update, update},
         {},
         WriterErrorKind::InvalidInput,
         "duplicate or zero snapshot removal identity"},
        {"zero identity",
         {Digest{}},
         {},
         WriterErrorKind::InvalidInput,
         "duplicate or zero snapshot removal identity"},
        {"every snapshot",
         {base, update, dlc, other},
         {},
         WriterErrorKind::InvalidInput,
         "repack cannot produce an archive with no snapshots"},
        {"base of a dependent update",
         {base},
         {},
         WriterErrorKind::InvalidInput,
         "repack would leave a dangling snapshot dependency"},
        {"unknown application",
         {},
         title_edit("t", std::nullopt, 0x0100000000009000ull),
         WriterErrorKind::InvalidInput,
         "the application is not in the archive"},
        {"empty title",
         {},
         title_edit("", std::nullopt),
         WriterErrorKind::InvalidInput,
         "title is empty, too long or has control characters"},
        {"title with a tab",
         {},
         title_edit("a\tb", std::nullopt),
         WriterErrorKind::InvalidInput,
         "title is empty, too long or has control characters"},
        {"title of 4097 bytes",
         {},
         title_edit(std::string(4097, 'x'), std::nullopt),
         WriterErrorKind::InvalidInput,
         "title is empty, too long or has control characters"},
        {"GIF icon",
         {},
         title_edit(std::nullopt, Bytes{'G', 'I', 'F', '8', '9', 'a'}),
         WriterErrorKind::InvalidInput,
         "the icon must be PNG or JPEG"},
        {"two-byte icon",
         {},
         title_edit(std::nullopt, Bytes{0xFF, 0xD8}),
         WriterErrorKind::InvalidInput,
         "the icon must be PNG or JPEG"},
        {"icon past the 16 MiB that readers read back",
         {},
         title_edit(std::nullopt, png_payload(16 * kMiB + 1, 3)),
         WriterErrorKind::ResourceLimit,
         "icon exceeds the 16 MiB read limit"},
    };
    // Read once for all cases: a refusal must leave the file as it was, so every case starts from
    // the same archive.
    const Bytes before = testing::read_file_bytes(path);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EditRequest request;
        // Copied and not moved, as the case is const and the request is then handed over to the
        // edit.
        request.remove = c.remove;
        EditChanges changes;
        changes.metadata_edits = c.edits;
        auto result = edit_archive(path, path, std::move(request), options, false, nullptr, false,
                                   std::move(changes));
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind, c.kind);
        EXPECT_EQ(result.error().message, c.message);
        EXPECT_EQ(testing::read_file_bytes(path), before);
        EXPECT_FALSE(dir.has_temporary());
    }
}

TEST_F(EditEngine, LimitsReachedWhileWritingLeaveTheFileAsItWas) {
    const Bytes before = testing::read_file_bytes(path);
    const Digest update = identity_of(SnapshotType::Update);
    struct Case {
        const char* name;
        // A plain function pointer, which lambdas can convert to only when they capture nothing.
        // The archive size is therefore passed in as an argument.
        void (*tweak)(WriterOptions&, uint64_t size);
        std::string message;
    };
    // Both requests are valid and fail on size alone. The first limit allows 100 bytes beyond the
    // current archive, less than the appended tail needs; the second allows 4096 bytes of
    // temporary files.
    const std::vector<Case> cases = {
        {"archive size", [](WriterOptions& o, uint64_t size) { o.max_archive_size = size + 100; },
         "repacked archive exceeds configured size limit"},
        {"temporary disk", [](WriterOptions& o, uint64_t) { o.temp_disk_budget = 4096; },
         "combined temporary files exceed configured disk budget"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh options for each case, so that the limit lowered in one does not carry over to the
        // next.
        WriterOptions tight = quick_options();
        c.tweak(tight, before.size());
        EditRequest request;
        request.remove.push_back(update);
        auto refused = remove_snapshots(path, std::move(request), tight, false);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().kind, WriterErrorKind::ResourceLimit);
        EXPECT_EQ(refused.error().message, c.message);
        // The archive limit is hit by an edit that appends to this very file, so an unchanged file
        // means that no partial tail is left behind.
        EXPECT_TRUE(testing::read_file_bytes(path) == before);
        EXPECT_FALSE(dir.has_temporary());
    }
}

// The metadata source of the first application has localized entries and the
// second application has none: its record must give 0 as its first entry.
TEST(WrittenCatalog, ApplicationWithoutLocalizedEntriesAfterOneWithThem) {
    testing::ScratchDir dir;
    FixtureContent content;
    WriterInput input = edit_input(content);
    // Drops the second snapshot of the first application before writing. The base that remains has
    // two localized entries, so the record of the second application, which has none, follows one
    // with a range that is not empty.
    input.applications[0].snapshots.erase(input.applications[0].snapshots.begin() + 1);
    const std::string path = dir.file("locales.tq");
    write_fixture(std::move(input), path);
    // The reopening is part of the test: the reader parses the records of both applications here,
    // before the entries are counted.
    const Opened opened = open_path(path);
    EXPECT_EQ(opened.snapshot(SnapshotType::Base)->metadata->localized.size(), 2u);
}

}  // namespace
}  // namespace ordwick
