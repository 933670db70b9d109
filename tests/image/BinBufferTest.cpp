/*
 * Exercises CBinBuffer, an owning byte buffer with a public pointer and size, from construction
 * and copying through bounds checks to file and stream I/O. Make builds a buffer from a byte list,
 * Contents turns one back into a vector for comparison, and ExpectEmpty pins the empty state as a
 * null pointer together with size 0. Tests that touch the disk run on the BinBufferFile fixture,
 * which gives each test its own temporary path and removes it afterwards. A recurring rule is that
 * a failed load or stream read empties the buffer instead of keeping its earlier bytes. Some tests
 * build only on Linux, Windows or glibc, because they need FIFOs, wide paths or custom streams.
 */
#include "core/image/BinBuffer.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#ifdef __linux__
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#endif

#include "core/config/UpdaterSettings.h"
#include "tests/support/TempPath.h"

namespace {

using Bytes = std::vector<unsigned char>;

// A null pointer gives an empty vector whatever the size field says, so tests for emptiness use
// ExpectEmpty, which checks both fields.
Bytes Contents(const CBinBuffer& b)
{
    if (b.m_pBuffer == nullptr)
        return {};
    return Bytes(b.m_pBuffer, b.m_pBuffer + b.m_iBufferSize);
}

// The result outlives the parameter because the constructor copies the bytes, which the first test
// checks by changing its source array afterwards.
CBinBuffer Make(Bytes bytes)
{
    return CBinBuffer(bytes.data(), static_cast<int>(bytes.size()));
}

void ExpectEmpty(const CBinBuffer& b)
{
    EXPECT_EQ(b.m_pBuffer, nullptr);
    EXPECT_EQ(b.m_iBufferSize, 0);
}

class BinBufferFile : public ::testing::Test {
protected:
    void TearDown() override { std::remove(m_Path.c_str()); }

