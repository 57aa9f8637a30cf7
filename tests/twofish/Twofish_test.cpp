/*
 * Checks TTwofish, a Twofish block cipher with a selectable cipher mode, key size and string mode.
 * The tests cover known-answer values, how long keys and IVs are folded, the key and IV a
 * component must hold before use, and each chaining mode against its formula built from single ECB
 * blocks. They also cover the CBC-MAC, the text form of enciphered bytes, padding, invalid input,
 * Windows-1252 conversion, and files and streams. The helpers convert between hex, byte strings
 * and 16-byte TBlock values. A component keeps its key, IV and chaining register between calls, so
 * a test reloads the IV before each pass that must start a fresh chain.
 */
#include "TestEnv.h"
#include "support/twofish/Twofish.h"

#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <sstream>

namespace {
// Reads two hex digits per byte. A final odd digit is ignored.
std::string FromHex(const std::string& hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

// Writes upper-case hex, high nibble first, to match the case used in the known-answer table.
std::string ToHex(const std::string& bytes) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char b : bytes)
        out += {kHex[b >> 4], kHex[b & 0xF]};
    return out;
}

// Copies exactly the first 16 bytes, so the input must hold at least 16. Every caller in this file
// passes exactly 16.
TBlock ToBlock(const std::string& bytes) {
    TBlock b{};
    std::copy_n(bytes.begin(), 16, b.begin());
    return b;
}

std::string FromBlock(const TBlock& b) {
    return std::string(b.begin(), b.end());
}

// Byte-wise XOR, used to build the chaining formulas by hand.
TBlock Xor(const TBlock& a, const TBlock& b) {
    TBlock r;
    for (size_t i = 0; i < 16; ++i)
        r[i] = a[i] ^ b[i];
    return r;
}

// Expects fn to raise exception type E whose text is exactly message.
template <typename E> void ExpectRaises(const std::function<void()>& fn, const std::string& message) {
    // Only E is caught, so another exception type escapes and fails the test. ADD_FAILURE records
    // the case where nothing is thrown.
    try {
        fn();
        ADD_FAILURE() << "no exception, expected: " << message;
    } catch (const E& e) {
        EXPECT_EQ(std::string(e.what()), message);
    }
}

// 39 and 36 bytes, both longer than a 16-byte key or block, so Ready always goes through the
// folding rules tested below.
const std::string kKey = "fjallbackaskargardensmaltrosoringvaxer4";
const std::string kIV = "solnedgangoverhavetvidbryggansandeno";

// A component in the given mode with the test key and IV.
void Ready(TTwofish& t, TCipherMode mode, TStringMode sm = TStringMode::smEncode) {
    // Mode and string mode come first, then the key, and the IV last. Loading the IV also resets
    // the chain, so a component set up by Ready always starts from the IV.
    t.SetCipherMode(mode);
    t.SetStringMode(sm);
    t.InitialiseString(kKey);
    t.LoadIVString(kIV);
}

// One block enciphered in ECB under key (KeySize from the key length).
TBlock RawEncrypt(const std::string& key, const TBlock& in) {
    // A fresh component stays in its default ECB mode, so EncBlock is the bare block function
    // without chaining or IV. Keys of 16 or 24 bytes select 128 or 192 bits, and any other length
    // selects 256.
    TTwofish t;
    t.SetKeySize(key.size() == 16   ? TKeySize::Small128
                 : key.size() == 24 ? TKeySize::Med192
                                    : TKeySize::Large256);
    t.InitialiseString(key);
    TBlock out;
    t.EncBlock(in, out);
    return out;
}
} // namespace

TEST(Twofish, DefaultsAndVersion) {
    TTwofish t;
    EXPECT_EQ(t.CipherMode(), TCipherMode::ECB);
    EXPECT_EQ(t.KeySize(), TKeySize::Small128);
    EXPECT_EQ(t.StringMode(), TStringMode::smEncode);
    // The version text is an exact string, so any change to it fails here.
    EXPECT_EQ(t.GetVersion(), "Twofish 1.15");
}

