// convertimage: one attachment converted the way the invoice image intake does (TdmData::ConvertImage), as
// a process of its own, so that the benchmark can time it the way it times the command-line tools.
//   convertimage pdf|image <attachment> <page.png> [<stored.pdf>]
// Writes the stored PNG (page 1) and, when there is one, the stored PDF. Exit status 0 on success; 1 with the
// reason on standard error when the attachment is refused; 2 on a wrong command line.
#include "engine/DataModule.h"

#include <cstdio>
#include <exception>
#include <fstream>
#include <iterator>
#include <string>

namespace {
bool ReadFile(const char* path, std::string& bytes) {
    std::ifstream in(path, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad() && in.is_open();
}

bool WriteFile(const char* path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out.flush());
}
} // namespace

int main(int argc, char** argv) {
    const std::string kind = argc > 1 ? argv[1] : "";
    if ((argc != 4 && argc != 5) || (kind != "pdf" && kind != "image")) {
        std::fprintf(stderr, "usage: convertimage pdf|image <attachment> <page.png> [<stored.pdf>]\n");
        return 2;
    }
    std::string image, pdf;
    if (!ReadFile(argv[2], kind == "pdf" ? pdf : image)) {
        std::fprintf(stderr, "convertimage: %s cannot be read\n", argv[2]);
        return 1;
    }
    try {
        TdmData::ConvertImage(image, pdf);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "convertimage: %s\n", e.what());
        return 1;
    }
    if (!WriteFile(argv[3], image) || (argc == 5 && !pdf.empty() && !WriteFile(argv[4], pdf))) {
        std::fprintf(stderr, "convertimage: the result cannot be written\n");
        return 1;
    }
    return 0;
}
