// Any text as a stored secret: the cipher's text form decoded and deciphered with a test key.
#include "engine/sys/FieldCipher.h"
#include "support/twofish/Twofish.h"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    (void)TTwofish::DecodeText(text);
    static FieldCipher cipher(std::filesystem::path("/nonexistent/cipher.key"));
    try {
        (void)cipher.DecodeString(text, "abcdefghijklmnopqrstuvwxyzabcdefghijkl7",
                                  "zyxwvutsrqponmlkjihgfedcbazyxwvutsrq");
    } catch (const Exception&) {
        // a clear refusal is what malformed text gets
    }
    return 0;
}
