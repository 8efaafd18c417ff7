// Fails every test during which the program made a blocking network call or
// waited on the GUI thread (see common/ThreadCheck.h), naming the call and
// its stack. Linked into every test program that links the program's
// library; it adds itself to GoogleTest's listeners before main runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "TestSupport.h"
#include "common/ThreadCheck.h"

namespace {

// One module-and-offset frame of a recorded stack: "path(+0x1a2b) [0x...]".
bool SplitFrame(const std::string& line, std::string& module, std::string& offset) {
    const size_t open = line.find("(+0x");
    if (open == std::string::npos)
        return false;
    const size_t close = line.find(')', open);
    if (close == std::string::npos)
        return false;
    module = line.substr(0, open);
    offset = line.substr(open + 2, close - open - 2);
    return true;
}

// Names the frames of our own programs in the given stacks: the program
// keeps only module and offset, as its symbols are not exported; addr2line
// reads names and lines from the debug information, once per module for all
// the stacks of a test (a test that loops over a blocking call records many).
std::vector<std::string> Symbolized(const std::vector<std::string>& stacks) {
    std::map<std::string, std::set<std::string>> offsets;  // module -> offsets
    for (const std::string& stack : stacks) {
        std::istringstream in(stack);
        std::string module, offset;
        for (std::string line; std::getline(in, line);)
            if (SplitFrame(line, module, offset))
                offsets[module].insert(offset);
    }
    std::map<std::pair<std::string, std::string>, std::string> names;
    for (const auto& [module, wanted] : offsets) {
        if (!testsupport::FileExists("/usr/bin/addr2line") || !testsupport::FileExists(module))
            continue;
        // With the functions inlined at each address ("(inlined by)" lines
        // after the innermost one): the code the program's optimiser folded
        // into its caller still shows in the stack.
        std::vector<std::string> argv = {"/usr/bin/addr2line", "-f", "-C", "-p", "-i", "-e", module};
        argv.insert(argv.end(), wanted.begin(), wanted.end());
        const testsupport::ChildResult named = testsupport::RunChild(argv);
        std::vector<std::string> entries;
        for (const std::string& line : testsupport::SplitLines(named.out)) {
            if (line.rfind(" (inlined by) ", 0) == 0 && !entries.empty())
                entries.back() += "\n    " + line.substr(14);
            else
                entries.push_back(line);
        }
        if (named.exitCode != 0 || entries.size() != wanted.size())
            continue;
        size_t k = 0;
        for (const std::string& offset : wanted)
            names[{module, offset}] = entries[k++];
    }
    std::vector<std::string> out;
    for (const std::string& stack : stacks) {
        std::string text;
        std::istringstream in(stack);
        std::string module, offset;
        for (std::string line; std::getline(in, line);) {
            if (SplitFrame(line, module, offset)) {
                auto it = names.find({module, offset});
                if (it != names.end())
                    line = it->second;
            }
            text += "    " + line + "\n";
        }
        out.push_back(std::move(text));
    }
    return out;
}

class ThreadCheckListener : public ::testing::EmptyTestEventListener {
public:
    void OnTestStart(const ::testing::TestInfo&) override {
        // What an earlier test of this process left belongs to that test.
        threadcheck::TakeViolations();
    }
    // Listeners hear the end of a test in the reverse order of their
    // registration: this one is added after the result printer, so its
    // failures are in the result before the printer reports it.
    void OnTestEnd(const ::testing::TestInfo&) override {
        // Each distinct call (name and stack) once, with how often it came.
        std::vector<std::pair<threadcheck::Violation, size_t>> distinct;
        for (threadcheck::Violation& v : threadcheck::TakeViolations()) {
            auto same = std::find_if(distinct.begin(), distinct.end(), [&](const auto& d) {
                return d.first.kind == v.kind && d.first.what == v.what &&
                       d.first.stack == v.stack;
            });
            if (same != distinct.end())
                ++same->second;
            else
                distinct.emplace_back(std::move(v), 1);
        }
        if (distinct.empty())
            return;
        std::vector<std::string> stacks;
        for (const auto& d : distinct)
            stacks.push_back(d.first.stack);
        const std::vector<std::string> named = Symbolized(stacks);
        for (size_t i = 0; i < distinct.size(); ++i) {
            const threadcheck::Violation& v = distinct[i].first;
            ADD_FAILURE() << threadcheck::KindText(v.kind) << ": " << v.what << " ("
                          << distinct[i].second << " time(s))\n"
                          << named[i];
        }
    }
};

const bool kRegistered = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new ThreadCheckListener);
    return true;
}();

}  // namespace
