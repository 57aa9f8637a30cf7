/*
 * Encrypts and decrypts strings, files and streams with the twofish_* cipher functions in ECB,
 * CBC, CFB or OFB mode over 16-byte blocks. A key must be set through InitialiseString or
 * InitialiseByte, and outside ECB an IV through LoadIVString or LoadIVByte, or CheckReady raises.
 * Every operation passes each block through the work block in ctx, and the chaining value in
 * ctx.IV carries over from one call to the next until an IV is loaded again. Plaintext is padded
 * to whole blocks with bytes that each hold the pad count; strings can take a 64-character text
 * form, and files and streams go through FBuffer in chunks.
 */
#include "Twofish.h"

#include "support/CodePage.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <istream>
#include <ostream>
#include <string.h>

namespace {
constexpr size_t kBlock = 16;
constexpr int32_t kMaxKeyBytes = 156;
// The 64 characters of the text form, in the order of the 6-bit values 0 to 63; DecodeTextChar
// maps them back.
constexpr char kAlphabet[] = "+-0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

void XorInto(TBlock& dst, const TBlock& src) {
    for (size_t i = 0; i < kBlock; ++i)
        dst[i] ^= src[i];
}

int DecodeTextChar(char c) {
    if (c == '+')
        return 0;
    if (c == '-')
        return 1;
    if (c >= '0' && c <= '9')
        return c - '0' + 2;
    if (c >= 'A' && c <= 'Z')
        return c - 'A' + 12;
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 38;
    // Any other character decodes as 0, the same as '+', and raises no error.
    return 0;
}

// Wipes a region when the scope ends, also on a failure.
struct WipeOnExit {
    void* p;
    size_t n;
    // explicit_bzero is used so the wipe is not dropped as a store that is never read.
    ~WipeOnExit() { explicit_bzero(p, n); }
};

// The input's size; the input is left at its start.
int64_t InputSize(std::istream& in, const char* readError) {
    // Measures from the start whatever the current position, so the whole input is always
    // processed.
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    in.seekg(0, std::ios::beg);
    if (!in || size < 0)
        throw EFileError(readError);
    return size;
}

void RewindOutput(std::ostream& out, const char* writeError) {
    out.seekp(0, std::ios::beg);
    if (!out)
        throw EFileError(writeError);
}

void WriteChunk(std::ostream& out, const uint8_t* p, size_t n, const char* writeError) {
    out.write(reinterpret_cast<const char*>(p), static_cast<std::streamsize>(n));
    // Flushing each chunk makes a write error show up for the chunk that caused it.
    out.flush();
    if (!out)
        throw EFileError(writeError);
}

void ReadChunk(std::istream& in, uint8_t* p, size_t n, const char* readError) {
    in.read(reinterpret_cast<char*>(p), static_cast<std::streamsize>(n));
    // A short read, such as input that shrank after it was measured, raises rather than processing
    // the old bytes left in the buffer.
    if (static_cast<size_t>(in.gcount()) != n)
        throw EFileError(readError);
}

constexpr const char* kFileRead = "Twofish: Error reading input file";
constexpr const char* kFileWrite = "Twofish: Error writing output file";
constexpr const char* kStreamRead = "Twofish: Error reading input stream";
constexpr const char* kStreamWrite = "Twofish: Error writing output stream";
constexpr const char* kTooShort = "Twofish: Input not valid - too short";
constexpr const char* kNotWholeBlocks = "Twofish: Input not valid - not a whole number of blocks";
constexpr const char* kBadPadding = "Twofish: Input not valid - padding larger than a block";
} // namespace

TTwofish::~TTwofish() {
    Burn();
}

// ---- key, IV, readiness ----

void TTwofish::InitialiseString(const std::string& Key) {
    // The bounds are checked before the cast to int32_t, so an oversized string cannot wrap into
    // an allowed length.
    if (Key.empty() || Key.size() > static_cast<size_t>(kMaxKeyBytes))
        throw EKeyError("Twofish: Key must be between 1 and 156 bytes");
    InitialiseByte(reinterpret_cast<const uint8_t*>(Key.data()), static_cast<int32_t>(Key.size()));
}

