// Each attachment is converted in a process of its own: the converter program (pendrix-convert, see
// ConverterPath.h), started with exec, bounded in wall time, CPU time and memory, without core files,
// sockets, exec or ptrace, and ended with the program that started it. The attachment's bytes go to it on a
// pipe and the stored forms come back, so that no attachment is decoded in the worker's or the console's
// process.
#pragma once

#include "support/brFunc.h"

#include <chrono>
#include <cstdint>
#include <string>

struct TConversionBounds {
    // Wall time of the whole conversion: the converter is killed when it runs longer.
    std::chrono::milliseconds WallTime{60000};
    // CPU time of the converter (all its threads together).
    std::chrono::seconds CpuTime{50};
    // Address space of the converter, its program and libraries included (not under the address sanitiser,
    // which reserves terabytes); 0: no bound.
    std::uint64_t Memory = 512ull << 20;
};

// A conversion that came to no verdict on the attachment: the converter is missing, could not be started or
// bounded, or the work is being stopped. The attachment is not at fault and a later try may convert it.
class EConversionNotDone : public EmyException {
public:
    using EmyException::EmyException;
};

// Converts one attachment as ImageConvert::ConvertAttachment does, in the converter process. On success the
// streams hold the stored forms and the page count is returned; on a failure they are left as they were.
// The converter's refusal is raised as the EmyException it raised; a bound that was reached, or a converter
// that died, as EmyException "Konverteringen avbröts: ..."; EConversionNotDone as above. A stop asked of the
// calling thread (ThreadStopRequested) kills the converter at once.
int ConvertApart(std::string& image, std::string& pdf, const TConversionBounds& bounds = {});

// A stored picture as ImageConvert::PictureToJpeg makes it, in the converter process: failures raised as
// ConvertApart raises them.
std::string PictureToJpegApart(const std::string& picture, const TConversionBounds& bounds = {});

// What the converter reports from inside about its own bounds, one "name=value" line each (how its
// sockets, exec and ptrace calls fare, the limits it runs under): the check of the bounds themselves.
std::string ConverterSelfCheck(const TConversionBounds& bounds = {});
