// The lines of a feature file (GTF, GFF3) that hold one of a few marks, such as "gene\t": read
// and inflated here, where libdeflate inflates a gzip member in one call several times faster
// than zlib streams it, so that the toolkit's gene reader looks only at the lines it needs.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mutcontextor {

// What lines to keep: those that hold one of `marks`, and those that hold one of `early_marks`
// until a line is met that is not a comment and whose third tab-separated column is one of
// `closing_types` (the transcript lines of a GTF serve only until its first gene line).
struct LineMarks {
    std::vector<std::string> marks;
    std::vector<std::string> early_marks;
    std::vector<std::string> closing_types;
};

// The lines of the file at `path` (plain, or gzip of one or more members) that `which` keeps, in
// file order, each ended by a line feed (a carriage return before it kept). Nothing when the
// file cannot be read or inflated, or this build has no libdeflate for a gzip file: the caller
// then reads the file its own way, which names what is wrong with it.
std::optional<std::string> marked_lines(const char* path, const LineMarks& which);

// Picks the kept lines out of whole-line texts given in file order, and appends them to `out`.
class MarkedLines {
public:
    MarkedLines(const LineMarks& which, std::string& out) : which_(which), out_(out) {}
    void add(std::string_view text);

private:
    bool closes(std::string_view line) const noexcept;

    const LineMarks& which_;
    std::string& out_;
    bool closed_ = false;  // a line of a closing type was met: the early marks are no longer looked for
};

}  // namespace mutcontextor
