// The package content analysis: units from container entries, same-name folding,
// content metas with their records resolved to Programs and Controls.
#include "native/package_content.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <tuple>

#include "base/bytes.h"
#include "base/record_text.h"
#include "native/content_meta.h"
#include "native/nca_verify.h"

namespace ordwick {

// Turns the entries of a container into units, content metas, issues and a final disposition. Each
// entry is first examined for its form and header; a package with NCZ or still encrypted units
// stops there. Byte-identical units of one name are then folded, which also builds the name
// lookup. Each Meta unit's CNMT is parsed, and its records are resolved through that lookup to
// Programs and Controls, with one shared table keeping marks and results across metas. Units left
// unmarked at the end are reported, so this must follow the last meta.
NcaHeaderSummary summarise_nca_header(const NcaHeader& header) {
    NcaHeaderSummary summary;
    summary.sections = header.sections;
    summary.marker = header.marker;
    summary.program_id = header.program_id;
    summary.rights_id = header.rights_id;
    summary.content_index = header.content_index;
    summary.sdk_addon_version = header.sdk_addon_version;
    summary.content_type = header.content_type;
    summary.distribution_type = header.distribution_type;
    summary.key_generation = header.key_generation;
    return summary;
}

std::optional<std::array<uint8_t, 16>> content_id_from_name(std::string_view name) {
    // The second test refuses a name whose byte 32 continues a UTF-8 character, since cutting
    // there would split that character.
    if (name.size() <= 32 || (static_cast<uint8_t>(name[32]) & 0xC0) == 0x80)
        return std::nullopt;
    const std::string_view rest = name.substr(32);
    // The suffix must match in full and in lower case: 32 hex digits followed by ".cnmt.nca" give
    // an ID, while ".NCA" or a further ending gives none.
    if (rest != ".nca" && rest != ".cnmt.nca" && rest != ".ncz" && rest != ".cnmt.ncz")
        return std::nullopt;
    std::array<uint8_t, 16> id{};
    if (!parse_hex(name.substr(0, 32), id))
        return std::nullopt;
    return id;
}

namespace {

// Both comparison buffers are reserved at this size, and same_range_bytes fills them up to it
// without checking their length.
constexpr size_t kCompareChunk = 65536;

template <typename T>
std::string type_text(T value) {
    std::string out;
    write_record_text(out, value);
    return out;
}

// Compares exactly four bytes and expects no terminator, so the caller must supply at least four.
bool is_nca_marker(const uint8_t* bytes) {
    for (const char* marker : {"NCA0", "NCA2", "NCA3", "DNCA"}) {
        if (std::memcmp(bytes, marker, 4) == 0)
            return true;
    }
    return false;
}

ParseResult<uint64_t> offset_plus(uint64_t offset, uint64_t delta) {
    uint64_t sum = 0;
    if (__builtin_add_overflow(offset, delta, &sum))
        return std::unexpected(parse_invalid("read range overflows"));
    return sum;
}

// Whether a CNMT record type and a unit's NCA content type agree.
bool types_agree(ContentType record, NcaContentType unit) {
    // Several record kinds share one unit type: both document kinds are stored as Manual, and data
    // and delta fragments may be Data or PublicData. A kind not listed here agrees with nothing.
    switch (record.kind()) {
        case ContentKind::Program:
            return unit == NcaContentType::Program;
        case ContentKind::Control:
            return unit == NcaContentType::Control;
        case ContentKind::HtmlDocument:
        case ContentKind::LegalInformation:
            return unit == NcaContentType::Manual;
        case ContentKind::Data:
        case ContentKind::DeltaFragment:
            return unit == NcaContentType::Data || unit == NcaContentType::PublicData;
        default:
            return false;
    }
}

// Two equal-sized byte ranges of one window, compared through two fixed buffers.
ParseResult<bool> same_range_bytes(SourceWindow& window, uint64_t a, uint64_t b, uint64_t size,
                                   Bytes& left, Bytes& right) {
    // Stops at the first differing chunk. A range of 100000 bytes takes two rounds, of 65536 and
    // 34464 bytes, and an empty range counts as equal. Both ranges must have the same size, which
    // the caller checks.
    for (uint64_t done = 0; done < size;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(size - done, kCompareChunk));
        OW_TRY(read_range_at(window, a + done, MutableByteSpan(left.data(), n)));
        OW_TRY(read_range_at(window, b + done, MutableByteSpan(right.data(), n)));
        if (std::memcmp(left.data(), right.data(), n) != 0)
            return false;
        done += n;
    }
    return true;
}

// The state of one analysis: the units with their full headers, the folded
// name lookup and the used marks.
struct UnitTable {
    // Refers to the package's own list, so units added through the table appear in the package at
    // once. The other per-unit vectors use the same index.
    std::vector<NativeUnit>& units;
    // Empty for a unit that is no NCA or whose header did not parse. Test the entry before using
    // it.
    std::vector<std::optional<NcaHeader>> headers;
    std::vector<bool> duplicate;
    // Starts out as a copy of the duplicate marks, so folded copies are not reported as
    // unreferenced later.
    std::vector<bool> used;
    // A name with more than one index stands for units that were not folded, which makes a record
    // naming it ambiguous.
    std::map<std::string, std::vector<size_t>, std::less<>> by_name;  // duplicates left out
    // What depends only on a unit's bytes, kept per unit so that content records
    // naming one unit many times do not read, parse or hash it again. Control
    // reads charge the metadata budget, so they are kept only without one.
    std::map<std::tuple<size_t, bool, size_t>, SectionCheck> section_checks;
    // Errors are kept along with results, so a unit that failed once fails in the same way for the
    // next record without being read again.
    std::map<size_t, ParseResult<std::optional<size_t>>> sparse_tests;
    std::map<size_t, ParseResult<std::optional<Digest>>> build_ids;
    std::map<size_t, ParseResult<std::shared_ptr<const ControlInfo>>> controls;
};

// One content meta being completed from its Meta NCA.
class MetaAnalysis {
  public:
    // Keeps references only, so the window, limits, table and meta must outlive the analysis. The
    // meta is completed in place.
    MetaAnalysis(SourceWindow& window, const InventoryLimits& limits, UnitTable& table,
                 ContentMeta& meta)
        : window_(window), limits_(limits), table_(table), meta_(meta) {}