void TTwofish::InitialiseByte(const uint8_t* Key, int32_t Keylength) {
    if (Keylength < 1 || Keylength > kMaxKeyBytes)
        throw EKeyError("Twofish: Key must be between 1 and 156 bytes");
    // The keystream and the work block are cleared; the IV and its flag are kept, so an IV loaded
    // earlier survives a new key.
    ctx.ct.fill(0);
    ctx.ByteBuffer.fill(0);
    // FKeySize, not the length of the key given, fixes the cipher's key size.
    const int32_t bits = FKeySize == TKeySize::Small128 ? 128 : FKeySize == TKeySize::Med192 ? 192 : 256;
    uint8_t key[32] = {};
    WipeOnExit wipe{key, sizeof key};
    // Only the first 16, 24 or 32 bytes are used, and a shorter key is filled with zeros: a
    // 10-byte key under Small128 becomes those 10 bytes and 6 zeros. The local copy is wiped when
    // the function ends.
    std::memcpy(key, Key, static_cast<size_t>(std::min(Keylength, bits / 8)));
    ExpandKey(key, bits);
    ctx.KeyInit = true;
}

void TTwofish::ExpandKey(const uint8_t* key, int32_t bits) {
    ctx.KeyLen = bits;
    twofish_set_key(&ctx.Schedule, static_cast<size_t>(bits / 8), key);
}

void TTwofish::LoadIVString(const std::string& IVString) {
    LoadIVByte(reinterpret_cast<const uint8_t*>(IVString.data()),
               static_cast<int32_t>(std::min<size_t>(IVString.size(), INT32_MAX)));
}

void TTwofish::LoadIVByte(const uint8_t* IVByte, int32_t IVLength) {
    ctx.IV.fill(0);
    // An IV of any length is folded into one block by XOR: with 20 bytes, bytes 16 to 19 are XORed
    // into positions 0 to 3. An empty IV leaves all zeros but still counts as loaded.
    for (int32_t i = 0; i < IVLength; ++i)
        ctx.IV[static_cast<size_t>(i) % kBlock] ^= IVByte[i];
    ctx.IVInit = true;
}

void TTwofish::CheckReady() const {
    if (!ctx.KeyInit)
        throw EKeyError("Twofish: Key not set");
    // ECB uses no chaining value, so only the key is needed there.
    if (FCipherMode != TCipherMode::ECB && !ctx.IVInit)
        throw EKeyError("Twofish: IV not set");
}

// ---- mode steps on the work block ----

void TTwofish::EncryptModeBlock() {
    uint8_t* w = ctx.ByteBuffer.data();
    switch (FCipherMode) {
    case TCipherMode::ECB:
        twofish_encrypt(&ctx.Schedule, kBlock, w, w);
        break;
    case TCipherMode::CBC:
        // CBC: the plaintext is XORed with the previous cipher block and encrypted, and the result
        // is kept as the next chaining value.
        XorInto(ctx.ByteBuffer, ctx.IV);
        twofish_encrypt(&ctx.Schedule, kBlock, w, w);
        ctx.IV = ctx.ByteBuffer;
        break;
    case TCipherMode::CFB:
        // CFB: the chaining value is encrypted into ct as keystream, and the resulting cipher
        // block becomes the next chaining value.
        twofish_encrypt(&ctx.Schedule, kBlock, ctx.ct.data(), ctx.IV.data());
        XorInto(ctx.ByteBuffer, ctx.ct);
        ctx.IV = ctx.ByteBuffer;
        break;
    case TCipherMode::OFB:
        // OFB: the chaining value is encrypted in place and serves both as keystream and as the
        // next value, independent of the data.
        twofish_encrypt(&ctx.Schedule, kBlock, ctx.IV.data(), ctx.IV.data());
        XorInto(ctx.ByteBuffer, ctx.IV);
        break;
    }
}

