/*
 * Holds a firmware image in one heap array, moves it to and from files, and gives bounds-checked
 * access to its bytes. Each Load opens the file and hands it to the stream Read, which measures
 * it, fills fresh storage and takes that over once every byte has arrived. Save goes the other way
 * through the stream Write. Storage comes from new[] because Clear frees it with delete[], and
 * copying duplicates the bytes, so each buffer can free its own.
 */
#include "core/image/BinBuffer.h"

#include <cassert>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <new>

#include "core/config/InputFile.h"
#include "core/config/UpdaterSettings.h"

namespace {

// Zero-filled storage of `size` (>= 1) bytes, or null when it cannot be had.
unsigned char* AllocateZeroed(int size)
{
    // The trailing parentheses do the zeroing, and nothrow turns a failed allocation into a null
    // that callers test, in place of an exception.
    return new (std::nothrow) unsigned char[static_cast<std::size_t>(size)]();
}

}  // namespace

CBinBuffer::CBinBuffer() : m_pBuffer(nullptr), m_iBufferSize(0) {}

CBinBuffer::CBinBuffer(int size) : m_pBuffer(nullptr), m_iBufferSize(0)
{
    if (size <= 0)
        return;
    m_pBuffer = AllocateZeroed(size);
    // The size is set only once storage exists, so a failed allocation leaves an empty buffer; the
    // size is the caller's way to notice.
    if (m_pBuffer != nullptr)
        m_iBufferSize = size;
}

CBinBuffer::CBinBuffer(unsigned char* data, int length) : m_pBuffer(nullptr), m_iBufferSize(0)
{
    if (data == nullptr || length <= 0)
        return;
    m_pBuffer = AllocateZeroed(length);
    if (m_pBuffer == nullptr)
        return;
    std::memcpy(m_pBuffer, data, static_cast<std::size_t>(length));
    m_iBufferSize = length;
}

CBinBuffer::CBinBuffer(const CBinBuffer& other) : CBinBuffer(other.m_pBuffer, other.m_iBufferSize) {}

CBinBuffer::~CBinBuffer()
{
    Clear();
}

void CBinBuffer::Clear()
{
    delete[] m_pBuffer;
    m_pBuffer = nullptr;
    m_iBufferSize = 0;
}

CBinBuffer& CBinBuffer::operator=(const CBinBuffer& other)
{
    assert(other.m_pBuffer != NULL && "BinBuffer.m_pBuffer != NULL");
    assert(other.m_iBufferSize > 0 && "BinBuffer.m_iBufferSize > 0");
    // Releasing first would free the very bytes a self-assignment copies.
    if (&other == this)
        return *this;

    // The old bytes go before new storage is requested, so a failed allocation leaves this buffer
    // empty, not unchanged.
    Clear();
    // Reached with an empty source only where asserts are compiled out; the assignment then just
    // empties this buffer.
    if (other.m_pBuffer == nullptr || other.m_iBufferSize <= 0)
        return *this;
    m_pBuffer = AllocateZeroed(other.m_iBufferSize);
    assert(m_pBuffer != NULL && "m_pBuffer != NULL");
    if (m_pBuffer == nullptr)
        return *this;
    std::memcpy(m_pBuffer, other.m_pBuffer, static_cast<std::size_t>(other.m_iBufferSize));
    m_iBufferSize = other.m_iBufferSize;
    return *this;
}

bool CBinBuffer::operator==(const CBinBuffer& other) const
{
    if (&other == this)
        return true;
    // Two separate empty buffers compare unequal, while an empty buffer still equals itself
    // through the identity test above.
    if (m_pBuffer == nullptr || m_iBufferSize < 1 || other.m_pBuffer == nullptr || other.m_iBufferSize < 1)
        return false;
    if (m_iBufferSize != other.m_iBufferSize)
        return false;
    if (m_pBuffer == other.m_pBuffer)
        return true;
    return std::memcmp(m_pBuffer, other.m_pBuffer, static_cast<std::size_t>(m_iBufferSize)) == 0;
}

