// Records the stack of every throw of the program, so that an error report can show where a failure came
// from. Kept apart from the C++ ABI header, whose declaration of the throw function this one replaces.
#include <array>
#include <cstring>
#include <dlfcn.h>
#include <execinfo.h>
#include <mutex>
#include <vector>

namespace std {
class type_info;
}

namespace {
struct TThrowRecord {
    void* object = nullptr;
    int count = 0;
    void* frames[64];
};
std::array<TThrowRecord, 32> records;
size_t nextRecord = 0;
std::mutex recordLock;

using TThrow = void (*)(void*, std::type_info*, void (*)(void*));
} // namespace

extern "C" [[noreturn]] void __cxa_throw(void* object, std::type_info* type, void (*destroy)(void*)) {
    static const TThrow thrower = reinterpret_cast<TThrow>(dlsym(RTLD_NEXT, "__cxa_throw"));
    TThrowRecord record;
    record.object = object;
    record.count = backtrace(record.frames, static_cast<int>(std::size(record.frames)));
    {
        const std::lock_guard guard(recordLock);
        records[nextRecord++ % records.size()] = record;
    }
    thrower(object, type, destroy);
    __builtin_unreachable();
}

// The frames recorded when the object was thrown (the throw function's own frame left out).
std::vector<void*> RecordedThrowFrames(const void* object) {
    const std::lock_guard guard(recordLock);
    for (size_t i = 0; i < records.size(); ++i) {
        const TThrowRecord& r = records[(nextRecord + records.size() - 1 - i) % records.size()];
        if (r.object == object && r.count > 1)
            return std::vector<void*>(r.frames + 1, r.frames + r.count);
    }
    return {};
}
