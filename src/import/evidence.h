// The facts a tree import records about a snapshot, each with where it came from
// (Evidence, EvidenceOrigin, ContentScope), and the completeness verdict of a declaration.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "base/bytes.h"
#include "base/enums.h"
#include "base/record_text.h"

namespace ordwick {

// Where a fact came from; the variant index is its value (Unknown 0 .. Derived 3).
struct EvidenceOrigin {
    // No source.
    struct Unknown {
        bool operator==(const Unknown&) const = default;
    };
    // The import manifest declared it in `field`.
    struct UserDeclaration {
        Digest manifest_sha256{};  // SHA-256 of the import manifest text
        std::string field;
        bool operator==(const UserDeclaration&) const = default;
    };
    // A validated native structure (format `profile`) in the file at `location`.
    struct NativeStructure {
        std::string profile;
        std::string location;  // source path of the file that holds the structure
        bool operator==(const NativeStructure&) const = default;
    };
    // Taken over from the exact base with that snapshot identity.
    struct Derived {
        Digest exact_base_identity{};
        std::string location;  // the tree path the fact belongs to
        bool operator==(const Derived&) const = default;
    };

    std::variant<Unknown, UserDeclaration, NativeStructure, Derived> value;

    EvidenceOrigin() = default;
    template <typename V>
    requires std::is_constructible_v<decltype(value), V&&> EvidenceOrigin(V&& variant)
        : value(std::forward<V>(variant)) {}

    bool is_unknown() const { return std::holds_alternative<Unknown>(value); }
    bool operator==(const EvidenceOrigin&) const = default;
};

// One fact: its value when anybody knows it, and its origin.
template <typename T>
struct Evidence {
    std::optional<T> value;
    EvidenceOrigin origin;
    bool operator==(const Evidence&) const = default;
};

enum class ScopeSourceKind : uint8_t { NativeNca = 0, ExtractedTree = 1 };

enum class ScopeLayout : uint8_t { NcaUnits = 0, ExtractedExeFsRomFs = 1 };

// Every fact about one snapshot with its origin. A tree inventory always produces
// ExtractedTree with ExtractedExeFsRomFs; the native values describe NCA content.
struct ContentScope {
    ScopeSourceKind source_kind = ScopeSourceKind::ExtractedTree;
    ScopeLayout layout = ScopeLayout::ExtractedExeFsRomFs;
    Evidence<Platform> platform;
    Evidence<uint64_t> application_id;
    Evidence<uint64_t> program_id;
    Evidence<SnapshotType> snapshot_type;
    Evidence<uint32_t> numeric_version;
    Evidence<Digest> build_id;
    bool operator==(const ContentScope&) const = default;
};

// The completeness verdict of a declaration; the variant index is its value.
struct Completeness {
    struct DeclaredComplete {
        bool operator==(const DeclaredComplete&) const = default;
    };
    struct UnresolvedPartial {
        bool operator==(const UnresolvedPartial&) const = default;
    };
    // Complete once composed over the exact base `identity` under `contract`.
    struct ComposedExactBase {
        Digest identity{};
        std::string contract;
        bool operator==(const ComposedExactBase&) const = default;
    };

    std::variant<DeclaredComplete, UnresolvedPartial, ComposedExactBase> value;

    Completeness() = default;
    template <typename V>
    requires std::is_constructible_v<decltype(value), V&&> Completeness(V&& variant)
        : value(std::forward<V>(variant)) {}

    bool operator==(const Completeness&) const = default;
};

// ---- Diagnostic record text ---------------------------------------------------

const char* variant_name(ScopeSourceKind value);
const char* variant_name(ScopeLayout value);

void write_record_text(std::string& out, ScopeSourceKind value);
void write_record_text(std::string& out, ScopeLayout value);
void write_record_text(std::string& out, const EvidenceOrigin& value);
void write_record_text(std::string& out, const ContentScope& value);
void write_record_text(std::string& out, const Completeness& value);

template <typename T>
void write_record_text(std::string& out, const Evidence<T>& value) {
    RecordText(out, "Evidence").field("value", value.value).field("origin", value.origin).end();
}

}  // namespace ordwick
