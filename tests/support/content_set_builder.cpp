// Fixture builder of whole content sets (Program, Control, Data and Meta NCAs
// with their CNMT) for base applications, updates and DLC.
#include <cctype>
#include <cstring>

#include "base/checksum.h"
#include "native/nacp.h"
#include "support/console_builder.h"

namespace ordwick::fixture {

namespace {

// Turns a TitleSpec into a finished set of NCA images plus the CNMT that lists them.
// build_content_set builds the requested contents one after another, derives each id, name and
// record from the finished bytes, and wraps the CNMT in a Meta NCA last, because the CNMT has to
// hold the records of the others. Requested faults are put in before hashing, so ids and record
// hashes agree with the damaged bytes and the damage shows up inside the NCA. base_title,
// update_title and dlc_title supply specs whose ids refer to one another.
const uint8_t kPngSignature[] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};

// Only the 8 signature bytes are PNG; the 0x40 that follow are pattern bytes from a fixed seed, so
// repeated calls give the same 72 bytes.
Bytes default_icon() {
    Bytes icon(kPngSignature, kPngSignature + sizeof kPngSignature);
    Bytes body = pattern_bytes(0x40, 0x1C0);
    icon.insert(icon.end(), body.begin(), body.end());
    return icon;
}

// A meta type that is neither patch nor add-on keeps the name Application.
std::string meta_file_name(const TitleSpec& spec) {
    const char* kind = "Application";
    if (spec.meta_type == kMetaPatch)
        kind = "Patch";
    if (spec.meta_type == kMetaAddOnContent)
        kind = "AddOnContent";
    return std::string(kind) + "_" + hex_u64(spec.title_id) + ".cnmt";
}

// Needs spec.program to be set, which build_content_set checks before the call.
Bytes build_program_nca(const TitleSpec& spec) {
    const ProgramContent& program = *spec.program;
    const ContentFaults& faults = spec.faults;
    NcaSpec nca;
    nca.content_type = NcaContentType::Program;
    nca.program_id = spec.program_id;
    nca.ncz_marker = faults.ncz_program;

    if (faults.sparse_fake_table) {
        // The executable section holds no PFS0; a RomFS declares a BKTR table of
        // one node at offset 0 of its data level that is not there.
        nca.sections.push_back(partition_fs_section(Bytes(0x1000, 0)));
        NcaSectionSpec romfs = romfs_section(Bytes(0x8000, 0));
        // The info claims a table at offset 0 with size 0x8000, the whole RomFS image. That image
        // is all zeros, so a reader following the claim finds no table header there.
        NcaCompressionInfo info{};
        store_u64le(info.data(), 0);
        store_u64le(info.data() + 8, 0x8000);
        std::memcpy(info.data() + 0x10, "BKTR", 4);
        store_u32le(info.data() + 0x14, 1);
        store_u32le(info.data() + 0x18, 1);
        romfs.compression_info = info;
        nca.sections.push_back(romfs);
    } else {
        std::vector<NamedFile> exefs;
        if (program.with_main) {
            Bytes main = build_nso(program.main);
            // Overwrites the NSO0 magic that build_nso wrote in the same four bytes; the rest of
            // the module stays intact.
            if (!program.main_is_nso)
                std::memcpy(main.data(), "ELF0", 4);
            exefs.push_back({"main", std::move(main)});
        }
        if (program.with_npdm) {
            NpdmSpec npdm;
            npdm.program_id = spec.program_id;
            exefs.push_back({"main.npdm", build_npdm(npdm)});
        }
        exefs.insert(exefs.end(), program.extra_exefs.begin(), program.extra_exefs.end());
        nca.sections.push_back(partition_fs_section(build_partition(exefs)));
        // A ready-made section wins over a file list; with neither, the NCA has just the
        // executable section.
        if (program.romfs_section)
            nca.sections.push_back(*program.romfs_section);
        else if (program.romfs)
            nca.sections.push_back(romfs_section(build_romfs(*program.romfs)));
    }
    // Both branches push the executable section first, so front() exists and is that section. The
    // reference is taken after the last push_back, since a growing vector would leave it dangling.
    // A RomFS section gets none of these faults.
    NcaSectionSpec& exe = nca.sections.front();
    exe.fault = faults.program_hash;
    exe.dspf = faults.sparse_dspf;
    exe.encryption_type = faults.program_encryption;
    nca.marker = faults.program_marker;
    return build_nca(nca);
}

Bytes build_control_nca(const TitleSpec& spec) {
    const ControlContent& control = *spec.control;
    Bytes nacp = build_nacp(control.nacp);
    // A smaller size cuts the NACP short, a larger one pads it with zeros.
    if (control.nacp_size)
        nacp.resize(*control.nacp_size, 0);
    std::vector<RomfsFile> files{{"control.nacp", std::move(nacp)}};
    for (const ControlIcon& icon : control.icons) {
        std::string name = "icon_" + std::string(nacp_languages.at(icon.language).name) + ".dat";
        files.push_back({name, icon.data.empty() ? default_icon() : icon.data});
    }
    // files[0] is control.nacp, so files[1] is the first icon; without icons there is no path to
    // repeat and the fault has no effect.
    if (spec.faults.duplicate_icon_language && !control.icons.empty()) {
        files.push_back({files[1].path, default_icon()});
    }
    files.insert(files.end(), control.extra_files.begin(), control.extra_files.end());

    NcaSpec nca;
    nca.content_type = NcaContentType::Control;
    nca.program_id = spec.program_id;
    nca.sections.push_back(romfs_section(build_romfs(files)));
    nca.sections.front().fault = spec.faults.control_hash;
    return build_nca(nca);
}

// Shared by Data and Manual contents. The caller picks the id: Data passes the title id, Manual
// the program id.
Bytes build_romfs_nca(NcaContentType type, uint64_t program_id,
                      const std::vector<RomfsFile>& files) {
    NcaSpec nca;
    nca.content_type = type;
    nca.program_id = program_id;
    nca.sections.push_back(romfs_section(build_romfs(files)));
    return build_nca(nca);
}

}  // namespace

