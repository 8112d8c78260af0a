// QEL meta blocks against the run's memory limit: the block being read is
// charged and released, and the presentations the import keeps are charged
// for as long as it holds them, also when many packages share one block.
#include <gtest/gtest.h>

#include "archive/scratch_dir.h"
#include "fixture/console_builder.h"
#include "import/qel_import.h"
#include "import/qel_meta.h"
#include "support/qel_builder.h"
#include "support/source_fixtures.h"

namespace ordwick {
namespace {

using fixture::QelEntrySpec;
using fixture::QelPackageSpec;

constexpr uint64_t kApp = 0x0100000000010000;

std::string over_limit(const std::string& label) {
    return "writer memory estimate exceeds configured limit while accounting " + label;
}

Bytes npdm(uint64_t program) {
    fixture::NpdmSpec spec;
    spec.program_id = program;
    return fixture::build_npdm(spec);
}

QelPackageSpec package(uint64_t title, uint8_t kind, uint32_t version,
                       std::vector<QelEntrySpec> files, Bytes meta) {
    QelPackageSpec p;
    p.title_id = title;
    p.kind = kind;
    p.version = version;
    p.files = std::move(files);
    p.meta = std::move(meta);
    return p;
}

// A meta block holding one default icon of `icon_bytes` bytes.
Bytes icon_block(size_t icon_bytes) {
    return fixture::qel_meta_record(3, fixture::pattern_bytes(icon_bytes, 9));
}

TEST(QelMetaMemory, TheBlockIsChargedWhileItIsRead) {
    const Bytes block = icon_block(5000);
    QelPackageSpec spec = package(kApp, 0, 0, {{"romfs/a", {1}}}, block);
    const Bytes qel = fixture::build_qel({spec});
    fixture::RegisteredBytes registered("limits.qel", qel);
    auto file = open_source_or_file(registered.path());
    ASSERT_TRUE(file);
    auto index = read_qel_index(*file, {});
    ASSERT_TRUE(index) << index.error().message;
    const auto path = std::make_shared<const std::string>(registered.path());

    struct Case {
        uint64_t limit;
        uint64_t already;  // charged before the read
        bool fits;
    };
    const Case cases[] = {
        {block.size(), 0, true},
        {block.size() + 100, 100, true},
        {block.size() - 1, 0, false},
        {block.size() + 100, 101, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.limit);
        WriterMemory memory{c.already, c.already, c.limit};
        auto meta = read_qel_meta_block(path, *file, *index, index->packages[0], index->file_length,
                                        new_cancel_token(), &memory);
        // Released whatever happened: the caller's own charges stay.
        EXPECT_EQ(memory.current, c.already);
        if (c.fits) {
            ASSERT_TRUE(meta) << meta.error().message;
            EXPECT_EQ(meta->default_icon, fixture::pattern_bytes(5000, 9));
            EXPECT_EQ(memory.peak, c.already + block.size());
        } else {
            ASSERT_FALSE(meta);
            EXPECT_EQ(meta.error(),
                      (WriterError{WriterErrorKind::ResourceLimit, over_limit("QEL meta block")}));
        }
    }
}

struct LimitScene {
    testing::ScratchDir dir;
    std::string qel = dir.file("game.qel");

    bool staging_left() const {
        for (const std::string& name : dir.names())
            if (name.rfind(".tq-qel-", 0) == 0)
                return true;
        return false;
    }
    Result<QelStagedImport> run(uint64_t memory_limit) {
        QelImportOptions options;
        options.platform = Platform::Switch1;
        options.memory_limit = memory_limit;
        return import_qel_package(qel, dir.path(), options, default_import_limits(),
                                  new_cancel_token(), kTiB);
    }
};

// A base and `updates` updates of one game whose packages all name the same
// meta block: the file holds the icon once, the import keeps it per snapshot.
Bytes shared_meta_qel(size_t updates, size_t icon_bytes) {
    std::vector<QelPackageSpec> specs = {
        package(kApp, 0, 0, {{"exefs/main.npdm", npdm(kApp)}}, icon_block(icon_bytes))};
    for (size_t i = 1; i <= updates; ++i)
        specs.push_back(package(kApp + 0x800, 1, static_cast<uint32_t>(65536 * i),
                                {{"romfs/a.bin", fixture::pattern_bytes(100, i)}}, {}));
    fixture::QelRawImage image = fixture::build_qel_image(specs);
    for (fixture::QelRawPackage& p : image.packages) {
        p.meta_offset = image.packages[0].meta_offset;
        p.meta_size = image.packages[0].meta_size;
    }
    fixture::seal_qel(image);
    return fixture::encode_qel(image);
}

TEST(QelMetaMemory, KeptPresentationsAreChargedUntilTheImportEnds) {
    constexpr size_t kIcon = 100'000;
    struct Case {
        const char* what;
        size_t updates;
        uint64_t limit;
        std::string message;  // empty: the import succeeds
    };
    const std::vector<Case> cases = {
        {"one snapshot within the limit", 0, 3 * kIcon, ""},
        {"block larger than the limit", 0, kIcon / 2, over_limit("QEL meta block")},
        {"three snapshots within the limit", 2, 4 * kIcon, ""},
        // Three presentations are kept when the fourth block no longer fits
        // beside them: a presentation never outgrows its block, so the next
        // block's charge is where the kept ones show.
        {"the same block kept for every snapshot", 5, 4 * kIcon, over_limit("QEL meta block")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LimitScene scene;
        testing::write_file_bytes(scene.qel, shared_meta_qel(c.updates, kIcon));
        auto staged = scene.run(c.limit);
        if (c.message.empty()) {
            ASSERT_TRUE(staged) << staged.error().message;
            EXPECT_EQ(staged->extras.presentations.size(), c.updates + 1);
            continue;
        }
        ASSERT_FALSE(staged);
        EXPECT_EQ(staged.error(), (WriterError{WriterErrorKind::ResourceLimit, c.message}))
            << staged.error().message;
        EXPECT_FALSE(scene.staging_left());
    }
}

}  // namespace
}  // namespace ordwick