    // Steps on the content meta read from unit `i` with header `h`; returns the
    // issues raised, each to carry the meta's title ID.
    std::vector<ScanIssue> run(size_t i, const NcaHeader& h) {
        meta_.meta_content_id = table_.units[i].content_id;
        // The Meta unit is checked before the records, so its failure comes first when the
        // outcomes are folded.
        if (limits_.strict)
            outcomes_.push_back(verify_unit(i, h, false, 0));
        // This is the only place that sets plannable to true, and the later steps can only clear
        // it. It must therefore come before the checks that may block.
        if (meta_.platform == 0) {
            meta_.plannable = true;
        } else if (meta_.platform == 1) {
            block(2, 6,
                  "CNMT platform is Ounce (Switch 2); Switch 2 association rules are not "
                  "verified, so this content is reported but not planned");
        } else {
            block(2, 7,
                  "CNMT platform byte " + std::to_string(meta_.platform_byte) + " is undocumented");
        }
        // Other kinds are still resolved and reported in full; they are only withdrawn from
        // planning.
        const ContentMetaKind kind = meta_.meta_type.kind();
        if (kind != ContentMetaKind::Application && kind != ContentMetaKind::Patch &&
            kind != ContentMetaKind::AddOnContent) {
            block(1, 8, "content meta type " + type_text(meta_.meta_type) + " is not imported");
        }
        if (h.program_id != meta_.title_id) {
            note(1, 14,
                 "Meta NCA program ID " + hex_u64(h.program_id) + " differs from CNMT title ID " +
                     hex_u64(meta_.title_id));
        }
        // The list starts with the Meta unit itself; units found through records are added once
        // each.
        meta_.units = {i};
        for (const ContentRecord& record : meta_.contents) {
            if (record.content_type != ContentType::Meta)
                resolve_record(record);
        }
        // Needs the programs, controls and check outcomes of all the records, so it cannot run
        // earlier.
        finish();
        meta_.meta_unit = i;
        // Moves the issue list out, so an analysis object is good for one run.
        return std::move(issues_);
    }

