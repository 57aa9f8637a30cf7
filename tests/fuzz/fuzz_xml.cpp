// Any bytes as an XML document of the system: loaded (the encoding taken from the content), then saved.
#include "support/xml/brDocument.h"

#include <cstdint>
#include <sstream>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
    TbrXMLDocument doc;
    try {
        doc.LoadFromStream(in);
        std::ostringstream out;
        doc.SaveToStream(out);
    } catch (const Exception&) {
        // a clear refusal is what malformed XML gets
    }
    return 0;
}