// The designers' published known-answer values, enciphered and deciphered in ECB.
TEST(Twofish, KnownAnswerValues) {
    struct Case {
        TKeySize size;
        std::string key, plain, cipher;
    } cases[] = {
        {TKeySize::Small128, "00000000000000000000000000000000", "00000000000000000000000000000000",
         "9F589F5CF6122C32B6BFEC2F2AE8C35A"},
        {TKeySize::Small128, "00000000000000000000000000000000", "9F589F5CF6122C32B6BFEC2F2AE8C35A",
         "D491DB16E7B1C39E86CB086B789F5419"},
        {TKeySize::Med192, "0123456789ABCDEFFEDCBA98765432100011223344556677",
         "00000000000000000000000000000000", "CFD1D2E5A9BE9CDF501F13B892BD2248"},
        {TKeySize::Large256, "0123456789ABCDEFFEDCBA987654321000112233445566778899AABBCCDDEEFF",
         "00000000000000000000000000000000", "37527BE0052334B89F0CFCCAE87CFA20"},
    };
    // Each row gets its own component, so no key size or key set-up carries over. The second row
    // feeds the first row's cipher block back in as plain text.
    for (const auto& c : cases) {
        TTwofish t;
        t.SetKeySize(c.size);
        const std::string key = FromHex(c.key);
        // The byte overload is used because these keys hold zero bytes.
        t.InitialiseByte(reinterpret_cast<const uint8_t*>(key.data()), static_cast<int32_t>(key.size()));
        TBlock out, back;
        t.EncBlock(ToBlock(FromHex(c.plain)), out);
        EXPECT_EQ(ToHex(FromBlock(out)), c.cipher) << c.key;
        // The same component must restore the plain block.
        t.DecBlock(out, back);
        EXPECT_EQ(ToHex(FromBlock(back)), c.plain) << c.key;
    }
}

TEST(Twofish, KeyLengthLimits) {
    const TBlock zero{};
    TTwofish t;
    // The block enciphered under the first key is kept, so that later it can show a refused key
    // leaves this key in force.
    t.InitialiseString("first key");
    TBlock before, after;
    t.EncBlock(zero, before);
    // A length of 0 and a length of 157 are refused, both through the string form and through the
    // byte form, with the same message.
    for (size_t bad : {size_t{0}, size_t{157}}) {
        ExpectRaises<EKeyError>([&] { t.InitialiseString(std::string(bad, 'k')); },
                                "Twofish: Key must be between 1 and 156 bytes");
        ExpectRaises<EKeyError>(
            [&] { t.InitialiseByte(reinterpret_cast<const uint8_t*>("k"), int32_t(bad)); },
            "Twofish: Key must be between 1 and 156 bytes");
    }
    t.EncBlock(zero, after); // the previous key is still in force
    EXPECT_EQ(before, after);
    // 1 and 156 bytes are the inclusive limits, and both are accepted.
    EXPECT_NO_THROW(t.InitialiseString("k"));
    EXPECT_NO_THROW(t.InitialiseString(std::string(156, 'k')));
}

// The cipher key is the first KeySize/8 bytes of the given key, zero-filled when shorter.
TEST(Twofish, KeyFoldingByKeySize) {
    // Twenty bytes are more than 128 bits but fewer than 192 or 256. So they are cut to 16 bytes
    // for 128, and padded with 4 or 12 zero bytes for 192 or 256.
    const std::string twenty = "ABCDEFGHIJKLMNOPQRST";
    struct Case {
        TKeySize size;
        std::string given, same;
    } cases[] = {
        {TKeySize::Small128, "ABCDE", std::string("ABCDE") + std::string(11, '\0')},
        {TKeySize::Small128, twenty, twenty.substr(0, 16)},
        {TKeySize::Small128, kKey, kKey.substr(0, 16)},
        {TKeySize::Med192, twenty, twenty + std::string(4, '\0')},
        {TKeySize::Large256, twenty, twenty + std::string(12, '\0')},
    };
    const TBlock plain = ToBlock("sixteen byte blk");
    for (const auto& c : cases) {
        TTwofish t;
        t.SetKeySize(c.size);
        t.InitialiseString(c.given);
        TBlock got;
        t.EncBlock(plain, got);
        // RawEncrypt uses the expected key at its exact length, so equal blocks show that the
        // given key was folded into that key.
        EXPECT_EQ(got, RawEncrypt(c.same, plain)) << c.given << " size " << int(c.size);
    }
}