void TTwofish::DecryptModeBlock() {
    uint8_t* w = ctx.ByteBuffer.data();
    switch (FCipherMode) {
    case TCipherMode::ECB:
        twofish_decrypt(&ctx.Schedule, kBlock, w, w);
        break;
    case TCipherMode::CBC:
        // The cipher block is saved before decryption in place overwrites it, since it becomes the
        // next chaining value.
        ctx.ct = ctx.ByteBuffer;
        twofish_decrypt(&ctx.Schedule, kBlock, w, w);
        XorInto(ctx.ByteBuffer, ctx.IV);
        ctx.IV = ctx.ct;
        break;
    case TCipherMode::CFB: {
        const TBlock saved = ctx.ByteBuffer;
        // CFB decryption also runs the cipher forwards to rebuild the same keystream; the incoming
        // cipher block becomes the next chaining value.
        twofish_encrypt(&ctx.Schedule, kBlock, ctx.ct.data(), ctx.IV.data());
        XorInto(ctx.ByteBuffer, ctx.ct);
        ctx.IV = saved;
        break;
    }
    case TCipherMode::OFB:
        // The OFB keystream does not depend on the data, so decryption is the same step as
        // encryption.
        EncryptModeBlock();
        break;
    }
}

void TTwofish::ProcessBuffer(uint8_t* p, size_t n, bool decipher) {
    CheckReady();
    // n must be a multiple of 16, which every caller ensures by padding or by checking first; the
    // data is processed in place.
    for (size_t off = 0; off < n; off += kBlock) {
        std::memcpy(ctx.ByteBuffer.data(), p + off, kBlock);
        decipher ? DecryptModeBlock() : EncryptModeBlock();
        std::memcpy(p + off, ctx.ByteBuffer.data(), kBlock);
    }
}

// ---- single blocks and the CBC-MAC ----

void TTwofish::EncBlock(const TBlock& Input, TBlock& Output) {
    // Works like ProcessBuffer on one block: the chaining value advances, so a later call
    // continues the same chain.
    CheckReady();
    ctx.ByteBuffer = Input;
    EncryptModeBlock();
    Output = ctx.ByteBuffer;
}

void TTwofish::DecBlock(const TBlock& Input, TBlock& Output) {
    CheckReady();
    ctx.ByteBuffer = Input;
    DecryptModeBlock();
    Output = ctx.ByteBuffer;
}

void TTwofish::CBCMACBlock(TBlock& MAC) {
    // MAC is cleared before the checks, so it holds zeros when one of them raises.
    MAC.fill(0);
    if (FCipherMode != TCipherMode::CBC)
        throw EKeyError("Twofish: Mode must be CBC for CBCMAC");
    CheckReady();
    // After CBC encryption the chaining value is the last cipher block, which is the MAC; if
    // nothing was encrypted it is still the loaded IV.
    MAC = ctx.IV;
}

void TTwofish::CBCMACString(std::string& MAC) {
    TBlock mac;
    CBCMACBlock(mac);
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string text;
    for (uint8_t b : mac) {
        // Two upper-case hex digits per byte, high nibble first, 32 characters in all.
        text += kHex[b >> 4];
        text += kHex[b & 0xF];
    }
    MAC = std::move(text);
}

void TTwofish::Burn() {
    // Zeroing ctx also clears KeyInit and IVInit, so after Burn a new key and IV are needed.
    explicit_bzero(&ctx, sizeof ctx);
    explicit_bzero(FBuffer.data(), FBuffer.size());
}

// ---- text form ----

std::string TTwofish::EncodeText(const std::string& bytes) {
    std::string out;
    // Each 3 bytes become 4 characters of 6 bits each, high bits first, with no padding
    // characters; 1 trailing byte gives 2 characters and 2 give 3. A 16-byte block makes 5 groups
    // plus 1 byte, 22 characters, which is the size reserved here.
    out.reserve((bytes.size() * 4 + 2) / 3);
    size_t i = 0;
    auto byteAt = [&](size_t k) { return static_cast<uint32_t>(static_cast<uint8_t>(bytes[k])); };
    for (; i + 3 <= bytes.size(); i += 3) {
        const uint32_t v = byteAt(i) << 16 | byteAt(i + 1) << 8 | byteAt(i + 2);
        for (int s = 18; s >= 0; s -= 6)
            out += kAlphabet[(v >> s) & 0x3F];
    }
    const size_t rest = bytes.size() - i;
    if (rest == 1) {
        const uint32_t v = byteAt(i) << 16;
        out += kAlphabet[(v >> 18) & 0x3F];
        out += kAlphabet[(v >> 12) & 0x3F];
    } else if (rest == 2) {
        const uint32_t v = byteAt(i) << 16 | byteAt(i + 1) << 8;
        out += kAlphabet[(v >> 18) & 0x3F];
        out += kAlphabet[(v >> 12) & 0x3F];
        out += kAlphabet[(v >> 6) & 0x3F];
    }
    return out;
}

