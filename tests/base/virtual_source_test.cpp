// The virtual-source registry and its readers.
#include "base/virtual_source.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

namespace ordwick {
namespace {

// Registers a read callback as a source with a generated path, opens that path through the same
// call that opens files, and checks what reaches the callback. Recorder is the caller's side:
// recorder_read gets it back through the user pointer, serves bytes from data, logs the request
// and returns status. The size given at registration must not exceed data, because the copy has no
// bound of its own. A Recorder must outlive the reads that point to it.
struct Recorder {
    Bytes data;
    std::vector<std::pair<uint64_t, size_t>> calls;
    int32_t status = 0;
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
};

int32_t recorder_read(void* user, uint64_t offset, uint8_t* buffer, size_t length) {
    auto* r = static_cast<Recorder*>(user);
    // fetch_add gives the count before the increment, so anything but 0 means another thread is
    // still inside.
    if (r->inside.fetch_add(1) != 0)
        r->overlapped = true;
    // Gives other threads a chance to enter while inside is raised, which makes an overlap more
    // likely to show.
    std::this_thread::yield();
    r->calls.emplace_back(offset, length);
    std::memcpy(buffer, r->data.data() + offset, length);
    r->inside.fetch_sub(1);
    return r->status;
}

TEST(VirtualSource, PathsAreNumberedAndSanitized) {
    auto a = register_source("a/b", 1, recorder_read, nullptr);
    auto b = register_source("c:d\\e", 1, recorder_read, nullptr);
    // The id follows the prefix directly, and stoull stops at the slash after it.
    auto id_of = [](const std::string& path) {
        return std::stoull(path.substr(kVirtualSourcePrefix.size()));
    };
    EXPECT_TRUE(a->path().ends_with("/a_b")) << a->path();
    EXPECT_TRUE(b->path().ends_with("/c_d_e")) << b->path();
    EXPECT_EQ(id_of(b->path()), id_of(a->path()) + 1);
    // Copied first, because a is null after the reset.
    uint64_t freed_id = id_of(a->path());
    std::string freed_path = a->path();
    a.reset();
    EXPECT_FALSE(is_registered_source(freed_path));
    auto c = register_source("", 1, recorder_read, nullptr);
    // a had n and b had n + 1, so the next id is n + 2.
    EXPECT_EQ(id_of(c->path()), freed_id + 2);  // ids are never reused
    EXPECT_TRUE(c->path().ends_with("/"));
}

TEST(VirtualSource, ReadsStopAtTheSizeAndReportCallbackFailures) {
    Recorder rec;
    rec.data.resize(120);
    for (size_t i = 0; i < rec.data.size(); ++i)
        rec.data[i] = static_cast<uint8_t>(i);
    auto reg = register_source("game.nsp", 120, recorder_read, &rec);
    auto reader = open_source_or_file(reg->path());
    ASSERT_TRUE(reader);
    EXPECT_TRUE(reader->is_virtual());
    ASSERT_TRUE(reader->seek_set(90));
    Bytes buf(100);
    auto n = reader->read(buf);
    ASSERT_TRUE(n);
    // 120 - 90 leaves 30 bytes, so the request of 100 is cut before it reaches the callback.
    EXPECT_EQ(*n, 30u);
    EXPECT_EQ(buf[0], 90);
    ASSERT_EQ(rec.calls.size(), 1u);
    EXPECT_EQ(rec.calls[0], (std::pair<uint64_t, size_t>{90, 30}));
    EXPECT_EQ(*reader->read(buf), 0u);
    EXPECT_EQ(rec.calls.size(), 1u);  // no callback at the end

    // The position is 120 here, and 120 - 121 is below zero.
    auto before = reader->seek_current(-121);
    ASSERT_FALSE(before);
    EXPECT_EQ(before.error().text, "seek before the start");
    EXPECT_EQ(*reader->seek_end(-120), 0u);

    rec.status = 5;
    Bytes sixteen(16);
    auto failed = reader->read(sixteen);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text, "the caller could not read 16 bytes at 0");
    EXPECT_EQ(*reader->seek_current(0), 0u);  // position unchanged
}

TEST(VirtualSource, UnregisteredNamesNeverReachTheDisk) {
    auto r = open_source_or_file("tqsource://999999/x");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is_not_found());
    EXPECT_TRUE(r.error().text.ends_with("(os error 2)"));
}

TEST(VirtualSource, ReadersOfOneSourceNeverOverlapInTheCallback) {
    Recorder rec;
    rec.data.assign(1 << 16, 7);
    auto reg = register_source("shared", rec.data.size(), recorder_read, &rec);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            auto reader = open_source_or_file(reg->path());
            Bytes buf(512);
            while (true) {
                auto n = reader->read(buf);
                if (!n || *n == 0)
                    break;
            }
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_FALSE(rec.overlapped.load());
    // Each of the 8 readers has its own position and makes 65536 / 512 = 128 full reads; the final
    // read of 0 bytes makes no call.
    EXPECT_EQ(rec.calls.size(), 8u * 128u);
}

TEST(VirtualSource, OpenReadersOutliveTheRegistration) {
    Recorder rec;
    rec.data.assign(10, 3);
    auto reg = register_source("gone", 10, recorder_read, &rec);
    auto reader = open_source_or_file(reg->path());
    std::string path = reg->path();
    reg.reset();
    Bytes buf(10);
    EXPECT_EQ(*reader->read(buf), 10u);
    EXPECT_FALSE(open_source_or_file(path));
}

}  // namespace
}  // namespace ordwick