TEST(Twofish, ReadinessAndBurn) {
    const TBlock zero{};
    TBlock out;
    std::string text;
    TTwofish t;
    // Every operation that needs a key. EncString fails even on empty input, unlike an empty
    // stream, which needs no key.
    const std::vector<std::pair<std::string, std::function<void()>>> ops = {
        {"EncBlock", [&] { t.EncBlock(zero, out); }},
        {"DecBlock", [&] { t.DecBlock(zero, out); }},
        {"EncString empty", [&] { t.EncString("", text); }},
        {"DecString", [&] { t.DecString("MK7X", text); }},
        {"CBCMACString", [&] { t.CBCMACString(text); }},
        {"EncFile", [&] { t.EncFile("/nonexistent-in", "/nonexistent-out"); }},
    };
    // Sets the mode, then expects each operation to raise exactly this message.
    auto expectAll = [&](TCipherMode mode, const std::string& message) {
        t.SetCipherMode(mode);
        for (const auto& [name, op] : ops) {
            if (mode == TCipherMode::ECB && name == "CBCMACString")
                continue; // outside CBC the mode is refused first
            SCOPED_TRACE(name);
            ExpectRaises<EKeyError>(op, message);
        }
    };
    // The key is checked before the IV, so with neither set only the key is reported.
    expectAll(TCipherMode::CBC, "Twofish: Key not set");
    t.InitialiseString(kKey);
    // With a key but no IV, every CBC operation fails, yet ECB block enciphering works because ECB
    // needs no IV.
    expectAll(TCipherMode::CBC, "Twofish: IV not set");
    t.SetCipherMode(TCipherMode::ECB);
    EXPECT_NO_THROW(t.EncBlock(zero, out));
    t.LoadIVString(kIV);
    t.SetCipherMode(TCipherMode::CBC);
    EXPECT_NO_THROW(t.EncString("x", text));
    // Burn drops the key and the IV but keeps settings such as the cipher mode.
    t.Burn();
    EXPECT_EQ(t.CipherMode(), TCipherMode::CBC); // properties survive
    expectAll(TCipherMode::ECB, "Twofish: Key not set");
    expectAll(TCipherMode::CBC, "Twofish: Key not set");
    t.InitialiseString(kKey); // a key again, but Burn also dropped the IV
    expectAll(TCipherMode::CBC, "Twofish: IV not set");
}