  private:
    void note(uint8_t severity, uint8_t code, std::string message) {
        issues_.push_back(new_scan_issue(severity, code, std::move(message)));
    }
    // Plannability does not follow from the severity: an unimported meta type blocks with severity
    // 1, while other issues of severity 1 are mere notes.
    void block(uint8_t severity, uint8_t code, std::string message) {
        note(severity, code, std::move(message));
        meta_.plannable = false;
    }
    void block_with(ScanIssue issue) {
        issues_.push_back(std::move(issue));
        meta_.plannable = false;
    }

    // The value kept under `key`, computed on its first use in this analysis.
    template <typename Key, typename Value, typename Compute>
    static const Value& once(std::map<Key, Value>& kept, const Key& key, Compute compute) {
        // Map references stay valid when other keys are added later, so callers may hold on to the
        // result. Errors are stored like values.
        auto found = kept.find(key);
        if (found == kept.end())
            found = kept.emplace(key, compute()).first;
        return found->second;
    }

    SectionCheck verify_unit(size_t u, const NcaHeader& header, bool skip, size_t position) {
        // The position counts only when a section is skipped, so it becomes 0 in the key
        // otherwise. A check with a skipped section is kept apart from a full one, since the two
        // can end differently.
        return once(table_.section_checks, std::make_tuple(u, skip, skip ? position : 0),
                    [&] { return verify_nca_sections(window_, header, limits_, skip, position); });
    }

    // Leads a record to its unit through a series of tests, each of which returns on failure. A
    // record that fails one adds no unit, program or control to the meta.
    void resolve_record(const ContentRecord& r) {
        const std::string e = to_hex(r.content_id) + ".nca";
        auto found = table_.by_name.find(e);
        if (found == table_.by_name.end()) {
            // A missing delta fragment is only noted, while any other missing content keeps the
            // meta from being planned.
            if (r.content_type == ContentType::DeltaFragment) {
                note(0, 13, "delta fragment " + e + " absent (not needed to load)");
            } else {
                block(2, 13,
                      type_text(r.content_type) + " content " + e + " listed by CNMT is missing");
            }
            return;
        }
        // Identical copies have already left the lookup, so units found together here differ
        // somewhere in their group.
        if (found->second.size() > 1) {
            block(2, 14, e + ": multiple units with this content ID across partitions");
            return;
        }
        const size_t u = found->second.front();
        // Marked before the header and type tests, so a unit that fails them is not also reported
        // as unreferenced.
        table_.used[u] = true;
        const NativeUnit& unit = table_.units[u];
        if (!table_.headers[u]) {
            block(2, 10, e + " referenced by CNMT is not a valid DNCA unit");
            return;
        }
        const NcaHeader& header = *table_.headers[u];
        if (!types_agree(r.content_type, header.content_type)) {
            block(2, 14,
                  e + ": CNMT " + type_text(r.content_type) + " of " + std::to_string(r.size) +
                      " bytes, unit is " + type_text(header.content_type) + " of " +
                      std::to_string(unit.size) + " bytes");
            return;
        }
        // A size difference alone does not block. For the Program of an Application it is also
        // what triggers the sparse test in program_steps.
        if (r.size != unit.size) {
            note(1, 14,
                 e + ": CNMT lists " + std::to_string(r.size) + " bytes, DNCA unit is " +
                     std::to_string(unit.size) +
                     " bytes; the source tool rewrote this unit, so CNMT size and hash cannot "
                     "authenticate it");
        }
        // Several records may name one unit, and it should still be listed once.
        if (std::find(meta_.units.begin(), meta_.units.end(), u) == meta_.units.end())
            meta_.units.push_back(u);
        if (r.content_type == ContentType::Control) {
            // A Control is found later by program ID and offset, so a second one with the same
            // pair would make the choice arbitrary. The meta is blocked, yet the Control is still
            // read and recorded.
            if (!control_pairs_.emplace(header.program_id, r.id_offset).second)
                block(2, 14, "ambiguous Control NCA Program/offset association");
            control_steps(u, r, header, e);
        } else if (r.content_type == ContentType::Program) {
            program_steps(u, r, unit, header, e);
        }
    }

