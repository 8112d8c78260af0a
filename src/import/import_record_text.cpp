// The records of a tree import in the diagnostic record notation, as the review
// lines of "inspect-tree" and the import messages print them.
#include "base/record_text.h"
#include "import/declaration.h"
#include "import/evidence.h"
#include "import/executable_facts.h"

namespace ordwick {

// Prints import records by appending text to a string the caller owns. Each struct writer opens a
// RecordText under the record's name, chains its fields in the order they are to appear and closes
// it with end(). Enum writers append a bare name obtained from variant_name. Records that wrap a
// variant go through std::visit, which picks the printer for the alternative held. No state is
// kept between calls, so the output depends only on the value and on what the string already held.
const char* variant_name(ScopeSourceKind value) {
    switch (value) {
        case ScopeSourceKind::NativeNca:
            return "NativeNca";
        case ScopeSourceKind::ExtractedTree:
            return "ExtractedTree";
    }
    // The switch has no default, so a compiler that warns about unhandled enumerators will point
    // here when one is added. A value outside the listed ones prints as "?" instead of running off
    // the end of the function.
    return "?";
}

const char* variant_name(ScopeLayout value) {
    switch (value) {
        case ScopeLayout::NcaUnits:
            return "NcaUnits";
        case ScopeLayout::ExtractedExeFsRomFs:
            return "ExtractedExeFsRomFs";
    }
    return "?";
}

// Appends the name with no quotes or record around it: NativeNca adds exactly those nine
// characters after whatever the string already holds.
void write_record_text(std::string& out, ScopeSourceKind value) {
    out += variant_name(value);
}
void write_record_text(std::string& out, ScopeLayout value) {
    out += variant_name(value);
}

void write_record_text(std::string& out, const EvidenceOrigin& value) {
    // One overload for each alternative of the variant. std::visit must be able to call the
    // visitor with every alternative, so adding one to EvidenceOrigin without a printer here stops
    // the build.
    struct Printer {
        std::string& out;
        void operator()(const EvidenceOrigin::Unknown&) const { RecordText(out, "Unknown").end(); }
        void operator()(const EvidenceOrigin::UserDeclaration& v) const {
            RecordText(out, "UserDeclaration")
                .field("manifest_sha256", v.manifest_sha256)
                .field("field", v.field)
                .end();
        }
        void operator()(const EvidenceOrigin::NativeStructure& v) const {
            RecordText(out, "NativeStructure")
                .field("profile", v.profile)
                .field("location", v.location)
                .end();
        }
        void operator()(const EvidenceOrigin::Derived& v) const {
            RecordText(out, "Derived")
                .field("exact_base_identity", v.exact_base_identity)
                .field("location", v.location)
                .end();
        }
    };
    // The wrapper leaves no trace in the text: an origin holding Derived prints as a "Derived"
    // record, never as "EvidenceOrigin".
    std::visit(Printer{out}, value.value);
}

void write_record_text(std::string& out, const ContentScope& value) {
    RecordText(out, "ContentScope")
        .field("source_kind", value.source_kind)
        .field("layout", value.layout)
        .field("platform", value.platform)
        .field("application_id", value.application_id)
        .field("program_id", value.program_id)
        .field("snapshot_type", value.snapshot_type)
        .field("numeric_version", value.numeric_version)
        .field("build_id", value.build_id)
        .end();
}

void write_record_text(std::string& out, const Completeness& value) {
    struct Printer {
        std::string& out;
        void operator()(const Completeness::DeclaredComplete&) const {
            RecordText(out, "DeclaredComplete").end();
        }
        void operator()(const Completeness::UnresolvedPartial&) const {
            RecordText(out, "UnresolvedPartial").end();
        }
        // Only this alternative has fields to print; the other two are told apart by their record
        // name alone.
        void operator()(const Completeness::ComposedExactBase& v) const {
            RecordText(out, "ComposedExactBase")
                .field("identity", v.identity)
                .field("contract", v.contract)
                .end();
        }
    };
    std::visit(Printer{out}, value.value);
}

void write_record_text(std::string& out, const Composition& value) {
    RecordText(out, "Composition")
        .field("base", value.base)
        .field("exact_identity", value.exact_identity)
        .field("remove", value.remove)
        .end();
}

// Field labels are literals, separate from the member names, so renaming a member leaves the text
// as it is, while reordering the calls changes it. A member added to the struct stays out of the
// text until it gets a line here.
void write_record_text(std::string& out, const SnapshotDeclaration& value) {
    RecordText(out, "SnapshotDeclaration")
        .field("key", value.key)
        .field("root", value.root)
        .field("platform", value.platform)
        .field("application_id", value.application_id)
        .field("program_id", value.program_id)
        .field("program_kind", value.program_kind)
        .field("snapshot_type", value.snapshot_type)
        .field("numeric_version", value.numeric_version)
        .field("complete", value.complete)
        .field("npdm_profile", value.npdm_profile)
        .field("build_id", value.build_id)
        .field("content_id", value.content_id)
        .field("addon_title_id", value.addon_title_id)
        .field("dependencies", value.dependencies)
        .field("composition", value.composition)
        .field("exclusions", value.exclusions)
        .field("program_views", value.program_views)
        .field("data_views", value.data_views)
        .field("presentation", value.presentation)
        .field("nacp", value.nacp)
        .field("icons", value.icons)
        .end();
}

// As decode_nso fills it, decoded_bytes is the sum of the segment sizes in the header, so it
// includes ZBIC segments that were not expanded.
void write_record_text(std::string& out, const NsoFacts& value) {
    RecordText(out, "NsoFacts")
        .field("build_id", value.build_id)
        .field("segment_hashes_checked", value.segment_hashes_checked)
        .field("decoded_bytes", value.decoded_bytes)
        .field("zbic_segments", value.zbic_segments)
        .end();
}

// As validate_npdm fills it, the profile is the one its caller expected and the bytes were checked
// against.
void write_record_text(std::string& out, const NpdmFacts& value) {
    RecordText(out, "NpdmFacts")
        .field("program_id", value.program_id)
        .field("flags", value.flags)
        .field("remote_memory_size", value.remote_memory_size)
        .field("profile", value.profile)
        .end();
}

}  // namespace ordwick
