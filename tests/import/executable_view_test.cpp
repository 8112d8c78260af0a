// Executable view validation: NPDM and main-module evidence, conflicts with the
// declaration, the files an ExeFS may hold, the shared budget and changed sources.
#include "import/executable_view.h"

#include <gtest/gtest.h>

#include "fixture/console_builder.h"
#include "import/declared_tree.h"
#include "import/exefs_fixture.h"
#include "import/npdm_validate.h"
#include "import/pinned_root.h"

namespace ordwick {
namespace {

using fixture::NpdmSpec;
using fixture::NsoSpec;

// In decimal this is 72057594037993472. The conflict message below prints the declared ID in
// decimal and the native one in hex.
constexpr uint64_t kProgramId = 0x0100000000010000;
// 768 + 384 + 128 = 1280 bytes for a default module; the work totals and budgets below are
// multiples of it.
constexpr uint64_t kModuleBytes = 0x300 + 0x180 + 0x80;

// One declared tree rooted at "tree/" of a scratch folder.
class ViewFixture {
  public:
    // `sources_` is built from `scratch_`, so `scratch_` must stay declared before it: members are
    // initialized in the order of their declaration.
    ViewFixture() : sources_(scratch_) {
        declaration.key = "base";
        declaration.root = "tree";
        declaration.platform = Platform::Switch1;
        declaration.application_id = kProgramId;
        declaration.program_id = kProgramId;
        declaration.program_kind = ProgramKind::Primary;
        declaration.complete = true;
        declaration.npdm_profile = NpdmProfile::MetaAcid2048V1;
        // Starts with the Program ID as the user declared it. Validation replaces the origin when
        // an NPDM confirms the value, and tests compare against this state to see whether that
        // happened.
        scope.program_id = {kProgramId, EvidenceOrigin::UserDeclaration{{}, "program-id"}};
    }

    // Adds a file to the tree and to the inventory's listing.
    void add(const std::string& tree_path, const Bytes& bytes) {
        scratch_.write("tree/" + tree_path, bytes);
        // The same file under two names: relative to the tree, which keys the modules, and
        // relative to the source root, which appears in the evidence.
        ExeFsFile file{tree_path, "tree/" + tree_path, bytes.size()};
        sources_.listed(file, bytes);
        files_.push_back(file);
        // Keeps the listing ordered by tree path, whatever order a test adds its files in.
        std::sort(files_.begin(), files_.end(),
                  [](const ExeFsFile& a, const ExeFsFile& b) { return a.tree_path < b.tree_path; });
        has_exefs_ = true;
    }
    void add_program() {
        add("exefs/main", fixture::build_nso(NsoSpec{}));
        add("exefs/main.npdm", fixture::build_npdm(NpdmSpec{}));
    }
    // Rewrites a listed file behind the inventory's back.
    void change(const std::string& tree_path, const Bytes& bytes) {
        // Writes to the disk and does not call listed(), so the recorded size and digest still
        // describe the old bytes.
        scratch_.write("tree/" + tree_path, bytes);
    }

    Status run(const ImportLimits& limits = {}) {
        // The results come back through the view: after a run, `scope`, `modules` and
        // `executable_work` of this fixture hold what the validation found.
        ExecutableView view{declaration, has_exefs_, files_,  sources_,
                            cancel,      scope,      modules, executable_work};
        return validate_executable_view(view, limits);
    }
    std::string error(const ImportLimits& limits = {}) {
        Status status = run(limits);
        return status ? "ok" : status.error().message;
    }

    SnapshotDeclaration declaration;
    ContentScope scope;
    std::map<std::string, NsoFacts> modules;
    uint64_t executable_work = 0;
    CancelToken cancel = new_cancel_token();
    int verified_opens() const { return sources_.verified_opens; }

