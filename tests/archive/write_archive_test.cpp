// Whole writes from in-memory inputs: the rich input end to end with the
// independent checker, option variants, a write without blocks, and the table
// of failure paths, each leaving no temporary file and the destination as it was.
#include "archive/write_archive.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

#include "archive/archive_probe.h"
#include "archive/scratch_dir.h"
#include "archive/write_fixture.h"

namespace ordwick {
namespace {

using namespace write_testing;
using testing::read_file_bytes;
using testing::ScratchDir;
using testing::write_file_bytes;

// Checks one write from three sides that must agree: the independent checker's summary, the
// writer's own report and the progress counters.
TEST(WriteArchive, RichInputEndToEnd) {
    ScratchDir dir;
    FixtureContent c;
    WriterOptions options;  // the defaults: compression, verification, durable publication
    const std::string out = dir.file("rich.tq");
    auto report = write_archive(rich_input(c), out, options);
    ASSERT_TRUE(report.has_value()) << report.error().message;
    EXPECT_FALSE(dir.has_temporary());

    CheckResult check = run_tq_check(out);
    ASSERT_EQ(check.status, 0) << check.output;
    EXPECT_EQ(check.summary["format_version"], "3");
    EXPECT_EQ(check.summary["applications"], "2");
    EXPECT_EQ(check.summary["snapshots"], "4");
    EXPECT_EQ(check.summary["dependencies"], "3");
    EXPECT_EQ(check.summary["extensions"], "0x10004,0x10005,0x10008,0x10008,0x10009");
    // NPDM, the metadata source's two opaque records, then per snapshot icon,
    // NACP, localized icon and opaque records; the PNG icon is stored once.
    EXPECT_EQ(check.summary["media_types"], "3,5,5,1,4,2,5,5,4");
    EXPECT_EQ(check.summary["manifest_directories"], "12");
    EXPECT_EQ(check.summary["manifest_files"], "14");

    const WriteReport& r = *report;
    EXPECT_EQ(r.media_records, 9u);
    EXPECT_EQ(r.manifest_directories, 12u);
    EXPECT_EQ(r.manifest_files, 14u);
    EXPECT_EQ(r.file_count, 17u);
    // The block counts depend on chunking and compression, so they are compared with the checker's
    // figures and not with fixed numbers. Both kinds of block must occur, or one storage path
    // would go untested.
    EXPECT_EQ(std::to_string(r.block_count), check.summary["blocks"]);
    EXPECT_EQ(std::to_string(r.raw_blocks), check.summary["raw_blocks"]);
    EXPECT_EQ(std::to_string(r.zstandard_blocks), check.summary["zstd_blocks"]);
    EXPECT_GT(r.raw_blocks, 0u);
    EXPECT_GT(r.zstandard_blocks, 0u);
    EXPECT_EQ(r.archive_size, std::filesystem::file_size(out));
    // Update and DLC reuse the base's data, B reuses A's text, the repeated
    // resource reuses the first one's blocks.
    EXPECT_EQ(r.deduplicated_chunks, 10u);
    // Input bytes count every occurrence, repeats included: the shared random data three times,
    // the shared text twice and the 20000 + 600 byte resource twice. Deduplication lowers what is
    // stored, not this sum.
    const uint64_t input = 2 * c.shared_random.size() + c.shared_random.size() +
                           2 * c.shared_text.size() + c.base_text.size() + c.npdm.size() +
                           c.update_text.size() + 50000 + 2 * (20000 + 600) + 9000 + 5000 + 300;
    EXPECT_EQ(r.input_bytes, input);
    // Progress covers the input once and then two thirds of it again. The division comes first and
    // drops the remainder: an input of 101 would give 101 + 33 * 2 = 167, while multiplying first
    // would give 168.
    EXPECT_EQ(options.progress->total.load(), input + input / 3 * 2);
    EXPECT_EQ(options.progress->done.load(), options.progress->total.load());
    // The archive is itself a temporary file until it is published, so the peak cannot lie below
    // its final size.
    EXPECT_GE(r.peak_temporary_bytes, r.archive_size);
    EXPECT_GT(r.peak_memory_estimate, 0u);
    EXPECT_LE(r.peak_memory_estimate, options.memory_limit);
    EXPECT_GT(r.logical_block_bytes, r.stored_block_bytes);

    // Both pending targets resolved to the base; the outside target is kept.
    CatalogFacts facts = read_catalog_facts(read_file_bytes(out));
    // The sizes are asserted, not just expected, because the lines below index into both vectors.
    ASSERT_EQ(facts.snapshot_identities.size(), 4u);
    ASSERT_EQ(facts.dependency_targets.size(), 3u);
    EXPECT_EQ(facts.dependency_targets[0], facts.snapshot_identities[0]);
    EXPECT_EQ(facts.dependency_targets[1], facts.snapshot_identities[0]);
    // The third dependency names a digest that belongs to none of the snapshots here, so the
    // writer has nothing to resolve and must store it as given.
    Digest outside;
    outside.fill(0x5A);
    EXPECT_EQ(facts.dependency_targets[2], outside);

    // The checker is not vacuous: a stored byte or a padding byte changed in a
    // copy makes it fail.
    Bytes bytes = read_file_bytes(out);
    // Header offset 88 leads to the block index. Its entries are 24 bytes long, with the payload
    // offset at 0 and the stored size at 8, so the second payload's offset is read at index + 24.
    // A first payload at 8192 with 1000 stored bytes ends at 9192; if the second starts later,
    // byte 9192 is padding.
    const uint64_t index = load_u64le(&bytes[88]);
    const uint64_t second_payload = load_u64le(&bytes[index + 24]);
    const uint64_t first_end = load_u64le(&bytes[index]) + load_u32le(&bytes[index + 8]);
    for (uint64_t at : {second_payload + 3, first_end}) {
        // Only `first_end` can meet this test, as the other position lies three bytes inside the
        // second payload. With no gap, that byte would be payload and not padding.
        if (at == second_payload)
            continue;  // no padding between the first two payloads
        // Each trial damages a fresh copy, so exactly one changed byte has to be noticed.
        Bytes damaged = bytes;
        damaged[at] ^= 0x40;
        write_file_bytes(dir.file("damaged.tq"), damaged);
        EXPECT_NE(run_tq_check(dir.file("damaged.tq")).status, 0) << at;
    }
}

// Worker count, verification, durability and memory limit may change how the work is done but not
// its result, so the archives are compared byte for byte.
TEST(WriteArchive, WorkerCountVerifyAndDurabilityDoNotChangeTheBytes) {
    ScratchDir dir;
    FixtureContent c;
    struct Variant {
        const char* name;
        std::function<void(WriterOptions&)> set;
    };
    const Variant variants[] = {
        {"automatic", [](WriterOptions&) {}},
        {"inline", [](WriterOptions& o) { o.workers = 1; }},
        {"three workers", [](WriterOptions& o) { o.workers = 3; }},
        {"no verify", [](WriterOptions& o) { o.verify = 0; }},
        {"not durable", [](WriterOptions& o) { o.durable = 0; }},
        // Four, three and two workers do not fit; the write falls back to one.
        {"automatic under a small memory limit",
         [](WriterOptions& o) { o.memory_limit = 41 * kMiB; }},
    };
    Bytes first;
    // The input is built anew for every variant because the write takes it over. All variants use
    // one destination, so each later write also replaces an existing archive.
    for (const Variant& v : variants) {
        WriterOptions options;
        v.set(options);
        const std::string out = dir.file("variant.tq");
        auto report = write_archive(rich_input(c), out, options);
        ASSERT_TRUE(report.has_value()) << v.name << ": " << report.error().message;
        Bytes bytes = read_file_bytes(out);
        // The first variant, with untouched options, supplies the reference for all the others.
        if (first.empty()) {
            first = bytes;
        } else {
            EXPECT_EQ(bytes, first) << v.name;
        }
    }
    EXPECT_FALSE(dir.has_temporary());
}

// A larger memory budget never fails where a smaller one passes: from the
// smallest budget that passes the options check up to 4 GiB, with the
// automatic worker count, the same small input is written every time.
TEST(WriteArchive, EveryMemoryBudgetFromTheSmallestPassingOneWrites) {
    ScratchDir dir;
    const Bytes text = text_bytes(600 * 1024, 1);
    const Bytes noise = random_bytes(300 * 1024, 2);
    const Bytes small = text_bytes(40 * 1024, 3);
    // A write consumes its input, so each budget needs a new tree. The byte vectors stay outside,
    // which keeps the content the same from one budget to the next.
    auto input = [&] {
        InputTree tree;
        tree.push_back(file_of("text.bin", text));
        tree.push_back(file_of("noise.bin", noise));
        tree.push_back(file_of("small.txt", small));
        return single_snapshot_input(std::move(tree));
    };
    WriterOptions base = quick_options();
    // Finds the smallest whole number of MiB that the options check accepts. The loop has no upper
    // bound: it relies on some budget passing.
    uint64_t smallest = 1;
    for (;; ++smallest) {
        base.memory_limit = smallest * kMiB;
        if (validate_writer_options(base))
            break;
    }
    // Densely where each added worker's charges fall (about 41 MiB apart),
    // then sparsely.
    std::vector<uint64_t> budgets;
    // Steps of 4 MiB put about ten budgets between two worker thresholds, so the ones just above
    // and just below each threshold are tried.
    for (uint64_t mib = smallest; mib <= 300; mib += 4)
        budgets.push_back(mib);
    for (uint64_t mib : {384, 512, 1024, 2048, 4096})
        budgets.push_back(mib);
    const std::string out = dir.file("budget.tq");
    Bytes first;
    for (uint64_t mib : budgets) {
        WriterOptions options = quick_options();
        options.memory_limit = mib * kMiB;
        auto report = write_archive(input(), out, options);
        ASSERT_TRUE(report.has_value()) << mib << " MiB: " << report.error().message;
        // Succeeding is not enough: the estimate must also have stayed within the budget, which
        // shows that the limit was applied and not passed over.
        EXPECT_LE(report->peak_memory_estimate, options.memory_limit) << mib;
        Bytes bytes = read_file_bytes(out);
        // The smallest budget, tried first, sets the reference; a larger one that chose more
        // workers must still produce the same bytes.
        if (first.empty())
            first = std::move(bytes);
        else
            ASSERT_EQ(bytes, first) << mib << " MiB";
    }
    EXPECT_FALSE(dir.has_temporary());
}

// These settings may change the stored bytes, so the archives are not compared with one another;
// each has to satisfy the checker alone.
TEST(WriteArchive, OtherCodecAndChunkSettingsPassTheChecker) {
    ScratchDir dir;
    FixtureContent c;
    struct Variant {
        const char* name;
        std::function<void(WriterOptions&)> set;
        bool all_raw;
    };
    const Variant variants[] = {
        {"no compression", [](WriterOptions& o) { o.compress = 0; }, true},
        {"64 KiB chunks", [](WriterOptions& o) { o.chunk_size = 65536; }, false},
        {"1 MiB chunks, no first-chunk test",
         [](WriterOptions& o) {
             o.chunk_size = 1048576;
             o.compressed_chunk_size = 0;
         },
         false},
        {"level 13, no savings floor",
         [](WriterOptions& o) {
             o.zstd_level = 13;
             o.min_gain_bp = 0;
         },
         false},
    };
    for (const Variant& v : variants) {
        WriterOptions options = quick_options();
        v.set(options);
        const std::string out = dir.file("codec.tq");
        auto report = write_archive(rich_input(c), out, options);
        ASSERT_TRUE(report.has_value()) << v.name << ": " << report.error().message;
        CheckResult check = run_tq_check(out);
        EXPECT_EQ(check.status, 0) << v.name << ": " << check.output;
        // An archive with compressed blocks would pass the checker too, so only the report can
        // show that switching compression off took effect.
        if (v.all_raw) {
            EXPECT_EQ(report->zstandard_blocks, 0u) << v.name;
        }
    }
}

// An empty file and an empty directory have no content to store, so the archive consists of
// metadata alone and must still be valid.
TEST(WriteArchive, WriteWithoutBlocks) {
    ScratchDir dir;
    InputTree tree;
    tree.push_back(file_of("empty", {}));
    tree.push_back(directory_entry("nothing", {}));
    const std::string out = dir.file("empty.tq");
    auto report = write_archive(single_snapshot_input(std::move(tree)), out, quick_options());
    ASSERT_TRUE(report.has_value()) << report.error().message;
    EXPECT_EQ(report->block_count, 0u);
    CheckResult check = run_tq_check(out);
    ASSERT_EQ(check.status, 0) << check.output;
    Bytes bytes = read_file_bytes(out);
    // The header area holds two slots of 4096 bytes. With no block payloads to place first, the
    // catalog begins at 8192, and a Media offset of zero marks the region as absent.
    EXPECT_EQ(load_u64le(&bytes[24]), 8192u);  // the Catalog right after the header area
    EXPECT_EQ(load_u64le(&bytes[40]), 0u);     // no Media
}

// The File IDs that the Manifest's entries of one name point at, in table order.
std::vector<uint32_t> manifest_targets(const Bytes& archive, const std::string& name) {
    // Header offset 72 leads to the Manifest. The entry count is at 24 and the entry table's
    // offset at 48; that offset and the name offsets inside the entries are relative to the
    // Manifest's start, not to the file.
    const uint8_t* m = &archive[load_u64le(&archive[72])];
    const uint32_t entries = load_u32le(m + 24);
    const uint64_t entry_table = load_u64le(m + 48);
    std::vector<uint32_t> targets;
    for (uint32_t i = 0; i < entries; ++i) {
        // Each entry takes 24 bytes: the name's offset at 0, its length at 8 and the target ID at
        // 12. Names are compared without their directory, so equal names in different trees all
        // land in the result.
        const uint8_t* e = m + entry_table + 24 * i;
        std::string entry_name(reinterpret_cast<const char*>(m + load_u64le(e)), load_u32le(e + 8));
        if (entry_name == name)
            targets.push_back(load_u32le(e + 12));
    }
    return targets;
}

// A repeated source resource is dropped again; a shared file slot that one of
// its files defined then names the earlier resource's identical file, not the
// File record that the next tree writes into the freed place.
TEST(WriteArchive, DroppedRepeatResourceKeepsItsSharedSlotsValid) {
    ScratchDir dir;
    InputTree base;
    base.push_back(file_of("base.bin", random_bytes(3000, 1)));
    WriterInput input = single_snapshot_input(std::move(base));
    const Bytes resource_bytes = random_bytes(5000, 2);
    // Builds resources that agree in application, platform, file name and bytes and differ only in
    // the role of the shared slot. That equality is what makes the second one a repeat.
    auto resource = [&](SharedSlotRole role) {
        SourceResourceInput r;
        r.application_id = kAppA;
        r.platform = Platform::Switch1;
        InputEntry file = file_of("r", resource_bytes);
        file.file().shared_slot = std::move(role);
        r.files.push_back(std::move(file));
        return r;
    };
    // The resource that is kept has no tie to the slot; the one that defines it is the repeat.
    // Dropping the repeat therefore takes away the very File record the slot pointed to, and the
    // slot has to be moved to the kept file.
    std::shared_ptr<SharedFileSlot> slot = new_shared_file_slot();
    input.source_resources.push_back(resource(SharedSlotRole::none()));
    input.source_resources.push_back(resource(SharedSlotRole::define(slot)));
    InputTree extra;
    // File "x" is the one that can take the freed record. Its size matches the dropped file's, so
    // a stale slot would not show up as a size mismatch, only as a wrong target.
    extra.push_back(file_of("x", random_bytes(5000, 3)));  // same size, other bytes
    InputEntry alias = file_of("y", {});
    // The alias declares 5000 bytes, but its source is empty: its content is to come from the file
    // behind the slot and not from a stream of its own.
    alias.file() = new_file_input(resource_bytes.size(), std::make_unique<EmptySource>());
    alias.file().shared_slot = SharedSlotRole::alias(slot);
    extra.push_back(std::move(alias));
    input.extra_tree = std::move(extra);

    const std::string out = dir.file("slots.tq");
    auto report = write_archive(std::move(input), out, quick_options());
    ASSERT_TRUE(report.has_value()) << report.error().message;
    CheckResult check = run_tq_check(out);
    ASSERT_EQ(check.status, 0) << check.output;
    const Bytes bytes = read_file_bytes(out);
    const std::vector<uint32_t> r = manifest_targets(bytes, "r");
    const std::vector<uint32_t> x = manifest_targets(bytes, "x");
    const std::vector<uint32_t> y = manifest_targets(bytes, "y");
    ASSERT_EQ(r.size(), 1u);  // the repeat was dropped
    ASSERT_EQ(y.size(), 1u);
    // The alias must share the kept resource's File ID. The second check rules out that it names
    // "x", which is where a slot left unchanged would lead.
    EXPECT_EQ(y[0], r[0]);
    EXPECT_NE(y[0], x.at(0));
}

// Progress counters and a cancel token are optional: a caller that gives
// neither still gets its archive.
TEST(WriteArchive, WritesWithoutProgressCountersOrCancelToken) {
    ScratchDir dir;
    FixtureContent c;
    WriterOptions options = quick_options();
    options.progress = nullptr;
    options.cancel = nullptr;
    const std::string out = dir.file("quiet.tq");
    auto report = write_archive(rich_input(c), out, options);
    ASSERT_TRUE(report.has_value()) << report.error().message;
    CheckResult check = run_tq_check(out);
    EXPECT_EQ(check.status, 0) << check.output;
}

// A bare name has no directory part from which to derive a parent, so the writer has to fall back
// to the current directory for its checks and its temporary file.
TEST(WriteArchive, BareDestinationNameWritesInTheCurrentDirectory) {
    ScratchDir dir;
    auto previous = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    InputTree tree;
    tree.push_back(file_of("a.txt", text_bytes(1000, 1)));
    auto report = write_archive(single_snapshot_input(std::move(tree)), "bare.tq", quick_options());
    // The current directory belongs to the whole process. It is restored before the first
    // assertion, because a failed ASSERT returns at once and would leave later tests in a
    // directory that is about to vanish.
    std::filesystem::current_path(previous);
    ASSERT_TRUE(report.has_value()) << report.error().message;
    // The listing must hold the archive alone, so it also proves that no temporary file stayed
    // beside it.
    EXPECT_EQ(dir.names(), std::vector<std::string>{"bare.tq"});
}

// Writes the rich input once and returns the identities of its snapshots.
std::vector<Digest> rich_identities(const FixtureContent& c, ScratchDir& dir) {
    // Uses EXPECT because an ASSERT can only stand in a function that returns void. The archive is
    // removed again, so the caller's directory holds nothing from this run.
    auto report = write_archive(rich_input(c), dir.file("identities.tq"), quick_options());
    EXPECT_TRUE(report.has_value());
    auto facts = read_catalog_facts(read_file_bytes(dir.file("identities.tq")));
    std::filesystem::remove(dir.file("identities.tq"));
    return facts.snapshot_identities;
}

// One way for a write to fail. `arrange` may change the input, the options and the destination
// before the call. A `message` that ends in a space is matched as a prefix, any other in full.
struct FailureCase {
    const char* name;
    std::function<void(WriterInput&, WriterOptions&, std::string& destination)> arrange;
    WriterErrorKind kind;
    std::string message;
};

// Starts every case from the same valid input and breaks one thing. Besides the error's kind and
// text, it checks that no temporary file remains and that the old destination is untouched.
TEST(WriteArchive, FailurePathsLeaveNothingBehind) {
    ScratchDir dir;
    FixtureContent c;
    // Identities come out the same when the same input is written again, so those from one earlier
    // write can serve as explicit dependency targets below. Entries 0 and 1 belong to the first
    // two snapshots of application 0.
    const std::vector<Digest> ids = rich_identities(c, dir);
    ASSERT_EQ(ids.size(), 4u);
    // The return type is spelled out because a lambda's deduced type would drop the reference, and
    // the cases would then edit a copy of the snapshots.
    auto a_snapshots = [](WriterInput& in) -> std::vector<SnapshotInput>& {
        return in.applications[0].snapshots;
    };
    auto resource = [](uint32_t kind, uint64_t app, Platform platform, InputTree files) {
        SourceResourceInput r;
        r.kind = kind;
        r.application_id = app;
        r.platform = platform;
        r.files = std::move(files);
        return r;
    };
    auto one_file = [](const std::string& name) {
        InputTree t;
        t.push_back(file_of(name, {1, 2, 3}));
        return t;
    };
    using K = WriterErrorKind;
    const std::vector<FailureCase> cases = {
        {"too many source resources",
         [&](WriterInput& in, WriterOptions&, std::string&) {
             // Clearing first makes the count exactly 4097, whatever resources the rich input
             // already brings.
             in.source_resources.clear();
             for (int i = 0; i < 4097; ++i) {
                 in.source_resources.push_back(
                     resource(0, kAppA, Platform::Switch1, one_file("x")));
             }
         },
         K::ResourceLimit, "too many source resources"},
        {"resource with a directory",
         [&](WriterInput& in, WriterOptions&, std::string&) {
             InputTree t;
             t.push_back(directory_entry("d", {}));
             in.source_resources.push_back(resource(0, kAppA, Platform::Switch1, std::move(t)));
         },
         K::InvalidInput, "source resources must be nonempty flat file sets of a known kind"},
        {"empty resource",
         [&](WriterInput& in, WriterOptions&, std::string&) {
             // A resource without files gets the same answer as one with a directory or an unknown
             // kind: one message covers all three rules.
             in.source_resources.push_back(resource(0, kAppA, Platform::Switch1, {}));
         },
         K::InvalidInput, "source resources must be nonempty flat file sets of a known kind"},
        {"resource of unknown kind",
         [&](WriterInput& in, WriterOptions&, std::string&) {
             // Kinds 0 and 1 are in use in the other cases, so 2 is the lowest number without a
             // meaning.
             in.source_resources.push_back(resource(2, kAppA, Platform::Switch1, one_file("x")));
         },
         K::InvalidInput, "source resources must be nonempty flat file sets of a known kind"},
        {"system update resource with another name",
         [&](WriterInput& in, WriterOptions&, std::string&) {
             in.source_resources.push_back(
                 resource(1, kAppA, Platform::Switch1, one_file("partition.bin")));
         },
         K::InvalidInput, "system update resource must contain partition.hfs0"},
        {"system update resource with a second file",
         [&](WriterInput& in, WriterOptions&, std::string&) {
             // The required file is present here; the extra one alone makes the resource invalid,
             // so partition.hfs0 has to be the only file.
             InputTree t = one_file("partition.hfs0");
             t.push_back(file_of("extra", {4}));
             in.source_resources.push_back(resource(1, kAppA, Platform::Switch1, std::move(t)));
         },
         K::InvalidInput, "system update resource must contain partition.hfs0"},
        {"resource of an absent application",
         [&](WriterInput& in, WriterOptions&, std::string&) {
             // Application ID and platform must match together. The ID is one that other resources
             // use with success, and only the platform differs.
             in.source_resources.push_back(resource(0, kAppA, Platform::Switch2, one_file("x")));
         },
         K::InvalidInput, "source resource application is absent"},
        {"empty extra tree",
         [&](WriterInput& in, WriterOptions&, std::string&) { in.extra_tree = InputTree{}; },
         K::InvalidInput, "extra file tree must not be empty"},
        {"records over the limits together",
         [&](WriterInput&, WriterOptions& o, std::string&) {
             // Neither 10 nor 7 exceeds the limit of 12, but their sum of 17 does, so the refusal
             // must come from the combined check.
             o.max_files = 12;
         },  // 10 main + 7 others
         K::ResourceLimit, "game and source resource records exceed configured limits"},
        {"destination names no file",
         [&](WriterInput&, WriterOptions&, std::string& d) { d = dir.path() + "/"; },
         K::InvalidInput, "destination must name a file"},
        {"destination parent missing",
         [&](WriterInput&, WriterOptions&, std::string& d) { d = dir.file("missing/out.tq"); },
         K::Io, "destination parent directory does not exist"},
        {"two snapshots with one identity",
         [&](WriterInput& in, WriterOptions&, std::string&) {
             // The build ID keeps the twin from being rejected as an equal sort key. It does not
             // enter the identity, so the clash appears only once the identities are compared.
             SnapshotInput twin;
             twin.program_id = kAppB;
             twin.snapshot_type = SnapshotType::Base;
             Digest build{};
             build.fill(3);
             twin.build_id = build;  // another sort key, the same identity
             twin.tree.push_back(file_of("shared.txt", c.shared_text));
             twin.tree.push_back(file_of("random.bin", random_bytes(50000, 12)));
             in.applications[1].snapshots.push_back(std::move(twin));
         },
         K::InvalidInput, "two snapshots have the same canonical logical identity"},
        {"pending target written later",
         [&](WriterInput& in, WriterOptions&, std::string&) {
             // The base is written before its update, so a pending reference from the base to the
             // update looks ahead and finds nothing yet.
             a_snapshots(in)[0].dependencies.push_back(
                 DependencyInput{DependencyKind::Requires, std::nullopt,
                                 pending(SnapshotType::Update, 65536, kAppA)});
         },
         K::InvalidInput, "pending dependency names no snapshot written before it"},
        {"pending target of another application",
         [&](WriterInput& in, WriterOptions&, std::string&) {
             // Snapshots of application 0 can name this base, but a pending reference is looked up
             // within its own application, so it fails from application 1.
             in.applications[1].snapshots[0].dependencies.push_back(DependencyInput{
                 DependencyKind::Requires, std::nullopt, pending(SnapshotType::Base, 0, kAppA)});
         },
         K::InvalidInput, "pending dependency names no snapshot written before it"},
        {"duplicate dependency once resolved",
         [&](WriterInput& in, WriterOptions&, std::string&) {
             // Snapshot 1 already requires the base through a pending target. The added entry
             // gives the same base by identity, so the two look different at first and turn out
             // equal only after the pending one is resolved.
             a_snapshots(in)[1].dependencies.push_back(
                 DependencyInput{DependencyKind::RequiredBase, std::nullopt, ids[0]});
         },
         K::InvalidInput, "duplicate snapshot dependency"},
        {"dependency on itself",
         [&](WriterInput& in, WriterOptions&, std::string&) {
             // Adding a dependency does not alter the snapshot's identity, so ids[1] from the
             // earlier write still denotes this very snapshot and the entry points back at its
             // owner.
             a_snapshots(in)[1].dependencies.push_back(
                 DependencyInput{DependencyKind::Requires, std::nullopt, ids[1]});
         },
         K::InvalidInput, "snapshot cannot depend on itself"},
        {"dependency Content ID disagrees",
         [&](WriterInput& in, WriterOptions&, std::string&) {
             // The target is a snapshot in this archive, so the Content ID given with it can be
             // compared with the real one; 0xEE builds one that does not match.
             a_snapshots(in)[1].dependencies.push_back(
                 DependencyInput{DependencyKind::Requires, content_id(0xEE), ids[0]});
         },
         K::InvalidInput, "dependency Content ID disagrees with the named in-archive snapshot"},
        {"file longer than declared",
         [&](WriterInput& in, WriterOptions&, std::string&) {
             // The stream holds 101 bytes against 100 declared. The writer must look past the
             // declared end to notice the single extra byte.
             in.applications[1].snapshots[0].tree.push_back(
                 file_entry("long", scripted_file(Bytes(101, 1), 100)));
         },
         K::InvalidInput, "file stream contains bytes beyond its declared logical size"},
        {"file shorter than declared",
         [&](WriterInput& in, WriterOptions&, std::string&) {
             // Here 99 bytes arrive of 100 declared. A stream that ends early is reported as an
             // I/O error, while one that runs on counts as invalid input.
             in.applications[1].snapshots[0].tree.push_back(
                 file_entry("short", scripted_file(Bytes(99, 1), 100)));
         },
         K::Io, "unexpected end of file"},
        {"Media longer than declared",
         [&](WriterInput& in, WriterOptions&, std::string&) {
             // Media has its own size check with its own message: the source yields 300 bytes and
             // 299 are declared.
             a_snapshots(in)[0].display_metadata->nacp =
                 MediaSource{std::make_unique<HookedSource>(Bytes(300, 1), nullptr), 299, 4};
         },
         K::InvalidInput, "native media stream contains bytes beyond its declared size"},
        {"archive limit below the header area",
         [&](WriterInput&, WriterOptions& o, std::string&) { o.max_archive_size = 8191; },
         K::ResourceLimit, "output archive exceeds configured size limit"},
        {"disk full while streaming",
         [&](WriterInput&, WriterOptions& o, std::string&) { o.temp_disk_budget = 200000; },
         K::ResourceLimit, "combined temporary files exceed configured disk budget"},
        {"memory limit",
         [&](WriterInput&, WriterOptions& o, std::string&) {
             // The automatic worker count falls back to one under this same limit. An explicit
             // count is a demand, so the write fails and does not quietly use fewer workers.
             o.memory_limit = 41 * kMiB;  // passes the options check, not two pool workers
             o.workers = 2;
         },
         K::ResourceLimit, "writer memory estimate exceeds configured limit while accounting "},
        {"queue budget too small for explicit workers",
         [&](WriterInput&, WriterOptions& o, std::string&) {
             // As with memory, an explicit worker count is not lowered to fit: eight workers and a
             // 2 MiB queue contradict each other, which makes this invalid input and not a
             // resource limit.
             o.workers = 8;
             o.queue_budget = 2 * kMiB;
         },
         K::InvalidInput, "compression queue byte budget is too small for the worker count"},
        {"cancelled before the start",
         [&](WriterInput&, WriterOptions& o, std::string&) { o.cancel->set(); }, K::Cancelled,
         "archive write cancelled"},
        {"cancelled while streaming",
         [&](WriterInput& in, WriterOptions& o, std::string&) {
             // The hook keeps its own copy of the token, which acts on the same flag as the one in
             // the options. It fires from inside the file's source, so the write is already under
             // way when the cancellation arrives.
             CancelToken token = o.cancel;
             in.applications[1].snapshots[0].tree.push_back(file_entry(
                 "zz-cancel", scripted_file(Bytes(100000, 1), 100000, [token] { token->set(); })));
         },
         K::Cancelled, "archive write cancelled"},
        {"cancelled while staging Media",
         [&](WriterInput& in, WriterOptions& o, std::string&) {
             // The same trick on a Media source: the token is set while the NACP is being read,
             // which tests the cancellation check on that path and not the one for file data.
             CancelToken token = o.cancel;
             a_snapshots(in)[1].display_metadata->nacp = MediaSource{
                 std::make_unique<HookedSource>(Bytes(300, 1), [token] { token->set(); }), 300, 4};
         },
         K::Cancelled, "archive write cancelled"},
    };

    const std::string existing = dir.file("existing.tq");
    const Bytes old_bytes = {'o', 'l', 'd'};
    for (const FailureCase& f : cases) {
        // The old file is written again before each case, so damage done by one case cannot hide
        // or cause a failure in the next.
        write_file_bytes(existing, old_bytes);
        // The write takes over the input and `arrange` alters it, so every case needs a new one.
        WriterInput input = rich_input(c);
        WriterOptions options = quick_options();
        std::string destination = existing;
        f.arrange(input, options, destination);
        auto report = write_archive(std::move(input), destination, options);
        ASSERT_FALSE(report.has_value()) << f.name;
        EXPECT_EQ(report.error().kind, f.kind) << f.name << ": " << report.error().message;
        // The text after the prefix tells what was being accounted when the limit was hit, which
        // is a detail the test leaves open. rfind with position 0 can only match at the start, so
        // a result of 0 means that the message begins with the prefix.
        if (f.message.back() == ' ') {
            EXPECT_EQ(report.error().message.rfind(f.message, 0), 0u)
                << f.name << ": " << report.error().message;
        } else {
            EXPECT_EQ(report.error().message, f.message) << f.name;
        }
        EXPECT_FALSE(dir.has_temporary()) << f.name;
        // The destination may be replaced only by a finished archive, so every failure has to
        // leave the three old bytes in place.
        EXPECT_EQ(read_file_bytes(existing), old_bytes) << f.name;
        // A missing parent directory must be reported and not created on the way.
        EXPECT_FALSE(std::filesystem::exists(dir.file("missing"))) << f.name;
    }
}

// Takes the real sizes from a successful write, then sets each limit one byte too low and finally
// exactly right, which pins both comparisons to the byte.
TEST(WriteArchive, PlannedSizeAndDiskBudgetAreCheckedBeforeTheTail) {
    ScratchDir dir;
    FixtureContent c;
    auto full = write_archive(rich_input(c), dir.file("size.tq"), quick_options());
    ASSERT_TRUE(full.has_value());
    const uint64_t size = full->archive_size;
    uint64_t staged = 0;
    {
        // The staged Media equals the region's payload bytes; the budget check
        // adds them to the planned size.
        Bytes bytes = read_file_bytes(dir.file("size.tq"));
        // Header offset 40 leads to the Media region, whose record count is at 16. Records of 64
        // bytes start at 32, each with its u64 payload size at 4: the size in record 2 is read at
        // 32 + 128 + 4 = 164 bytes into the region.
        const uint64_t media_offset = load_u64le(&bytes[40]);
        const uint32_t records = load_u32le(&bytes[media_offset + 16]);
        for (uint32_t i = 0; i < records; ++i)
            staged += load_u64le(&bytes[media_offset + 32 + 64 * i + 4]);
    }
    struct Case {
        std::function<void(WriterOptions&)> set;
        const char* message;
    };
    // The second limit leaves room for the archive and for the staged Media separately, but is one
    // byte short of both together, since the two exist on disk at the same time.
    const Case cases[] = {
        {[&](WriterOptions& o) { o.max_archive_size = size - 1; },
         "planned archive exceeds configured size limit"},
        {[&](WriterOptions& o) { o.temp_disk_budget = size + staged - 1; },
         "combined temporary files exceed configured disk budget"},
    };
    // The destination is the good archive from the first write, so a refused write must also leave
    // a complete earlier archive unchanged.
    const std::string existing = dir.file("size.tq");
    const Bytes before = read_file_bytes(existing);
    for (const Case& k : cases) {
        WriterOptions options = quick_options();
        k.set(options);
        auto report = write_archive(rich_input(c), existing, options);
        ASSERT_FALSE(report.has_value()) << k.message;
        EXPECT_EQ(report.error().message, k.message);
        EXPECT_FALSE(dir.has_temporary());
        EXPECT_EQ(read_file_bytes(existing), before);
    }
    // Both limits are inclusive: a write that needs exactly the permitted bytes succeeds.
    WriterOptions exact = quick_options();
    exact.max_archive_size = size;
    exact.temp_disk_budget = size + staged;
    EXPECT_TRUE(write_archive(rich_input(c), dir.file("exact.tq"), exact).has_value());
}

TEST(WriteArchive, CancelledAfterTheHeaderBeforePublication) {
    ScratchDir dir;
    // Enough stored bytes that verification takes a while; the watcher sets the
    // token once progress passes the input bytes, which only verification does.
    // On a busy machine the watcher may not run before the write has published,
    // so the scene is repeated until the token lands in time; a write that
    // ignores it publishes every round and fails the test.
    const uint64_t input = 48 * kMiB;
    const std::string existing = dir.file("existing.tq");
    bool cancelled = false;
    for (int round = 0; round < 20 && !cancelled; ++round) {
        InputTree tree;
        // Every file has its own seed, so no chunks are shared, and random bytes do not compress:
        // close to the full 48 MiB is stored and has to be read back.
        for (int i = 0; i < 24; ++i)
            tree.push_back(file_of("f" + std::to_string(i), random_bytes(2 * kMiB, 100 + i)));
        // Written anew in each round, because a round in which the token came too late has
        // replaced it with an archive.
        write_file_bytes(existing, {'o', 'l', 'd'});
        WriterOptions options;
        std::atomic<bool> stop{false};
        std::thread watcher([&] {
            while (!stop.load()) {
                // Progress ends at the input plus two thirds of it, here 80 MiB, so the token has
                // to land within the last 32 MiB.
                if (options.progress->done.load() > input) {
                    options.cancel->set();
                    return;
                }
            }
        });
        auto report = write_archive(single_snapshot_input(std::move(tree)), existing, options);
        // Ends the watcher if the threshold was never reached. The join must come before the
        // `continue` below: destroying a thread that is still joinable terminates the program, and
        // the watcher uses this round's options and flag.
        stop = true;
        watcher.join();
        // The write won the race and published, which is a valid outcome for one round; only
        // twenty of them in a row fail the test.
        if (report.has_value())
            continue;
        cancelled = true;
        EXPECT_EQ(report.error().kind, WriterErrorKind::Cancelled);
        EXPECT_EQ(report.error().message, "archive write cancelled");
        EXPECT_FALSE(dir.has_temporary());
        // Even this late, with all the data written, the cancelled archive must not have replaced
        // the old file.
        EXPECT_EQ(read_file_bytes(existing), (Bytes{'o', 'l', 'd'}));
    }
    EXPECT_TRUE(cancelled) << "the write published every round although the token was set";
}

}  // namespace
}  // namespace ordwick