bool CBinBuffer::operator!=(const CBinBuffer& other) const
{
    return !(*this == other);
}

CBinBuffer CBinBuffer::operator+(const CBinBuffer& other) const
{
    assert(other.m_pBuffer != NULL && "BinBuffer.m_pBuffer != NULL");
    assert(other.m_iBufferSize > 0 && "BinBuffer.m_iBufferSize > 0");

    const int ownSize = m_pBuffer != nullptr ? m_iBufferSize : 0;
    const int otherSize = other.m_pBuffer != nullptr ? other.m_iBufferSize : 0;
    // A joined size past INT_MAX cannot be held, just like a failed allocation.
    std::unique_ptr<unsigned char[]> tmp;
    // Subtracting from INT_MAX keeps the test itself from overflowing. When both sides are empty,
    // tmp stays null as well.
    if (ownSize <= INT_MAX - otherSize && ownSize + otherSize > 0)
        tmp.reset(AllocateZeroed(ownSize + otherSize));
    assert(tmp != NULL && "tmp != NULL");
    if (tmp == nullptr)
        return CBinBuffer();

    if (ownSize > 0)
        std::memcpy(tmp.get(), m_pBuffer, static_cast<std::size_t>(ownSize));
    if (otherSize > 0)
        std::memcpy(tmp.get() + ownSize, other.m_pBuffer, static_cast<std::size_t>(otherSize));
    // The constructor copies the joined bytes once more and tmp frees its own array on return, so
    // the result owns separate storage.
    return CBinBuffer(tmp.get(), ownSize + otherSize);
}

bool CBinBuffer::Load(const char* path)
{
    std::string reason;
    return Load(path, reason);
}

bool CBinBuffer::Load(const char* path, std::string& reason)
{
    // Clearing before the open means a path that cannot be opened also leaves the buffer empty,
    // not holding the previous image.
    Clear();
    FILE* file = OpenInputFile(path, reason);
    if (file == nullptr)
        return false;
    const bool ok = Read(file, reason);
    std::fclose(file);
    return ok;
}

#ifdef _WIN32
bool CBinBuffer::Load(const wchar_t* path)
{
    std::string reason;
    return Load(path, reason);
}

// The steps match those of the narrow-path overload, so a change to one belongs in both.
bool CBinBuffer::Load(const wchar_t* path, std::string& reason)
{
    Clear();
    FILE* file = OpenInputFile(path, reason);
    if (file == nullptr)
        return false;
    const bool ok = Read(file, reason);
    std::fclose(file);
    return ok;
}
#endif

bool CBinBuffer::Read(FILE* file)
{
    std::string reason;
    return Read(file, reason);
}

bool CBinBuffer::Read(FILE* file, std::string& reason)
{
    // Storage held from before would otherwise be lost when the new bytes replace it.
    Clear();
    // Preset for the null-file return; later failures replace it and success clears it.
    reason = std::strerror(EINVAL);
    if (file == nullptr)
        return false;
    errno = 0;
    if (std::fseek(file, 0, SEEK_END) != 0) {
        reason = kNotRegularFile;
        return false;
    }
    const long size = std::ftell(file);
    // Measuring left the position at the end of the file; without the seek back, fread would find
    // nothing to read.
    if (size < 0 || std::fseek(file, 0, SEEK_SET) != 0) {
        reason = kNotRegularFile;
        return false;
    }
    if (size == 0) {
        reason = kEmptyFile;
        return false;
    }
    // No configuration names a larger image, so such a file is refused unread.
    if (static_cast<unsigned long>(size) > kMaxBinSize) {
        reason = "it is larger than any image (" + std::to_string(kMaxBinSize / (1024 * 1024)) + " MiB)";
        return false;
    }

    const int count = static_cast<int>(size);
    // This storage is not zeroed, because it is kept only if fread fills all of it.
    unsigned char* data = new (std::nothrow) unsigned char[static_cast<std::size_t>(count)];
    if (data == nullptr) {
        reason = std::strerror(ENOMEM);
        return false;
    }
    // Cleared so that a nonzero errno after the read comes from the read and not from an earlier
    // call.
    errno = 0;
    const std::size_t got = std::fread(data, 1, static_cast<std::size_t>(count), file);
    // A file that shrank after it was measured must not leave unread bytes behind.
    if (std::ferror(file) || got != static_cast<std::size_t>(count)) {
        reason = std::ferror(file) && errno != 0 ? std::strerror(errno) : "it shrank while it was read";
        delete[] data;
        return false;
    }
    reason.clear();
    // Ownership passes to the buffer here; each failure above returns with the members still empty
    // from Clear.
    m_pBuffer = data;
    m_iBufferSize = count;
    return true;
}