    // Records one Program, first deciding whether its executable is sparse, because that
    // determines whether a build ID can be read and which section the strict check leaves out.
    void program_steps(size_t u, const ContentRecord& r, const NativeUnit& unit,
                       const NcaHeader& header, const std::string& e) {
        if (std::find(meta_.program_ids.begin(), meta_.program_ids.end(), header.program_id) ==
            meta_.program_ids.end())
            meta_.program_ids.push_back(header.program_id);
        if (std::any_of(header.sections.begin(), header.sections.end(),
                        [](const NcaSection& s) { return s.bktr; }))
            meta_.has_patch_section = true;

        NativeProgram program;
        program.content_id = r.content_id;
        program.program_id = header.program_id;
        program.id_offset = r.id_offset;
        // Set only when the sparse test finds a position. Sections flagged dspf need no entry
        // here, as verify_nca_sections passes over them by itself.
        std::optional<size_t> skipped;
        const std::string sparse_message =
            e + ": the base executable is sparse; it runs only with its update";
        bool sparse = false;
        // The test reads from the source, so it is limited to the case that can need it: an
        // Application whose unit differs in size from its record.
        if (meta_.meta_type == ContentMetaType::Application && r.size != unit.size) {
            const auto& detected = once(table_.sparse_tests, u, [&] {
                return detect_sparse_program(header, window_, limits_);
            });
            // An error in the test blocks the meta but does not end the step; the program then
            // counts as not sparse and its build ID is still tried.
            if (!detected) {
                block_with(issue_from_error(e + " incomplete base", detected.error()));
            } else if (*detected) {
                program.sparse_base = program.sparse_detected = true;
                skipped = **detected;
                note(1, 22, sparse_message);
                sparse = true;
            }
        }
        // The second sign of a sparse base is a flagged PartitionFS section. It is consulted only
        // if the first found nothing, so the note appears once.
        if (!sparse &&
            std::any_of(header.sections.begin(), header.sections.end(), [](const NcaSection& s) {
                return s.fs_type == kFsTypePartitionFs && s.dspf;
            })) {
            program.sparse_base = true;
            note(1, 22, sparse_message);
            sparse = true;
        }
        // A sparse executable partition cannot be listed, so its build ID stays empty instead of
        // raising an error.
        if (!sparse) {
            const auto& build_id =
                once(table_.build_ids, u, [&] { return exefs_build_id(header); });
            if (build_id) {
                program.build_id = *build_id;
            } else {
                block_with(issue_from_error(e + " ExeFS", build_id.error()));
            }
        }
        // Must precede the move below, which empties the program. If the program at offset 0 is
        // sparse or has no "main", the primary build ID is absent.
        if (r.id_offset == 0)
            meta_.primary_build_id = program.build_id;
        meta_.programs.push_back(std::move(program));
        if (limits_.strict) {
            outcomes_.push_back(verify_unit(u, header, skipped.has_value(), skipped.value_or(0)));
        }
    }

    // The module ID of the ExeFS file "main", absent when there is no such file.
    ParseResult<std::optional<Digest>> exefs_build_id(const NcaHeader& header) {
        const PartitionFs exefs = OW_TRY(read_partition_fs(header, window_, limits_));
        auto main = std::find_if(exefs.entries.begin(), exefs.entries.end(),
                                 [](const PartitionEntry& entry) { return entry.name == "main"; });
        if (main == exefs.entries.end())
            return std::optional<Digest>();
        // Requires a full header of 0x100 bytes, although only the first 0x60 are read.
        if (main->size < 0x100)
            return std::unexpected(parse_truncated("ExeFS main is smaller than an NSO header"));
        uint8_t head[0x60];
        OW_TRY(read_range_at(window_, main->offset, head));
        if (std::memcmp(head, "NSO0", 4) != 0)
            return std::unexpected(parse_invalid("ExeFS main is not an NSO0 module"));
        Digest id{};
        // The ID occupies bytes 0x40 to 0x5F, which is exactly where the 0x60-byte buffer ends.
        std::memcpy(id.data(), head + 0x40, id.size());
        return std::optional<Digest>(id);
    }

