#pragma once
// Long runs of plain text handed to the HTML parser as one stand-in character each. The parser
// reads text a character at a time (a token, a tree-building step and a buffer append for every
// letter), so a mail's prose costs far more than its markup; a run that holds no markup, no
// character reference but the few written exactly ("&amp;", "&nbsp;", ...) and no character the
// tree builder treats apart (white space at its ends, NUL, carriage returns, characters the
// decoder replaces) builds the same tree whether it is read letter by letter or as one
// private-use character, and is put back, as the parser would have decoded it, when the tree
// is written out. The same goes for quoted values of attributes the tree builder never reads.
//
// The scan that finds the runs follows the tokenizer through tags, comments and raw-text
// elements; wherever it could not tell what the tree builder makes of the markup (foreign
// content, select lists, CDATA, escaped script text, private-use characters of its own range in
// the input) it hands the document over untouched.
#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace wh::reader {

struct StoodInText {
    std::string html;                   // the input with its runs replaced; empty when none were
    std::vector<std::string_view> runs; // the runs as the parser would read them, by number
    std::deque<std::string> decoded;    // runs whose references are decoded (views stay valid)
};

StoodInText stand_in_text_runs(std::string_view html);

// True when `text` holds a stand-in character.
bool has_stand_ins(std::string_view text);

// `text` with every stand-in replaced by its run, appended to `out`.
void restore_text_runs(std::string_view text, const std::vector<std::string_view>& runs,
                       std::string& out);

} // namespace wh::reader
