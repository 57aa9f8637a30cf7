// A worker for the tests only: one fetch run over the installation's mailbox as the service's worker makes
// it (its lock, its crash handlers, its handling marks, its image limits), ended by a signal (SIGSEGV, a
// fault, or SIGKILL, as a kill -9 or the kernel's out-of-memory killer ends it; no core file) just before it
// handles a message whose subject holds the marker given as the first argument. Its log lines have reached
// the console before it dies or ends, so a test counts every line it sent.
#include "engine/CrashReport.h"
#include "engine/DataModule.h"
#include "engine/EPostData.h"
#include "engine/LogQueue.h"
#include "engine/incoming/HandlingState.h"
#include "engine/intake/ImageConvert.h"
#include "engine/worker/WorkerLock.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/resource.h>

namespace {
std::string marker;
int deadly = SIGSEGV;

// The lines queued so far reach the console: a signal would take what is still queued with it, and an
// exit gives the queue only a short while.
void SendQueuedLines() {
    TLogQueue::Process().Flush(std::chrono::seconds(60));
}

void DieOnMarker(const std::string& raw) {
    const GMimePtr<GMimeMessage> message = ParseMimeMessage(raw);
    const char* subject = message ? g_mime_message_get_subject(message.get()) : nullptr;
    if (subject && std::string(subject).find(marker) != std::string::npos) {
        SendQueuedLines();
        std::raise(deadly);
    }
}
} // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3 || !*argv[1] ||
        (argc == 3 && std::strcmp(argv[2], "SIGKILL") != 0 && std::strcmp(argv[2], "SIGSEGV") != 0)) {
        std::fprintf(stderr, "usage: poison_worker MARKER [SIGSEGV|SIGKILL]\n");
        return 2;
    }
    marker = argv[1];
    if (argc == 3 && std::strcmp(argv[2], "SIGKILL") == 0)
        deadly = SIGKILL;
    const rlimit noCore{0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    InstallCrashHandlers(CrashReportPath(), "PoisonWorker", false);
    try {
        const TWorkerLock lock(WorkerLockPath());
        ImageConvert::InitImaging();
        TdmEPost::FileAttPdf = true;
        THandlingState::WorkerStarted(WorkerLockPath().parent_path() / THandlingState::FileName);
        TdmEPost::BeforeHandling = DieOnMarker;
        TdmData dm;
        dm.GetCompanies();
        TdmEPost ep;
        ep.dmData = &dm;
        ep.GetEMails("");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        SendQueuedLines();
        return 1;
    }
    SendQueuedLines();
    return 0;
}
