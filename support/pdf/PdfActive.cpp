// Taking out of a document what a viewer would run or open by itself (see TbrPdf::RemoveActiveContent).
#include "PdfActive.h"

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>

#include <set>

namespace {

// Chains of actions (/Next) are followed this deep at most; a longer chain counts as active.
constexpr int kMaxChain = 64;

// Calls f for the action and each action chained after it (/Next: one action or an array of them); false
// when the chain is too long or f says false.
template <class F> bool EachInChain(QPDFObjectHandle action, F&& f, int depth = 0) {
    if (depth > kMaxChain)
        return false;
    if (!f(action))
        return false;
    if (!action.isDictionary())
        return true;
    auto next = action.getKey("/Next");
    if (next.isArray()) {
        for (auto& item : next.getArrayAsVector())
            if (!EachInChain(item, f, depth + 1))
                return false;
        return true;
    }
    return next.isNull() || EachInChain(next, f, depth + 1);
}

// A script (a JavaScript action, or any action that carries one, as a rendition may) or a Launch action,
// anywhere in the chain.
bool RunsOrLaunches(QPDFObjectHandle action) {
    return !EachInChain(action, [](QPDFObjectHandle a) {
        if (!a.isDictionary())
            return true;
        auto type = a.getKey("/S");
        return !(type.isNameAndEquals("/JavaScript") || type.isNameAndEquals("/Launch") || a.hasKey("/JS"));
    });
}

// What may run by itself: going to a place in the document (an action /GoTo, or a destination given as an
// array or a name), each action of the chain.
bool StaysInDocument(QPDFObjectHandle action) {
    return EachInChain(action, [](QPDFObjectHandle a) {
        if (a.isArray() || a.isName() || a.isString() || a.isNull())
            return true;
        return a.isDictionary() && a.getKey("/S").isNameAndEquals("/GoTo") && !a.hasKey("/JS");
    });
}

void CleanDictionary(QPDFObjectHandle dict) {
    // Triggers that run by themselves: opening or closing the document or a page, showing or leaving a
    // field, printing, saving.
    auto triggers = dict.getKey("/AA");
    if (triggers.isDictionary()) {
        for (const auto& key : triggers.getKeys())
            if (!StaysInDocument(triggers.getKey(key)))
                triggers.removeKey(key);
        if (triggers.getKeys().empty())
            dict.removeKey("/AA");
    } else if (dict.hasKey("/AA")) {
        dict.removeKey("/AA");
    }
    if (dict.hasKey("/OpenAction") && !StaysInDocument(dict.getKey("/OpenAction")))
        dict.removeKey("/OpenAction");
    // The action of a link, a field or an outline item: kept unless it runs a script or launches something.
    if (dict.hasKey("/A") && RunsOrLaunches(dict.getKey("/A")))
        dict.removeKey("/A");
}

// Cleans the dictionary (or stream dictionary) and every dictionary held directly inside it.
void CleanObject(QPDFObjectHandle object, int depth = 0) {
    if (depth > 64)
        return;
    if (object.isStream())
        object = object.getDict();
    if (object.isDictionary()) {
        CleanDictionary(object);
        for (const auto& key : object.getKeys()) {
            auto value = object.getKey(key);
            if (!value.isIndirect())
                CleanObject(value, depth + 1);
        }
    } else if (object.isArray()) {
        for (auto& item : object.getArrayAsVector())
            if (!item.isIndirect())
                CleanObject(item, depth + 1);
    }
}

} // namespace

void RemoveActiveContent(QPDF& doc) {
    QPDFObjectHandle root = doc.getRoot();
    // The document's named scripts, run when it is opened; its embedded files stay.
    auto names = root.getKey("/Names");
    if (names.isDictionary())
        names.removeKey("/JavaScript");
    // An XFA form carries scripts of its own; the fields of the form stay.
    auto form = root.getKey("/AcroForm");
    if (form.isDictionary())
        form.removeKey("/XFA");
    for (auto& object : doc.getAllObjects())
        CleanObject(object);
    CleanObject(doc.getTrailer());
}