std::string TTwofish::DecodeText(const std::string& text) {
    std::string out;
    out.reserve(text.size() * 3 / 4);
    uint32_t acc = 0;
    int chars = 0;
    for (char c : text) {
        // Characters are collected 4 at a time into 24 bits, which are split into 3 bytes.
        acc = acc << 6 | static_cast<uint32_t>(DecodeTextChar(c));
        if (++chars == 4) {
            out += static_cast<char>(acc >> 16);
            out += static_cast<char>(acc >> 8);
            out += static_cast<char>(acc);
            acc = 0;
            chars = 0;
        }
    }
    // Two leftover characters carry 12 bits, whose top 8 form one byte; three carry 18 bits and
    // give two bytes; a single leftover character is dropped. So 22 characters give back 16 bytes.
    if (chars == 2) {
        out += static_cast<char>(acc >> 4);
    } else if (chars == 3) {
        out += static_cast<char>(acc >> 10);
        out += static_cast<char>(acc >> 2);
    }
    return out;
}

// ---- strings ----

void TTwofish::EncStringAnsi(const std::string& Input, std::string& Output) {
    CheckReady();
    // Empty input gives empty output, without a padding block.
    if (Input.empty()) {
        Output.clear();
        return;
    }
    // The pad is 1 to 16 bytes, each holding the count: 20 bytes get 12 bytes of 12, and 16 bytes
    // get a whole extra block of 16, so the last byte always gives the count.
    const size_t pad = kBlock - Input.size() % kBlock;
    std::string data = Input;
    Output.clear();
    data.append(pad, static_cast<char>(pad));
    ProcessBuffer(reinterpret_cast<uint8_t*>(data.data()), data.size(), false);
    // smEncode turns the cipher bytes into the text form; otherwise the raw bytes are returned.
    Output = FStringMode == TStringMode::smEncode ? EncodeText(data) : std::move(data);
}

void TTwofish::DecStringAnsi(const std::string& Input, std::string& Output) {
    CheckReady();
    // Output is cleared before any check, so it is empty on failure. The size checks apply to the
    // decoded bytes: 22 characters of text form are one 16-byte block.
    std::string data = FStringMode == TStringMode::smEncode ? DecodeText(Input) : Input;
    Output.clear();
    if (Input.empty())
        return;
    if (data.size() < kBlock)
        throw EInputError(kTooShort);
    if (data.size() % kBlock != 0)
        throw EInputError(kNotWholeBlocks);
    ProcessBuffer(reinterpret_cast<uint8_t*>(data.data()), data.size(), true);
    // A last byte of 0 drops that one byte; one larger than a block is no padding at all (a wrong key,
    // or damaged input) and is refused rather than read past.
    const auto n = static_cast<uint8_t>(data.back());
    if (n > kBlock)
        throw EInputError(kBadPadding);
    data.resize(data.size() - (n >= 1 ? n : 1));
    Output = std::move(data);
}

void TTwofish::EncString(const std::string& Input, std::string& Output) {
    std::string out;
    // The ANSI bytes of the UTF-8 input are encrypted and the result goes through AnsiToUtf8;
    // DecString applies the same two conversions around decryption.
    EncStringAnsi(Utf8ToAnsi(Input), out);
    Output = AnsiToUtf8(out);
}

void TTwofish::DecString(const std::string& Input, std::string& Output) {
    CheckReady();
    Output.clear();
    std::string out;
    DecStringAnsi(Utf8ToAnsi(Input), out);
    Output = AnsiToUtf8(out);
}

// ---- files and streams ----

void TTwofish::EncryptChunks(std::istream& in, std::ostream& out, int64_t size, const char* readError,
                             const char* writeError) {
    // FBuffer holds plaintext, so it is wiped when the function ends, also when a read or write
    // raises.
    WipeOnExit wipe{FBuffer.data(), FBuffer.size()};
    int64_t remaining = size;
    // The loop runs at least once, so an empty input still yields one block of 16 padding bytes;
    // EncStream returns before this for size 0, while EncFile does not.
    do {
        const size_t n = static_cast<size_t>(std::min<int64_t>(remaining, ChunkSize));
        ReadChunk(in, FBuffer.data(), n, readError);
        remaining -= static_cast<int64_t>(n);
        size_t len = n;
        if (remaining == 0) {
            // Only the last chunk is padded, in FBuffer past its n bytes, so FBuffer needs room
            // for one more block beyond ChunkSize; earlier chunks go to ProcessBuffer whole.
            const size_t pad = kBlock - n % kBlock;
            std::memset(FBuffer.data() + n, static_cast<int>(pad), pad);
            len += pad;
        }
        ProcessBuffer(FBuffer.data(), len, false);
        WriteChunk(out, FBuffer.data(), len, writeError);
    } while (remaining > 0);
}

