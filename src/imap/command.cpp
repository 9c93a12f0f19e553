/*
 * Builds the text of IMAP commands, choosing quoting or a literal for each argument and cutting
 * the command where the server must first agree to receive a literal. Free text is flattened
 * beforehand, so it passes the checks that make build_command refuse an argument.
 */
#include "imap/command.hpp"

namespace wh::imap {

namespace {

bool needs_literal(std::string_view text)
{
    for (unsigned char c : text) {
        if (c >= 0x80) {
            return true;
        }
    }
    return false;
}

void append_quoted(std::string& out, std::string_view text)
{
    out += '"';
    for (char c : text) {
        if (c == '\\' || c == '"') {
            out += '\\';
        }
        out += c;
    }
    out += '"';
}

} // namespace

std::expected<Command, CommandError> build_command(std::string_view tag, std::string_view verb,
                                                   const std::vector<Arg>& args, bool literal_plus)
{
    Command command;
    command.tag = std::string(tag);
    std::string current;
    current.append(tag).append(" ").append(verb);
    for (const auto& arg : args) {
        if (arg.text.find('\0') != std::string::npos) {
            return std::unexpected(CommandError::nul);
        }
        current += ' ';
        bool as_literal = arg.kind == Arg::Kind::literal;
        if (arg.kind == Arg::Kind::string) {
            // A string with a line break is refused, not turned into a literal; only Kind::literal
            // may carry one.
            if (arg.text.find_first_of("\r\n") != std::string::npos) {
                return std::unexpected(CommandError::line_break);
            }
            as_literal = needs_literal(arg.text);
        }
        if (arg.kind == Arg::Kind::raw) {
            if (arg.text.find_first_of("\r\n") != std::string::npos) {
                return std::unexpected(CommandError::line_break);
            }
            current += arg.text;
        } else if (as_literal) {
            // The size counts bytes. With tag A1, verb X and the literal "hello", the pieces are
            // "A1 X {5}\r\n" and "hello\r\n"; with literal_plus it is one piece, "A1 X
            // {5+}\r\nhello\r\n".
            current += '{';
            current += std::to_string(arg.text.size());
            current += literal_plus ? "+}\r\n" : "}\r\n";
            if (!literal_plus) {
                command.pieces.push_back(std::move(current));
                // A moved-from string has unspecified contents, so it is emptied before reuse.
                current.clear();
            }
            current += arg.text;
        } else {
            append_quoted(current, arg.text);
        }
    }
    current += "\r\n";
    command.pieces.push_back(std::move(current));
    return command;
}

Arg free_text(std::string_view text)
{
    std::string flat(text);
    for (auto& c : flat) {
        // A NUL cannot be sent at all: it would fail the whole command (a search typed with
        // one would mark the account as failing).
        if (c == '\r' || c == '\n' || c == '\0') {
            // Replaced one for one, so a CRLF becomes two spaces.
            c = ' ';
        }
    }
    return {Arg::Kind::string, std::move(flat)};
}

std::string quote_imap_string(std::string_view text)
{
    std::string out;
    append_quoted(out, free_text(text).text);
    return out;
}

} // namespace wh::imap