// The IV as loaded is the chaining register, which the CBC-MAC shows before anything is enciphered.
TEST(Twofish, IVFolding) {
    // Bytes 1 to 20. The IV block is the first 16 bytes with the 4 extra bytes XORed into
    // positions 0 to 3, so expected[0] = 1 ^ 17 = 16. Positions 1 to 3 also come to 16 (2 ^ 18, 3
    // ^ 19, 4 ^ 20), and positions 4 to 15 hold 5 to 16.
    std::string twenty;
    for (int i = 1; i <= 20; ++i)
        twenty += static_cast<char>(i);
    TBlock expected{};
    for (int i = 0; i < 16; ++i)
        expected[i] = static_cast<uint8_t>(i + 1);
    for (int i = 16; i < 20; ++i)
        expected[i - 16] ^= static_cast<uint8_t>(i + 1);
    struct Case {
        std::function<void(TTwofish&)> load;
        TBlock iv;
    } cases[] = {
        {[&](TTwofish& t) { t.LoadIVString(twenty); }, expected},
        {[&](TTwofish& t) { t.LoadIVByte(reinterpret_cast<const uint8_t*>(twenty.data()), 20); }, expected},
        {[](TTwofish& t) { t.LoadIVString(""); }, TBlock{}},
        {[&](TTwofish& t) { t.LoadIVByte(reinterpret_cast<const uint8_t*>(twenty.data()), 0); }, TBlock{}},
        {[&](TTwofish& t) { t.LoadIVByte(reinterpret_cast<const uint8_t*>(twenty.data()), -3); }, TBlock{}},
    };
    // Each case first loads another IV, so the result shows that the second load replaces it
    // completely. The empty load and the byte loads of length 0 or -3 expect TBlock{}.
    for (size_t i = 0; i < std::size(cases); ++i) {
        TTwofish t;
        t.SetCipherMode(TCipherMode::CBC);
        t.InitialiseString(kKey);
        t.LoadIVString("something else first");
        cases[i].load(t);
        TBlock mac;
        // Before any block is enciphered, the chaining register that CBCMACBlock returns is the
        // loaded IV.
        t.CBCMACBlock(mac);
        EXPECT_EQ(mac, cases[i].iv) << "case " << i;
    }
}

// Each mode against the mode's definition built from the raw block function.
TEST(Twofish, ModesFollowTheirDefinitions) {
    // Under the default 128-bit key size, kKey folds to its first 16 bytes. RawEncrypt with those
    // bytes is therefore the same block function Ready sets up.
    const std::string key = kKey.substr(0, 16);
    auto E = [&](const TBlock& b) { return RawEncrypt(key, b); };
    const TBlock p1 = ToBlock("first plain blk!"), p2 = ToBlock("second plain blk");
    TBlock iv{};
    // This is the IV folding shown in the previous test applied to kIV: byte i is XORed into
    // position i % 16.
    for (size_t i = 0; i < kIV.size(); ++i)
        iv[i % 16] ^= static_cast<uint8_t>(kIV[i]);

    struct Case {
        TCipherMode mode;
        TBlock c1, c2;
    };
    // The formulas, one per mode. CBC: C1 = E(P1^IV), C2 = E(P2^C1). CFB: C1 = P1^E(IV), C2 =
    // P2^E(C1). OFB uses a keystream O1 = E(IV), O2 = E(O1) that does not depend on the data.
    const TBlock cbc1 = E(Xor(p1, iv)), cfb1 = Xor(p1, E(iv)), o1 = E(iv), o2 = E(o1);
    const Case cases[] = {
        {TCipherMode::ECB, E(p1), E(p2)},
        {TCipherMode::CBC, cbc1, E(Xor(p2, cbc1))},
        {TCipherMode::CFB, cfb1, Xor(p2, E(cfb1))},
        {TCipherMode::OFB, Xor(p1, o1), Xor(p2, o2)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.mode));
        TTwofish t;
        Ready(t, c.mode);
        TBlock c1, c2, d1, d2;
        t.EncBlock(p1, c1);
        t.EncBlock(p2, c2);
        EXPECT_EQ(c1, c.c1);
        EXPECT_EQ(c2, c.c2);
        // Deciphering must restart from the IV, because enciphering moved the chain on.
        t.LoadIVString(kIV);
        t.DecBlock(c1, d1);
        t.DecBlock(c2, d2);
        EXPECT_EQ(d1, p1);
        EXPECT_EQ(d2, p2);
        if (c.mode == TCipherMode::OFB) { // enciphering and deciphering are one operation
            t.LoadIVString(kIV);
            t.EncBlock(c1, d1);
            EXPECT_EQ(d1, p1);
        }
    }
}

