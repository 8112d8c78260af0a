// Variant names and diagnostic record text of the console-content enumerations.
#include "native/content_types.h"

#include "base/record_text.h"

namespace ordwick {

// Gives each content enumeration a fixed text, in two layers: variant_name returns a string
// literal, and write_record_text appends that name to a record. The two byte-backed types,
// ContentMetaType and ContentType, are named by their kind, and their record text also carries the
// raw byte when the kind is Other. The caller owns the output string, which is only ever appended
// to.
const char* variant_name(SourceKind value) {
    switch (value) {
        case SourceKind::Dnsp:
            return "Dnsp";
        case SourceKind::Dxci:
            return "Dxci";
        case SourceKind::EncryptedPackage:
            return "EncryptedPackage";
        case SourceKind::CompressedPackage:
            return "CompressedPackage";
        case SourceKind::StandaloneNca:
            return "StandaloneNca";
        case SourceKind::ExtractedTree:
            return "ExtractedTree";
        case SourceKind::Unrecognized:
            return "Unrecognized";
    }
    // Reached only when the value is none of the listed enumerators, for example after a cast from
    // an integer.
    return "?";
}

const char* variant_name(SourceDisposition value) {
    switch (value) {
        case SourceDisposition::Supported:
            return "Supported";
        case SourceDisposition::Unsupported:
            return "Unsupported";
        case SourceDisposition::Rejected:
            return "Rejected";
    }
    return "?";
}

const char* variant_name(NcaContentType value) {
    switch (value) {
        case NcaContentType::Program:
            return "Program";
        case NcaContentType::Meta:
            return "Meta";
        case NcaContentType::Control:
            return "Control";
        case NcaContentType::Manual:
            return "Manual";
        case NcaContentType::Data:
            return "Data";
        case NcaContentType::PublicData:
            return "PublicData";
    }
    return "?";
}

const char* variant_name(ContentMetaType value) {
    // Different bytes can share the kind Other, so this name alone does not identify the byte.
    switch (value.kind()) {
        case ContentMetaKind::Application:
            return "Application";
        case ContentMetaKind::Patch:
            return "Patch";
        case ContentMetaKind::AddOnContent:
            return "AddOnContent";
        case ContentMetaKind::Delta:
            return "Delta";
        case ContentMetaKind::DataPatch:
            return "DataPatch";
        case ContentMetaKind::Other:
            return "Other";
    }
    // Falls back to "Other" where the plain enumerations give "?", so an unlisted kind reads like
    // an unrecognised type.
    return "Other";
}

const char* variant_name(ContentType value) {
    switch (value.kind()) {
        case ContentKind::Meta:
            return "Meta";
        case ContentKind::Program:
            return "Program";
        case ContentKind::Data:
            return "Data";
        case ContentKind::Control:
            return "Control";
        case ContentKind::HtmlDocument:
            return "HtmlDocument";
        case ContentKind::LegalInformation:
            return "LegalInformation";
        case ContentKind::DeltaFragment:
            return "DeltaFragment";
        case ContentKind::Other:
            return "Other";
    }
    return "Other";
}

// The plain enumerations hold nothing beyond the enumerator, so the name is the whole text.
void write_record_text(std::string& out, SourceKind value) {
    out += variant_name(value);
}
void write_record_text(std::string& out, SourceDisposition value) {
    out += variant_name(value);
}
void write_record_text(std::string& out, NcaContentType value) {
    out += variant_name(value);
}

void write_record_text(std::string& out, ContentMetaType value) {
    // The byte is passed along because the bare name would make two different unknown types look
    // equal in a record. Known kinds need only the name.
    if (value.is_other()) {
        write_variant_text(out, "Other", value.byte);
    } else {
        out += variant_name(value);
    }
}

void write_record_text(std::string& out, ContentType value) {
    // Follows the same rule as ContentMetaType, so a change to how unknown bytes are written has
    // to be made in both places.
    if (value.is_other()) {
        write_variant_text(out, "Other", value.byte);
    } else {
        out += variant_name(value);
    }
}

}  // namespace ordwick
