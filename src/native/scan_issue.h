// One finding of the source inventory, and the two constructors that turn
// parser failures and fixed texts into findings.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ordwick {

struct ScanIssue {
    std::optional<uint64_t> package;   // inventory index of the package concerned
    std::optional<uint64_t> title_id;  // title ID of the content meta concerned
    std::string message;
    uint8_t severity = 0;  // 0 info, 1 warning, 2 error
    uint8_t code = 0;

    bool operator==(const ScanIssue&) const = default;
};

ScanIssue new_scan_issue(uint8_t severity, uint8_t code, std::string message);

// Severity 2, the prefix, ": " and the error's message (without the kind's name);
// the code follows the kind: Io 12, Truncated 9, Invalid 10, Unsupported 22,
// ResourceLimit 11.
ScanIssue issue_from_error(std::string_view prefix, const ParseError& error);

// The first finding of a failed source read (code 12), of any severity: one
// lowered below an error let the analysis go on without the bytes.
const ScanIssue* find_read_failure(const std::vector<ScanIssue>& issues);

}  // namespace ordwick
