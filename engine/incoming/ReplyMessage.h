// What the reply processing reads of a fetched reply mail. The incoming-mail code fills it from the
// parsed message.
#pragma once

#include <string>
#include <vector>

struct TReplyMessage {
    std::vector<std::string> Headers; // the header lines, as received ("Name: value")
    std::string Subject;
};
