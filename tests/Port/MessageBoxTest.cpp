// Message boxes no one can see (no window layer to show them): a box of one
// button answers it; a question answers its refusal, never Yes, and logs one
// Warning line that no one could answer it.
#include <gtest/gtest.h>

#include "Port/Window/MessageBox.h"
#include "Support/TestSupport.h"

TEST(MessageBoxUnseen, AQuestionAnswersItsRefusalWithAWarningAndAnOkBoxAnswersOk) {
    PortMessageBoxSetWindow(nullptr);
    PortMessageBoxClearAnswers();
    const struct {
        u32 type;
        int answer;
        const char* warning;  // null: none
    } cases[] = {
        {PORT_MB_OK, PORT_ID_OK, nullptr},
        {PORT_MB_YESNO, PORT_ID_NO, "it answers No"},
        {PORT_MB_YESNO | PORT_MB_DEFBUTTON2, PORT_ID_NO, "it answers No"},
        {PORT_MB_OKCANCEL, PORT_ID_CANCEL, "it answers Cancel"},
        {PORT_MB_YESNOCANCEL, PORT_ID_CANCEL, "it answers Cancel"},
        {PORT_MB_RETRYCANCEL, PORT_ID_CANCEL, "it answers Cancel"},
        {PORT_MB_ABORTRETRYIGNORE, PORT_ID_ABORT, "it answers Abort"},
    };
    for (const auto& c : cases) {
        CTestErrorLog log;
        EXPECT_EQ(PortMessageBox(nullptr, u"Go on?", u"Title", c.type), c.answer) << c.type;
        const std::string all = log.All();
        if (!c.warning) {
            EXPECT_EQ(all, "") << c.type;
            continue;
        }
        EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 1) << all;
        EXPECT_NE(all.find("Warning: no one could answer the message box 'Title: Go on?'"), std::string::npos) << all;
        EXPECT_NE(all.find(c.warning), std::string::npos) << all;
    }
}
