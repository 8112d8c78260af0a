// Console-content enumerations: how a source was recognised and judged, the NCA
// content type, and the CNMT meta and content-record types (with their Other byte).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace ordwick {

// How a source path was recognised; printed by variant name in "@SOURCE" lines.
enum class SourceKind : uint8_t {
    Dnsp = 0,
    Dxci = 1,
    EncryptedPackage = 2,
    CompressedPackage = 3,
    StandaloneNca = 4,
    ExtractedTree = 5,
    Unrecognized = 6,
};

// Supported: content can be planned into an archive; Unsupported: recognised and
// reported, not planned; Rejected: unusable (an error or no usable content).
enum class SourceDisposition : uint8_t {
    Supported = 0,
    Unsupported = 1,
    Rejected = 2,
};

// The content type byte of an NCA header (offset 0x205).
enum class NcaContentType : uint8_t {
    Program = 0,
    Meta = 1,
    Control = 2,
    Manual = 3,
    Data = 4,
    PublicData = 5,
};

inline std::optional<NcaContentType> nca_content_type_from_u8(uint8_t value) {
    if (value <= 5)
        return static_cast<NcaContentType>(value);
    return std::nullopt;
}

// The variants of ContentMetaType; Other stands for every byte without a name.
enum class ContentMetaKind : uint8_t { Application, Patch, AddOnContent, Delta, DataPatch, Other };

// The CNMT meta type. It keeps the byte as read, so Other always carries a byte
// that has no name of its own: Application 0x80, Patch 0x81, AddOnContent 0x82,
// Delta 0x83, DataPatch 0x84.
struct ContentMetaType {
    uint8_t byte = 0x80;

    static constexpr ContentMetaType from_byte(uint8_t value) { return ContentMetaType{value}; }
    constexpr ContentMetaKind kind() const {
        switch (byte) {
            case 0x80:
                return ContentMetaKind::Application;
            case 0x81:
                return ContentMetaKind::Patch;
            case 0x82:
                return ContentMetaKind::AddOnContent;
            case 0x83:
                return ContentMetaKind::Delta;
            case 0x84:
                return ContentMetaKind::DataPatch;
            default:
                return ContentMetaKind::Other;
        }
    }
    constexpr bool is_other() const { return kind() == ContentMetaKind::Other; }

    static const ContentMetaType Application;
    static const ContentMetaType Patch;
    static const ContentMetaType AddOnContent;
    static const ContentMetaType Delta;
    static const ContentMetaType DataPatch;

    constexpr bool operator==(const ContentMetaType&) const = default;
    constexpr auto operator<=>(const ContentMetaType&) const = default;
};

inline constexpr ContentMetaType ContentMetaType::Application{0x80};
inline constexpr ContentMetaType ContentMetaType::Patch{0x81};
inline constexpr ContentMetaType ContentMetaType::AddOnContent{0x82};
inline constexpr ContentMetaType ContentMetaType::Delta{0x83};
inline constexpr ContentMetaType ContentMetaType::DataPatch{0x84};

// The variants of ContentType; Other stands for every byte from 7 up.
enum class ContentKind : uint8_t {
    Meta,
    Program,
    Data,
    Control,
    HtmlDocument,
    LegalInformation,
    DeltaFragment,
    Other,
};

// The type byte of a CNMT content record, kept as read: Meta 0, Program 1, Data 2,
// Control 3, HtmlDocument 4, LegalInformation 5, DeltaFragment 6, Other 7 and up.
struct ContentType {
    uint8_t byte = 0;

    static constexpr ContentType from_byte(uint8_t value) { return ContentType{value}; }
    constexpr ContentKind kind() const {
        return byte < 7 ? static_cast<ContentKind>(byte) : ContentKind::Other;
    }
    constexpr bool is_other() const { return kind() == ContentKind::Other; }

    static const ContentType Meta;
    static const ContentType Program;
    static const ContentType Data;
    static const ContentType Control;
    static const ContentType HtmlDocument;
    static const ContentType LegalInformation;
    static const ContentType DeltaFragment;

    constexpr bool operator==(const ContentType&) const = default;
    constexpr auto operator<=>(const ContentType&) const = default;
};

inline constexpr ContentType ContentType::Meta{0};
inline constexpr ContentType ContentType::Program{1};
inline constexpr ContentType ContentType::Data{2};
inline constexpr ContentType ContentType::Control{3};
inline constexpr ContentType ContentType::HtmlDocument{4};
inline constexpr ContentType ContentType::LegalInformation{5};
inline constexpr ContentType ContentType::DeltaFragment{6};

// Variant names, and the values in the diagnostic record notation: the data-carrying
// variants print as Other(byte).
const char* variant_name(SourceKind value);
const char* variant_name(SourceDisposition value);
const char* variant_name(NcaContentType value);
const char* variant_name(ContentMetaType value);
const char* variant_name(ContentType value);

void write_record_text(std::string& out, SourceKind value);
void write_record_text(std::string& out, SourceDisposition value);
void write_record_text(std::string& out, NcaContentType value);
void write_record_text(std::string& out, ContentMetaType value);
void write_record_text(std::string& out, ContentType value);

}  // namespace ordwick