    void control_steps(size_t u, const ContentRecord& r, const NcaHeader& header,
                       const std::string& e) {
        auto read = [&]() -> ParseResult<std::shared_ptr<const ControlInfo>> {
            return std::make_shared<const ControlInfo>(
                OW_TRY(read_native_control(window_, header, limits_)));
        };
        // With a metadata budget each record reads the control afresh so that it is charged each
        // time. Without one, records naming the same unit share a single ControlInfo through the
        // pointer.
        ParseResult<std::shared_ptr<const ControlInfo>> info =
            window_.metadata_budget ? read() : once(table_.controls, u, read);
        // A control that cannot be read costs the meta only its titles, so the error is lowered to
        // severity 1 and plannable is left alone.
        if (!info) {
            ScanIssue issue = issue_from_error(e + " control.nacp", info.error());
            issue.severity = 1;
            issues_.push_back(std::move(issue));
        } else {
            for (const std::string& warning : (*info)->warnings) {
                if (warning == "unsupported TitlesDataFormat") {
                    note(1, 22,
                         e + ": unsupported NACP title table format; titles and publishers left "
                             "absent, native bytes retained");
                } else {
                    note(1, 22, e + ": control.nacp " + warning + " is not UTF-8; left absent");
                }
            }
            // Pairs the program ID from the unit's header with the offset from the record, the two
            // values finish matches on.
            meta_.controls.push_back(NativeControl{*info, header.program_id, r.id_offset});
        }
        if (limits_.strict)
            outcomes_.push_back(verify_unit(u, header, false, 0));
    }

    void finish() {
        // Falls back to the application ID when no program has offset 0, so a meta without
        // programs can still find its display control. Otherwise the first such program decides.
        uint64_t primary = meta_.application_id;
        for (const NativeProgram& program : meta_.programs) {
            if (program.id_offset == 0) {
                primary = program.program_id;
                break;
            }
        }
        for (const NativeControl& control : meta_.controls) {
            if (control.program_id == primary && control.id_offset == 0) {
                meta_.display_control = *control.info;
                break;
            }
        }
        // Without strict limits no outcomes were collected, and the false flag yields not
        // requested, which raises no issue below.
        meta_.section_check = summarise_section_checks(outcomes_, limits_.strict);
        if (meta_.section_check.kind == SectionCheck::Kind::Failed) {
            block(2, 20, meta_.section_check.message);
        } else if (meta_.section_check.kind == SectionCheck::Kind::NotHashed) {
            note(1, 21, "a section exceeds max_strict_section_bytes and was not hashed");
        }
    }

