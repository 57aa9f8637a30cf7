// A worker for the tests only: one fetch run over the installation's mailbox as the service's worker makes
// it (its lock, its handling marks, its image limits), with a fault that kills the process (SIGSEGV, no
// core file) just before it handles a message whose subject holds the marker given as the only argument.
#include "engine/DataModule.h"
#include "engine/EPostData.h"
#include "engine/incoming/HandlingState.h"
#include "engine/intake/ImageConvert.h"
#include "engine/worker/WorkerLock.h"

#include <csignal>
#include <cstdio>
#include <string>
#include <sys/resource.h>

namespace {
std::string marker;

void CrashOnMarker(const std::string& raw) {
    const GMimePtr<GMimeMessage> message = ParseMimeMessage(raw);
    const char* subject = message ? g_mime_message_get_subject(message.get()) : nullptr;
    if (subject && std::string(subject).find(marker) != std::string::npos)
        std::raise(SIGSEGV);
}
} // namespace

int main(int argc, char** argv) {
    if (argc != 2 || !*argv[1]) {
        std::fprintf(stderr, "usage: poison_worker MARKER\n");
        return 2;
    }
    marker = argv[1];
    const rlimit noCore{0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    try {
        const TWorkerLock lock(WorkerLockPath());
        ImageConvert::InitImaging();
        TdmEPost::FileAttPdf = true;
        THandlingState::WorkerFile = WorkerLockPath().parent_path() / THandlingState::FileName;
        TdmEPost::BeforeHandling = CrashOnMarker;
        TdmData dm;
        dm.GetCompanies();
        TdmEPost ep;
        ep.dmData = &dm;
        ep.GetEMails("");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
