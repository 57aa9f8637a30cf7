// pendrix-convert: converts one attachment for the invoice image intake, in a process of its own that bounds
// itself before it reads a byte (see Confine.h). Started by the intake (ConverterRun.h), never by hand:
//   pendrix-convert --memory=<bytes> --cpu=<seconds> --parent=<pid> [--self-check]
//   pendrix-convert --check-parts
// It reads the request from standard input and writes the answer to standard output (ConverterProtocol.h).
// --self-check reads nothing and reports what the bounds refuse instead. --check-parts reads and writes
// nothing: its exit status is 0 when every part can be loaded, kExitIncomplete when one cannot (the installer
// runs it as the service's user).
#include "Confine.h"
#include "Parts.h"
#include "engine/intake/ConvertAttachment.h"
#include "engine/intake/ConverterProtocol.h"
#include "engine/intake/ImageConvert.h"

#include <cerrno>
#include <charconv>
#include <exception>
#include <malloc.h>
#include <new>
#include <string>
#include <string_view>
#include <unistd.h>

namespace {

[[noreturn]] void OutOfMemory() {
    ::_exit(converter::kExitOutOfMemory);
}

bool WriteAll(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

bool ReadExactly(int fd, std::string& into, std::uint64_t size) {
    into.resize(size);
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::read(fd, into.data() + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

bool Number(std::string_view arg, std::string_view name, std::uint64_t& value) {
    if (arg.substr(0, name.size()) != name)
        return false;
    arg.remove_prefix(name.size());
    const auto [end, ec] = std::from_chars(arg.data(), arg.data() + arg.size(), value);
    return ec == std::errc() && end == arg.data() + arg.size();
}

// A record to standard output: the converter's only channel back.
bool Answer(char tag, std::string_view payload) {
    return WriteAll(STDOUT_FILENO, converter::RecordHeader(tag, payload.size())) &&
           WriteAll(STDOUT_FILENO, payload);
}

int Run(int argc, char** argv) {
    TConfinement bounds;
    bool selfCheck = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        std::uint64_t parent = 0;
        if (Number(arg, "--memory=", bounds.Memory) || Number(arg, "--cpu=", bounds.CpuSeconds))
            continue;
        if (Number(arg, "--parent=", parent)) {
            bounds.Parent = static_cast<pid_t>(parent);
            continue;
        }
        if (arg == "--check-parts" && argc == 2)
            return converter::AllPartsLoad() ? 0 : converter::kExitIncomplete;
        if (arg == "--self-check") {
            selfCheck = true;
            continue;
        }
        return converter::kExitUsage;
    }
    // A few malloc arenas, not one per thread: each reserves 64 MB of the bounded address space.
    ::mallopt(M_ARENA_MAX, 2);
    // Pages and pictures of a few megabytes come and go many times in one conversion: their memory is kept
    // for the next one rather than given back and faulted in afresh (the process ends with the conversion).
    ::mallopt(M_MMAP_THRESHOLD, 64 << 20);
    ::mallopt(M_TRIM_THRESHOLD, 128 << 20);
    if (const std::string failed = Confine(bounds); !failed.empty()) {
        Answer(converter::kTagUnbound, failed);
        return bounds.Parent > 0 && ::getppid() != bounds.Parent ? converter::kExitOrphaned
                                                                 : converter::kExitUnbound;
    }
    // Memory that runs out ends the conversion as such, also where a library would take a failed allocation
    // for a damaged file and go on.
    std::set_new_handler(OutOfMemory);
    if (selfCheck)
        return WriteAll(STDOUT_FILENO, ConfinementReport()) ? 0 : 1;

    std::string header, image, pdf;
    if (!ReadExactly(STDIN_FILENO, header, converter::kRequestHeaderSize))
        return converter::kExitUsage;
    const auto request = converter::ParseRequestHeader(header);
    if (!request || !ReadExactly(STDIN_FILENO, image, request->ImageSize) ||
        !ReadExactly(STDIN_FILENO, pdf, request->PdfSize))
        return converter::kExitUsage;
    try {
        int pages = 1;
        if (request->Kind == converter::TRequestKind::Jpeg)
            image = ImageConvert::PictureToJpeg(image);
        else
            pages = ImageConvert::ConvertAttachment(image, pdf);
        // The stored document last: the caller takes it over from what it read without copying it.
        const bool answered = Answer(converter::kTagImage, image) &&
                              Answer(converter::kTagPages, std::to_string(pages)) &&
                              Answer(converter::kTagPdf, pdf);
        return answered ? 0 : 1;
    } catch (const std::bad_alloc&) {
        OutOfMemory();
    } catch (const converter::EPartMissing& e) {
        return Answer(converter::kTagRefused, e.what()) ? converter::kExitIncomplete : 1;
    } catch (const std::exception& e) {
        return Answer(converter::kTagRefused, e.what()) ? 0 : 1;
    }
}

} // namespace

// Ends without the program's exit handlers: the answer is written, and nothing else may reach outside (a leak
// check at exit would need ptrace, which the filter refuses).
int main(int argc, char** argv) {
    ::_exit(Run(argc, argv));
}