  private:
    testing::ScratchTree scratch_;
    testing::ScratchExeFsSources sources_;
    std::vector<ExeFsFile> files_;
    bool has_exefs_ = false;
};

TEST(ExecutableView, NativeStructuresBecomeEvidence) {
    ViewFixture f;
    f.add_program();
    f.add("exefs/rtld", fixture::build_nso(NsoSpec{}));
    f.add("exefs/notes.txt", Bytes{'n', 'o', 't', 'e'});
    // The stale module and the work total of 99 must both be gone after the run. Validation starts
    // from zero, otherwise the total would not be exactly 2 * 1280 = 2560.
    f.modules["exefs/stale"] = NsoFacts{};  // from an earlier run
    f.executable_work = 99;
    Status status = f.run();
    ASSERT_TRUE(status) << status.error().message;

    EXPECT_EQ(f.scope.program_id.value, kProgramId);
    // The value is the declared one, but its origin has moved from the user declaration to the
    // structure that proves it, with the file it was read from.
    EXPECT_EQ(f.scope.program_id.origin, EvidenceOrigin(EvidenceOrigin::NativeStructure{
                                             "MetaAcid2048V1", "tree/exefs/main.npdm"}));
    EXPECT_EQ(f.scope.build_id.value, NsoSpec::nonzero_build_id());
    EXPECT_EQ(f.scope.build_id.origin, EvidenceOrigin(EvidenceOrigin::NativeStructure{
                                           "nso0-v0-raw-lz4-v1", "tree/exefs/main"}));
    ASSERT_EQ(f.modules.size(), 2u);
    EXPECT_TRUE(f.modules.contains("exefs/main"));
    EXPECT_TRUE(f.modules.contains("exefs/rtld"));
    EXPECT_EQ(f.executable_work, 2 * kModuleBytes);
    // notes.txt is not among them: a file that is neither a module nor an NPDM does not get a
    // verified open.
    EXPECT_EQ(f.verified_opens(), 3);  // the NPDM and both modules
}

TEST(ExecutableView, DeclaredFactsMustAgreeWithNativeOnes) {
    ViewFixture program;
    // 0x0100000000010001 against the NPDM's 0x0100000000010000. The declared side of the message
    // is that number in decimal.
    program.declaration.program_id = kProgramId + 1;
    program.add_program();
    EXPECT_EQ(program.error(),
              "Program ID conflict: declared Some(72057594037993473), native 0100000000010000");

    ViewFixture build;
    Digest declared{};
    // The digest is 32 bytes, so the message shows "ab" followed by 62 zeros.
    declared[0] = 0xAB;
    build.declaration.build_id = declared;
    build.add_program();
    EXPECT_EQ(build.error(), "Build ID conflict: declared ab" + std::string(62, '0') + ", native " +
                                 hex_lower(NsoSpec::nonzero_build_id()));

    ViewFixture unknown;
    unknown.declaration.build_id = declared;
    NsoSpec anonymous;
    // A declared build ID needs a native one to agree with. When main has none, the declaration is
    // not taken on trust but reported as a conflict with "unknown".
    anonymous.build_id = Digest{};
    unknown.add("exefs/main", fixture::build_nso(anonymous));
    unknown.add("exefs/main.npdm", fixture::build_npdm(NpdmSpec{}));
    EXPECT_EQ(unknown.error(),
              "Build ID conflict: declared ab" + std::string(62, '0') + ", native unknown");

    ViewFixture agreeing;
    agreeing.declaration.build_id = NsoSpec::nonzero_build_id();
    agreeing.add_program();
    EXPECT_EQ(agreeing.error(), "ok");
}

TEST(ExecutableView, AMainWithoutBuildIdLeavesTheEvidenceUnknown) {
    ViewFixture f;
    NsoSpec anonymous;
    anonymous.build_id = Digest{};
    f.add("exefs/main", fixture::build_nso(anonymous));
    f.add("exefs/main.npdm", fixture::build_npdm(NpdmSpec{}));
    ASSERT_EQ(f.error(), "ok");
    // Without a declared build ID the same module is acceptable, and the evidence stays unknown
    // instead of holding an all-zero ID.
    EXPECT_FALSE(f.scope.build_id.value);
    EXPECT_TRUE(f.scope.build_id.origin.is_unknown());
}

TEST(ExecutableView, BoundsTheNpdm) {
    Bytes npdm = fixture::build_npdm(NpdmSpec{});
    // Zero padding up to exactly the limit is accepted; the byte pushed further down makes the
    // file one too long.
    npdm.resize(kMaxNpdmBytes);
    ViewFixture exact;
    exact.add("exefs/main", fixture::build_nso(NsoSpec{}));
    exact.add("exefs/main.npdm", npdm);
    EXPECT_EQ(exact.error(), "ok");

    npdm.push_back(0);
    ViewFixture over;
    over.add("exefs/main", fixture::build_nso(NsoSpec{}));
    over.add("exefs/main.npdm", npdm);
    Status status = over.run();
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error(), resource_limit_error("NPDM exceeds 1 MiB"));
}

TEST(ExecutableView, RefusesFilesThatDoNotBelongInTheView) {
    const std::string association =
        "unsupported import profile: additional NPDM/Program associations require separate views";
    struct Case {
        const char* path;
        Bytes bytes;
        std::string error;
    };
    // An extra NPDM is recognized by its name (extra.npdm with two bytes) or by its content (a
    // valid NPDM called "other"). Modules named sdk or subsdk9 must decode even when empty or
    // without a magic. Other files pass, including one shorter than a magic.
    std::vector<Case> cases = {
        {"exefs/extra.npdm", Bytes{'M', 'E'}, association},
        {"exefs/other", fixture::build_npdm(NpdmSpec{}), association},
        {"exefs/subsdk9", Bytes(10, 1), "NSO header is truncated"},
        {"exefs/sdk", Bytes{}, "NSO header is truncated"},
        {"exefs/notes.txt", Bytes{'t', 'e', 'x', 't', 's'}, "ok"},
        {"exefs/NSO", Bytes{'N', 'S', 'O'}, "ok"},
    };
    for (const Case& c : cases) {
        ViewFixture f;
        f.add_program();
        f.add(c.path, c.bytes);
        EXPECT_EQ(f.error(), c.error) << c.path;
    }
}

TEST(ExecutableView, CompletenessDecidesWhatMustBeThere) {
    ViewFixture no_npdm;
    no_npdm.add("exefs/main", fixture::build_nso(NsoSpec{}));
    EXPECT_EQ(no_npdm.error(), "declared NPDM profile requires main.npdm");

    ViewFixture no_program_id;
    no_program_id.declaration.npdm_profile = NpdmProfile::Absent;
    // The declaration still has its Program ID, but the scope does not. What counts is the
    // evidence in the scope, and without an NPDM nothing can fill it.
    no_program_id.scope.program_id = {};
    no_program_id.add("exefs/main", fixture::build_nso(NsoSpec{}));
    EXPECT_EQ(no_program_id.error(), "executable tree lacks a Program ID");

    ViewFixture declared_only;
    // The counterpart of the case above: with a declared Program ID in the scope the tree is
    // accepted, and the origin remains the user declaration.
    declared_only.declaration.npdm_profile = NpdmProfile::Absent;
    declared_only.add("exefs/main", fixture::build_nso(NsoSpec{}));
    EXPECT_EQ(declared_only.error(), "ok");
    EXPECT_EQ(declared_only.scope.program_id.origin,
              EvidenceOrigin(EvidenceOrigin::UserDeclaration{{}, "program-id"}));

    ViewFixture no_main;
    // The NPDM is valid here, so the error is about the missing main module alone.
    no_main.add("exefs/main.npdm", fixture::build_npdm(NpdmSpec{}));
    EXPECT_EQ(no_main.error(), "complete executable view lacks a validated main NSO");

    // A partial update without an ExeFS keeps the declared evidence.
    ViewFixture partial;
    partial.declaration.snapshot_type = SnapshotType::Update;
    // No file is added, so the view reports no ExeFS. Being incomplete is what allows that; the
    // scope must come out unchanged.
    partial.declaration.complete = false;
    ContentScope before = partial.scope;
    EXPECT_EQ(partial.error(), "ok");
    EXPECT_EQ(partial.scope, before);
    EXPECT_TRUE(partial.modules.empty());
}

TEST(ExecutableView, DlcTreesHaveNoExeFs) {
    ViewFixture with_exefs;
    with_exefs.declaration.snapshot_type = SnapshotType::Dlc;
    with_exefs.add_program();
    EXPECT_EQ(with_exefs.error(),
              "unsupported import profile: executable extracted DLC associations");

    ViewFixture plain;
    plain.declaration.snapshot_type = SnapshotType::Dlc;
    // Placed here to show that a DLC view returns early: the entry survives, whereas for a Program
    // view old modules are cleared.
    plain.modules["exefs/kept"] = NsoFacts{};
    EXPECT_EQ(plain.error(), "ok");
    EXPECT_EQ(plain.modules.size(), 1u);  // nothing is reset or decoded
}

TEST(ExecutableView, ModulesShareTheTreesWorkBudget) {
    ViewFixture f;
    f.add_program();
    f.add("exefs/rtld", fixture::build_nso(NsoSpec{}));
    ImportLimits limits;
    // 2 * 1280 - 1 = 2559 bytes, one less than main and rtld need together. The second run reuses
    // the fixture, which works because the work of the failed run is not carried over.
    limits.max_work_bytes = 2 * kModuleBytes - 1;
    EXPECT_EQ(f.error(limits), "NSO decoded work exceeds budget");
    limits.max_work_bytes = 2 * kModuleBytes;
    EXPECT_EQ(f.error(limits), "ok");
}

TEST(ExecutableView, NoticesAModuleChangedSinceTheInventory) {
    ViewFixture f;
    f.add_program();
    Bytes changed = fixture::build_nso(NsoSpec{});
    changed[0x100] ^= 1;  // the module name: still a valid module of the same length
    f.change("exefs/main", changed);
    Status status = f.run();
    ASSERT_FALSE(status);
    // The changed file would still decode, so the digest comparison is what notices it.
    EXPECT_EQ(status.error(), io_error(IoError::other("source SHA-256 changed after inventory")));
}

// A declared tree below a pinned scratch folder, its ExeFS files with the digests
// the inventory records for them.
class PinnedDeclaredTree {
  public:
    PinnedDeclaredTree() {
        folder.write("tree/exefs/main", fixture::build_nso(NsoSpec{}));
        folder.write("tree/exefs/main.npdm", fixture::build_npdm(NpdmSpec{}));
        folder.write("tree/romfs/data.bin", Bytes{1, 2, 3});
        auto pinned = pin_source_root(folder.root());
        if (!pinned)
            throw std::runtime_error(pinned.error().message);
        // Shared, because the tree and each of its files hold the same pinned root.
        tree.source_root = std::make_shared<const PinnedRoot>(std::move(*pinned));
        // Copies the declaration of a temporary fixture, so both test classes validate against the
        // same declared facts.
        tree.declaration = ViewFixture().declaration;
        tree.prefix = "tree";
        tree.cancel = new_cancel_token();
        tree.directories = {"exefs", "romfs"};
        for (const char* path : {"exefs/main", "exefs/main.npdm", "romfs/data.bin"}) {
            // Read back from the disk, so size and digest describe exactly the files that the
            // pinned root will open.
            Bytes bytes = testing::read_file_bytes(folder.path(std::string("tree/") + path));
            TreeFile file;
            file.tree_path = path;
            file.source_path = std::string("tree/") + path;
            file.pinned_root = tree.source_root;
            file.size = bytes.size();
            // The validation reads ExeFS files and compares them with their digest; the romfs file
            // is listed with its size alone.
            if (file.tree_path.starts_with("exefs/"))
                file.content_sha256 = sha256(bytes);
            tree.files[path] = file;
        }
    }

