// Restoring an edited folder whose archive holds source resources: the new
// archive keeps the resources byte for byte from the recipe's literals; damaged
// staged bytes are refused, leaving no output and no temporary; the second
// pass refuses a recipe that differs from the first pass's.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/temp_file.h"
#include "reader/archived_file_reader.h"
#include "resource_archive_fixture.h"
#include "restore/native_export.h"
#include "restore/recipe_decoder.h"
#include "restore/resource_replay.h"
#include "restore/restoration_format.h"
#include "restore/restoration_writer.h"
#include "restore/restore_archive.h"
#include "support/opened_archive.h"
#include "writer_error_print.h"

namespace ordwick {
namespace {

using restore_testing::native_snapshot;
using restore_testing::NativeSnapshotArchive;
namespace fs = std::filesystem;

const std::string& kManifest = restore_testing::kBaseImportManifest;

WriterOptions options() {
    return NativeSnapshotArchive::restoration_options();
}

struct Opened : test::OpenedArchive {
    explicit Opened(const std::string& path)
        : test::OpenedArchive(test::open_archive_file(path, options())) {}

    // Name, bytes and recorded digest of every source-resource file.
    std::vector<std::tuple<std::string, Bytes, Digest>> resource_files() const {
        std::vector<std::tuple<std::string, Bytes, Digest>> files;
        // Files are listed in the order of the index, so comparing the lists of two archives also
        // compares the order of applications, resources and entries.
        for (const ApplicationRow& application : index.applications) {
            for (const SourceResourceRoot& resource : application.source_resources) {
                for (const EntryRow& entry : index.manifest.directories.at(resource.directory)) {
                    NativeArchiveReader reader =
                        open_archived_file_reader(file, index, entry.target, options()).value();
                    Bytes bytes(reader.size());
                    EXPECT_TRUE(read_exact(reader, bytes));
                    files.emplace_back(entry.name, std::move(bytes),
                                       index.manifest.files.at(entry.target).digest);
                }
            }
        }
        return files;
    }
};

// A native base and two source resources of its application, extracted to
// "extracted/base" with the restoration recipe.
struct Scene {
    // The scratch directory must stay the first member: the paths below are built from it in
    // declaration order, and it is destroyed after them.
    testing::ScratchDir dir;
    std::string archive = dir.file("native.tq");
    std::string folder = dir.file("extracted");
    restore_testing::ResourceFiles files;

    explicit Scene(bool compress) {
        restore_testing::write_resource_archive(archive, files, compress);
        fs::create_directory(folder);
        // The temporary Opened ends with this statement, so only the copied identity is kept and
        // the archive is no longer held open by it during the export.
        const Digest identity = Opened(archive).index.snapshots.at(0).identity;
        EXPECT_TRUE(export_snapshot_tree(archive, identity, folder + "/base", options()));
        // The name "base" is relative to the extraction folder and has to match the directory the
        // export has just filled.
        const std::vector<ExtractedSnapshot> list = {{identity, "base"}};
        auto recipe = create_restoration_recipe(archive, folder, list, kManifest, options());
        EXPECT_TRUE(recipe) << recipe.error().message;
    }