TEST(Twofish, ChainRunsOnUntilTheIVIsLoaded) {
    const TBlock p = ToBlock("same block twice");
    TTwofish t;
    Ready(t, TCipherMode::CBC);
    TBlock a, b, c;
    t.EncBlock(p, a);
    t.EncBlock(p, b);
    EXPECT_NE(a, b);
    t.InitialiseString(kKey); // a key set-up does not reset the chain
    t.EncBlock(p, c);
    // c differs from a because the register still holds b and not the IV.
    EXPECT_NE(c, a);
    t.LoadIVString(kIV);
    t.EncBlock(p, c);
    // Reloading the IV makes the same block encipher to the same result again.
    EXPECT_EQ(c, a);

    // Whole strings continue the same chain.
    std::string s1, s2;
    t.LoadIVString(kIV);
    t.EncString("text", s1);
    t.EncString("text", s2);
    EXPECT_NE(s1, s2);
    t.LoadIVString(kIV);
    t.EncString("text", s2);
    EXPECT_EQ(s1, s2);
}

TEST(Twofish, CbcMac) {
    TTwofish t;
    // In smNormal, EncStringAnsi returns raw bytes, so its last 16 bytes are the final cipher
    // block.
    Ready(t, TCipherMode::CBC, TStringMode::smNormal);
    std::string cipher, mac = "old";
    t.EncStringAnsi("a message of more than one block", cipher);
    // CBCMACString gives that final chaining block as upper-case hex and replaces the earlier text
    // of mac.
    t.CBCMACString(mac);
    EXPECT_EQ(mac, ToHex(cipher.substr(cipher.size() - 16)));
    TBlock block;
    t.CBCMACBlock(block);
    EXPECT_EQ(FromBlock(block), cipher.substr(cipher.size() - 16));

    t.SetCipherMode(TCipherMode::ECB);
    // In ECB the MAC is refused. The block output is cleared from its 0xAA fill, while the string
    // output keeps its previous value.
    block.fill(0xAA);
    ExpectRaises<EKeyError>([&] { t.CBCMACBlock(block); }, "Twofish: Mode must be CBC for CBCMAC");
    EXPECT_EQ(block, TBlock{});
    ExpectRaises<EKeyError>([&] { t.CBCMACString(mac); }, "Twofish: Mode must be CBC for CBCMAC");
    EXPECT_EQ(mac, ToHex(cipher.substr(cipher.size() - 16)));
}

TEST(Twofish, TextForm) {
    // The text form packs 6 bits per character, high bits first, so 3 bytes become 4 characters
    // and a last group of 1 or 2 bytes becomes 2 or 3. For example, 'a' (0x61) splits into 011000
    // and 01 padded to 010000, values 24 and 16, written "ME".
    struct Case {
        std::string bytes, text;
    } cases[] = {
        {"", ""},
        {"a", "ME"},
        {"ab", "MK6"},
        {"abc", "MK7X"},
        {std::string("\x00\x00\x00", 3), "++++"},
        {"\xFF\xFF\xFF", "zzzz"},
        {std::string("\x00\x10\x83", 3), "+-01"}, // values 0, 1, 2, 3
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TTwofish::EncodeText(c.bytes), c.text) << ToHex(c.bytes);
        EXPECT_EQ(TTwofish::DecodeText(c.text), c.bytes) << c.text;
    }
    // Characters outside the alphabet count as 0; a last single character gives nothing.
    EXPECT_EQ(TTwofish::DecodeText("M*7X"), TTwofish::DecodeText("M+7X"));
    EXPECT_EQ(TTwofish::DecodeText("MK7XM"), "abc");

    std::string all;
    for (int i = 0; i < 256; ++i)
        all += static_cast<char>(i);
    // All 256 byte values, 85 full groups and one byte left over, survive a round trip.
    EXPECT_EQ(TTwofish::DecodeText(TTwofish::EncodeText(all)), all);
}