bool CBinBuffer::Save(const char* path) const
{
    // Tested before fopen, since mode "wb" would truncate an existing file even when there is
    // nothing to write.
    if (m_pBuffer == nullptr || m_iBufferSize <= 0 || path == nullptr)
        return false;
    FILE* file = std::fopen(path, "wb");
    if (file == nullptr)
        return false;
    bool ok = Write(file);
    // Closing flushes bytes still held by the stream, so a full disk may show up only here.
    if (std::fclose(file) != 0)
        ok = false;
    return ok;
}

bool CBinBuffer::Write(FILE* file) const
{
    if (file == nullptr)
        return false;
    // An empty buffer writes nothing and still succeeds on a stream without errors, unlike Save,
    // which refuses it.
    if (m_pBuffer != nullptr && m_iBufferSize > 0) {
        const std::size_t put = std::fwrite(m_pBuffer, 1, static_cast<std::size_t>(m_iBufferSize), file);
        if (put != static_cast<std::size_t>(m_iBufferSize))
            return false;
    }
    return std::ferror(file) == 0;
}

unsigned char CBinBuffer::Get(int pos) const
{
    // The 0 returned here looks the same as a stored zero byte; a caller that must tell them apart
    // checks the size first.
    if (m_pBuffer == nullptr || pos < 0 || pos >= m_iBufferSize)
        return 0;
    return m_pBuffer[pos];
}

bool CBinBuffer::Set(int pos, unsigned char value)
{
    if (m_pBuffer == nullptr || pos < 0 || pos >= m_iBufferSize)
        return false;
    m_pBuffer[pos] = value;
    return true;
}

namespace {

bool RangeInside(const unsigned char* buffer, int size, int pos, int length)
{
    // Testing pos first keeps size - pos from going negative, and no sum can overflow. With size
    // 100 and pos 90, length 10 passes and 11 fails; pos 100 passes with length 0 only. Without
    // storage even length 0 fails.
    return buffer != nullptr && pos >= 0 && length >= 0 && pos <= size && length <= size - pos;
}

}  // namespace

bool CBinBuffer::Read(int pos, unsigned char* dst, int length) const
{
    if (!RangeInside(m_pBuffer, m_iBufferSize, pos, length))
        return false;
    // A zero length succeeds before dst is looked at, so dst may then be null.
    if (length == 0)
        return true;
    if (dst == nullptr)
        return false;
    std::memcpy(dst, m_pBuffer + pos, static_cast<std::size_t>(length));
    return true;
}

bool CBinBuffer::Write(int pos, const unsigned char* src, int length)
{
    if (!RangeInside(m_pBuffer, m_iBufferSize, pos, length))
        return false;
    if (length == 0)
        return true;
    if (src == nullptr)
        return false;
    // As memcpy requires, src must not overlap the target range, so it must not point into the
    // bytes being replaced.
    std::memcpy(m_pBuffer + pos, src, static_cast<std::size_t>(length));
    return true;
}
