// The conversion of one attachment into what the invoice image intake stores, apart from the filing (so that
// a program that only converts does not carry the database and the blob store). The attachment is decoded in
// the converter process, never here (ConverterRun.h).
#include "engine/DataModule.h"

#include "engine/intake/ConverterRun.h"

int TdmData::ConvertImage(std::string& JPEGStream, std::string& PDFStream) {
    if (JPEGStream.empty() && PDFStream.empty())
        return 1;
    return ConvertApart(JPEGStream, PDFStream);
}
