// A small Fcitx 5 input method whose candidates are known, for the
// input-method tests (the same behaviour as ibus_test_engine.py).
//
// Letters build the pre-edit; the auxiliary text above shows the reading
// ("r:" and the letters). Space opens a list of candidates "<letters>0" ..
// (12 with a page of 9; 20 with a page of 15 for the letters "big"):
// Page_Down / Page_Up change the page, Down / Up move the selection, a digit
// chooses on the page, Return commits the selected one, Escape cancels; the
// letters "pg" give 12 candidates on pages of 5.
//
// What a real input method does too: every key it gets (presses and
// releases) is written to the daemon's output as "key <keysym> <keycode>
// <state> down|up" (hex, the code as the daemon hands it); a key with
// Control, Alt or Super is no letter (left to the client); a comma while
// composing commits the letters and hands the comma back; "q" is answered
// late (half a second), and composes as a letter.
#include <chrono>
#include <cstdio>
#include <thread>
#include <fcitx/addonfactory.h>
#include <fcitx/addonmanager.h>
#include <fcitx/candidatelist.h>
#include <fcitx/inputcontext.h>
#include <fcitx/inputmethodengine.h>
#include <fcitx/inputpanel.h>
#include <fcitx/instance.h>

#include <memory>
#include <string>

namespace {

class Engine;

struct State {
    std::string letters;
};

class Word final : public fcitx::CandidateWord {
public:
    Word(Engine* engine, std::string text) : fcitx::CandidateWord(fcitx::Text(text)), m_engine(engine), m_text(text) {}
    void select(fcitx::InputContext* ic) const override;

private:
    Engine* m_engine;
    std::string m_text;
};

class Engine final : public fcitx::InputMethodEngineV2 {
public:
    Engine() = default;

    void Commit(fcitx::InputContext* ic, std::string text) {
        m_letters.clear();
        ic->inputPanel().reset();
        ic->updatePreedit();
        ic->updateUserInterface(fcitx::UserInterfaceComponent::InputPanel);
        ic->commitString(text);
    }

    void keyEvent(const fcitx::InputMethodEntry&, fcitx::KeyEvent& event) override {
        std::fprintf(stderr, "key %x %x %x %s\n", unsigned(event.rawKey().sym()), unsigned(event.rawKey().code()),
                     unsigned(event.rawKey().states()), event.isRelease() ? "up" : "down");
        std::fflush(stderr);
        if (event.isRelease())
            return;
        fcitx::InputContext* ic = event.inputContext();
        fcitx::KeySym sym = event.key().sym();
        if (event.rawKey().states().testAny(fcitx::KeyStates{fcitx::KeyState::Ctrl, fcitx::KeyState::Alt,
                                                               fcitx::KeyState::Super, fcitx::KeyState::Super2}))
            return;
        if (sym == FcitxKey_q)
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        if (sym == FcitxKey_comma && !m_letters.empty() && !ic->inputPanel().candidateList()) {
            std::string letters = m_letters;
            Commit(ic, letters);
            ic->forwardKey(event.rawKey(), false);
            event.filterAndAccept();
            return;
        }
        auto list = ic->inputPanel().candidateList();
        if (list) {
            auto* common = static_cast<fcitx::CommonCandidateList*>(list.get());
            if (sym == FcitxKey_Page_Down) {
                common->next();
            } else if (sym == FcitxKey_Page_Up) {
                common->prev();
            } else if (sym == FcitxKey_Down) {
                common->nextCandidate();
            } else if (sym == FcitxKey_Up) {
                common->prevCandidate();
            } else if (sym == FcitxKey_Return) {
                int c = common->cursorIndex();
                if (c >= 0) {
                    common->candidate(c).select(ic);
                    event.filterAndAccept();
                    return;
                }
            } else if (sym == FcitxKey_Escape) {
                ic->inputPanel().setCandidateList(nullptr);
            } else if (sym >= FcitxKey_0 && sym <= FcitxKey_9) {
                int n = sym == FcitxKey_0 ? 9 : sym - FcitxKey_1;
                if (n < common->size()) {
                    common->candidate(n).select(ic);
                    event.filterAndAccept();
                    return;
                }
            }
            ic->updateUserInterface(fcitx::UserInterfaceComponent::InputPanel);
            event.filterAndAccept();
            return;
        }
        if (sym >= FcitxKey_a && sym <= FcitxKey_z) {
            m_letters += char(sym);
        } else if (sym == FcitxKey_BackSpace && !m_letters.empty()) {
            m_letters.pop_back();
        } else if (sym == FcitxKey_space && !m_letters.empty()) {
            bool big = m_letters == "big";
            auto fresh = std::make_unique<fcitx::CommonCandidateList>();
            fresh->setPageSize(big ? 15 : m_letters == "pg" ? 5 : 9);
            fresh->setLabels({"1", "2", "3", "4", "5", "6", "7", "8", "9", "0", "a", "b", "c", "d", "e"});
            fresh->setCursorPositionAfterPaging(fcitx::CursorPositionAfterPaging::ResetToFirst);
            for (int i = 0; i < (big ? 20 : 12); ++i)
                fresh->append<Word>(this, m_letters + std::to_string(i));
            fresh->setGlobalCursorIndex(0);
            ic->inputPanel().setCandidateList(std::move(fresh));
            ic->updateUserInterface(fcitx::UserInterfaceComponent::InputPanel);
            event.filterAndAccept();
            return;
        } else if (sym == FcitxKey_Return && !m_letters.empty()) {
            Commit(ic, m_letters);
            event.filterAndAccept();
            return;
        } else if (sym == FcitxKey_End) {
            // End: the character after the next one; while composing, the
            // one before the caret (a request the client refuses).
            if (m_letters.empty())
                ic->deleteSurroundingText(1, 1);
            else
                ic->deleteSurroundingText(-1, 1);
            event.filterAndAccept();
            return;
        } else if ((sym == FcitxKey_Delete || sym == FcitxKey_Home) && m_letters.empty()) {
            // Delete: the character before the caret; Home: a range
            // reaching out of the text on both sides.
            if (sym == FcitxKey_Delete)
                ic->deleteSurroundingText(-1, 1);
            else
                ic->deleteSurroundingText(-5, 10);
            event.filterAndAccept();
            return;
        } else {
            return;
        }
        Show(ic);
        event.filterAndAccept();
    }

    void reset(const fcitx::InputMethodEntry&, fcitx::InputContextEvent& event) override {
        m_letters.clear();
        event.inputContext()->inputPanel().reset();
        event.inputContext()->updatePreedit();
        event.inputContext()->updateUserInterface(fcitx::UserInterfaceComponent::InputPanel);
    }

private:
    void Show(fcitx::InputContext* ic) {
        fcitx::Text preedit(m_letters, fcitx::TextFormatFlag::Underline);
        preedit.setCursor(int(m_letters.size()));
        ic->inputPanel().setClientPreedit(preedit);
        ic->inputPanel().setAuxUp(m_letters.empty() ? fcitx::Text() : fcitx::Text("r:" + m_letters));
        ic->updatePreedit();
        ic->updateUserInterface(fcitx::UserInterfaceComponent::InputPanel);
    }

    std::string m_letters;
};

void Word::select(fcitx::InputContext* ic) const { m_engine->Commit(ic, m_text); }

class Factory final : public fcitx::AddonFactory {
    fcitx::AddonInstance* create(fcitx::AddonManager*) override { return new Engine(); }
};

}  // namespace

FCITX_ADDON_FACTORY(Factory);
