// The data set trace on the protocol channel.
#include "LogListener.h"
#include "engine/CompanyList.h"
#include "engine/DataSetTrace.h"

#include <gtest/gtest.h>

#include <cstdlib>

// Traces three cases: no data set, a closed one, and an open one with three rows and position 1;
// the last expects "post 2".
TEST(LogDataSetState, OneProtocolLinePerStateAndTheDataSetUntouched) {
    LogListener log;
    // The environment variable sends the trace to the listener's port and is removed again at the
    // end.
    setenv("PENDRIX_LOG_PORT", std::to_string(log.port()).c_str(), 1);
    TCompanyList closed, open;
    open.Load({TCompanyRow{}, TCompanyRow{}, TCompanyRow{}});
    open.SetRecNo(1);
    // The template argument is spelled out because a plain nullptr gives nothing to deduce the
    // data set type from.
    LogDataSetState<TCompanyList>("cdsNone", nullptr);
    LogDataSetState("cdsClosed", &closed);
    LogDataSetState("cdsCompanies", &open);
    const std::string channel = std::string(MsgCatProtocol) + "|";
    for (const std::string line :
         {"cdsNone: Not Assigned", "cdsClosed: Closed", "cdsCompanies: 3 poster, post 2"})
        EXPECT_TRUE(log.waitFor(channel + line)) << line;
    // Tracing must not move the data set's current position.
    EXPECT_EQ(open.RecNo(), 1u);
    unsetenv("PENDRIX_LOG_PORT");
}