// The id is the leading part of the SHA-256 of the whole NCA, so changing one byte anywhere also
// changes the unit's file name.
ContentId content_id_of(ByteSpan nca) {
    Digest digest = sha256(nca);
    ContentId id;
    std::memcpy(id.data(), digest.data(), id.size());
    return id;
}

// Uppercasing touches the hex digits alone: "ab01" as meta becomes "AB01.cnmt.nca".
std::string unit_name(const ContentId& id, bool meta, bool uppercase) {
    std::string hex = to_hex(id);
    if (uppercase) {
        for (char& c : hex)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return hex + (meta ? ".cnmt.nca" : ".nca");
}

std::vector<NamedFile> ContentSet::files() const {
    std::vector<NamedFile> out;
    for (const ContentUnit& unit : units)
        out.push_back({unit.name, unit.data});
    return out;
}

// Returns the first unit of the type, or nullptr. The pointer refers into units and dies with the
// set or when units reallocates.
const ContentUnit* ContentSet::find(NcaContentType type) const {
    for (const ContentUnit& unit : units) {
        if (unit.type == type)
            return &unit;
    }
    return nullptr;
}

ContentSet build_content_set(const TitleSpec& spec) {
    const ContentFaults& faults = spec.faults;
    ContentSet set;
    set.cnmt.title_id = spec.title_id;
    set.cnmt.version = spec.version;
    set.cnmt.meta_type = spec.meta_type;
    set.cnmt.platform = spec.platform;
    set.cnmt.extended_id = spec.extended_id;
    set.cnmt.required_system_version = spec.required_system_version;
    set.cnmt.required_application_version = spec.required_application_version;

    // Hash, id and size are read before nca is moved into the unit. extra_size changes the
    // recorded size but not the data, and record_type is separate from type, so a record can be
    // made to disagree with its unit.
    auto add_unit = [&](Bytes nca, NcaContentType type, uint8_t record_type, uint64_t extra_size) {
        ContentUnit unit;
        unit.content_id = content_id_of(nca);
        unit.name = unit_name(unit.content_id, false, faults.uppercase_unit_names);
        unit.type = type;
        CnmtRecord record;
        record.hash = sha256(nca);
        record.content_id = unit.content_id;
        record.size = nca.size() + extra_size;
        record.type = record_type;
        set.cnmt.records.push_back(record);
        unit.data = std::move(nca);
        set.units.push_back(std::move(unit));
    };
    if (spec.program) {
        // With the mismatch the record claims 0x200 bytes more than the NCA has.
        add_unit(build_program_nca(spec), NcaContentType::Program, 1,
                 faults.record_size_mismatch ? 0x200 : 0);
    }
    if (spec.control) {
        add_unit(build_control_nca(spec), NcaContentType::Control,
                 faults.record_type_mismatch ? 4 : 3, 0);
    }
    if (spec.data) {
        add_unit(build_romfs_nca(NcaContentType::Data, spec.title_id, *spec.data),
                 NcaContentType::Data, 2, 0);
    }
    if (spec.manual) {
        add_unit(build_romfs_nca(NcaContentType::Manual, spec.program_id, *spec.manual),
                 NcaContentType::Manual, 5, 0);
    }

    set.cnmt_name = meta_file_name(spec);
    // Must come after the last add_unit, as it serializes the records collected so far. The Meta
    // NCA gets no record: its bytes contain the CNMT, so its own hash could not be listed there.
    set.cnmt_bytes = build_cnmt(set.cnmt);
    std::vector<NamedFile> meta_files{{set.cnmt_name, set.cnmt_bytes}};
    if (faults.two_cnmt_files)
        meta_files.push_back({"Second_" + set.cnmt_name, set.cnmt_bytes});
    NcaSpec meta;
    meta.content_type = NcaContentType::Meta;
    // Takes the title id, which for an update is 0x800 above the program id.
    meta.program_id = spec.title_id;
    meta.sections.push_back(partition_fs_section(build_partition(meta_files)));
    meta.sections.front().fault = faults.meta_hash;
    ContentUnit unit;
    unit.data = build_nca(meta);
    unit.content_id = content_id_of(unit.data);
    unit.name = unit_name(unit.content_id, true, faults.uppercase_unit_names);
    unit.type = NcaContentType::Meta;
    set.units.push_back(std::move(unit));
    return set;
}

namespace {

ControlContent default_control(const std::string& display_version) {
    ControlContent control;
    control.nacp.names[0] = "Fixture Game";
    control.nacp.publishers[0] = "Fixture Publisher";
    control.nacp.display_version = display_version;
    return control;
}

}  // namespace

// The extended id names the matching update: for title 0x10000 it is 0x10800, the id update_title
// gives itself.
TitleSpec base_title(uint64_t title_id) {
    TitleSpec spec;
    spec.title_id = title_id;
    spec.meta_type = kMetaApplication;
    spec.extended_id = title_id + 0x800;
    spec.program_id = title_id;
    spec.program = ProgramContent{};
    spec.control = default_control("1.0.0");
    return spec;
}

// Expects the id of the base title, not of the update; the program id stays that of the base.
TitleSpec update_title(uint64_t title_id, uint32_t version) {
    TitleSpec spec;
    spec.title_id = title_id + 0x800;
    spec.meta_type = kMetaPatch;
    spec.version = version;
    spec.extended_id = title_id;
    spec.program_id = title_id;
    spec.program = ProgramContent{};
    // Program id and default contents equal those of base_title, so without this change both
    // Program NCAs would be byte-identical and share one content id and name.
    spec.program->main.build_id[0] ^= 0x5A;  // an update carries its own executable
    spec.control = default_control("1.0.1");
    return spec;
}

// Index 0 gives the base id plus 0x1000, index 1 gives plus 0x1001. The index also seeds the data,
// so the payloads differ between add-ons.
TitleSpec dlc_title(uint64_t title_id, uint32_t index) {
    TitleSpec spec;
    spec.title_id = title_id + 0x1000 + index;
    spec.meta_type = kMetaAddOnContent;
    spec.extended_id = title_id;
    spec.program_id = spec.title_id;
    spec.data = std::vector<RomfsFile>{{"dlc/data.bin", pattern_bytes(0x600, index)}};
    return spec;
}

}  // namespace ordwick::fixture