// Padding: n bytes of value n (1..16) make whole blocks; the text form of the result.
TEST(Twofish, StringLengthsAndRoundTrips) {
    struct Case {
        // raw is the size of the padded cipher in smNormal, and encoded is its text-form length in
        // smEncode. For example, 1000 bytes get 8 bytes of value 8, making 1008, and 1008 * 4 / 3
        // = 1344.
        size_t length, encoded, raw;
    } cases[] = {{1, 22, 16}, {15, 22, 16}, {16, 43, 32}, {17, 43, 32}, {32, 64, 48}, {1000, 1344, 1008}};
    for (const auto& c : cases) {
        std::string text;
        for (size_t i = 0; i < c.length; ++i)
            text += static_cast<char>('a' + i % 26);
        for (TStringMode sm : {TStringMode::smEncode, TStringMode::smNormal}) {
            SCOPED_TRACE(std::to_string(c.length) + (sm == TStringMode::smEncode ? " encode" : " normal"));
            TTwofish t;
            Ready(t, TCipherMode::CBC, sm);
            std::string cipher, back;
            t.EncStringAnsi(text, cipher);
            EXPECT_EQ(cipher.size(), sm == TStringMode::smEncode ? c.encoded : c.raw);
            t.LoadIVString(kIV);
            t.DecStringAnsi(cipher, back);
            EXPECT_EQ(back, text);
            if (sm == TStringMode::smNormal) { // the padding bytes as enciphered
                std::string plain;
                t.SetStringMode(TStringMode::smNormal);
                t.LoadIVString(kIV);
                // A length that is already a whole number of blocks gets a full block of 16s: 32
                // pads to 48.
                const size_t pad = 16 - c.length % 16;
                std::string padded = text + std::string(pad, static_cast<char>(pad));
                std::string expect;
                // Enciphering the padded text block by block continues one CBC chain from the IV,
                // so the result must equal the string call.
                for (size_t off = 0; off < padded.size(); off += 16) {
                    TBlock b;
                    t.EncBlock(ToBlock(padded.substr(off, 16)), b);
                    expect += FromBlock(b);
                }
                EXPECT_EQ(cipher, expect);
            }
        }
    }
    TTwofish t;
    Ready(t, TCipherMode::CBC);
    std::string out = "stale";
    // Empty input gives empty output in both directions and overwrites whatever the output held.
    t.EncString("", out);
    EXPECT_EQ(out, "");
    out = "stale";
    t.DecString("", out);
    EXPECT_EQ(out, "");
}

// Deciphered padding of 0 loses exactly one byte; padding larger than a block is refused.
TEST(Twofish, DecStringWithOddLastByte) {
    for (uint8_t last : {uint8_t{0}, uint8_t{17}, uint8_t{0xFF}}) {
        TTwofish t;
        Ready(t, TCipherMode::CBC, TStringMode::smNormal);
        std::string plain = "fifteen bytes..";
        plain += static_cast<char>(last);
        TBlock c;
        // EncBlock adds no padding, so the chosen last byte is what the decipher step reads as the
        // pad count.
        t.EncBlock(ToBlock(plain), c);
        t.LoadIVString(kIV);
        std::string out;
        if (last == 0) {
            t.DecStringAnsi(FromBlock(c), out);
            EXPECT_EQ(out, plain.substr(0, 15));
        } else {
            try {
                t.DecStringAnsi(FromBlock(c), out);
                ADD_FAILURE() << "padding " << int(last) << " was accepted";
            } catch (const EInputError& e) {
                EXPECT_STREQ(e.what(), "Twofish: Input not valid - padding larger than a block");
            }
        }
    }
}

