// What the fetch run costs per message beyond the mail itself: working out which attachments the HTML
// shows inline ("cid:" followed by the attachment's name), for many attachments and a large HTML text.
#include "engine/EPostData.h"

#include <benchmark/benchmark.h>
#include <string>

namespace {
// args: number of attachments, HTML size in KiB. The HTML shows every tenth attachment.
void BM_InlineCandidates(benchmark::State& state) {
    const auto count = static_cast<int>(state.range(0));
    const auto htmlSize = static_cast<size_t>(state.range(1)) * 1024;
    TdmEPost::TIncomingMail mail;
    std::string shown;
    for (int i = 0; i < count; ++i) {
        const std::string name = "image" + std::to_string(i) + ".png";
        mail.Candidates[i] = {name, name, nullptr};
        if (i % 10 == 0)
            shown += "<img src=\"cid:" + name + "@01D\">";
    }
    while (mail.HtmlText.size() < htmlSize)
        mail.HtmlText += "<p>Faktura, se bifogad fil: cid:</p>";
    mail.HtmlText += shown;
    size_t inlineCount = 0;
    for (auto _ : state) {
        mail.MarkInline();
        inlineCount = 0;
        for (const auto& [number, candidate] : mail.Candidates)
            inlineCount += mail.IsInline(candidate) ? 1 : 0;
        benchmark::DoNotOptimize(inlineCount);
    }
    state.counters["inline"] = static_cast<double>(inlineCount);
}
BENCHMARK(BM_InlineCandidates)->Args({100, 64})->Args({10000, 2048})->Unit(benchmark::kMillisecond);
} // namespace
