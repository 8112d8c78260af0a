// The executable tree audit over scratch trees: modules by magic and by name,
// the NPDM against each profile, the shared work budget and the refusals.
#include "import/executable_audit.h"

#include <gtest/gtest.h>

#include "fixture/console_builder.h"
#include "import/exefs_fixture.h"
#include "import/npdm_validate.h"

namespace ordwick {
namespace {

using fixture::NpdmSpec;
using fixture::NsoSpec;
using testing::ScratchPinnedTree;
using testing::ScratchTree;

// Runs the audit through a pinned scratch tree. A null `cancel` is replaced by a fresh token, so
// tests that do not care about cancellation can leave it out.
Result<ExecutableAudit> audit(const ScratchTree& tree, NpdmProfile profile,
                              const ImportLimits& limits = {}, CancelToken cancel = nullptr) {
    ScratchPinnedTree pinned(tree);
    return audit_executable_tree(pinned, profile, limits, cancel ? cancel : new_cancel_token());
}

// A tree with exefs/main and exefs/main.npdm (2048-bit profile).
class ProgramTree : public ScratchTree {
  public:
    ProgramTree() {
        write("exefs/main", fixture::build_nso(NsoSpec{}));
        write("exefs/main.npdm", fixture::build_npdm(NpdmSpec{}));
    }
};

// 768 + 384 + 128 = 1280 bytes. The budget tests count in multiples of this value, so it has to
// follow the segment sizes of a default NsoSpec.
constexpr uint64_t kModuleBytes = 0x300 + 0x180 + 0x80;  // decoded size of a default module

TEST(ExecutableAudit, DecodesModulesAndValidatesTheNpdm) {
    ProgramTree tree;
    NsoSpec other;
    // An all-zero build ID stands for none: the audit reports this module without a build ID,
    // while main keeps its own.
    other.build_id = Digest{};
    tree.write("exefs/rtld", fixture::build_nso(other));
    tree.write("exefs/zz-module", fixture::build_nso(other));  // an NSO by its magic
    tree.write("exefs/readme.txt", Bytes{'h', 'e', 'l', 'l', 'o'});
    tree.write("exefs/NSO", Bytes{'N', 'S', 'O'});            // three bytes are not a magic
    tree.write("romfs/data.bin", Bytes{'N', 'S', 'O', '0'});  // only exefs is read

    auto result = audit(tree, NpdmProfile::MetaAcid2048V1);
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(result->npdm,
              (NpdmFacts{NpdmSpec{}.program_id, 0x01, 0, NpdmProfile::MetaAcid2048V1}));
    // main, rtld and zz-module. The text file and the three-byte "NSO" are passed over without an
    // error, and the NPDM is reported apart from the modules.
    ASSERT_EQ(result->modules.size(), 3u);
    EXPECT_EQ(result->modules.at("main").build_id, NsoSpec::nonzero_build_id());
    EXPECT_EQ(result->modules.at("main").decoded_bytes, kModuleBytes);
    EXPECT_FALSE(result->modules.at("rtld").build_id);
    EXPECT_TRUE(result->modules.contains("zz-module"));
}

TEST(ExecutableAudit, TheProfileDecidesWhetherAnNpdmBelongs) {
    ProgramTree with_npdm;
    auto absent = audit(with_npdm, NpdmProfile::Absent);
    ASSERT_FALSE(absent);
    EXPECT_EQ(absent.error(),
              invalid_input_error("unsupported import profile: NPDM present with absent profile"));

    auto other_profile = audit(with_npdm, NpdmProfile::MetaAcid3072V1);
    // Just the kind of error is checked here, because the message comes from the NPDM validation.
    ASSERT_FALSE(other_profile);
    EXPECT_EQ(other_profile.error().kind, WriterErrorKind::InvalidInput);

    ScratchTree without;
    without.write("exefs/main", fixture::build_nso(NsoSpec{}));
    auto none = audit(without, NpdmProfile::Absent);
    ASSERT_TRUE(none) << none.error().message;
    EXPECT_FALSE(none->npdm);
    EXPECT_EQ(none->modules.size(), 1u);

    // The tree that passed with the absent profile fails once a profile is declared, so the two
    // directions of the mismatch have separate messages.
    auto missing = audit(without, NpdmProfile::MetaAcid2048V1);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), invalid_input_error("audit profile requires missing NPDM"));
}

TEST(ExecutableAudit, NamesTheModuleThatFails) {
    ProgramTree tree;
    // Ten zero bytes have no NSO magic, so by content the file would be skipped like readme.txt.
    // Its name marks it as a module, and it must therefore decode.
    tree.write("exefs/subsdk9", Bytes(10, 0));
    auto result = audit(tree, NpdmProfile::MetaAcid2048V1);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), invalid_input_error("exefs/subsdk9: NSO header is truncated"));
}