    SourceWindow& window_;
    const InventoryLimits& limits_;
    UnitTable& table_;
    ContentMeta& meta_;
    std::vector<ScanIssue> issues_;
    // In order of checking, the Meta unit first and then the records as listed. The first failure
    // in this order supplies the reported message.
    std::vector<SectionCheck> outcomes_;
    std::set<std::pair<uint64_t, uint8_t>> control_pairs_;
};

// The CNMT of a Meta NCA: its only ".cnmt" file, charged and read within bounds.
ParseResult<ContentMeta> read_unit_cnmt(SourceWindow& window, const NcaHeader& header,
                                        const InventoryLimits& limits) {
    const PartitionFs fs = OW_TRY(read_partition_fs(header, window, limits));
    // Points into fs.entries, so fs has to stay alive and unchanged until the read below.
    const PartitionEntry* cnmt = nullptr;
    for (const PartitionEntry& entry : fs.entries) {
        if (!entry.name.ends_with(".cnmt"))
            continue;
        // A second match is refused, because nothing would tell which of the two describes the
        // content.
        if (cnmt)
            return std::unexpected(parse_invalid("Meta NCA contains more than one .cnmt"));
        cnmt = &entry;
    }
    if (!cnmt)
        return std::unexpected(parse_invalid("Meta NCA contains no .cnmt"));
    // Charged before the read, so an exhausted budget stops the work before a buffer of this size
    // is filled.
    OW_TRY(charge_native_metadata(window, cnmt->size));
    const Bytes bytes = OW_TRY(read_bounded_range(window, cnmt->offset, cnmt->size,
                                                  limits.max_native_metadata_bytes, "CNMT"));
    return parse_cnmt(bytes);
}

// Units of one entry each (steps of marker, NCZ and header examination).
ParseResult<void> examine_entries(SourceWindow& window, SourcePackage& package,
                                  std::vector<PackageEntry>& entries, UnitTable& table,
                                  uint64_t& ncz_count, uint64_t& not_decrypted) {
    for (PackageEntry& package_entry : entries) {
        PartitionEntry& entry = package_entry.entry;
        NativeUnit unit;
        unit.content_id = content_id_from_name(entry.name);
        unit.partition = std::move(package_entry.partition);
        unit.offset = entry.offset;
        unit.size = entry.size;
        std::optional<NcaHeader> header;
        // An entry too small for a header still becomes a unit, with no header and no form set,
        // which keeps the indexes in step. The size also guarantees that the four bytes at 0x200
        // lie within the entry.
        if (entry.size >= kNcaHeaderSize) {
            uint8_t marker[4];
            OW_TRY(read_range_at(window, OW_TRY(offset_plus(entry.offset, 0x200)), marker));
            const std::string_view name = entry.name;
            // The marker counts as much as the name, so an NCA under another file name is
            // recognised, and a file named .nca with a bad marker still gets its header error
            // reported.
            if (name.ends_with(".nca") || is_nca_marker(marker) || name.ends_with(".ncz")) {
                bool ncz = false;
                // 0x4008 is the tag's offset plus its 8 bytes, the smallest entry that can hold
                // it.
                if (entry.size >= 0x4008) {
                    uint8_t tag[8];
                    OW_TRY(read_range_at(window, OW_TRY(offset_plus(entry.offset, 0x4000)), tag));
                    ncz = std::memcmp(tag, "NCZSECTN", 8) == 0;
                }
                if (ncz) {
                    unit.form = UnitForm::Ncz;
                    ++ncz_count;
                } else {
                    unit.form = UnitForm::Nca;
                    NcaHeaderOutcome outcome = parse_nca_header(window, entry.offset, entry.size);
                    if (auto* parsed = std::get_if<NcaHeader>(&outcome)) {
                        // The summary has to be taken before the next line moves the header away.
                        unit.header = summarise_nca_header(*parsed);
                        header = std::move(*parsed);
                    } else if (auto* plain = std::get_if<NcaNotDecrypted>(&outcome)) {
                        package.issues.push_back(
                            new_scan_issue(2, 1, entry.name + ": " + plain->message));
                        ++not_decrypted;
                    } else if (auto* encrypted = std::get_if<NcaEncryptedSection>(&outcome)) {
                        package.issues.push_back(
                            new_scan_issue(2, 2, entry.name + ": " + encrypted->message));
                        ++not_decrypted;
                    } else {
                        package.issues.push_back(
                            issue_from_error(entry.name, std::get<ParseError>(outcome)));
                    }
                }
            }
        }
        // Moved only now, since the name view and the issue texts above still use the entry's
        // name.
        unit.name = std::move(entry.name);
        table.units.push_back(std::move(unit));
        table.headers.push_back(std::move(header));
    }
    return {};
}

// Folds byte-identical units of one name into their representative (the first
// in "secure", else the first), and builds the name lookup without the copies.
ParseResult<void> fold_same_name_units(SourceWindow& window, UnitTable& table) {
    // The keys view the names inside the unit list, so that list must not grow or be renamed while
    // the groups exist.
    std::map<std::string_view, std::vector<size_t>> groups;
    for (size_t i = 0; i < table.units.size(); ++i)
        groups[table.units[i].name].push_back(i);
    table.duplicate.assign(table.units.size(), false);
    Bytes left, right;
    for (auto& [name, members] : groups) {
        if (members.size() < 2)
            continue;
        // The buffers are reserved at the first name that occurs twice, so a package without
        // repeated names needs none.
        if (left.empty()) {
            OW_TRY(reserve_zeroed(left, kCompareChunk, "unit comparison buffer"));
            OW_TRY(reserve_zeroed(right, kCompareChunk, "unit comparison buffer"));
        }
        size_t representative = members.front();
        for (size_t i : members) {
            if (table.units[i].partition == "secure") {
                representative = i;
                break;
            }
        }
        const NativeUnit& kept = table.units[representative];
        bool identical = true;
        for (size_t i : members) {
            if (i == representative)
                continue;
            // Sizes are compared first: it costs no read, and same_range_bytes expects equal
            // lengths.
            if (table.units[i].size != kept.size) {
                identical = false;
                break;
            }
            if (!OW_TRY(same_range_bytes(window, kept.offset, table.units[i].offset, kept.size,
                                         left, right))) {
                identical = false;
                break;
            }
        }
        // Folding is all or nothing. If one of three units differs, none is marked, the lookup
        // keeps all three, and a record naming them is reported as ambiguous.
        if (identical) {
            for (size_t i : members)
                table.duplicate[i] = i != representative;
        }
    }
    for (size_t i = 0; i < table.units.size(); ++i) {
        if (!table.duplicate[i])
            table.by_name[table.units[i].name].push_back(i);
    }
    table.used = table.duplicate;
    return {};
}

}  // namespace

