// "scan" through ordwick_run over folders of built console packages: its exact
// "@SOURCE", "@CONTENT" and "@ISSUE" lines, what it leaves out, and its failure.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fixture/console_builder.h"
#include "ordwick.h"
#include "platform/io_error.h"
#include "platform/process.h"

namespace ordwick {
namespace {

using namespace fixture;

// Runs "scan" in process through ordwick_run on folders built for each test and compares the
// collected lines with exact text. A test fills a ScanFolder, run_scan passes its paths on, and
// collect gathers the callback's lines in a ScanOutput that outlives the call. For runs that must
// succeed, listed checks the result and takes off the timing line, which differs between runs, so
// the rest can be compared in order. The folder is named after the process, so two ScanFolder
// objects must not be alive at once in one process.
struct ScanOutput {
    int32_t result = -1;
    std::string message;
    std::vector<std::string> lines;  // every line on the standard output stream
    int other_streams = 0;
};

// user_data must be the ScanOutput that run_scan passes. The text is copied into a std::string, so
// nothing here depends on the pointer after the callback returns; text on other streams is only
// counted.
void collect(void* user_data, uint8_t kind, const char* text) {
    auto* out = static_cast<ScanOutput*>(user_data);
    if (kind == ORDWICK_STREAM_STDOUT)
        out->lines.push_back(text);
    else
        ++out->other_streams;
}

ScanOutput run_scan(const std::vector<std::string>& sources) {
    std::vector<const char*> arguments{"scan"};
    for (const std::string& source : sources)
        arguments.push_back(source.c_str());
    ScanOutput out;
    char buffer[4096] = {};
    out.result = ordwick_run(arguments.data(), arguments.size(), collect, &out, nullptr, buffer,
                             sizeof buffer);
    out.message = buffer;
    return out;
}

// The lines before the closing "elapsed_s=" line.
std::vector<std::string> listed(const ScanOutput& out) {
    EXPECT_EQ(ORDWICK_RESULT_OK, out.result) << out.message;
    EXPECT_FALSE(out.lines.empty());
    // The EXPECT above does not end the function, and back() on an empty vector is undefined, so a
    // run without lines returns here.
    if (out.lines.empty())
        return {};
    EXPECT_TRUE(out.lines.back().starts_with("elapsed_s=")) << out.lines.back();
    return std::vector<std::string>(out.lines.begin(), out.lines.end() - 1);
}

class ScanFolder {
  public:
    // A folder left behind by an earlier process with the same id would add stray packages to the
    // listing, so it is removed first.
    ScanFolder()
        : root_(std::filesystem::temp_directory_path() /
                ("ordwick-scan-" + std::to_string(current_process_id()))) {
        std::filesystem::remove_all(root_);
        std::filesystem::create_directories(root_);
    }
    // The error_code overload keeps a failed removal from throwing out of the destructor, which
    // would end the test program.
    ~ScanFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }
    // Joining an empty name to root_ would add a trailing separator, so the root is returned as it
    // is.
    std::string path(const std::string& name = "") const {
        return name.empty() ? root_.string() : (root_ / name).string();
    }
    std::string write(const std::string& name, const Bytes& bytes) const {
        std::ofstream out(root_ / name, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
        return path(name);
    }

  private:
    std::filesystem::path root_;
};

Bytes dnsp_of(const TitleSpec& spec) {
    return build_dnsp(build_content_set(spec).files());
}

TEST(ScanCommand, ListsSourcesContentAndErrors) {
    ScanFolder folder;
    const Bytes base = dnsp_of(base_title());
    const Bytes dlc = dnsp_of(dlc_title());
    // 0x104 is 260 bytes: the marker fills 0x100 to 0x103 and the file ends right after it, hence
    // the 260 in the expected "@SOURCE" line.
    Bytes head(0x104, 0);
    std::memcpy(head.data() + 0x100, "HEAD", 4);
    const std::string a = folder.write("a base.nsp", base);
    // Tabs separate the output fields, so a tab in a name would split one; the scan must show it
    // as a space.
    folder.write("b\tdlc.nsp", dlc);
    const std::string c = folder.write("c.xci", head);
    // Found inside a scanned folder, this file gives no line at all; the same file named as an
    // argument is listed as rejected, which a later test checks.
    folder.write("notes.txt", Bytes(600, 'x'));
    const std::string b_shown = folder.path("b dlc.nsp");

    ScanOutput out = run_scan({folder.path()});
    const std::vector<std::string> expected = {
        "@SOURCE\t" + a + "\t" + std::to_string(base.size()) + "\tDnsp\tSupported",
        "@CONTENT\t" + a + "\tbase\t0100000000010000\t0100000000010000\t0\t1.0.0\tFixture Game",
        "@SOURCE\t" + b_shown + "\t" + std::to_string(dlc.size()) + "\tDnsp\tSupported",
        "@CONTENT\t" + b_shown + "\tdlc\t0100000000011001\t0100000000010000\t0\t\t",
        "@SOURCE\t" + c + "\t260\tEncryptedPackage\tRejected",
        "@ISSUE\t" + c +
            "\tgamecard image has the original HEAD marker, not DXCI; decryption is out of scope",
    };
    EXPECT_EQ(expected, listed(out));
    EXPECT_EQ(0, out.other_streams);
}

TEST(ScanCommand, NamesThatAreNotUtf8AreShownWithReplacementCharacters) {
    ScanFolder folder;
    const Bytes base = dnsp_of(base_title());
    Bytes head(0x104, 0);
    std::memcpy(head.data() + 0x100, "HEAD", 4);
    folder.write("a\xfe.nsp", base);
    // 0xff never occurs in UTF-8, and 0xc3 needs a continuation byte, which '.' is not. Each
    // becomes its own U+FFFD (EF BF BD), so this name shows two and the one above shows one.
    folder.write("c\xff\xc3.xci", head);
    const std::string a = folder.path("a\xef\xbf\xbd.nsp");
    const std::string c = folder.path("c\xef\xbf\xbd\xef\xbf\xbd.xci");

    ScanOutput out = run_scan({folder.path()});
    const std::vector<std::string> expected = {
        "@SOURCE\t" + a + "\t" + std::to_string(base.size()) + "\tDnsp\tSupported",
        "@CONTENT\t" + a + "\tbase\t0100000000010000\t0100000000010000\t0\t1.0.0\tFixture Game",
        "@SOURCE\t" + c + "\t260\tEncryptedPackage\tRejected",
        "@ISSUE\t" + c +
            "\tgamecard image has the original HEAD marker, not DXCI; decryption is out of scope",
    };
    EXPECT_EQ(expected, listed(out));
}

TEST(ScanCommand, RelationErrorsNameTheirPackageAndWarningsAreLeftOut) {
    ScanFolder folder;
    const std::string update = folder.write("update.nsp", dnsp_of(update_title()));
    // A DLC of an application that is not present is only a warning.
    const std::string other = folder.write("other.nsp", dnsp_of(dlc_title(0x0100000000020000)));
    ScanOutput out = run_scan({update, other});
    std::vector<std::string> lines = listed(out);
    // Two pairs of "@SOURCE" and "@CONTENT" plus one "@ISSUE" make five; a line for the DLC's
    // absent application would make six.
    ASSERT_EQ(5u, lines.size());
    EXPECT_TRUE(lines[1].starts_with("@CONTENT\t" + update +
                                     "\tupdate\t0100000000010800\t"
                                     "0100000000010000\t65536\t1.0.1\tFixture Game"))
        << lines[1];
    EXPECT_EQ("@ISSUE\t" + update + "\tupdate v65536 has no base application in the inventory",
              lines[4]);
}

// Every argument that holds no package is listed in its place as a rejected
// source, with the reason it was skipped.
TEST(ScanCommand, ArgumentsThatAreNoPackageAreListedAsSkipped) {
    ScanFolder folder;
    const std::string fifo = folder.path("pipe");
    ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
    const std::string socket_path = folder.path("sock");
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Strictly less, because the copy below also needs room for the terminating zero.
    ASSERT_LT(socket_path.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
    ASSERT_EQ(0, ::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address));
    const std::string empty = folder.path("empty");
    std::filesystem::create_directory(empty);
    const std::string notes = folder.write("notes.txt", Bytes(600, 'x'));
    const std::string link = folder.path("link.nsp");
    const Bytes dlc = dnsp_of(dlc_title());
    const std::string package = folder.write("dlc.nsp", dlc);
    // The target is a valid package listed in the same run, so the rejection can only be about the
    // link.
    std::filesystem::create_symlink(package, link);

    struct Case {
        std::string path;
        uint64_t size;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {fifo, 0, "a FIFO is not a package"},
        {"/dev/null", 0, "a device is not a package"},
        {socket_path, 0, "a socket is not a package"},
        {empty, 0, "the folder holds no package"},
        {notes, 600, "no DNSP, DXCI or NCA marker"},
        {link, 0, "a symbolic link is not followed"},
    };
    // The package stands between skipped arguments, so the expected order shows that skipped
    // sources keep their position.
    std::vector<std::string> sources = {cases[0].path, package};
    for (size_t i = 1; i < cases.size(); ++i)
        sources.push_back(cases[i].path);
    ScanOutput out = run_scan(sources);
    ::close(sock);

    const auto source_line = [](const Case& c) {
        return "@SOURCE\t" + c.path + "\t" + std::to_string(c.size) + "\tUnrecognized\tRejected";
    };
    const auto issue_line = [](const Case& c) {
        return "@ISSUE\t" + c.path + "\tskipped: " + c.reason;
    };
    std::vector<std::string> expected = {
        source_line(cases[0]),
        "@SOURCE\t" + package + "\t" + std::to_string(dlc.size()) + "\tDnsp\tSupported",
        "@CONTENT\t" + package + "\tdlc\t0100000000011001\t0100000000010000\t0\t\t",
    };
    for (size_t i = 1; i < cases.size(); ++i)
        expected.push_back(source_line(cases[i]));
    // The reasons follow after the last source, in argument order, and not beside the "@SOURCE"
    // line they belong to.
    for (const Case& c : cases)
        expected.push_back(issue_line(c));
    EXPECT_EQ(expected, listed(out));
}

TEST(ScanCommand, ExpansionFailureFailsTheCommand) {
    ScanFolder folder;
    ScanOutput out = run_scan({folder.path("absent")});
    EXPECT_EQ(ORDWICK_RESULT_FAILED, out.result);
    EXPECT_EQ(os_error_text(ENOENT), out.message);
    // Lines printed before the failure are allowed, but the closing line must not appear.
    for (const std::string& line : out.lines)
        EXPECT_FALSE(line.starts_with("elapsed_s=")) << line;
}

}  // namespace
}  // namespace ordwick