void TTwofish::DecryptChunks(std::istream& in, std::ostream& out, int64_t size, const char* readError,
                             const char* writeError) {
    WipeOnExit wipe{FBuffer.data(), FBuffer.size()};
    int64_t remaining = size;
    while (remaining > 0) {
        const size_t n = static_cast<size_t>(std::min<int64_t>(remaining, ChunkSize));
        ReadChunk(in, FBuffer.data(), n, readError);
        remaining -= static_cast<int64_t>(n);
        ProcessBuffer(FBuffer.data(), n, true);
        size_t len = n;
        if (remaining == 0) {
            // The pad count is read from the last chunk after decryption: a value over 16 raises
            // and 0 removes nothing. Earlier chunks have already been written by then.
            const uint8_t pad = FBuffer[n - 1];
            if (pad > kBlock)
                throw EInputError(kBadPadding);
            len -= pad;
        }
        WriteChunk(out, FBuffer.data(), len, writeError);
    }
}

namespace {
void CheckCipherLength(int64_t size) {
    // Cipher text is at least one padded block and whole blocks only.
    if (size < static_cast<int64_t>(kBlock))
        throw EInputError(kTooShort);
    if (size % static_cast<int64_t>(kBlock) != 0)
        throw EInputError(kNotWholeBlocks);
}

std::ifstream OpenInput(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    if (!in)
        throw EFileError("Twofish: Input file not found");
    return in;
}

std::ofstream CreateOutput(const std::string& name) {
    // An existing file is truncated; it is created only after the input was opened and measured.
    std::ofstream out(name, std::ios::binary | std::ios::trunc);
    if (!out)
        throw EFileError("Twofish: Could not open output file");
    return out;
}

void CloseOutput(std::ofstream& out) {
    // close flushes the stream, so a write that failed at this point is still reported.
    out.close();
    if (!out)
        throw EFileError(kFileWrite);
}
} // namespace

void TTwofish::EncFile(const std::string& InputFileName, const std::string& OutputFileName) {
    CheckReady();
    std::ifstream in = OpenInput(InputFileName);
    const int64_t size = InputSize(in, kFileRead);
    std::ofstream out = CreateOutput(OutputFileName);
    EncryptChunks(in, out, size, kFileRead, kFileWrite);
    CloseOutput(out);
}

void TTwofish::DecFile(const std::string& InputFileName, const std::string& OutputFileName) {
    CheckReady();
    std::ifstream in = OpenInput(InputFileName);
    const int64_t size = InputSize(in, kFileRead);
    // Checked before the output is created, so invalid input leaves no new output file.
    CheckCipherLength(size);
    std::ofstream out = CreateOutput(OutputFileName);
    DecryptChunks(in, out, size, kFileRead, kFileWrite);
    CloseOutput(out);
}

void TTwofish::EncStream(std::istream& Input, std::ostream& Output) {
    const int64_t size = InputSize(Input, kStreamRead);
    // Writing starts at the beginning of the output; nothing is truncated here.
    RewindOutput(Output, kStreamWrite);
    // Empty input writes nothing and needs no key, unlike EncFile.
    if (size == 0)
        return;
    CheckReady();
    EncryptChunks(Input, Output, size, kStreamRead, kStreamWrite);
}

void TTwofish::DecStream(std::istream& Input, std::ostream& Output) {
    const int64_t size = InputSize(Input, kStreamRead);
    RewindOutput(Output, kStreamWrite);
    if (size == 0)
        return;
    CheckReady();
    // As in DecFile, the length is checked before anything is written.
    CheckCipherLength(size);
    DecryptChunks(Input, Output, size, kStreamRead, kStreamWrite);
}
