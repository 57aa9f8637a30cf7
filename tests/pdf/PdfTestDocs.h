// Small PDF documents made with qpdf for the PDF page service's tests, and readers for the results.
#pragma once

#include "support/brFunc.h"

#include <array>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace pdftest {

// The message of the EmyException that f raises; fails the test when it raises none.
template <class F> std::string ErrorOf(F&& f) {
    try {
        f();
    } catch (const EmyException& e) {
        return e.what();
    }
    ADD_FAILURE() << "no EmyException";
    return {};
}

struct PageSpec {
    double width, height; // MediaBox [0 0 width height]
    int rotate;           // /Rotate; 0 writes none
    std::optional<std::array<double, 4>> cropBox;
    std::string content;           // content stream; empty: a marker that names the page's index ("% page N")
    std::string annotationDrawing; // when set: a printable annotation over the whole page that draws this

    PageSpec(double w, double h, int r = 0, std::optional<std::array<double, 4>> crop = {},
             std::string c = {})
        : width(w), height(h), rotate(r), cropBox(crop), content(std::move(c)) {}
};

enum class Encryption { None, UserPassword, OwnerPasswordOnly };

struct DocOptions {
    Encryption encryption;
    bool linearize;

    DocOptions(Encryption e = Encryption::None, bool lin = false) : encryption(e), linearize(lin) {}
};

std::string MakePdf(const std::vector<PageSpec>& pages, const DocOptions& options = {});

// One page of a written PDF as read back with qpdf.
struct PageInfo {
    std::array<double, 4> mediaBox{};
    std::string content; // the page's own content streams, decoded and joined
    bool drawsForm = false;
    // Only when the page draws one form XObject:
    std::array<double, 6> cm{1, 0, 0, 1, 0, 0};         // the matrix set before drawing it
    std::array<double, 6> formMatrix{1, 0, 0, 1, 0, 0}; // the form's /Matrix
    std::array<double, 4> formBBox{};
    std::string formContent; // the form's decoded content
};

std::vector<PageInfo> ReadPages(const std::string& pdf);

// Where the point (x, y) of the form's space lands on the page: formMatrix, then cm.
std::array<double, 2> MapFormPoint(const PageInfo& page, double x, double y);

// The PNG's width and height from its header, and its pixels decoded to RGB.
struct Png {
    int width = 0, height = 0;
    std::vector<unsigned char> rgb;
    std::array<int, 3> at(int x, int y) const;
};
Png DecodePng(const std::string& bytes);

} // namespace pdftest