    // Changes one byte and keeps the file length, so the edit shows in content alone. The file
    // needs at least four bytes, and a second call would undo the first, as the same XOR is
    // applied again.
    Bytes edit_readme() const {
        const std::string file = folder + "/base/romfs/readme.txt";
        Bytes edited = testing::read_file_bytes(file);
        edited[3] ^= 0x5A;
        testing::write_file_bytes(file, edited);
        return edited;
    }
    std::string recipe() const { return folder + "/.tqrestore.zst"; }
};

// Looks only at names directly inside the directory, not below it. The hyphen in the prefix
// matters: the recipe itself is named .tqrestore.zst and is not a temporary.
bool no_temporaries(const std::string& directory) {
    for (const auto& entry : fs::directory_iterator(directory))
        if (entry.path().filename().string().starts_with(".tqrestore-"))
            return false;
    return true;
}

TEST(EditedResources, AnEditedFolderKeepsTheSourceResources) {
    for (const bool compress : {false, true}) {
        SCOPED_TRACE(compress ? "compressed" : "raw");
        Scene scene(compress);
        const Bytes edited = scene.edit_readme();
        const std::string output = scene.dir.file("edited.tq");
        const auto restored = restore_archive(scene.folder, output, options());
        ASSERT_TRUE(restored) << restored.error().message;
        EXPECT_FALSE(restored->unchanged);
        // This is a floor and not an exact size: a restore that staged little or nothing would
        // fail here, even if its output looked right.
        EXPECT_GT(restored->metadata_staged_bytes, 150'000u);
        EXPECT_TRUE(no_temporaries(scene.dir.path()));

        // The resources, read through the new archive, are the original ones.
        const auto kept = Opened(output).resource_files();
        // The tuples compare name, bytes, recorded digest and order at once.
        EXPECT_EQ(kept, Opened(scene.archive).resource_files());
        ASSERT_EQ(kept.size(), 3u);
        for (const auto& [name, bytes, digest] : kept) {
            SCOPED_TRACE(name);
            // The comparison above sets recorded digests only against each other. Hashing the
            // bytes ties each digest to its content, and the next check ties the content to the
            // fixture's source file.
            EXPECT_EQ(sha256(bytes), digest);
            EXPECT_EQ(bytes, scene.files.named(name));
        }

        // The snapshot keeps its native metadata row, its Program row keeps its
        // Content ID, and the snapshot holds the edited file.
        const Opened rebuilt(output);
        // Checked against the fixture's constants and not against the old archive, so a value lost
        // in both would still be noticed.
        EXPECT_EQ(rebuilt.index.snapshots.at(0).required_system_version,
                  restore_testing::kResourceArchiveSystemVersion);
        ASSERT_EQ(rebuilt.index.programs.size(), 1u);
        EXPECT_TRUE(rebuilt.index.programs[0].has_content_id);
        EXPECT_EQ(rebuilt.index.programs[0].content_id,
                  restore_testing::kResourceArchiveProgramContent);
        const std::string again = scene.dir.file("again");
        // The identity is read from the new archive, because the snapshot now has different
        // content and the old identity cannot be assumed to name it. Exporting it again proves
        // that the edit went through the archive and back to disk.
        ASSERT_TRUE(export_snapshot_tree(output, Opened(output).index.snapshots.at(0).identity,
                                         again, options()));
        EXPECT_EQ(testing::read_file_bytes(again + "/romfs/readme.txt"), edited);
    }
}

// The decoded recipe, and the recipe rewritten from decoded bytes with a
// consistent stream digest.
Bytes decode_recipe(const std::string& path) {
    auto decoder = RecipeStreamDecoder::open(File::open(path, OpenMode::ReadOnly).value()).value();
    Bytes decoded;
    Bytes buffer(65536);
    // Reads until the decoder returns zero; each round appends just the n bytes that were filled,
    // as the last one may be short.
    for (size_t n; (n = decoder->read(buffer).value()) > 0;)
        decoded.insert(decoded.end(), buffer.begin(), buffer.begin() + static_cast<ptrdiff_t>(n));
    return decoded;
}
// The final 32 bytes of a decoded recipe are the SHA-256 of everything before them. For 1000
// decoded bytes the digest covers the first 968 and replaces the rest. The input must have at
// least 32 bytes, or the subtraction wraps around. It is taken by value because its tail is
// overwritten.
void write_recipe(const std::string& path, Bytes decoded) {
    const size_t body = decoded.size() - 32;
    const Digest digest = sha256(ByteSpan(decoded).first(body));
    std::copy(digest.begin(), digest.end(), decoded.begin() + static_cast<ptrdiff_t>(body));
    testing::write_file_bytes(path, compress_restoration_block(decoded, 3, 20).value());
}

TEST(EditedResources, DamagedResourceBytesFailWhenTheReaderChecksThem) {
    Scene scene(false);
    Bytes decoded = decode_recipe(scene.recipe());
    // The resource's literal bytes, damaged with the recipe kept consistent.
    const auto at = std::search(decoded.begin(), decoded.end(), scene.files.game.begin() + 70'000,
                                scene.files.game.begin() + 70'064);
    ASSERT_NE(at, decoded.end());
    // Flips the lowest bit of what is byte 70,005 of the game file.
    at[5] ^= 1;
    // The rewritten digest makes the stream as a whole consistent again, so the refusal has to
    // come from the check of the resource data and not from that of the recipe.
    write_recipe(scene.recipe(), std::move(decoded));
    // The edit is what makes the restore rebuild the archive and so read the resource bytes again.
    scene.edit_readme();
    const std::string output = scene.dir.file("edited.tq");
    const auto restored = restore_archive(scene.folder, output, options());
    ASSERT_FALSE(restored);
    // The tree conversion names the stage in which its read failed.
    EXPECT_EQ(restored.error().kind, WriterErrorKind::Io);
    // Only the end of the message is compared, because the text in front of it depends on the
    // stage that was reading.
    EXPECT_TRUE(restored.error().message.ends_with(
        "retained resource data is unavailable or corrupt; regenerate the extraction recipe "
        "before editing"))
        << restored.error().message;
    EXPECT_FALSE(fs::exists(output));
    EXPECT_TRUE(no_temporaries(scene.dir.path()));
}

// The second pass directly: over the recipe the first pass read it stages
// the ranges; a recipe other than the first pass's is refused.
TEST(EditedResources, TheSecondPassRequiresTheFirstPassStream) {
    Scene scene(false);
    const PinnedRoot root = pin_source_root(scene.folder).value();
    auto decoder = RecipeStreamDecoder::open(open_folder_recipe(root).value()).value();
    // The tap sits between decoder and reader and counts the decoded bytes that pass, which gives
    // the test the same header length and digest that a first pass would have.
    RecipeTap tap(*decoder);
    RestorationRecipeReader reader(tap, options());
    const RestorationHeader header = reader.read_header().value();
    // Must be taken right after the header and before the first operation, because the count goes
    // on growing as operations are read.
    const uint64_t header_length = tap.count();
    // The loop has no body: reading through to End is what brings the tap to the final digest.
    while (reader.next_operation().value().op != RestorationOp::End) {
    }
    const Digest first = tap.last_digest();

    // Two ranges of the archive's data region that the recipe keeps as literals.
    const Bytes original = testing::read_file_bytes(scene.archive);
    // The game file's first 64 bytes locate it in the raw archive, which turns offsets in that
    // file into offsets in the archive.
    const auto game_at = std::search(original.begin(), original.end(), scene.files.game.begin(),
                                     scene.files.game.begin() + 64);
    ASSERT_NE(game_at, original.end());
    const uint64_t start = static_cast<uint64_t>(game_at - original.begin());
    // The ranges are half open, ascending and separated by a gap of 4000 bytes. Together they hold
    // 2000 bytes, the staged count expected below.
    const std::vector<ArchiveByteRange> ranges = {{start, start + 1000},
                                                  {start + 5000, start + 6000}};
    struct Case {
        const char* name;
        Digest digest;
        std::optional<WriterError> error;
    };
    // One flipped bit stands for a recipe that changed between the passes; the file on disk
    // remains the same in both cases.
    Digest other = first;
    other[0] ^= 1;
    const Case cases[] = {
        {"same stream", first, std::nullopt},
        {"changed stream", other,
         integrity_error("restoration recipe changed during resource replay")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case gets its own staging file and store, so ranges staged by one cannot satisfy
        // the next.
        TempFile staging = create_unique_temp_file(scene.dir.path(), ".tqrestore-output").value();
        MetadataStore store(header.original_size);
        const Status replayed = replay_resources(root, store, staging.file(), ranges, header_length,
                                                 c.digest, options());
        if (c.error) {
            ASSERT_FALSE(replayed);
            EXPECT_EQ(replayed.error(), *c.error);
            continue;
        }
        ASSERT_TRUE(replayed) << replayed.error().message;
        EXPECT_EQ(store.staged_bytes, 2000u);
        Bytes staged(1000);
        // Translates an offset in the original archive into one in the staging file. Asking for
        // the second range shows that the gap between the ranges is taken into account: the bytes
        // must be 5000 to 6000 of the game file.
        const uint64_t offset = retained_range_bytes(store, start + 5000, 1000).value();
        ASSERT_TRUE(staging.file().read_exact_at(staged, offset));
        EXPECT_EQ(staged, Bytes(scene.files.game.begin() + 5000, scene.files.game.begin() + 6000));
    }
}

// Operations that the first pass would have refused, met by the second pass
// behind the recipe's own header: each names what it found.
TEST(EditedResources, TheSecondPassRefusesMalformedOperations) {
    Scene scene(false);
    const PinnedRoot root = pin_source_root(scene.folder).value();
    auto decoder = RecipeStreamDecoder::open(open_folder_recipe(root).value()).value();
    RecipeTap tap(*decoder);
    RestorationRecipeReader reader(tap, options());
    const uint64_t size = reader.read_header().value().original_size;
    const uint64_t header_length = tap.count();
    // The valid recipe must be decoded before the loop, which overwrites that file. Cutting it at
    // header_length leaves a header that the second pass accepts, followed by nothing.
    Bytes head = decode_recipe(scene.recipe());
    head.resize(static_cast<size_t>(header_length));

    // Writes each field as one byte or as a u64, according to the width at the same position. {0,
    // 0} with widths {1, 8} gives nine bytes. Both lists must have the same length, as the widths
    // are stepped through without a check.
    auto ops = [](std::initializer_list<uint64_t> fields, std::initializer_list<int> widths) {
        ByteWriter w;
        auto width = widths.begin();
        for (const uint64_t field : fields) {
            if (*width++ == 1)
                w.u8(static_cast<uint8_t>(field));
            else
                w.u64(field);
        }
        return w.take();
    };
    struct Case {
        const char* name;
        Bytes operations;
        const char* message;
    };
    // The first byte selects the operation: 0 is a literal, 1 a block, 0xFF the end. Each case
    // breaks one limit: the literal of size + 1 is one byte longer than the whole archive, the
    // block with 5 pieces has only 4 bytes to share among them, and piece kind 9 is not a known
    // one.
    const Case cases[] = {
        {"unknown operation", ops({7}, {1}), "invalid resource replay operation"},
        {"empty literal", ops({0, 0}, {1, 8}), "invalid resource replay literal"},
        {"literal past the end", ops({0, size + 1}, {1, 8}), "invalid resource replay literal"},
        {"empty block", ops({1, 0, 0, 0, 1, 1}, {1, 1, 1, 8, 8, 8}),
         "invalid resource replay block"},
        {"more pieces than bytes", ops({1, 0, 0, 4, 4, 5}, {1, 1, 1, 8, 8, 8}),
         "invalid resource replay block"},
        {"unknown piece", ops({1, 0, 0, 4, 4, 1, 9, 4}, {1, 1, 1, 8, 8, 8, 1, 8}),
         "invalid resource replay piece"},
        {"early end", ops({0xFF, 0, 0, 0, 0}, {1, 8, 8, 8, 8}),
         "restoration recipe changed during resource replay"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes recipe = head;
        recipe.insert(recipe.end(), c.operations.begin(), c.operations.end());
        // Written without the trailing digest that write_recipe would set, since each of these
        // streams has to be refused at its operation, before a closing digest could matter.
        testing::write_file_bytes(scene.recipe(),
                                  compress_restoration_block(recipe, 3, 20).value());
        TempFile staging = create_unique_temp_file(scene.dir.path(), ".tqrestore-output").value();
        MetadataStore store(size);
        // The folder was pinned before the recipe was replaced. Each round still meets its own
        // operations, because the replay opens the recipe through that root again.
        const Status replayed = replay_resources(root, store, staging.file(), {{9000, 9100}},
                                                 header_length, Digest{}, options());
        ASSERT_FALSE(replayed);
        EXPECT_EQ(replayed.error(), integrity_error(c.message));
    }
}

}  // namespace
}  // namespace ordwick