TEST(Twofish, InvalidCipherInput) {
    TTwofish t;
    std::string out = "stale";
    // "Too short" means less than one block: 15 raw bytes, or 21 text characters where a block
    // needs 22. Longer input that is not whole blocks gets the other message: 17 raw bytes, or 24
    // characters (24 * 3 / 4 = 18 bytes).
    struct Case {
        TStringMode sm;
        std::string input, message;
    } cases[] = {
        {TStringMode::smEncode, std::string(21, 'A'), "Twofish: Input not valid - too short"},
        {TStringMode::smNormal, std::string(15, 'A'), "Twofish: Input not valid - too short"},
        {TStringMode::smEncode, std::string(24, 'A'),
         "Twofish: Input not valid - not a whole number of blocks"},
        {TStringMode::smNormal, std::string(17, 'A'),
         "Twofish: Input not valid - not a whole number of blocks"},
    };
    for (const auto& c : cases) {
        Ready(t, TCipherMode::CBC, c.sm);
        out = "stale";
        ExpectRaises<EInputError>([&] { t.DecStringAnsi(c.input, out); }, c.message);
        // The output is cleared even when the input is refused.
        EXPECT_EQ(out, "");
    }

    // Streams and files: lengths that are not whole blocks, and padding larger than a block.
    Ready(t, TCipherMode::CBC);
    std::string badPad;
    {
        TBlock c;
        std::string plain = "ends with 0x11 .";
        // The last plain byte is 0x11 (17), so after deciphering the pad count is larger than a
        // block.
        plain.back() = 0x11;
        t.EncBlock(ToBlock(plain), c);
        badPad = FromBlock(c);
    }
    testenv::TempDir dir;
    // Neither 20 nor 4097 bytes is a whole number of blocks. The second leaves its extra byte
    // after the first 4096.
    struct StreamCase {
        std::string input, message;
    } streamCases[] = {
        {std::string(20, 'x'), "Twofish: Input not valid - not a whole number of blocks"},
        {std::string(4096, 'x') + "x", "Twofish: Input not valid - not a whole number of blocks"},
        {badPad, "Twofish: Input not valid - padding larger than a block"},
    };
    for (const auto& c : streamCases) {
        // Each input goes through both DecStream and DecFile, each from a freshly loaded IV, and
        // both must raise the same message.
        t.LoadIVString(kIV);
        std::istringstream in(c.input);
        std::ostringstream out;
        ExpectRaises<EInputError>([&] { t.DecStream(in, out); }, c.message);
        testenv::WriteFile(dir.path() / "in", c.input);
        t.LoadIVString(kIV);
        ExpectRaises<EInputError>(
            [&] { t.DecFile((dir.path() / "in").string(), (dir.path() / "out").string()); }, c.message);
    }
    testenv::WriteFile(dir.path() / "empty", "");
    std::filesystem::remove(dir.path() / "out");
    // An empty file is too short.
    ExpectRaises<EInputError>(
        [&] { t.DecFile((dir.path() / "empty").string(), (dir.path() / "out").string()); },
        "Twofish: Input not valid - too short");
    // The output file must not be created when the input is refused.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "out"));
}

// The text overloads pass through Windows-1252: what it holds survives, what it lacks becomes '?'.
TEST(Twofish, TextThroughWindows1252) {
    // utf8 is the text given to EncString, and ansi the Windows-1252 bytes it must become (€ is
    // 0x80). back is what DecString returns. Ω has no Windows-1252 byte, so it becomes '?' and
    // stays so.
    struct Case {
        std::string utf8, ansi, back;
    } cases[] = {
        {"Räksmörgås €5",
         "R\xE4ksm\xF6rg\xE5s \x80"
         "5",
         "Räksmörgås €5"},
        {"Ωmega", "?mega", "?mega"},
    };
    for (const auto& c : cases) {
        TTwofish t;
        Ready(t, TCipherMode::CBC);
        std::string viaUtf8, viaAnsi, back;
        t.EncString(c.utf8, viaUtf8);
        t.LoadIVString(kIV);
        t.EncStringAnsi(c.ansi, viaAnsi);
        // The UTF-8 overload converts the text before enciphering, so both overloads give the same
        // cipher text.
        EXPECT_EQ(viaUtf8, viaAnsi) << c.utf8;
        t.LoadIVString(kIV);
        t.DecString(viaUtf8, back);
        EXPECT_EQ(back, c.back);
    }
}