ParseResult<void> analyse_package_content(SourceWindow& window, SourcePackage& package,
                                          const InventoryLimits& limits,
                                          std::vector<PackageEntry> entries) {
    // Checked before the first read, so an overlong entry list costs no examination.
    if (entries.size() > limits.max_partition_entries) {
        return std::unexpected(parse_resource_limit("native file count exceeds configured limit"));
    }
    UnitTable table{package.units, {}, {}, {}, {}, {}, {}, {}, {}};
    uint64_t ncz_count = 0, not_decrypted = 0;
    OW_TRY(examine_entries(window, package, entries, table, ncz_count, not_decrypted));
    // NCZ units are tested before undecrypted ones, so a package with both is reported as
    // compressed. Either way the call succeeds, and the state is told by the package's fields and
    // issues.
    if (ncz_count > 0) {
        package.kind = SourceKind::CompressedPackage;
        package.disposition = SourceDisposition::Unsupported;
        package.issues.push_back(new_scan_issue(
            2, 3,
            std::to_string(ncz_count) + " NCZ-compressed units; decompression is not implemented"));
        return {};
    }
    if (not_decrypted > 0) {
        package.kind = SourceKind::EncryptedPackage;
        return {};
    }
    // Must run before the first meta is analysed, because records are resolved through the lookup
    // built here.
    OW_TRY(fold_same_name_units(window, table));

    for (size_t i = 0; i < table.units.size(); ++i) {
        // Asked again for each unit, so that an error here ends the whole analysis and not just
        // one meta.
        OW_TRY(check_native_metadata(window));
        if (table.duplicate[i] || !table.headers[i] ||
            table.headers[i]->content_type != NcaContentType::Meta)
            continue;
        // Marked even if its CNMT then fails to parse, so the unit gets that error and not a
        // second report as unreferenced.
        table.used[i] = true;
        auto meta = read_unit_cnmt(window, *table.headers[i], limits);
        // A broken CNMT costs only its own meta; the other Meta units are still analysed.
        if (!meta) {
            package.issues.push_back(issue_from_error(table.units[i].name, meta.error()));
            continue;
        }
        // The analysis refers to the meta in place, so the meta may be moved into the package only
        // after run has returned and its title ID has been put on the issues.
        MetaAnalysis analysis(window, limits, table, *meta);
        for (ScanIssue& issue : analysis.run(i, *table.headers[i])) {
            issue.title_id = meta->title_id;
            package.issues.push_back(std::move(issue));
        }
        package.content_metas.push_back(std::move(*meta));
    }
    // Waits until all metas are done, since any of them may use a unit. Units without a parsed
    // header are passed over, as they already have an issue.
    for (size_t i = 0; i < table.units.size(); ++i) {
        if (table.units[i].form == UnitForm::Nca && !table.used[i] && table.headers[i]) {
            package.issues.push_back(
                new_scan_issue(1, 15, table.units[i].name + " is not referenced by any CNMT"));
        }
    }
    // Covers the work done for the last unit, which came after that unit's own check in the loop.
    OW_TRY(check_native_metadata(window));
    if (package.content_metas.empty()) {
        package.issues.push_back(new_scan_issue(2, 10, "package has no usable content meta"));
        package.disposition = SourceDisposition::Rejected;
    } else {
        // One plannable meta is enough for the package to be supported; the others keep their own
        // blocked state.
        const bool any = std::any_of(package.content_metas.begin(), package.content_metas.end(),
                                     [](const ContentMeta& m) { return m.plannable; });
        package.disposition = any ? SourceDisposition::Supported : SourceDisposition::Unsupported;
    }
    return {};
}

}  // namespace ordwick
