// The company grid's columns over an in-memory company list.
#include "MainF.h"
#include "engine/CompanyList.h"

#include <gtest/gtest.h>

TEST(CompanyGrid, TheServedFlagIsReadWithoutRegardToCase) {
    // J and N are read regardless of case, and an empty flag gives the partly checked state,
    // neither yes nor no.
    const std::pair<const char*, Qt::CheckState> cases[] = {
        {"J", Qt::Checked},   {"j", Qt::Checked},         {"N", Qt::Unchecked},
        {"n", Qt::Unchecked}, {"", Qt::PartiallyChecked},
    };
    TCompanyList list;
    std::vector<TCompanyRow> rows;
    for (const auto& [flag, state] : cases) {
        TCompanyRow row;
        // Each row gets a different name, so the rows stay distinct.
        row.NAME = std::string("Flagga ") + flag;
        row.EPOSTDEDOVIVOZI = flag;
        rows.push_back(row);
    }
    list.Load(rows);
    TCompanyModel model(list);
    // Row i of the model is checked against case i, so Load must keep the order of the rows.
    for (int i = 0; i < int(std::size(cases)); ++i)
        EXPECT_EQ(model.index(i, TCompanyModel::colServer).data(Qt::CheckStateRole).toInt(), cases[i].second)
            << '"' << cases[i].first << '"';
}
