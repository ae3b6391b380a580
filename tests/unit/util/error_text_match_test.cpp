// Code asks an error for its kind (Error::is), never for the words of its message: texts are
// for people and logs, and change without notice. This scans the source tree for comparisons
// and searches on a message text; formatting one into another text is not such a use.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

namespace util_error_text_match_test {
namespace {

namespace fs = std::filesystem;

// `.message ==`, `!= e.message`, `.message.find(`, `.what().starts_with(`, `message().find(`, ...
const std::regex& textMatch() {
    static const std::regex re(
        R"((\.|->)(message|what\(\))\s*(==|!=))"
        R"(|(==|!=)\s*[A-Za-z_][A-Za-z0-9_.()>-]*(\.|->)(message\b(?!\()|what\(\)))"
        R"(|(\.|->)(message|what\(\))\.(find|rfind|starts_with|ends_with|contains|compare|substr|find_first_of)\()"
        R"(|message\(\)\.(find|rfind|starts_with|ends_with|contains|compare)\()");
    return re;
}

std::vector<std::string> textMatchesIn(const fs::path& root) {
    std::vector<std::string> hits;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const std::string ext = entry.path().extension().string();
        if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".hpp")) continue;
        std::ifstream in(entry.path());
        std::string line;
        for (int n = 1; std::getline(in, line); ++n) {
            const size_t text = line.find_first_not_of(" \t");
            if (text != std::string::npos && line.compare(text, 2, "//") == 0) continue;
            if (std::regex_search(line, textMatch()))
                hits.push_back(fs::relative(entry.path(), root).string() + ":" + std::to_string(n) + ": " +
                               line.substr(text == std::string::npos ? 0 : text));
        }
    }
    return hits;
}

}  // namespace

// The pattern finds the forms of a text match and lets a message being formatted through.
TEST(ErrorTextMatch, ThePatternTellsAMatchFromAUse) {
    for (const char* match : {
             R"(if (e.message == kStopped) return {};)",
             R"(return err->message.find("Error 1049") != std::string::npos;)",
             R"(if (kFolderNameExists != st.error().message) return st;)",
             R"(return e.message.starts_with(kHeldPrefix);)",
             R"(if (st.error().what().rfind("500 ", 0) == 0) retry();)",
             R"(if (ex.message().find("certificate") != npos) return true;)",
         })
        EXPECT_TRUE(std::regex_search(std::string(match), textMatch())) << match;
    for (const char* use : {
             R"(log::printf("[sync] {} failed: {}", who, st.error().message);)",
             R"(return Error(context + out.error().message);)",
             R"(EXPECT_EQ(json["error"], st.error().message);)",
             R"(const bool same = a.kind == b.kind;)",
             R"(if (st.error().is(kRowsOutOfOrderKind)) return rows();)",
         })
        EXPECT_FALSE(std::regex_search(std::string(use), textMatch())) << use;
}

// NOTE for whoever merges: on a branch that does not yet hold the kinds for src/web/files,
// src/web/notes, src/web/calendar, src/web/contacts_handlers.cpp, src/store/files,
// src/store/notes and src/desktop/updater, this lists those places and fails; once they ask
// the kind it passes. The expectation is the end state: no match anywhere.
TEST(ErrorTextMatch, NoSourceBranchesOnAnErrorMessageText) {
    const auto hits = textMatchesIn(fs::path(QV_SOURCE_DIR) / "src");
    std::string listed;
    for (const auto& h : hits) listed += "\n  " + h;
    EXPECT_TRUE(hits.empty()) << "ask the error's kind (Error::is) instead of matching its text:" << listed;
}

}  // namespace util_error_text_match_test