    // The ASSERT macros return only from this helper, so the calling test carries on after a
    // failure here. Opening with "wb" truncates, so a second call replaces the earlier content.
    void WriteFile(const Bytes& bytes) const
    {
        FILE* f = std::fopen(m_Path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        // An empty vector may hand out a null data pointer, so fwrite is skipped and the result is
        // a file of length 0.
        if (!bytes.empty()) {
            ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
        }
        // Buffered bytes may reach the disk only at the close, so its result counts as part of the
        // write.
        ASSERT_EQ(std::fclose(f), 0);
    }

    std::string m_Path = UniqueTempPath(".bin");
};

TEST(BinBuffer, ConstructorsGiveEmptyZeroedOrCopiedStorage)
{
    ExpectEmpty(CBinBuffer());
    ExpectEmpty(CBinBuffer(0));
    ExpectEmpty(CBinBuffer(-5));
    // The parentheses matter: Bytes(4, 0) is four zero bytes, while Bytes{4, 0} would be the two
    // bytes 4 and 0.
    EXPECT_EQ(Contents(CBinBuffer(4)), Bytes(4, 0));

    unsigned char data[] = {1, 2, 3};
    ExpectEmpty(CBinBuffer(nullptr, 3));
    ExpectEmpty(CBinBuffer(data, 0));
    ExpectEmpty(CBinBuffer(data, -1));
    CBinBuffer copy(data, 3);
    data[0] = 9;
    EXPECT_EQ(Contents(copy), (Bytes{1, 2, 3}));

    CBinBuffer second(copy);
    EXPECT_NE(second.m_pBuffer, copy.m_pBuffer);
    // Changing the second buffer must not show in the first; shared storage would turn its leading
    // 1 into 7.
    EXPECT_TRUE(second.Set(0, 7));
    EXPECT_EQ(Contents(copy), (Bytes{1, 2, 3}));
    ExpectEmpty(CBinBuffer(CBinBuffer()));

    copy.Clear();
    ExpectEmpty(copy);
}

TEST(BinBuffer, AssignmentCopiesAndSelfAssignmentKeepsTheBytes)
{
    // The target starts longer than the source, so a size left at 5 or leftover nines would show
    // in the comparison.
    CBinBuffer target = Make({9, 9, 9, 9, 9});
    const CBinBuffer source = Make({1, 2});
    target = source;
    EXPECT_EQ(Contents(target), (Bytes{1, 2}));
    EXPECT_NE(target.m_pBuffer, source.m_pBuffer);

    CBinBuffer self = Make({4, 5, 6});
    unsigned char* const storage = self.m_pBuffer;
    // Going through a reference makes this a real self-assignment without a compiler warning about
    // it.
    CBinBuffer& alias = self;
    self = alias;
    // An assignment that freed its storage before copying would read released memory here, so the
    // pointer has to stay the same as well as the bytes.
    EXPECT_EQ(self.m_pBuffer, storage);
    EXPECT_EQ(Contents(self), (Bytes{4, 5, 6}));
}

TEST(BinBuffer, JoinPutsOwnBytesFirst)
{
    EXPECT_EQ(Contents(Make({1, 2, 3}) + Make({4, 5})), (Bytes{1, 2, 3, 4, 5}));
    // An empty left operand is allowed; the next test shows that an empty right operand is not.
    EXPECT_EQ(Contents(CBinBuffer() + Make({4, 5})), (Bytes{4, 5}));
}

// EXPECT_DEBUG_DEATH expects the assertion text only in debug builds. With NDEBUG defined it
// simply runs the statement in this process, so both statements execute there without a check on
// their outcome.
TEST(BinBufferDeathTest, AssignmentAndJoinRequireDataInTheOperand)
{
    CBinBuffer target = Make({1});
    const CBinBuffer empty;
    EXPECT_DEBUG_DEATH(target = empty, "BinBuffer.m_pBuffer != NULL");
    EXPECT_DEBUG_DEATH((void)(target + empty), "BinBuffer.m_pBuffer != NULL");
}

TEST(BinBuffer, EqualityComparesSizeAndBytes)
{
    const CBinBuffer a = Make({1, 2, 3});
    const CBinBuffer empty;
    struct Case {
        const char* name;
        CBinBuffer other;
        bool equal;
    };
    // The longer case starts with the same three bytes, so comparing only the common length would
    // wrongly call it equal. Each case is compared in both directions.
    const Case cases[] = {
        {"same bytes", Make({1, 2, 3}), true},
        {"one byte differs", Make({1, 2, 4}), false},
        {"shorter", Make({1, 2}), false},
        {"longer", Make({1, 2, 3, 0}), false},
        {"empty", CBinBuffer(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(a == c.other, c.equal);
        EXPECT_EQ(c.other == a, c.equal);
        EXPECT_EQ(a != c.other, !c.equal);
    }
    const CBinBuffer& sameA = a;
    const CBinBuffer& sameEmpty = empty;
    EXPECT_TRUE(a == sameA);
    // An empty buffer equals itself but not another empty buffer. Code that wants to know whether
    // a buffer is empty therefore can't compare it with a default-constructed one.
    EXPECT_TRUE(empty == sameEmpty);
    EXPECT_FALSE(empty == CBinBuffer());
    EXPECT_TRUE(empty != CBinBuffer());
}

TEST(BinBuffer, ByteAccessStaysInsideTheBuffer)
{
    CBinBuffer b = Make({10, 20, 30});
    EXPECT_EQ(b.Get(0), 10);
    EXPECT_EQ(b.Get(2), 30);
    // Get answers 0 outside the buffer, which looks the same as a stored 0; Set reports a bad
    // index through its result instead.
    EXPECT_EQ(b.Get(3), 0);
    EXPECT_EQ(b.Get(-1), 0);
    EXPECT_EQ(CBinBuffer().Get(0), 0);

    EXPECT_TRUE(b.Set(2, 33));
    EXPECT_FALSE(b.Set(3, 44));
    EXPECT_FALSE(b.Set(-1, 44));
    EXPECT_EQ(Contents(b), (Bytes{10, 20, 33}));
    CBinBuffer empty;
    EXPECT_FALSE(empty.Set(0, 1));
    ExpectEmpty(empty);
}

TEST(BinBuffer, RangedCopiesNeedTheWholeRangeInside)
{
    constexpr int kSize = 8;
    struct Case {
        int pos;
        int length;
        bool ok;
    };
    // A range is accepted when it ends at or before the size: position 4 with length 4 ends at 8
    // and passes, position 5 with length 4 ends at 9 and fails. Length 0 is fine at position 8 but
    // not at 9. The INT_MAX rows would overflow a plain pos + length, whose wrapped negative value
    // could slip under the size limit.
    const Case cases[] = {
        {kSize - 4, 4, true}, {0, kSize, true},  {kSize, 0, true},   {kSize - 3, 4, false},
        {-1, 1, false},       {0, -1, false},     {kSize + 1, 0, false}, {1, INT_MAX, false},
        {INT_MAX, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "pos " << c.pos << " length " << c.length);
        CBinBuffer b = Make({0, 1, 2, 3, 4, 5, 6, 7});
        Bytes out(kSize, 0xEE);
        // The read comes before the write, so it sees the original bytes, where each value equals
        // its index.
        EXPECT_EQ(b.Read(c.pos, out.data(), c.length), c.ok);
        const Bytes in(kSize, 0xAB);
        EXPECT_EQ(b.Write(c.pos, in.data(), c.length), c.ok);

        // A refused call must change nothing, so the expectations start as the untouched contents.
        // For position 4 and length 4, out begins 4, 5, 6, 7 and keeps 0xEE after that, while
        // buffer bytes 4 to 7 become 0xAB.
        Bytes expectOut(kSize, 0xEE);
        Bytes expectBuffer = {0, 1, 2, 3, 4, 5, 6, 7};
        if (c.ok) {
            for (int i = 0; i < c.length; ++i) {
                expectOut[static_cast<std::size_t>(i)] = static_cast<unsigned char>(c.pos + i);
                expectBuffer[static_cast<std::size_t>(c.pos + i)] = 0xAB;
            }
        }
        EXPECT_EQ(out, expectOut);
        EXPECT_EQ(Contents(b), expectBuffer);
    }

    CBinBuffer empty;
    unsigned char byte = 0;
    // Without storage even a zero-length range at 0 is refused, unlike the zero-length range at
    // the end of a filled buffer.
    EXPECT_FALSE(empty.Read(0, &byte, 0));
    EXPECT_FALSE(empty.Write(0, &byte, 0));
}

TEST_F(BinBufferFile, LoadReadsTheWholeFileOrLeavesTheBufferEmpty)
{
    // The i >> 8 term shifts the pattern by one in each block of 256, so byte 0 is 0x00 but byte
    // 256 is 0x01, and a block read into its neighbour's place is noticed.
    Bytes image(0x20000);
    for (std::size_t i = 0; i < image.size(); ++i)
        image[i] = static_cast<unsigned char>(i * 7 + (i >> 8));
    WriteFile(image);

    CBinBuffer b;
    ASSERT_TRUE(b.Load(m_Path.c_str()));
    EXPECT_EQ(b.m_iBufferSize, 0x20000);
    EXPECT_EQ(Contents(b), image);

    WriteFile({0x5a, 0x0d, 0x0a, 0x1a});  // bytes a text-mode read would alter
    ASSERT_TRUE(b.Load(m_Path.c_str()));
    EXPECT_EQ(Contents(b), (Bytes{0x5a, 0x0d, 0x0a, 0x1a}));

    WriteFile({});
    EXPECT_FALSE(b.Load(m_Path.c_str()));
    ExpectEmpty(b);

    // A failed load does not leave the earlier content behind.
    WriteFile({1});
    ASSERT_TRUE(b.Load(m_Path.c_str()));
    EXPECT_FALSE(b.Load((m_Path + ".missing").c_str()));
    ExpectEmpty(b);
}

TEST_F(BinBufferFile, LoadTakesFilesUpToTheLargestImageOnly)
{
    CBinBuffer b;
    WriteFile({});
    // Resizing grows the empty file to the limit without writing the data out; the added bytes
    // read as zeros.
    std::filesystem::resize_file(m_Path, kMaxBinSize);
    ASSERT_TRUE(b.Load(m_Path.c_str()));
    EXPECT_EQ(b.m_iBufferSize, static_cast<int>(kMaxBinSize));

    // The sum is taken in 64 bits. One byte over the limit is refused, and the content loaded just
    // before is dropped.
    std::filesystem::resize_file(m_Path, uint64_t{kMaxBinSize} + 1);
    EXPECT_FALSE(b.Load(m_Path.c_str()));
    ExpectEmpty(b);
}

#ifdef __linux__
// Neither is a file to read: both are refused without being opened (a device's
// open alone may act; a FIFO's waits for a writer), so a window's Browse never
// freezes on one. A writer waiting to open the FIFO is never let in.
TEST_F(BinBufferFile, LoadRefusesDevicesAndFifosUnopened)
{
    // Starting with a byte makes the emptiness check below prove that a refusal clears the buffer
    // too.
    CBinBuffer b = Make({1});
    std::string reason;
    EXPECT_FALSE(b.Load("/dev/zero", reason));
    EXPECT_EQ(reason, "it is not a regular file");
    ExpectEmpty(b);

    ASSERT_EQ(mkfifo(m_Path.c_str(), 0600), 0);
    std::atomic<bool> writerIn{false};
    // Opening a FIFO for writing blocks until someone opens it for reading, so the flag turns true
    // only if the load opened the other end.
    std::thread writer([&] {
        const int fd = open(m_Path.c_str(), O_WRONLY | O_CLOEXEC);
        writerIn = true;
        if (fd >= 0)
            close(fd);
    });
    // Gives the writer time to reach its blocking open, so that the flag check below means
    // something.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(b.Load(m_Path.c_str(), reason));
    EXPECT_EQ(reason, "it is not a regular file");
    ExpectEmpty(b);
    EXPECT_FALSE(writerIn) << "the FIFO was opened";
    // A non-blocking open for reading returns at once and releases the writer; without it the join
    // would wait forever. It stays open until after the join, in case the writer arrives late.
    const int reader = open(m_Path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);  // lets the writer go
    writer.join();
    if (reader >= 0)
        close(reader);
}

// Every file that cannot be an image says why.
TEST_F(BinBufferFile, LoadSaysWhyAFileCannotBeRead)
{
    WriteFile({});
    std::string reason;
    CBinBuffer b;
    EXPECT_FALSE(b.Load(m_Path.c_str(), reason));
    EXPECT_EQ(reason, "it is empty");
    EXPECT_FALSE(b.Load((m_Path + ".missing").c_str(), reason));
    EXPECT_EQ(reason, "No such file or directory");
    // A directory gets the system's own wording, not the "not a regular file" reason given for
    // devices and FIFOs.
    EXPECT_FALSE(b.Load(::testing::TempDir().c_str(), reason));
    EXPECT_EQ(reason, "Is a directory");
    std::filesystem::resize_file(m_Path, uint64_t{kMaxBinSize} + 1);
    EXPECT_FALSE(b.Load(m_Path.c_str(), reason));
    EXPECT_EQ(reason, "it is larger than any image (16 MiB)");
}
#endif

TEST_F(BinBufferFile, SaveWritesAllBytesAndNothingWhenEmpty)
{
    EXPECT_FALSE(CBinBuffer().Save(m_Path.c_str()));
    // This has to come before WriteFile creates the path, since it proves that saving an empty
    // buffer leaves no file behind.
    FILE* created = std::fopen(m_Path.c_str(), "rb");
    EXPECT_EQ(created, nullptr);
    if (created != nullptr)
        std::fclose(created);

    WriteFile(Bytes(100, 0x11));  // truncated by the save
    const CBinBuffer b = Make({3, 0, 0x0a, 0xff});
    ASSERT_TRUE(b.Save(m_Path.c_str()));
    CBinBuffer back;
    ASSERT_TRUE(back.Load(m_Path.c_str()));
    EXPECT_TRUE(back == b);

    // The parent directories don't exist, and Save reports failure instead of creating them.
    EXPECT_FALSE(b.Save((m_Path + ".dir/missing/x.bin").c_str()));

    // A stream opened for reading refuses the bytes.
    FILE* readOnly = std::fopen(m_Path.c_str(), "rb");
    ASSERT_NE(readOnly, nullptr);
    EXPECT_FALSE(b.Write(readOnly));
    std::fclose(readOnly);
}

#ifdef _WIN32
TEST_F(BinBufferFile, LoadOpensAWidePath)
{
    // A name outside the ANSI code page, which only the wide open can reach.
    const std::wstring path = std::wstring(m_Path.begin(), m_Path.end()) + L"\u0416\u00e9.bin";
    FILE* f = _wfopen(path.c_str(), L"wb");
    ASSERT_NE(f, nullptr);
    const Bytes bytes = {0x5a, 0x0d, 0x0a, 0x1a};
    ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    ASSERT_EQ(std::fclose(f), 0);

    CBinBuffer b;
    EXPECT_TRUE(b.Load(path.c_str()));
    EXPECT_EQ(Contents(b), bytes);
    EXPECT_FALSE(b.Load((path + L".missing").c_str()));
    ExpectEmpty(b);
    _wremove(path.c_str());
}
#endif

#ifdef __GLIBC__
// A stream that reports `m_Size` bytes but delivers only `m_Deliver` of them
// (or an error), as a file that shrinks between measuring and reading would.
struct ShrinkingFile {
    long m_Size;
    long m_Deliver;
    bool m_Error;
    // Follows seeks only; Read neither uses nor advances it.
    long m_Pos = 0;
    // Counts the bytes handed out, so the test can tell a refusal by size from a read that fell
    // short.
    long m_Given = 0;

    // Hands out the smaller of what was asked for and what is left. With 10 bytes to deliver, a
    // request for 64 gets 10 and the next gets 0, which stdio takes as end of file. The error case
    // returns before counting, so m_Given stays 0.
    static ssize_t Read(void* cookie, char* buf, size_t size)
    {
        auto* f = static_cast<ShrinkingFile*>(cookie);
        if (f->m_Error)
            return -1;
        const long left = f->m_Deliver - f->m_Given;
        const long n = left < static_cast<long>(size) ? left : static_cast<long>(size);
        std::memset(buf, 0x42, static_cast<std::size_t>(n));
        f->m_Given += n;
        return n;
    }
    // Seeking to the end lands on m_Size, not m_Deliver, which is how the stream overstates its
    // length. The new position must be written back through offset, as fopencookie requires.
    static int Seek(void* cookie, off64_t* offset, int whence)
    {
        auto* f = static_cast<ShrinkingFile*>(cookie);
        f->m_Pos = whence == SEEK_END ? f->m_Size + *offset : whence == SEEK_CUR ? f->m_Pos + *offset : *offset;
        *offset = f->m_Pos;
        return 0;
    }

    // The stream keeps a pointer to this object, so the object must stay in place until fclose.
    // There is no close callback, so closing leaves the counters readable.
    FILE* Open()
    {
        cookie_io_functions_t io = {&Read, nullptr, &Seek, nullptr};
        return fopencookie(this, "rb", io);
    }
};

TEST(BinBuffer, ReadOfAShortOrFailingStreamLeavesTheBufferEmpty)
{
    const long tooLarge = static_cast<long>(kMaxBinSize) + 1;
    struct Case {
        const char* name;
        ShrinkingFile file;
        bool ok;
        long given;  // bytes the stream handed out
    };
    Case cases[] = {
        {"whole", {64, 64, false}, true, 64},
        {"short", {64, 10, false}, false, 10},
        {"error", {64, 64, true}, false, 0},
        {"nothing", {0, 0, false}, false, 0},
        {"larger than any image, refused unread", {tooLarge, tooLarge, false}, false, 0},
    };
    // Taken by reference, because the stream updates the counter inside this very case.
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        FILE* f = c.file.Open();
        ASSERT_NE(f, nullptr);
        CBinBuffer b = Make({1, 2});  // held storage is replaced, not leaked
        EXPECT_EQ(b.Read(f), c.ok);
        // For the oversized case the expected 0 shows that the measured size alone led to the
        // refusal.
        EXPECT_EQ(c.file.m_Given, c.given);
        if (c.ok) {
            EXPECT_EQ(Contents(b), Bytes(64, 0x42));
        } else {
            ExpectEmpty(b);
        }
        std::fclose(f);
    }
}
#endif

}  // namespace