TEST(Twofish, Files) {
    testenv::TempDir dir;
    auto path = [&](const char* name) { return (dir.path() / name).string(); };
    TTwofish t;
    std::string data;
    for (int i = 0; i < 4096; ++i)
        data += static_cast<char>(i * 7);
    struct Case {
        std::string content;
        size_t enciphered;
    } cases[] = {{"", 16}, {"short", 16}, {data, 4112}, {data + data + "tail", 8208}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content.size());
        Ready(t, TCipherMode::CBC);
        testenv::WriteFile(path("plain"), c.content);
        testenv::WriteFile(path("cipher"), std::string(10000, 'x')); // replaced, not overwritten in place
        t.EncFile(path("plain"), path("cipher"));
        const std::string cipher = testenv::ReadFile(path("cipher"));
        EXPECT_EQ(cipher.size(), c.enciphered);
        // The same bytes as the whole message enciphered at once.
        std::string whole;
        t.SetStringMode(TStringMode::smNormal);
        t.LoadIVString(kIV);
        t.EncStringAnsi(c.content, whole);
        // For empty input the string call gives empty output while the file holds a padding block,
        // so only non-empty content is compared.
        if (!c.content.empty()) {
            EXPECT_EQ(cipher, whole);
        }
        t.LoadIVString(kIV);
        // Deciphering the file from the reloaded IV must restore the content exactly, including
        // the empty case.
        t.DecFile(path("cipher"), path("back"));
        EXPECT_EQ(testenv::ReadFile(path("back")), c.content);
    }
    std::filesystem::remove(path("out"));
    // A missing input file is reported before any output is created, as the next line checks.
    ExpectRaises<EFileError>([&] { t.EncFile(path("missing"), path("out")); },
                             "Twofish: Input file not found");
    EXPECT_FALSE(std::filesystem::exists(path("out")));
    ExpectRaises<EFileError>([&] { t.EncFile(path("plain"), path("no-such-folder/out")); },
                             "Twofish: Could not open output file");
    // /dev/full opens but fails every write, so this shows that write errors are reported.
    ExpectRaises<EFileError>([&] { t.EncFile(path("plain"), "/dev/full"); },
                             "Twofish: Error writing output file");
}

TEST(Twofish, Streams) {
    TTwofish t;
    t.SetCipherMode(TCipherMode::CBC);
    // An empty stream writes nothing and needs no key.
    {
        std::istringstream in("");
        std::ostringstream out;
        EXPECT_NO_THROW(t.EncStream(in, out));
        EXPECT_EQ(out.str(), "");
    }
    std::string data;
    for (int i = 0; i < 9000; ++i)
        data += static_cast<char>(i * 13);
    struct Case {
        size_t length, enciphered;
    } cases[] = {{1, 16}, {4080, 4096}, {4096, 4112}, {9000, 9008}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        const std::string plain = data.substr(0, c.length);
        Ready(t, TCipherMode::CBC, TStringMode::smNormal);
        std::istringstream in(plain);
        std::stringstream out;
        t.EncStream(in, out);
        EXPECT_EQ(out.str().size(), c.enciphered);
        std::string whole;
        t.LoadIVString(kIV);
        t.EncStringAnsi(plain, whole);
        // The streamed bytes must equal the raw string call made over a chain started from the
        // same IV.
        EXPECT_EQ(out.str(), whole);
        t.LoadIVString(kIV);
        std::stringstream back;
        // Reading back starts from the stringstream's get position, which is still at its start.
        t.DecStream(out, back);
        EXPECT_EQ(back.str(), plain);
    }
    // The output is written from its start and not truncated.
    Ready(t, TCipherMode::CBC);
    std::istringstream in("abc");
    // 40 '#' characters. Three plain bytes encipher to one 16-byte block, which overwrites the
    // first 16 and leaves the other 24.
    std::stringstream out(std::string(40, '#'));
    t.EncStream(in, out);
    EXPECT_EQ(out.str().substr(16), std::string(24, '#'));
    EXPECT_NE(out.str().substr(0, 16), std::string(16, '#'));
}
