// The toolkit's own texts in Swedish.
#include "ToolkitTexts.h"

#include <QAction>
#include <QCoreApplication>
#include <QLineEdit>
#include <QMenu>
#include <gtest/gtest.h>

#include <memory>

TEST(ToolkitTexts, ContextMenusAndTheFileDialogAreSwedish) {
    ASSERT_TRUE(InstallSwedishToolkitTexts());
    // The translation is looked up directly in the file dialog's context, without building a
    // dialog.
    EXPECT_EQ(QCoreApplication::translate("QFileDialog", "Save As"), QString::fromUtf8("Spara som"));
    QLineEdit edit;
    // The caller owns the standard context menu, hence the unique_ptr.
    std::unique_ptr<QMenu> menu(edit.createStandardContextMenu());
    QStringList texts;
    for (QAction* a : menu->actions())
        texts << a->text();
    // The texts are joined and searched, so the undo action only has to contain "&Ångra".
    EXPECT_TRUE(texts.join('|').contains(QString::fromUtf8("&Ångra"))) << texts.join('|').toStdString();
}
