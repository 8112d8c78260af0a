// Looks into a written archive from outside the writer: runs the independent
// Python checker, and reads a few Catalog fields straight from the file bytes.
#pragma once

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "base/bytes.h"

namespace ordwick::write_testing {

struct CheckResult {
    int status = -1;
    std::map<std::string, std::string> summary;
    std::string output;
};

// Runs tests/archive/tq_check.py over `path` (stderr joins the output).
inline CheckResult run_tq_check(const std::string& path) {
    CheckResult result;
    std::string command = std::string("python3 '") + ORDWICK_TEST_SOURCE_DIR +
                          "/archive/tq_check.py' --summary '" + path + "' 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return result;
    char line[4096];
    while (std::fgets(line, sizeof line, pipe)) {
        std::string text(line);
        result.output += text;
        while (!text.empty() && text.back() == '\n')
            text.pop_back();
        auto eq = text.find('=');
        if (eq != std::string::npos)
            result.summary[text.substr(0, eq)] = text.substr(eq + 1);
    }
    result.status = pclose(pipe);
    return result;
}

// The Catalog's snapshot identities and dependency targets, in table order.
struct CatalogFacts {
    std::vector<Digest> snapshot_identities;
    std::vector<Digest> dependency_targets;
};

inline CatalogFacts read_catalog_facts(const Bytes& archive) {
    CatalogFacts facts;
    const uint64_t catalog = load_u64le(&archive[24]);
    const uint8_t* c = &archive[catalog];
    const uint32_t snapshots = load_u32le(c + 28);
    const uint32_t dependencies = load_u32le(c + 36);
    const uint64_t snapshot_table = load_u64le(c + 64);
    const uint64_t dependency_table = load_u64le(c + 80);
    for (uint32_t i = 0; i < snapshots; ++i) {
        Digest d;
        std::copy_n(c + snapshot_table + 120 * i + 56, 32, d.begin());
        facts.snapshot_identities.push_back(d);
    }
    for (uint32_t i = 0; i < dependencies; ++i) {
        Digest d;
        std::copy_n(c + dependency_table + 56 * i + 20, 32, d.begin());
        facts.dependency_targets.push_back(d);
    }
    return facts;
}

}  // namespace ordwick::write_testing
