// Taking out of a document what a viewer would run or open by itself (see TbrPdf::RemoveActiveContent). What
// stays is named (an allow-list): page content, fonts, images, form fields and their appearances, plain
// annotations, embedded files, and links that run only when clicked and go to a place in the document or to a
// web or mail address. Every other action, wherever it is, goes.
#include "PdfActive.h"

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>

#include <algorithm>
#include <cctype>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

// Distinct actions that one chain (/Next) may hold; a longer chain is not kept.
constexpr size_t kMaxChain = 64;

// Annotations that play or show media, or activate on their own (RichMedia, for example, when the page
// opens).
bool IsMediaAnnotation(QPDFObjectHandle dict) {
    auto subtype = dict.getKey("/Subtype");
    if (!subtype.isName())
        return false;
    const std::string name = subtype.getName();
    if (name != "/RichMedia" && name != "/Screen" && name != "/Movie" && name != "/Sound" && name != "/3D")
        return false;
    return dict.getKey("/Type").isNameAndEquals("/Annot") || dict.hasKey("/Rect");
}

// An address a browser or a mail program opens: http, https or mailto (never javascript:, file: and the
// like).
bool IsWebOrMailAddress(QPDFObjectHandle uri) {
    if (!uri.isString())
        return false;
    std::string text = uri.getUTF8Value();
    const size_t colon = text.find(':');
    if (colon == std::string::npos)
        return false;
    text.resize(colon);
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text == "http" || text == "https" || text == "mailto";
}

// One action that runs only when clicked and stays harmless: going to a place in the document, or opening a
// web or mail address.
bool IsAllowedAction(QPDFObjectHandle action) {
    if (!action.isDictionary() || action.hasKey("/JS"))
        return false;
    auto type = action.getKey("/S");
    if (type.isNameAndEquals("/GoTo"))
        return true;
    return type.isNameAndEquals("/URI") && IsWebOrMailAddress(action.getKey("/URI"));
}

class ActiveContentRemover {
public:
    explicit ActiveContentRemover(QPDF& doc) : doc_(doc) {}

    size_t Run() {
        QPDFObjectHandle root = doc_.getRoot();
        CleanCatalog(root);
        for (auto& object : doc_.getAllObjects())
            Clean(object);
        Clean(doc_.getTrailer());
        return visits_;
    }

private:
    // True when every action of the chain that begins with action is allowed. Each action is looked at once
    // per document: an action that several chains (or one chain several times) name is judged once.
    bool ChainAllowed(QPDFObjectHandle action) {
        if (action.isIndirect()) {
            const auto known = verdicts_.find(action.getObjGen());
            if (known != verdicts_.end())
                return known->second;
        }
        std::vector<QPDFObjectHandle> todo{action};
        std::vector<QPDFObjGen> walked;
        std::set<QPDFObjGen> seen;
        size_t inChain = 0;
        bool allowed = true;
        while (allowed && !todo.empty()) {
            QPDFObjectHandle a = todo.back();
            todo.pop_back();
            if (a.isIndirect()) {
                const QPDFObjGen og = a.getObjGen();
                if (!seen.insert(og).second)
                    continue;
                const auto known = verdicts_.find(og);
                if (known != verdicts_.end()) {
                    allowed = known->second;
                    continue;
                }
                walked.push_back(og);
            }
            ++visits_;
            if (++inChain > kMaxChain || !IsAllowedAction(a)) {
                allowed = false;
                if (a.isIndirect() && inChain <= kMaxChain)
                    verdicts_[a.getObjGen()] = false;
                break;
            }
            auto next = a.getKey("/Next");
            if (next.isArray()) {
                for (int i = next.getArrayNItems(); i-- > 0;)
                    todo.push_back(next.getArrayItem(i));
            } else if (!next.isNull()) {
                todo.push_back(next);
            }
        }
        if (allowed) {
            for (const auto& og : walked) // each of them begins a chain that was walked whole
                verdicts_[og] = true;
        } else if (action.isIndirect()) {
            verdicts_[action.getObjGen()] = false;
        }
        return allowed;
    }

    void CleanCatalog(QPDFObjectHandle root) {
        // What runs when the document opens: its open action, its named scripts, its slide shows.
        root.removeKey("/OpenAction");
        auto names = root.getKey("/Names");
        if (names.isDictionary()) {
            names.removeKey("/JavaScript");
            names.removeKey("/AlternatePresentations");
        }
        // An XFA form carries scripts of its own; the fields of the form stay.
        auto form = root.getKey("/AcroForm");
        if (form.isDictionary())
            form.removeKey("/XFA");
        root.removeKey("/NeedsRendering");
        // A base address turns every relative address of the document into one of the sender's choosing.
        auto uri = root.getKey("/URI");
        if (uri.isDictionary()) {
            uri.removeKey("/Base");
            if (uri.getKeys().empty())
                root.removeKey("/URI");
        }
    }

    void CleanDictionary(QPDFObjectHandle dict) {
        if (IsMediaAnnotation(dict)) {
            for (const auto& key : dict.getKeys())
                dict.removeKey(key);
            return;
        }
        // Triggers that run by themselves (opening or closing the document or a page, showing or leaving a
        // field, printing, saving), and scripts wherever they are.
        for (const char* key : {"/AA", "/OpenAction", "/JS"})
            if (dict.hasKey(key))
                dict.removeKey(key);
        // The action of a link, a field or an outline item.
        for (const char* key : {"/A", "/PA"})
            if (dict.hasKey(key) && !ChainAllowed(dict.getKey(key)))
                dict.removeKey(key);
        auto annots = dict.getKey("/Annots");
        if (annots.isArray())
            for (int i = annots.getArrayNItems(); i-- > 0;) {
                auto annot = annots.getArrayItem(i);
                if (annot.isDictionary() && (IsMediaAnnotation(annot) || annot.getKeys().empty()))
                    annots.eraseItem(i);
            }
    }

    // Cleans the object (a stream: its dictionary) and every dictionary held directly inside it, however
    // deep.
    void Clean(QPDFObjectHandle object) {
        // Objects held by reference are cleaned as objects of their own.
        auto held = [](QPDFObjectHandle& o) { return !o.isIndirect() && (o.isDictionary() || o.isArray()); };
        std::vector<QPDFObjectHandle> todo{object};
        while (!todo.empty()) {
            QPDFObjectHandle o = todo.back();
            todo.pop_back();
            if (o.isStream())
                o = o.getDict();
            if (o.isDictionary()) {
                CleanDictionary(o);
                for (auto item : o.ditems())
                    if (held(item.second))
                        todo.push_back(item.second);
            } else if (o.isArray()) {
                for (auto item : o.aitems())
                    if (held(item))
                        todo.push_back(item);
            }
        }
    }

    QPDF& doc_;
    std::map<QPDFObjGen, bool> verdicts_;
    size_t visits_ = 0;
};

} // namespace

size_t RemoveActiveContent(QPDF& doc) {
    return ActiveContentRemover(doc).Run();
}