    testing::SourceFolder folder;
    DeclaredTree tree;
};

TEST(ExecutableView, ValidatesADeclaredTree) {
    PinnedDeclaredTree f;
    // This overload takes the whole declared tree and stores the evidence, the modules and the
    // work total in it.
    Status status = validate_executable_view(f.tree, ImportLimits{});
    ASSERT_TRUE(status) << status.error().message;
    EXPECT_EQ(f.tree.scope.program_id.origin, EvidenceOrigin(EvidenceOrigin::NativeStructure{
                                                  "MetaAcid2048V1", "tree/exefs/main.npdm"}));
    EXPECT_EQ(f.tree.scope.build_id.value, NsoSpec::nonzero_build_id());
    ASSERT_EQ(f.tree.modules.size(), 1u);
    EXPECT_EQ(f.tree.executable_work, kModuleBytes);
}

TEST(ExecutableView, ADeclaredTreeWhoseModuleChangedFails) {
    PinnedDeclaredTree f;
    Bytes changed = fixture::build_nso(NsoSpec{});
    changed[0x101] ^= 1;  // inside the module name: the same length, other bytes
    f.folder.write("tree/exefs/main", changed);
    Status status = validate_executable_view(f.tree, ImportLimits{});
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error(), io_error(IoError::other("source SHA-256 changed after inventory")));

    // Seven bytes no longer match the recorded size. That has its own message, different from the
    // digest error for a file of the same length.
    f.folder.write("tree/exefs/main", Bytes(7, 0));
    Status shorter = validate_executable_view(f.tree, ImportLimits{});
    ASSERT_FALSE(shorter);
    EXPECT_EQ(shorter.error().message, "source size/type changed");
}

}  // namespace
}  // namespace ordwick
