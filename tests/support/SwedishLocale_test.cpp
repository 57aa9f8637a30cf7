// Number texts under the locale a Swedish desktop gives the console: QCoreApplication takes the C
// library's locale from LANG, and the texts must not change with it.
#include "TestEnv.h"
#include "support/SwedishFormat.h"
#include "support/xml/brDocument.h"

#include <QCoreApplication>
#include <clocale>
#include <cstdlib>
#include <gtest/gtest.h>
#include <locale.h>

namespace {

// Makes sv_SE.UTF-8 available: the machine's own, or one compiled into a private folder (LOCPATH) from the
// locale sources of the locales package.
bool ProvideSwedishLocale(const testenv::TempDir& dir) {
    auto available = [] {
        locale_t l = newlocale(LC_ALL_MASK, "sv_SE.UTF-8", nullptr);
        if (l)
            freelocale(l);
        return l != nullptr;
    };
    if (available())
        return true;
    const std::string command =
        "localedef -i sv_SE -f UTF-8 '" + (dir.path() / "sv_SE.UTF-8").string() + "' 2>&1";
    if (std::system(command.c_str()) == -1)
        return false;
    setenv("LOCPATH", dir.str().c_str(), 1);
    return available();
}

TEST(SwedishLocale, NumbersAreWrittenAlikeUnderASwedishProcessLocale) {
    testenv::TempDir dir("pendrix-locale");
    ASSERT_TRUE(ProvideSwedishLocale(dir)) << "sv_SE.UTF-8 cannot be made (locales package)";
    unsetenv("LC_ALL");
    unsetenv("LC_NUMERIC");
    setenv("LANG", "sv_SE.UTF-8", 1);
    int argc = 1;
    char name[] = "swedish_locale_test";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    ASSERT_STREQ(localeconv()->decimal_point, ",")
        << "the process locale is " << setlocale(LC_NUMERIC, nullptr);

    struct Case {
        double value;
        int decimals;
        const char* text;
    } cases[] = {{1234.5, 2, "1 234,50"},
                 {-0.5, 2, "-0,50"},
                 {1234567.891, 2, "1 234 567,89"},
                 {-1234.5, 2, "-1 234,50"},
                 {999, 0, "999"},
                 {-0.001, 2, "0,00"},
                 {0.125, 3, "0,125"},
                 {1e15, 2, "1 000 000 000 000 000,00"}};
    for (const Case& k : cases)
        EXPECT_EQ(SwedishFormat::Number(k.value, k.decimals), k.text) << k.value;
    EXPECT_EQ(SwedishFormat::Number(1234.5, 2, false), "1234,50");
    EXPECT_EQ(TbrXMLDocument::FloatToISO(1234.5678, -2), "1234.57");
    EXPECT_EQ(TbrXMLDocument::FloatToISO(1e20, 0), "1E20");
    EXPECT_EQ(TbrXMLDocument::IsoToFloat("1.5"), 1.5);
}

} // namespace
