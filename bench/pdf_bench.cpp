// The PDF page service on a typical invoice attachment: normalising a multi-page Letter document to A4, and
// rendering its first page at 200 DPI as PNG (what the invoice image intake does with every PDF).
#include "support/pdf/PdfUnit.h"

#include <benchmark/benchmark.h>
#include <qpdf/Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include <string>

namespace {

// A Letter document of the given page count; each page holds a grid of filled boxes and lines.
std::string LetterDocument(int pages) {
    QPDF pdf;
    pdf.emptyPDF();
    QPDFPageDocumentHelper helper(pdf);
    std::string content = "0.2 g\n";
    for (int row = 0; row < 40; ++row)
        for (int col = 0; col < 10; ++col)
            content += std::to_string(40 + col * 55) + " " + std::to_string(40 + row * 18) + " 45 10 re f\n";
    content += "0 G 0.5 w\n";
    for (int i = 0; i < 100; ++i)
        content += "36 " + std::to_string(36 + i * 7) + " m 576 " + std::to_string(40 + i * 7) + " l S\n";
    for (int i = 0; i < pages; ++i) {
        auto page = pdf.makeIndirectObject(
            QPDFObjectHandle::parse("<< /Type /Page /MediaBox [0 0 612 792] /Resources << >> >>"));
        page.replaceKey("/Contents", QPDFObjectHandle::newStream(&pdf, content));
        helper.addPage(QPDFPageObjectHelper(page), false);
    }
    QPDFWriter writer(pdf);
    writer.setOutputMemory();
    writer.write();
    auto buffer = writer.getBufferSharedPointer();
    return std::string(reinterpret_cast<const char*>(buffer->getBuffer()), buffer->getSize());
}

void NormaliseToA4(benchmark::State& state) {
    const std::string input = LetterDocument(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        TbrPdf pdf;
        pdf.OpenStream(input);
        std::string output;
        pdf.SaveToStream(output);
        benchmark::DoNotOptimize(output.data());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(NormaliseToA4)->Arg(1)->Arg(20)->Unit(benchmark::kMillisecond);

void RenderFirstPageAt200Dpi(benchmark::State& state) {
    TbrPdf pdf;
    pdf.SetDPI(200);
    pdf.OpenStream(LetterDocument(20));
    for (auto _ : state) {
        std::string png;
        pdf.RenderAPage(1, &png);
        benchmark::DoNotOptimize(png.data());
    }
}
BENCHMARK(RenderFirstPageAt200Dpi)->Unit(benchmark::kMillisecond);

} // namespace
