#pragma once

#include <cstdio>
#include <string>

// An owned, contiguous array of bytes with its length: the in-memory copy of
// the firmware image the user chose.
// Invariant: either m_pBuffer is null and m_iBufferSize is 0 (empty), or
// m_pBuffer holds exactly m_iBufferSize (>= 1) bytes owned by this buffer alone.
// Failures are reported by results; a failed operation leaves the buffer valid.
class CBinBuffer {
public:
    CBinBuffer();
    explicit CBinBuffer(int size);                   // size <= 0: empty; else `size` zero bytes
    CBinBuffer(unsigned char* data, int length);     // null or length <= 0: empty; else a copy
    CBinBuffer(const CBinBuffer& other);             // other empty: empty; else a copy
    virtual ~CBinBuffer();

    void Clear();

    // REQUIRES: other holds data. Assigning a buffer to itself changes nothing.
    CBinBuffer& operator=(const CBinBuffer& other);
    bool operator==(const CBinBuffer& other) const;
    bool operator!=(const CBinBuffer& other) const;
    // REQUIRES: other holds data. The own bytes (possibly none) followed by other's.
    CBinBuffer operator+(const CBinBuffer& other) const;

    // Empties the buffer, then reads the whole file as Read does. False when the
    // file is not a regular file (never opened then: see OpenInputFile), cannot
    // be opened or read (the buffer is then empty), with the reason in `reason`.
    [[nodiscard]] bool Load(const char* path);
    [[nodiscard]] bool Load(const char* path, std::string& reason);
#ifdef _WIN32
    [[nodiscard]] bool Load(const wchar_t* path);
    [[nodiscard]] bool Load(const wchar_t* path, std::string& reason);
#endif
    // Reads the whole open file, measured by seeking to its end, into an empty
    // buffer. False when it cannot be measured (a pipe), measures empty (an empty
    // file, a character device) or larger than kMaxBinSize (refused unread), on a
    // read error or a short read; the buffer is then empty.
    [[nodiscard]] bool Read(FILE* file);
    // The same, with the reason of a failure ("it is empty", ...) in `reason`.
    [[nodiscard]] bool Read(FILE* file, std::string& reason);
    // Creates or truncates the file and writes all bytes. False when empty or on error.
    [[nodiscard]] bool Save(const char* path) const;
    [[nodiscard]] bool Write(FILE* file) const;

    // The byte at pos; 0 when the buffer is empty or pos is outside 0 .. size-1.
    unsigned char Get(int pos) const;
    // False, and nothing stored, when pos is outside the buffer.
    bool Set(int pos, unsigned char value);
    // Copy `length` bytes out of / into the buffer at pos. False, and nothing
    // copied, unless pos >= 0, length >= 0 and pos + length <= size.
    bool Read(int pos, unsigned char* dst, int length) const;
    bool Write(int pos, const unsigned char* src, int length);

    unsigned char* m_pBuffer;
    int m_iBufferSize;
};
