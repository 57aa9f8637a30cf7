/*
 * Splits comma-separated address lists, reduces "Name <address>" to the bare address, and checks
 * whether mail can go to an address or a list. RecipientsFault splits the list with SplitAddresses
 * and passes each item to AddressFault, which first strips it with BareAddress. The first fault
 * found is returned as a Swedish message, and an empty string means every address passed.
 */
#include "MailAddress.h"

#include "PasswordMask.h"
#include "support/brFunc.h"

#include <algorithm>

std::vector<std::string> SplitAddresses(const std::string& text) {
    std::vector<std::string> out;
    size_t from = 0;
    for (;;) {
        const size_t comma = text.find(',', from);
        const std::string item =
            TrimBlanks(text.substr(from, comma == std::string::npos ? comma : comma - from));
        if (!item.empty())
            out.push_back(item);
        if (comma == std::string::npos)
            break;
        from = comma + 1;
    }
    return out;
}

std::string BareAddress(const std::string& address) {
    // The last bracket pair wins: "A <b> <c@d>" gives "c@d". With no '>' after the last '<', the
    // whole trimmed text is returned.
    const size_t open = address.rfind('<');
    const size_t close = address.rfind('>');
    if (open != std::string::npos && close != std::string::npos && close > open)
        return TrimBlanks(address.substr(open + 1, close - open - 1));
    return TrimBlanks(address);
}

std::string AddressFault(const std::string& address) {
    const std::string bare = BareAddress(address);
    // The split is at the last '@'. "@b" fails because at is 0, and "a@" fails because the '@' is
    // the last character.
    const size_t at = bare.rfind('@');
    const bool bad = at == std::string::npos || at == 0 || at + 1 == bare.size() ||
                     std::any_of(bare.begin(), bare.end(), [](char c) {
                         const auto u = static_cast<unsigned char>(c);
                         // This check runs on the bare address only, so blanks in a display name
                         // pass, while blanks and line breaks in the address fail.
                         return u <= 32 || u == 127 || c == '<' || c == '>' || c == ',';
                     });
    // The message quotes the text as it was given, name included, with its line breaks marked.
    return bad ? "Felaktig e-postadress \"" + MarkLineBreaks(address) + "\"." : "";
}

std::string RecipientsFault(const std::string& list) {
    const std::vector<std::string> addresses = SplitAddresses(list);
    // A list of nothing but commas and blanks counts as naming no recipient.
    if (addresses.empty())
        return "Meddelandet har ingen mottagare.";
    for (const std::string& a : addresses)
        if (std::string fault = AddressFault(a); !fault.empty())
            return fault;
    return "";
}