TEST(ExecutableAudit, RefusesNestedDirectories) {
    ProgramTree tree;
    tree.make_directory("exefs/nested");
    auto result = audit(tree, NpdmProfile::MetaAcid2048V1);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), invalid_input_error("unsupported import profile: nested/special "
                                                  "ExeFS in executable audit"));
}

TEST(ExecutableAudit, ModulesShareOneWorkBudget) {
    ProgramTree tree;
    tree.write("exefs/rtld", fixture::build_nso(NsoSpec{}));
    tree.write("exefs/sdk", fixture::build_nso(NsoSpec{}));
    ImportLimits limits;
    // The limit is 3 * 1280 - 1 = 3839 bytes. After main and rtld 2560 are used, and sdk would
    // bring the sum to 3840. With the limit raised to 3840 further down the audit passes, so the
    // bound is inclusive.
    limits.max_work_bytes = 3 * kModuleBytes - 1;  // main and rtld fit, sdk crosses it
    auto result = audit(tree, NpdmProfile::MetaAcid2048V1, limits);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), resource_limit_error("exefs/sdk: NSO decoded work exceeds budget"));

    limits.max_work_bytes = 3 * kModuleBytes;
    EXPECT_TRUE(audit(tree, NpdmProfile::MetaAcid2048V1, limits));
}

TEST(ExecutableAudit, BoundsTheNpdmAndTheListing) {
    ScratchTree tree;
    tree.write("exefs/main", fixture::build_nso(NsoSpec{}));
    Bytes large = fixture::build_npdm(NpdmSpec{});
    // The valid NPDM is padded with zeros to one byte over the limit. Cut back to exactly
    // kMaxNpdmBytes it is accepted, which shows that the padding itself is no error.
    large.resize(kMaxNpdmBytes + 1);
    tree.write("exefs/main.npdm", large);
    auto result = audit(tree, NpdmProfile::MetaAcid2048V1);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), resource_limit_error("NPDM exceeds 1 MiB"));

    large.resize(kMaxNpdmBytes);
    tree.write("exefs/main.npdm", large);
    ImportLimits limits;
    limits.max_nodes = 7;
    // Kept in the test instead of using audit(), because the entry limit passed to the listing has
    // to be read back afterwards.
    ScratchPinnedTree pinned(tree);
    EXPECT_TRUE(
        audit_executable_tree(pinned, NpdmProfile::MetaAcid2048V1, limits, new_cancel_token()));
    EXPECT_EQ(pinned.last_entry_limit, 7u);
    limits.max_nodes = 1'000'000;
    EXPECT_TRUE(
        audit_executable_tree(pinned, NpdmProfile::MetaAcid2048V1, limits, new_cancel_token()));
    // The listing is bounded by the smaller of two values, max_nodes and one entry per 512 bytes
    // of inventory budget. With 7 nodes the first one wins, with a million the second.
    EXPECT_EQ(pinned.last_entry_limit, limits.inventory_bytes / 512);
}

TEST(ExecutableAudit, StopsWhenCancelled) {
    CancelToken cancel = new_cancel_token();
    // The token is set before the audit starts. The tree itself is valid, so cancellation is the
    // one reason left for an error.
    set_cancelled(cancel);
    ProgramTree tree;
    auto result = audit(tree, NpdmProfile::MetaAcid2048V1, {}, cancel);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), cancelled_error("import cancelled"));
}

TEST(ExecutableAudit, PinsTheTreeFolder) {
    ProgramTree tree;
    tree.write("exefs/sdk", fixture::build_nso(NsoSpec{}));
    // This overload takes the folder path and pins it itself, so links and limits are checked on
    // real files.
    auto result =
        audit_executable_tree(tree.root(), NpdmProfile::MetaAcid2048V1, {}, new_cancel_token());
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(result->modules.size(), 2u);
    EXPECT_TRUE(result->npdm);

    ScratchTree no_exefs;
    // A tree without an exefs folder is an error even when no NPDM is expected.
    no_exefs.write("romfs/a", Bytes{1});
    EXPECT_FALSE(
        audit_executable_tree(no_exefs.root(), NpdmProfile::Absent, {}, new_cancel_token()));

    // The link points to a valid module of the same tree and is still refused, so the target does
    // not matter.
    tree.link("exefs/subsdk0", tree.path("exefs/main"));
    auto linked =
        audit_executable_tree(tree.root(), NpdmProfile::MetaAcid2048V1, {}, new_cancel_token());
    ASSERT_FALSE(linked);
    EXPECT_NE(linked.error().message.find("reparse point in import source"), std::string::npos)
        << linked.error().message;

    ImportLimits bad;
    bad.max_nodes = 0;
    // The tree still holds the link, and its NPDM contradicts the absent profile. The error is
    // about the limits nevertheless, so they are checked before the tree is read.
    EXPECT_EQ(
        audit_executable_tree(tree.root(), NpdmProfile::Absent, bad, new_cancel_token()).error(),
        resource_limit_error("unsupported import resource limits"));
}

}  // namespace
}  // namespace ordwick
