// A debug trace of a data set's state on the log channel's protocol channel.
#pragma once

#include "engine/Defines.h"
#include "engine/myTCPClient.h"

#include <string>

// Sends "<Name>: Not Assigned" without a data set, "<Name>: Closed" for one that is not active, and else
// "<Name>: <count> poster, post <current>" (counted from 1). Changes nothing in the data set, not even its
// position; never raises. A data set here is anything with Active(), RecordCount() and RecNo().
template <typename DataSet> void LogDataSetState(const std::string& Name, const DataSet* dataSet) noexcept {
    try {
        std::string text = Name + ": ";
        if (!dataSet)
            text += "Not Assigned";
        else if (!dataSet->Active())
            text += "Closed";
        else
            text += std::to_string(dataSet->RecordCount()) + " poster, post " +
                    std::to_string(dataSet->RecNo() + 1);
        TmyTCPClient client;
        client.IpPort = LogChannelPort();
        client.SendMessage(MsgCatProtocol, text);
    } catch (...) {
    }
}
