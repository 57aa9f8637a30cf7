// The Twofish cipher component: 128-bit blocks, 128/192/256-bit keys, modes ECB, CBC, CFB and OFB,
// key and IV folding, a chaining register that runs on from one operation to the next, CBC-MAC,
// padding, a text form of the cipher bytes, and whole strings, files and streams.
#pragma once

#include "support/brFunc.h"

#include <array>
#include <cstdint>
#include <iosfwd>
#include <nettle/twofish.h>
#include <string>

// One cipher block.
using TBlock = std::array<uint8_t, 16>;
using PBlock = TBlock*;

enum class TCipherMode { ECB, CBC, CFB, OFB };
enum class TKeySize { Small128, Med192, Large256 };
// smEncode: cipher bytes travel as text (64-character alphabet); smNormal: the bytes themselves.
enum class TStringMode { smEncode, smNormal };

// Key, IV and mode failures.
class EKeyError : public Exception {
public:
    using Exception::Exception;
};
// File operation failures.
class EFileError : public Exception {
public:
    using Exception::Exception;
};
// Cipher input that cannot be deciphered (too short, not whole blocks, impossible padding).
class EInputError : public Exception {
public:
    using Exception::Exception;
};

// The cipher context. The block function's key schedule (subkeys and keyed S-boxes) lives in Schedule.
struct T2F_ctx {
    bool KeyInit = false;
    bool IVInit = false;
    TBlock IV{}; // the chaining register
    TBlock ct{}; // scratch block of the mode steps
    int32_t KeyLen = 0;
    twofish_ctx Schedule{};
    TBlock ByteBuffer{}; // the work block of every mode step
};

class TTwofish {
public:
    static constexpr size_t ChunkSize = 4096;

    TTwofish() = default;
    ~TTwofish();
    TTwofish(const TTwofish&) = delete;
    TTwofish& operator=(const TTwofish&) = delete;

    TCipherMode CipherMode() const { return FCipherMode; }
    void SetCipherMode(TCipherMode mode) { FCipherMode = mode; }
    TKeySize KeySize() const { return FKeySize; }
    void SetKeySize(TKeySize size) { FKeySize = size; }
    TStringMode StringMode() const { return FStringMode; }
    void SetStringMode(TStringMode mode) { FStringMode = mode; }

    // Key set-up from 1 to 156 bytes. The cipher key is the first KeySize/8 bytes, zero-filled when
    // shorter. Leaves the IV and the chaining register as they are.
    void InitialiseString(const std::string& Key);
    void InitialiseByte(const uint8_t* Key, int32_t Keylength);
    // IV set-up: the bytes are xor-folded onto 16 positions (any length, empty gives a zero IV).
    void LoadIVString(const std::string& IVString);
    void LoadIVByte(const uint8_t* IVByte, int32_t IVLength);

    // One block in the current mode, no padding.
    void EncBlock(const TBlock& Input, TBlock& Output);
    void DecBlock(const TBlock& Input, TBlock& Output);

    // The CBC-MAC (the chaining register) of what was enciphered so far; CBC mode only.
    void CBCMACBlock(TBlock& MAC);
    // The same as 32 upper-case hexadecimal digits; MAC is unchanged on failure.
    void CBCMACString(std::string& MAC);

    // Whole messages with padding. EncString/DecString take and give the engine's UTF-8 text and pass it
    // through Windows-1252 (a character that code page lacks becomes '?'); the Ansi forms work on bytes.
    void EncString(const std::string& Input, std::string& Output);
    void DecString(const std::string& Input, std::string& Output);
    void EncStringAnsi(const std::string& Input, std::string& Output);
    void DecStringAnsi(const std::string& Input, std::string& Output);

    void EncFile(const std::string& InputFileName, const std::string& OutputFileName);
    void DecFile(const std::string& InputFileName, const std::string& OutputFileName);
    // Streams are read from their start and written from the output's start (it is not truncated).
    void EncStream(std::istream& Input, std::ostream& Output);
    void DecStream(std::istream& Input, std::ostream& Output);

    // Wipes the cipher context (key schedule, IV, work blocks); the properties keep their values.
    void Burn();
    std::string GetVersion() const { return "Twofish 1.15"; }

    // The text form of cipher bytes and back (characters outside the alphabet count as 0).
    static std::string EncodeText(const std::string& bytes);
    static std::string DecodeText(const std::string& text);

private:
    void CheckReady() const;
    void ExpandKey(const uint8_t* key, int32_t bits);
    void EncryptModeBlock();
    void DecryptModeBlock();
    // Mode steps over n bytes (a multiple of 16) of a buffer, in place, after the readiness test.
    void ProcessBuffer(uint8_t* p, size_t n, bool decipher);
    void EncryptChunks(std::istream& in, std::ostream& out, int64_t size, const char* readError,
                       const char* writeError);
    void DecryptChunks(std::istream& in, std::ostream& out, int64_t size, const char* readError,
                       const char* writeError);

    T2F_ctx ctx;
    TCipherMode FCipherMode = TCipherMode::ECB;
    TKeySize FKeySize = TKeySize::Small128;
    std::array<uint8_t, ChunkSize + 16> FBuffer{};
    TStringMode FStringMode = TStringMode::smEncode;
};
