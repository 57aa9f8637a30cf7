// The bounds of TbrPdfLimits on a loaded document: how far its streams decode and how large its images are.
#pragma once

#include "PdfUnit.h"

#include <cstdint>
#include <string>

class QPDF;

// Raises EmyException ("PDF-fel: ...") when the document has more pages than the limits allow, or a stream of
// it decodes to more than they allow
// for a file of fileSize bytes (a page's content streams together), or an image in it (an image object, or
// one written inline in a content stream) has more pixels than they allow. Decoding stops as soon as a
// stream is over. Object streams are checked before any object is read from them, so call this right
// after the document is opened. A stream that cannot be decoded is left to whoever reads it.
void CheckDecodingBounds(QPDF& doc, std::uint64_t fileSize, const TbrPdfLimits& limits);

// Raises EmyException ("PDF-fel: ...") when a cross-reference stream of the file claims more objects than
// the limits allow or decodes to more than they allow for a file of its size. Only the file's bytes are read:
// call this before the file is opened, as opening it decodes these streams whole. The streams are the ones
// an opening reader takes: the one that startxref names and those that each section names by /Prev and
// /XRefStm.
void CheckCrossReferenceBounds(const std::string& bytes, const TbrPdfLimits& limits);

// Raises EmyException when an image of width x height pixels is over the limits.
void CheckImageBounds(long long width, long long height, const TbrPdfLimits& limits);
