/*
 * Builds the text parts of a crash report from the running process. ThrowStack turns the frames
 * recorded for a thrown object into lines: address, demangled function, source and line, and
 * module, resolved with elfutils libdwfl from the process's own memory maps. ThreadList reads the
 * thread ids and names from /proc/self/task, and ModuleList lists the address range of each loaded
 * module found by dl_iterate_phdr. Each line starts with two spaces.
 */
#include "FailureTrace.h"

#include <elfutils/libdwfl.h>

#include <cstdlib>
#include <cstring>
#include <cxxabi.h>
#include <dirent.h>
#include <fstream>
#include <link.h>
#include <memory>
#include <sstream>
#include <unistd.h>
#include <vector>

// ThrowStack returns empty text when this yields no frames for the thrown object.
std::vector<void*> RecordedThrowFrames(const void* object);

namespace {
std::string Hex(uintptr_t value) {
    // Zero-padded to the full width of uintptr_t; on 64-bit Linux that is "0x" and 16 digits,
    // which the buffer fits together with its NUL.
    char text[2 + 2 * sizeof value + 1];
    std::snprintf(text, sizeof text, "0x%0*lx", static_cast<int>(2 * sizeof value),
                  static_cast<unsigned long>(value));
    return text;
}

// The thrown object that an exception pointer holds.
const void* ThrownObject(const std::exception_ptr& failure) {
    const void* object = nullptr;
    static_assert(sizeof failure == sizeof object);
    // Copies the pointer-sized representation of the exception_ptr, which in the GNU C++ library
    // is the address of the thrown object; the static_assert checks that the sizes match.
    std::memcpy(&object, &failure, sizeof object);
    return object;
}

struct DwflDeleter {
    void operator()(Dwfl* d) const { dwfl_end(d); }
};
} // namespace

std::string ThrowStack(const std::exception_ptr& failure) {
    if (!failure)
        return {};
    const std::vector<void*> frames = RecordedThrowFrames(ThrownObject(failure));
    if (frames.empty())
        return {};
    // A null debuginfo path lets libdwfl search its default places; the callbacks are static so
    // they stay valid while dwfl uses them.
    static char* debuginfoPath = nullptr;
    static const Dwfl_Callbacks callbacks = {dwfl_linux_proc_find_elf, dwfl_standard_find_debuginfo, nullptr,
                                             &debuginfoPath};
    std::unique_ptr<Dwfl, DwflDeleter> dwfl(dwfl_begin(&callbacks));
    // If the process cannot be reported, dwfl is cleared and the frames are printed as bare
    // addresses.
    if (dwfl && (dwfl_linux_proc_report(dwfl.get(), getpid()) != 0 ||
                 dwfl_report_end(dwfl.get(), nullptr, nullptr) != 0))
        dwfl.reset();
    std::string text;
    for (void* frame : frames) {
        // A return address: the call lies just before it.
        const auto address = reinterpret_cast<Dwarf_Addr>(frame);
        // Looking up one byte before the return address lands inside the call. A return address of
        // 0x1000 is looked up at 0xfff, which still names the caller when the call is the last
        // instruction of its function.
        const Dwarf_Addr call = address > 0 ? address - 1 : address;
        text += "  " + Hex(address);
        Dwfl_Module* module = dwfl ? dwfl_addrmodule(dwfl.get(), call) : nullptr;
        if (module) {
            const char* moduleName =
                dwfl_module_info(module, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
            if (const char* function = dwfl_module_addrname(module, call)) {
                int status = 0;
                std::unique_ptr<char, void (*)(void*)> readable(
                    abi::__cxa_demangle(function, nullptr, nullptr, &status), std::free);
                // A name that cannot be demangled is printed as it is.
                text += std::string(" ") + (status == 0 && readable ? readable.get() : function);
            }
            if (Dwfl_Line* line = dwfl_module_getsrc(module, call)) {
                int number = 0;
                if (const char* source = dwfl_lineinfo(line, nullptr, &number, nullptr, nullptr, nullptr))
                    text += std::string(" (") + source + ":" + std::to_string(number) + ")";
            }
            if (moduleName)
                text += std::string(" [") + moduleName + "]";
        }
        text += "\n";
    }
    return text;
}

std::string ThreadList() {
    std::string text;
    DIR* dir = opendir("/proc/self/task");
    if (!dir)
        return text;
    while (const dirent* entry = readdir(dir)) {
        // Only the numeric thread ids are listed, which skips "." and "..".
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9')
            continue;
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string name;
        // A comm file that cannot be read leaves the name empty.
        std::getline(comm, name);
        text += std::string("  ") + entry->d_name + " " + name + "\n";
    }
    closedir(dir);
    return text;
}

std::string ModuleList() {
    std::string text;
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* out) {
            // The range runs from the lowest start to the highest end of the PT_LOAD segments,
            // each shifted by the module's load address.
            uintptr_t begin = UINTPTR_MAX, end = 0;
            for (int i = 0; i < info->dlpi_phnum; ++i)
                if (info->dlpi_phdr[i].p_type == PT_LOAD) {
                    begin = std::min<uintptr_t>(begin, info->dlpi_addr + info->dlpi_phdr[i].p_vaddr);
                    end = std::max<uintptr_t>(end, info->dlpi_addr + info->dlpi_phdr[i].p_vaddr +
                                                       info->dlpi_phdr[i].p_memsz);
                }
            // A module with no loadable segment is left out.
            if (end == 0)
                return 0;
            // The main program has an empty dlpi_name, so it is listed as "(programmet)".
            const char* name = info->dlpi_name && *info->dlpi_name ? info->dlpi_name : "(programmet)";
            *static_cast<std::string*>(out) += "  " + Hex(begin) + "-" + Hex(end) + " " + name + "\n";
            return 0;
        },
        &text);
    return text;
}
