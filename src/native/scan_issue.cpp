// Construction of scan issues from fixed texts and from parse errors.
#include "native/scan_issue.h"

namespace ordwick {

// Builds findings from a severity, a code and a text, and finds failed reads again by their code.
// Parse errors pass through one mapping from kind to code, and the lookup asks that same mapping
// for the I/O code, so a change to the number there reaches both. Findings made here leave package
// and title_id unset.
ScanIssue new_scan_issue(uint8_t severity, uint8_t code, std::string message) {
    ScanIssue issue;
    issue.message = std::move(message);
    issue.severity = severity;
    issue.code = code;
    return issue;
}

namespace {

uint8_t issue_code_for(ParseErrorKind kind) {
    switch (kind) {
        case ParseErrorKind::Io:
            return 12;
        case ParseErrorKind::Truncated:
            return 9;
        case ParseErrorKind::Invalid:
            return 10;
        case ParseErrorKind::Unsupported:
            return 22;
        case ParseErrorKind::ResourceLimit:
            return 11;
    }
    // Reached when the kind matches no case above; the finding then carries the same code as
    // Invalid.
    return 10;
}

}  // namespace

ScanIssue issue_from_error(std::string_view prefix, const ParseError& error) {
    std::string message(prefix);
    message += ": ";
    message += error.message;
    return new_scan_issue(2, issue_code_for(error.kind), std::move(message));
}

const ScanIssue* find_read_failure(const std::vector<ScanIssue>& issues) {
    for (const ScanIssue& issue : issues) {
        if (issue.code == issue_code_for(ParseErrorKind::Io))
            return &issue;
    }
    return nullptr;
}

}  // namespace ordwick
